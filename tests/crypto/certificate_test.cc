#include "crypto/certificate.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>

#include "platform/elevation.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace drovelin {
namespace {

namespace fs = std::filesystem;
using testing::kHomeVar;
using testing::ReadFile;
using testing::SetEnv;
using testing::TempDir;
using testing::WriteFile;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ParseDer(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The permission bits (Windows has none: its files keep the ACL of their folder).
unsigned ModeOf(const fs::path& p) {
  std::error_code ec;
  auto perms = fs::status(p, ec).permissions();
  EXPECT_FALSE(ec) << p;
  return static_cast<unsigned>(perms & fs::perms::mask);
}

#ifdef _WIN32
constexpr bool kHasModes = false;
#else
constexpr bool kHasModes = true;
#endif

// Points HOME at a fresh folder for the duration of a test.
class CertStoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (const char* h = std::getenv(kHomeVar)) saved_home_ = h;
    SetEnv(kHomeVar, home_.str());
  }
  void TearDown() override { SetEnv(kHomeVar, saved_home_); }
  fs::path Dir() const { return home_.str() + "/.config/drovelin"; }
  std::string CertPath() const { return (Dir() / "cert.pem").string(); }
  std::string KeyPath() const { return (Dir() / "key.pem").string(); }
  DeviceID Load() {
    auto cert = LoadOrCreateCertificate();
    EXPECT_TRUE(cert.ok()) << cert.error().message();
    if (!cert.ok()) return {};
    return *DeviceIDFromCert(*cert);
  }

  TempDir home_;
  std::string saved_home_;
};

TEST(CertificateTest, GeneratedFields) {
  const time_t before = std::time(nullptr);
  auto cert = GenerateCertificate();
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  ASSERT_EQ(cert->chain.size(), 1u);
  X509Ptr x = ParseDer(cert->chain[0]);
  ASSERT_TRUE(x);

  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);

  const X509_NAME* subject = X509_get_subject_name(x.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
  const ASN1_STRING* cn_text = X509_NAME_ENTRY_get_data(cn);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn_text)),
                        ASN1_STRING_length(cn_text)),
            "drovelin");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x.get())), 0);

  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())),
            1);
  EXPECT_EQ(days, 7300);
  EXPECT_EQ(secs, 0);
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(x.get()), nullptr), 0);
  time_t earlier = before - 1;
  EXPECT_GE(X509_cmp_time(X509_get0_notBefore(x.get()), &earlier), 0);

  // Exactly three extensions: key usage, extended key usage, basic constraints.
  EXPECT_EQ(X509_get_ext_count(x.get()), 3);
  EXPECT_EQ(X509_get_key_usage(x.get()), uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_EXTENSION_get_critical(
                X509_get_ext(x.get(), X509_get_ext_by_NID(x.get(), NID_key_usage, -1))),
            1);
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(x.get(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_TRUE(eku);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_client_auth);
  EXTENDED_KEY_USAGE_free(eku);
  int critical = 0;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(x.get(), NID_basic_constraints, &critical, nullptr));
  ASSERT_TRUE(bc);
  EXPECT_FALSE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  EXPECT_EQ(critical, 1);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_LT(X509_get_ext_by_NID(x.get(), NID_subject_alt_name, -1), 0);

  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  char curve[64] = {};
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(pub, "group", curve, sizeof curve, &len), 1);
  EXPECT_STREQ(curve, "prime256v1");
  EXPECT_EQ(X509_verify(x.get(), pub), 1);  // self-signed
  EXPECT_EQ(EVP_PKEY_eq(pub, cert->key.get()), 1);
}

TEST(CertificateTest, SerialsDiffer) {
  auto a = GenerateCertificate();
  auto b = GenerateCertificate();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->chain[0], b->chain[0]);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ParseDer(a->chain[0]).get()),
                             X509_get0_serialNumber(ParseDer(b->chain[0]).get())),
            0);
}

TEST(CertificateTest, DeviceIDFromCert) {
  auto cert = GenerateCertificate();
  ASSERT_TRUE(cert.ok());
  EXPECT_EQ(*DeviceIDFromCert(*cert), DeviceIDFromBytes(cert->chain[0]));

  Certificate empty;
  auto id = DeviceIDFromCert(empty);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "no certificate");
}

TEST_F(CertStoreTest, StoreFilesAndBits) {
  auto cert = LoadOrCreateCertificate();
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  if (kHasModes) {
    EXPECT_EQ(ModeOf(Dir()), 0700u);
    EXPECT_EQ(ModeOf(CertPath()), 0600u);
    EXPECT_EQ(ModeOf(KeyPath()), 0600u);
  }

  const std::string cert_pem = ReadFile(CertPath());
  const std::string key_pem = ReadFile(KeyPath());
  EXPECT_EQ(cert_pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(key_pem.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);

  // The key file holds the SEC 1 structure: version 1, the 32-byte secret, the P-256 curve
  // name and the public point.
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  char *name = nullptr, *header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  ASSERT_EQ(PEM_read_bio(bio, &name, &header, &der, &len), 1);
  std::vector<uint8_t> key_der(der, der + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  BIO_free(bio);
  ASSERT_EQ(key_der.size(), 121u);
  const std::vector<uint8_t> head{0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20};
  const std::vector<uint8_t> curve{0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                   0xce, 0x3d, 0x03, 0x01, 0x07, 0xa1, 0x44};
  EXPECT_EQ(std::vector<uint8_t>(key_der.begin(), key_der.begin() + 7), head);
  EXPECT_EQ(std::vector<uint8_t>(key_der.begin() + 39, key_der.begin() + 53), curve);

  // The files hold exactly the pair that was returned.
  auto again = LoadCertificateFiles(CertPath(), KeyPath());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->chain, cert->chain);
  EXPECT_EQ(EVP_PKEY_eq(again->key.get(), cert->key.get()), 1);
}

TEST_F(CertStoreTest, TwoLoadsGiveOneID) {
  const DeviceID first = Load();
  EXPECT_FALSE(first.IsEmpty());
  EXPECT_EQ(Load(), first);
}

TEST_F(CertStoreTest, DamagedStoreYieldsNewIdentity) {
  const struct {
    const char* name;
    std::function<void(const CertStoreTest&)> damage;
  } cases[] = {
      {"key.pem deleted", [](const CertStoreTest& t) { fs::remove(t.KeyPath()); }},
      {"cert.pem deleted", [](const CertStoreTest& t) { fs::remove(t.CertPath()); }},
      {"cert.pem not PEM", [](const CertStoreTest& t) { WriteFile(t.CertPath(), "garbage"); }},
      {"key.pem empty", [](const CertStoreTest& t) { WriteFile(t.KeyPath(), ""); }},
      {"key of another pair",
       [](const CertStoreTest& t) {
         auto other = GenerateCertificate();
         ASSERT_TRUE(other.ok());
         const auto dir = t.home_ / "other";
         fs::create_directories(dir);
         ASSERT_FALSE(saveCertificate((dir / "c.pem").string(), (dir / "k.pem").string(), *other));
         fs::remove(t.KeyPath());  // MinGW's copy_file does not overwrite
         fs::copy_file(dir / "k.pem", t.KeyPath());
       }},
  };
  for (const auto& c : cases) {
    const DeviceID before = Load();
    const std::string old_cert = ReadFile(CertPath());
    c.damage(*this);
    const DeviceID after = Load();
    EXPECT_FALSE(after.Equal(before)) << c.name;
    EXPECT_NE(ReadFile(CertPath()), old_cert) << c.name;
    auto reread = LoadCertificateFiles(CertPath(), KeyPath());
    ASSERT_TRUE(reread.ok()) << c.name;
    EXPECT_EQ(*DeviceIDFromCert(*reread), after) << c.name;
  }
}

TEST_F(CertStoreTest, ExpiredCertificateStillLoads) {
  auto cert = GenerateCertificate();
  ASSERT_TRUE(cert.ok());
  X509Ptr x = ParseDer(cert->chain[0]);
  time_t long_ago = std::time(nullptr) - 400 * 86400;
  X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, 0, &long_ago);
  X509_time_adj_ex(X509_getm_notAfter(x.get()), 1, 0, &long_ago);
  ASSERT_GT(X509_sign(x.get(), cert->key.get(), EVP_sha256()), 0);
  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  ASSERT_GT(n, 0);
  Certificate expired{{std::vector<uint8_t>(der, der + n)}, cert->key};
  OPENSSL_free(der);
  ASSERT_TRUE(getConfigDir().ok());
  ASSERT_FALSE(saveCertificate(CertPath(), KeyPath(), expired));

  EXPECT_EQ(Load(), DeviceIDFromBytes(expired.chain[0]));
}

TEST_F(CertStoreTest, ConfigDirAndSaveErrors) {
  auto dir = getConfigDir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, Dir().string());

  WriteFile(home_ / "file", "x");
  SetEnv(kHomeVar, (home_ / "file").string());
  EXPECT_EQ(getConfigDir().error().message(), "failed to create config dir: mkdir " +
                                                  (home_ / "file").string() + ": not a directory");
  EXPECT_EQ(LoadOrCreateCertificate().error().message(), getConfigDir().error().message());

  auto cert = GenerateCertificate();
  ASSERT_TRUE(cert.ok());
  const auto missing = home_ / "missing";
  EXPECT_EQ(
      saveCertificate((missing / "c.pem").string(), (missing / "k.pem").string(), *cert).message(),
      "failed to create cert file: open " + (missing / "c.pem").string() +
          ": no such file or directory");
  EXPECT_EQ(
      saveCertificate((home_ / "c.pem").string(), (missing / "k.pem").string(), *cert).message(),
      "failed to create key file: open " + (missing / "k.pem").string() +
          ": no such file or directory");
}

TEST_F(CertStoreTest, SaveTightensOldFileBits) {
  if (!kHasModes) GTEST_SKIP() << "no permission bits on this system";
  auto cert = GenerateCertificate();
  ASSERT_TRUE(cert.ok());
  WriteFile(home_ / "k.pem", "old");
  fs::permissions(home_ / "k.pem", fs::perms(0644));
  ASSERT_FALSE(saveCertificate((home_ / "c.pem").string(), (home_ / "k.pem").string(), *cert));
  EXPECT_EQ(ModeOf(home_ / "k.pem"), 0600u);
}

#ifdef DROVELIN_BIN
#ifdef _WIN32
constexpr const char* kLineEnd = "\r\n";  // standard output is in text mode there
#else
constexpr const char* kLineEnd = "\n";
#endif

// Runs `drovelin id` under the test's HOME and returns what it printed.
std::string RunIdCommand() {
  std::string out;
  auto status = platform::RunHidden({DROVELIN_BIN, "id"}, &out);
  EXPECT_TRUE(status.ok() && *status == 0) << out;
  return out;
}

TEST_F(CertStoreTest, IdCommandPrintsTheStoredID) {
  const std::string printed = RunIdCommand();
  auto stored = LoadCertificateFiles(CertPath(), KeyPath());
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  const std::string id = DeviceIDFromBytes(stored->chain[0]).String();
  EXPECT_EQ(id.size(), 63u);
  EXPECT_EQ(printed, id + kLineEnd);
  EXPECT_EQ(RunIdCommand(), printed);
}
#endif

}  // namespace
}  // namespace drovelin
