/*
 * Creates, saves and reloads this device's self-signed TLS identity, with OpenSSL doing the key,
 * DER and PEM work. LoadOrCreateCertificate reads the two stored files first; if that fails for
 * whatever reason, it generates a new pair and saves it. Loading and generating both end in
 * ParseCertificatePEM, so a Certificate they return has a leaf and a key that matches it. The
 * device ID comes from the leaf's DER bytes, so replacing the certificate also changes the ID.
 */
#include "crypto/certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/file.h"
#include "core/strings.h"
#include "core/sys.h"
#include "platform/file.h"

namespace drovelin {
namespace {

constexpr const char* kCommonName = "drovelin";
constexpr int kSerialBits = 128;
// Leap days are not counted, so the end date falls a few days before the twentieth anniversary.
constexpr long kValidityDays = 7300;  // 20 years of 365 days
constexpr const char* kCertBlock = "CERTIFICATE";
constexpr const char* kKeyBlock = "EC PRIVATE KEY";
constexpr const char* kConfigParent = ".config";
constexpr const char* kConfigFolder = "drovelin";
constexpr const char* kCertFile = "cert.pem";
constexpr const char* kKeyFile = "key.pem";
constexpr int kDirMode = 0700;
constexpr int kFileMode = 0600;

// The free function is a template argument, so the smart pointers below store nothing beyond the
// raw pointer.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Takes over the caller's reference. The shared_ptr type does not carry its deleter, so it has to
// be supplied here; copies of a Certificate then share one key object.
EvpPkeyPtr WrapKey(EVP_PKEY* k) {
  return EvpPkeyPtr(k, EvpPkeyFree());
}

// The text of the newest OpenSSL error, clearing the queue.
Error SslError(const char* what) {
  // Must be read before the queue is cleared. A code of 0 means OpenSSL recorded nothing, and then
  // only `what` is reported.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return Errorf("%s", what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("%s: %s", what, buf);
}

// Copies the bytes out, because the memory belongs to the BIO and goes away with it.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// `type` becomes the label of the BEGIN and END lines, which ParseCertificatePEM later uses to
// pick out its blocks.
std::string PemEncode(const char* type, const std::vector<uint8_t>& der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), type, "", der.data(), static_cast<long>(der.size()));
  return BioText(bio.get());
}

// The private key as the SEC 1 ECPrivateKey structure (RFC 5915).
Result<std::vector<uint8_t>> MarshalECPrivateKey(EVP_PKEY* key) {
  // For an EC key i2d_PrivateKey writes the structure that the "EC PRIVATE KEY" label promises;
  // another key type would give different bytes under that label.
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return Errorf("not an ECDSA key");
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key, &der);
  if (n <= 0) return SslError("encode EC private key");
  std::vector<uint8_t> out(der, der + n);
  // OpenSSL's buffer holds the private key, so it is wiped as well as freed. The returned copy is
  // left for the caller to wipe.
  OPENSSL_clear_free(der, n);
  return out;
}

Result<std::vector<uint8_t>> CertDer(X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  if (n <= 0) return SslError("encode certificate");
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// `value` uses OpenSSL's config syntax, where a leading "critical," sets the critical flag.
// X509_add_ext stores its own copy, so `ext` is still freed here; -1 appends it at the end.
Error AddExtension(X509* x, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, nullptr, nid, value));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return SslError("add extension");
  return {};
}

Result<BnPtr> RandomSerial() {
  BnPtr serial(BN_new());
  // TOP_ANY leaves the leading bits random too, so a serial can turn out shorter than 128 bits.
  if (!serial || BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return SslError("random serial");
  }
  return serial;
}

// A self-signed leaf for `key`: CN "drovelin", 20 years from now, TLS server and client use.
Result<X509Ptr> SelfSign(EVP_PKEY* key, const BIGNUM* serial) {
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return SslError("new certificate");
  if (!BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x.get()))) return SslError("set serial");
  X509_NAME* name = X509_get_subject_name(x.get());
  // `name` points into the certificate, so the entry is added in place. It must be there before
  // the issuer is set, since that call copies the name; issuer and subject then agree, as
  // self-signing requires.
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_PRINTABLESTRING,
                                 reinterpret_cast<const unsigned char*>(kCommonName), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(x.get(), name) != 1) {
    return SslError("set name");
  }
  // Read once, so that both ends of the validity period count from the same instant.
  time_t now = std::time(nullptr);
  if (!X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, 0, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(x.get()), kValidityDays, 0, &now)) {
    return SslError("set validity");
  }
  if (X509_set_pubkey(x.get(), key) != 1) return SslError("set public key");
  if (Error err = AddExtension(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"))
    return err;
  if (Error err = AddExtension(x.get(), NID_ext_key_usage, "serverAuth,clientAuth")) return err;
  if (Error err = AddExtension(x.get(), NID_basic_constraints, "critical,CA:FALSE")) return err;
  // Signing comes last because the signature covers all the fields and extensions set above. The
  // call returns the signature's size, hence the test for a positive value.
  if (X509_sign(x.get(), key, EVP_sha256()) <= 0) return SslError("sign");
  return x;
}

// PEM blocks of a text in order: (type, DER bytes).
std::vector<std::pair<std::string, std::vector<uint8_t>>> PemBlocks(const std::string& text) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  // The BIO reads `text` in place without copying it, so `text` must outlive it.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Text between blocks is skipped. A malformed block ends the loop just as the end of the text
    // does, and the blocks before it are kept. Each success allocates three buffers, which are
    // freed below once copied.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.emplace_back(name, std::vector<uint8_t>(data, data + len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  return out;
}

// Opens write-only, created or truncated, owner-only.
Result<File> CreateOwnerOnlyFile(const std::string& path) {
  auto f = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
  if (!f.ok()) return f.error();
  // A file left from before keeps its old bits on open; a key must not stay readable to others.
  if (platform::RestrictToOwner(f->fd()) != 0) return PathError("chmod", path, errno);
  return f;
}

}  // namespace

Result<DeviceID> DeviceIDFromCert(const Certificate& cert) {
  if (cert.chain.empty()) return Errorf("no certificate");
  return DeviceIDFromBytes(cert.chain.front());
}

Result<Certificate> ParseCertificatePEM(const std::string& cert_pem, const std::string& key_pem) {
  Certificate out;
  for (auto& [type, der] : PemBlocks(cert_pem)) {
    // Blocks of other types are ignored, so a text that also holds a key still yields just its
    // certificates.
    if (type == kCertBlock) out.chain.push_back(std::move(der));
  }
  if (out.chain.empty()) return Errorf("tls: failed to find any PEM data in certificate input");

  const std::vector<uint8_t>* key_der = nullptr;
  // Kept in a named variable because key_der points into it until the key has been decoded.
  auto key_blocks = PemBlocks(key_pem);
  for (const auto& [type, der] : key_blocks) {
    // The leading space makes the suffix a whole word: "EC PRIVATE KEY" matches, while an "EC
    // PARAMETERS" block ahead of it is passed over.
    if (type == "PRIVATE KEY" || HasSuffix(type, " PRIVATE KEY")) {
      key_der = &der;
      break;
    }
  }
  if (!key_der) return Errorf("tls: failed to find any PEM data in key input");

  // d2i functions advance the pointer they are given, so they get a scratch one. Only the leaf is
  // decoded here; later chain entries stay as raw bytes.
  const unsigned char* p = out.chain.front().data();
  X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(out.chain.front().size())));
  if (!leaf) return SslError("x509: malformed certificate");
  p = key_der->data();
  // Works out the key type from the DER itself, so the exact PEM label does not matter from here
  // on.
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der->size()));
  if (!key) return SslError("tls: failed to parse private key");
  out.key = WrapKey(key);
  EVP_PKEY* pub = X509_get0_pubkey(leaf.get());
  // EVP_PKEY_eq gives 0 for different keys and negative values for keys it cannot compare, so
  // anything but 1 is a mismatch. The queue is cleared because the fixed message below does not
  // consume it.
  if (!pub || EVP_PKEY_eq(pub, key) != 1) {
    ERR_clear_error();
    return Errorf("tls: private key does not match public key");
  }
  return out;
}

Result<Certificate> LoadCertificateFiles(const std::string& cert_path,
                                         const std::string& key_path) {
  auto cert_pem = ReadWholeFile(cert_path);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = ReadWholeFile(key_path);
  if (!key_pem.ok()) return key_pem.error();
  return ParseCertificatePEM(*cert_pem, *key_pem);
}

Result<Certificate> GenerateCertificate() {
  EVP_PKEY* raw = EVP_EC_gen("P-256");
  if (!raw) return Wrap("failed to generate key", SslError("EC key generation"));
  EvpPkeyPtr key = WrapKey(raw);
  auto serial = RandomSerial();
  if (!serial.ok()) return Wrap("failed to generate serial", serial.error());
  auto x = SelfSign(key.get(), serial->get());
  if (!x.ok()) return Wrap("failed to create certificate", x.error());
  auto cert_der = CertDer(x->get());
  if (!cert_der.ok()) return Wrap("failed to create certificate", cert_der.error());
  auto key_der = MarshalECPrivateKey(key.get());
  if (!key_der.ok()) return Wrap("failed to marshal key", key_der.error());
  std::string key_pem = PemEncode(kKeyBlock, *key_der);
  OPENSSL_cleanse(key_der->data(), key_der->size());
  // Parsed back from the PEM texts, so that it is exactly what loading the saved files gives.
  return ParseCertificatePEM(PemEncode(kCertBlock, *cert_der), key_pem);
}

Result<std::string> getConfigDir() {
  std::string home = HomeDir();
  // With an empty home the path would become "/.config/drovelin", at the root of the file system.
  if (home.empty()) return Wrap("failed to get home dir", Errorf("$HOME is not defined"));
  std::string dir = home + "/" + kConfigParent + "/" + kConfigFolder;
  if (Error err = MakeDirs(dir, kDirMode)) return Wrap("failed to create config dir", err);
  return dir;
}

// Writes the leaf alone, without the rest of the chain, and the certificate before the key. If it
// stops in between, a new certificate can sit beside an old key; the match check in
// ParseCertificatePEM then rejects the pair on the next load.
Error saveCertificate(const std::string& cert_path, const std::string& key_path,
                      const Certificate& cert) {
  auto cert_file = CreateOwnerOnlyFile(cert_path);
  if (!cert_file.ok()) return Wrap("failed to create cert file", cert_file.error());
  if (cert.chain.empty()) return Wrap("failed to write cert", Errorf("no certificate"));
  const std::string cert_pem = PemEncode(kCertBlock, cert.chain.front());
  if (Error err = WriteAll(cert_file->fd(), cert_pem.data(), cert_pem.size(), cert_path)) {
    return Wrap("failed to write cert", err);
  }
  auto key_file = CreateOwnerOnlyFile(key_path);
  if (!key_file.ok()) return Wrap("failed to create key file", key_file.error());
  auto key_der = MarshalECPrivateKey(cert.key.get());
  if (!key_der.ok()) return Wrap("failed to marshal key", key_der.error());
  std::string key_pem = PemEncode(kKeyBlock, *key_der);
  OPENSSL_cleanse(key_der->data(), key_der->size());
  // The result is held back so that the key text is wiped whether or not the write succeeded.
  Error err = WriteAll(key_file->fd(), key_pem.data(), key_pem.size(), key_path);
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  return Wrap("failed to write key", err);
}

Result<Certificate> LoadOrCreateCertificate() {
  auto dir = getConfigDir();
  if (!dir.ok()) return dir.error();
  std::string cert_path = *dir + "/" + kCertFile;
  std::string key_path = *dir + "/" + kKeyFile;
  auto loaded = LoadCertificateFiles(cert_path, key_path);
  if (loaded.ok()) return loaded;
  // A missing or damaged store is replaced by a new identity.
  auto fresh = GenerateCertificate();
  if (!fresh.ok()) return fresh.error();
  // An identity that could not be saved is not handed out, since the next start would not find it
  // again.
  if (Error err = saveCertificate(cert_path, key_path, *fresh)) return err;
  return fresh;
}

}  // namespace drovelin
