// This device's certificate: a self-signed ECDSA P-256 certificate stored as cert.pem and
// key.pem under ~/.config/drovelin.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "protocol/device_id.h"

namespace drovelin {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpPkeyPtr = std::shared_ptr<EVP_PKEY>;

// A TLS key pair: the certificate chain as DER, leaf first, and the private key.
struct Certificate {
  std::vector<std::vector<uint8_t>> chain;
  EvpPkeyPtr key;
};

// DeviceIDFromBytes of the leaf; "no certificate" and the empty ID for an empty chain.
Result<DeviceID> DeviceIDFromCert(const Certificate& cert);

Result<Certificate> GenerateCertificate();
Result<Certificate> LoadOrCreateCertificate();
// The store folder (created, 0700): $HOME/.config/drovelin.
Result<std::string> getConfigDir();
Error saveCertificate(const std::string& cert_path, const std::string& key_path,
                      const Certificate& cert);
// Loads a key pair from two PEM files; the key must match the leaf.
Result<Certificate> LoadCertificateFiles(const std::string& cert_path, const std::string& key_path);
// The same from PEM texts: every "CERTIFICATE" block of `cert_pem` in order, and the first
// "... PRIVATE KEY" block of `key_pem`.
Result<Certificate> ParseCertificatePEM(const std::string& cert_pem, const std::string& key_pem);

}  // namespace drovelin
