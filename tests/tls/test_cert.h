// Throw-away self-signed ECDSA certificates for tests, made directly with OpenSSL so the TLS
// tests do not depend on the certificate store.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "crypto/certificate.h"

namespace drovelin::testing {

inline Certificate MakeTestCertificate(const std::string& common_name = "drovelin") {
  Certificate cert;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  cert.chain.emplace_back(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  cert.key = EvpPkeyPtr(key, EvpPkeyFree());
  return cert;
}

}  // namespace drovelin::testing
