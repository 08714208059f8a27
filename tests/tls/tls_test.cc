/*
 * Tests TLS connections over real loopback TCP sockets: handshake, transfer, close, deadlines,
 * ALPN, cipher choice, exported keying material and the verification code drawn from a session.
 * ConnectTcp makes two joined sockets, and ConnectTls puts a TlsConn on each and runs both
 * handshakes, keeping their errors for the test to judge. Other tests put a raw socket or a Python
 * peer at one end, so they need python3, and some also the openssl command. Peers that block on
 * each other run on separate threads, and results written by a thread are read after it is joined.
 */
#include "crypto/tls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/tcp.h"
#include "crypto/verification_code.h"
#include "support/temp_dir.h"
#include "tls/test_cert.h"

namespace drovelin {
namespace {

using testing::MakeTestCertificate;
using testing::TempDir;

// Uses EXPECT because gtest's ASSERT macros return without a value and do not fit a function that
// returns one. The streamed message is evaluated only when the check fails, so error() is not
// called on a good result. A failure yields a null config.
TlsConfigPtr Config(const Certificate& cert) {
  auto cfg = NewTLSConfig(cert);
  EXPECT_TRUE(cfg.ok()) << cfg.error().message();
  return cfg.ok() ? *cfg : nullptr;
}

struct TcpPair {
  std::unique_ptr<TcpListener> listener;
  TcpConnPtr client, server;
};

TcpPair ConnectTcp() {
  TcpPair p;
  // Port 0 lets the system choose a free port, so parallel test runs do not collide; the dial
  // below asks the listener for the real address.
  auto l = TcpListener::Listen("127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  p.listener = std::move(*l);
  std::jthread acceptor([&] {
    auto c = p.listener->Accept();
    if (c.ok()) p.server = *c;
  });
  auto c = DialTcp(Background(), p.listener->Addr(), seconds(5));
  EXPECT_TRUE(c.ok()) << c.error().message();
  if (c.ok()) p.client = *c;
  return p;
}

struct TlsPair {
  TcpPair tcp;
  TlsConnPtr client, server;
  // One error for each end, since a handshake can fail on one side and succeed on the other.
  Error client_err, server_err;
};

TlsPair ConnectTls(const TlsConfigPtr& client_cfg, const TlsConfigPtr& server_cfg) {
  TlsPair p;
  p.tcp = ConnectTcp();
  p.client = std::make_shared<TlsConn>(p.tcp.client, client_cfg, TlsConn::Role::kClient);
  p.server = std::make_shared<TlsConn>(p.tcp.server, server_cfg, TlsConn::Role::kServer);
  // Each handshake waits for messages from the other end, so they must overlap; run one after the
  // other on a single thread, the first would never finish.
  std::jthread server([&] { p.server_err = p.server->Handshake(); });
  p.client_err = p.client->Handshake();
  return p;
}

// Fills a buffer with bytes that reveal lost, repeated or shifted data. The product alone repeats
// every 256 bytes, so i >> 12 adds one more for each 4096-byte block. With seed 1 the bytes start
// 1, 132, 7 (263 modulo 256), and byte 4096 is 2 where byte 0 is 1.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 12));
  return v;
}

// The two certificates differ, so an end that reported its own ID instead of its peer's would
// fail. The expected IDs are computed from the DER bytes of the other end's first chain entry.
TEST(Tls, HandshakeLearnsPeerIDsAndNegotiatesAlpn) {
  Certificate a = MakeTestCertificate("a"), b = MakeTestCertificate("b");
  TlsPair p = ConnectTls(Config(a), Config(b));
  ASSERT_TRUE(p.client_err.ok()) << p.client_err.message();
  ASSERT_TRUE(p.server_err.ok()) << p.server_err.message();
  EXPECT_EQ(p.client->PeerID(), DeviceIDFromBytes(b.chain[0]));
  EXPECT_EQ(p.server->PeerID(), DeviceIDFromBytes(a.chain[0]));
  EXPECT_EQ(p.client->AlpnProtocol(), "bep/1.0");
  EXPECT_EQ(p.server->AlpnProtocol(), "bep/1.0");
  EXPECT_EQ(p.client->Version(), "TLSv1.3");
}

TEST(Tls, ClientWithoutCertificateGivesEmptyIDAndStillWorks) {
  // A default Certificate has an empty chain, so the client has nothing to present. The server
  // must accept that, report the empty ID and still carry data.
  TlsPair p = ConnectTls(Config(Certificate{}), Config(MakeTestCertificate()));
  ASSERT_TRUE(p.client_err.ok() && p.server_err.ok());
  EXPECT_FALSE(p.server->PeerPresentedCertificate());
  EXPECT_TRUE(p.server->PeerID().IsEmpty());
  ASSERT_TRUE(p.client->Write("ping", 4).ok());
  char buf[4];
  ASSERT_TRUE(ReadFull(*p.server, buf, 4).ok());
  EXPECT_EQ(std::string(buf, 4), "ping");
}

TEST(Tls, FullDuplexLargeTransfersArriveIntact) {
  Certificate cert = MakeTestCertificate();
  TlsPair p = ConnectTls(Config(cert), Config(cert));
  ASSERT_TRUE(p.client_err.ok() && p.server_err.ok());
  // The directions differ in size (24 MiB and 20 MiB) and in seed, so data that came back on the
  // wrong side would not compare equal.
  const auto up = Pattern(24 << 20, 1), down = Pattern(20 << 20, 7);
  std::vector<uint8_t> got_up(up.size()), got_down(down.size());
  // Both ends read and write at the same time, on separate threads, in odd-sized pieces.
  auto writer = [](TlsConn& c, const std::vector<uint8_t>& data) {
    size_t off = 0, step = 1;
    while (off < data.size()) {
      size_t n = std::min(data.size() - off, step);
      ASSERT_TRUE(c.Write(data.data() + off, n).ok());
      off += n;
      // The sizes run 1, 20, 77, 248, 761 and so on; past 3 MiB they start again at 1. This mixes
      // tiny writes with ones far larger than a single TLS record, which holds at most 16 KiB of
      // plaintext.
      step = step * 3 + 17;
      if (step > (3 << 20)) step = 1;
    }
  };
  // Both writers need a reader at the far end while they run: the transfers are much larger than
  // the socket buffers, so writing everything before reading would stall.
  std::jthread w1([&] { writer(*p.client, up); });
  std::jthread w2([&] { writer(*p.server, down); });
  std::jthread r1([&] { EXPECT_TRUE(ReadFull(*p.server, got_up.data(), got_up.size()).ok()); });
  EXPECT_TRUE(ReadFull(*p.client, got_down.data(), got_down.size()).ok());
  // r1 fills got_up, so it must end before the comparison reads that buffer.
  r1.join();
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
}

TEST(Tls, PeerCloseGivesEof) {
  Certificate cert = MakeTestCertificate();
  TlsPair p = ConnectTls(Config(cert), Config(cert));
  ASSERT_TRUE(p.client->Write("bye", 3).ok());
  ASSERT_TRUE(p.client->Close().ok());
  char buf[8];
  ASSERT_TRUE(ReadFull(*p.server, buf, 3).ok());
  // The three bytes sent before the close must arrive first. After them the end of the stream
  // comes as an error with the message EOF, not as a successful read of zero bytes.
  auto r = p.server->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "EOF");
  EXPECT_EQ(p.client->Write("x", 1).message(), "use of closed network connection");
}

TEST(Tls, ReadDeadlineTimesOutAndTheStreamGoesOn) {
  Certificate cert = MakeTestCertificate();
  TlsPair p = ConnectTls(Config(cert), Config(cert));
  char buf[4];
  // The client sends nothing yet, so only the deadline can end this read.
  p.server->SetReadDeadline(After(milliseconds(100)));
  auto r = p.server->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "i/o timeout");
  // The limit is lifted before the next read. That read proves that a timeout leaves the TLS
  // session usable: the bytes sent afterwards still decrypt and arrive whole.
  p.server->SetReadDeadline(kNoDeadline);
  ASSERT_TRUE(p.client->Write("late", 4).ok());
  ASSERT_TRUE(ReadFull(*p.server, buf, 4).ok());
  EXPECT_EQ(std::string(buf, 4), "late");
}

// Close from another thread must end a blocked Read or Write at once.
TEST(Tls, CloseFromAnotherThreadWakesBlockedCalls) {
  for (bool blocked_in_write : {false, true}) {
    SCOPED_TRACE(blocked_in_write ? "write" : "read");
    Certificate cert = MakeTestCertificate();
    TlsPair p = ConnectTls(Config(cert), Config(cert));
    Error err;
    std::vector<uint8_t> big(64 << 20);  // far more than the socket buffers hold
    std::jthread blocked([&] {
      if (blocked_in_write) {
        err = p.client->Write(big.data(), big.size());
      } else {
        char buf[16];
        auto r = p.client->Read(buf, sizeof buf);
        err = r.ok() ? Error{} : r.error();
      }
    });
    // Gives the thread time to get stuck in its call. In the read case the server sends nothing;
    // in the write case it reads nothing, so the socket buffers fill up.
    std::this_thread::sleep_for(milliseconds(300));
    auto start = Clock::now();
    EXPECT_FALSE(p.client->Close());
    // The thread writes err, so the join must come before err is checked. It also makes the time
    // measured below cover the whole wake-up, not just the call to Close.
    blocked.join();
    EXPECT_LT(Clock::now() - start, seconds(2));
    EXPECT_EQ(err.message(), "use of closed network connection");
  }
}

TEST(Tls, NonTlsPeerFailsTheHandshake) {
  TcpPair tcp = ConnectTcp();
  auto server =
      std::make_shared<TlsConn>(tcp.server, Config(MakeTestCertificate()), TlsConn::Role::kServer);
  // Plain text where a TLS record should start. It waits in the socket buffer before the handshake
  // begins, so this test needs no second thread.
  const std::string junk = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_TRUE(tcp.client->Write(junk.data(), junk.size()).ok());
  Error err = server->Handshake();
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the start, so this checks for the prefix.
  EXPECT_EQ(err.message().rfind("tls: ", 0), 0u) << err.message();
}

// The ClientHello as sent on the wire: our TLS 1.2 suites in order, ALPN "bep/1.0" alone.
TEST(Tls, ClientHelloOffersSuitesInOrderAndAlpn) {
  // The server end stays a raw TCP socket, so the test sees the client's first bytes before any
  // TLS code handles them. It reads one record and walks through its fields with pos.
  TcpPair tcp = ConnectTcp();
  auto client =
      std::make_shared<TlsConn>(tcp.client, Config(MakeTestCertificate()), TlsConn::Role::kClient);
  // The handshake waits for an answer that never comes, so it has its own thread. Closing the
  // server socket further down ends that wait and lets the thread be joined; its error does not
  // matter here.
  std::jthread hs([&] { (void)client->Handshake(); });
  uint8_t hdr[5];
  ASSERT_TRUE(ReadFull(*tcp.server, hdr, 5).ok());
  ASSERT_EQ(hdr[0], 0x16);
  // The five header bytes are the record type, a two-byte version and a two-byte length, so the
  // length starts at offset 3.
  std::vector<uint8_t> rec(GetU16(hdr + 3));
  ASSERT_TRUE(ReadFull(*tcp.server, rec.data(), rec.size()).ok());
  EXPECT_FALSE(tcp.server->Close());
  ASSERT_EQ(rec[0], 1);  // ClientHello
  // Skips the handshake header (one type byte and three length bytes), the two-byte version and
  // the 32-byte random. That gives 38, the position of the session ID's length byte.
  size_t pos = 4 + 2 + 32;
  pos += 1 + rec[pos];  // session id
  size_t suites_len = GetU16(&rec[pos]);
  pos += 2;
  std::vector<uint16_t> tls12;
  // suites_len counts bytes and each suite takes two, hence the step. The order is kept, because
  // the comparison below checks preference as well as membership.
  for (size_t i = 0; i < suites_len; i += 2) {
    uint16_t s = GetU16(&rec[pos + i]);
    if ((s >> 8) != 0x13 && s != 0x00FF) tls12.push_back(s);  // skip TLS 1.3 suites, SCSV
  }
  EXPECT_EQ(tls12, (std::vector<uint16_t>{0xC02B, 0xC02F, 0xC02C, 0xC030}));
  pos += suites_len;
  pos += 1 + rec[pos];  // compression methods
  // The extension block starts with its own two-byte length, so its end is that length past the
  // two bytes.
  size_t ext_end = pos + 2 + GetU16(&rec[pos]);
  pos += 2;
  std::string alpn;
  // Each extension is a two-byte type, a two-byte length and the body. The condition makes sure a
  // full four-byte header is left before it is read.
  while (pos + 4 <= ext_end) {
    uint16_t type = GetU16(&rec[pos]), len = GetU16(&rec[pos + 2]);
    if (type == 0x0010) alpn.assign(rec.begin() + pos + 4, rec.begin() + pos + 4 + len);
    pos += 4 + len;
  }
  // The body holds a two-byte list length, 8, then a one-byte name length, 7, then the seven
  // characters of the name. The explicit length 3 is needed because the literal starts with a zero
  // byte, which would otherwise end the string at once.
  EXPECT_EQ(alpn, std::string("\x00\x08\x07", 3) + "bep/1.0");
}

// --- Checks by an independent TLS implementation (Python's ssl module) ---

std::string RunCommand(const std::string& cmd) {
  // Only standard output is captured, so callers that want error text add 2>&1. The exit status is
  // dropped; callers judge by the output or by the files a command leaves. A failed popen gives an
  // empty string.
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (fgets(buf, sizeof buf, f)) out += buf;
  pclose(f);
  return out;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  // A file that cannot be opened gives an empty vector, which the callers check for.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A self-signed RSA certificate unlike ours; returns the DER bytes.
std::vector<uint8_t> MakeOpensslCert(const TempDir& dir) {
  // The second openssl command runs only if the first succeeds. When either tool step fails in a
  // fresh folder, no usable cert.der appears and the result is empty.
  std::string d = dir.str();
  RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=stranger -keyout " + d +
             "/key.pem -out " + d + "/cert.pem 2>/dev/null && openssl x509 -in " + d +
             "/cert.pem -outform DER -out " + d + "/cert.der");
  return ReadBytes(d + "/cert.der");
}

// One run of the Python client: the extra script arguments, whether the handshake should succeed,
// and what to expect then. The last three fields are not checked when ok is false. An empty cipher
// skips that check, while an empty alpn means that no protocol may be chosen.
struct PyCase {
  const char* name;
  std::string args;
  bool ok;
  const char* version;
  const char* cipher;
  const char* alpn;
};

// gtest finds this function by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const PyCase& c, std::ostream* os) {
  *os << c.name;
}

class PythonClient : public ::testing::TestWithParam<PyCase> {};

TEST_P(PythonClient, AgainstOurServer) {
  const PyCase& c = GetParam();
  auto ln = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  auto server_cfg = Config(MakeTestCertificate());
  std::string out;
  std::jthread py([&] {
    // TLS_PEER_SCRIPT must be a string literal macro: the compiler joins it with the literals on
    // either side.
    out = RunCommand("python3 " TLS_PEER_SCRIPT " client 127.0.0.1 " +
                     std::to_string((*ln)->Port()) + " " + c.args + " 2>&1");
  });
  auto raw = (*ln)->Accept();
  ASSERT_TRUE(raw.ok());
  // Limits the whole exchange, so that a silent client cannot hold the server end for longer than
  // ten seconds.
  raw.value()->SetDeadline(After(seconds(10)));
  TlsConn conn(*raw, server_cfg, TlsConn::Role::kServer);
  Error err = conn.Handshake();
  if (err.ok()) {
    char buf[5];
    ASSERT_TRUE(ReadFull(conn, buf, 5).ok());
    ASSERT_TRUE(conn.Write(buf, 5).ok());
  }
  // The thread assigns out when the script ends, so the checks below must wait for it.
  py.join();
  EXPECT_EQ(err.ok(), c.ok) << err.message() << " / " << out;
  if (!c.ok) return;
  EXPECT_NE(out.find("\"ok\": true"), std::string::npos) << out;
  // The pattern has no closing quote after the version, so this is a prefix match on the reported
  // value.
  EXPECT_NE(out.find(std::string("\"version\": \"") + c.version), std::string::npos) << out;
  if (*c.cipher) {
    EXPECT_NE(out.find(c.cipher), std::string::npos) << out;
  }
  EXPECT_NE(out.find(std::string("\"alpn\": \"") + c.alpn + "\""), std::string::npos) << out;
  EXPECT_EQ(conn.AlpnProtocol(), c.alpn);
  EXPECT_TRUE(conn.PeerID().IsEmpty());  // this client presents no certificate
  EXPECT_NE(out.find("\"echo\": \"hello\""), std::string::npos) << out;
}

// The last argument turns each case name into the test name suffix, so names must be unique and
// made of letters, digits or underscores. The last two cases show that a client with no ALPN, or
// with only a foreign one, still connects, with an empty protocol.
INSTANTIATE_TEST_SUITE_P(
    Tls, PythonClient,
    ::testing::Values(PyCase{"Tls13", "--alpn bep/1.0", true, "TLSv1.3", "", "bep/1.0"},
                      // The server keeps its own order, whatever order the client lists.
                      PyCase{"Tls12ReversedOrder",
                             "--max12 --alpn bep/1.0 --ciphers "
                             "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
                             true, "TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256", "bep/1.0"},
                      PyCase{"Tls12ThirdSuite",
                             "--max12 --alpn bep/1.0 --ciphers ECDHE-ECDSA-AES256-GCM-SHA384", true,
                             "TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384", "bep/1.0"},
                      PyCase{"Tls12UnlistedSuite",
                             "--max12 --ciphers ECDHE-ECDSA-CHACHA20-POLY1305", false, "", "", ""},
                      PyCase{"Tls11", "--max11", false, "", "", ""},
                      PyCase{"NoAlpn", "", true, "TLSv1.3", "", ""},
                      PyCase{"OtherAlpnOnly", "--alpn h2", true, "TLSv1.3", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Any self-signed certificate is taken without checks and names the peer.
TEST(Tls, ServerRequestsAndAcceptsAnyClientCertificate) {
  TempDir dir;
  // This certificate has an RSA key, unlike the elliptic-curve ones of MakeTestCertificate, so the
  // server must also cope with a foreign key type.
  auto der = MakeOpensslCert(dir);
  ASSERT_FALSE(der.empty());
  auto ln = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::string out;
  std::jthread py([&] {
    out =
        RunCommand("python3 " TLS_PEER_SCRIPT " client 127.0.0.1 " + std::to_string((*ln)->Port()) +
                   " --cert " + dir.str() + "/cert.pem --key " + dir.str() + "/key.pem 2>&1");
  });
  auto raw = (*ln)->Accept();
  ASSERT_TRUE(raw.ok());
  TlsConn conn(*raw, Config(MakeTestCertificate()), TlsConn::Role::kServer);
  ASSERT_TRUE(conn.Handshake().ok());
  char buf[5];
  ASSERT_TRUE(ReadFull(conn, buf, 5).ok());
  ASSERT_TRUE(conn.Write(buf, 5).ok());
  py.join();
  EXPECT_TRUE(conn.PeerPresentedCertificate());
  EXPECT_EQ(conn.PeerID(), DeviceIDFromBytes(der));
  EXPECT_NE(out.find("\"echo\": \"hello\""), std::string::npos) << out;
}

TEST(Tls, ClientAcceptsAnyServerCertificate) {
  TempDir dir;
  auto der = MakeOpensslCert(dir);
  ASSERT_FALSE(der.empty());
  FILE* py = popen(
      ("python3 " TLS_PEER_SCRIPT " server " + dir.str() + "/cert.pem " + dir.str() + "/key.pem")
          .c_str(),
      "r");
  ASSERT_NE(py, nullptr);
  char line[256] = {};
  // The first line of the script's output is read as its port number, so the dial waits until the
  // script has printed it.
  ASSERT_NE(fgets(line, sizeof line, py), nullptr);
  auto raw = DialTcp(Background(), std::string("127.0.0.1:") + std::to_string(std::atoi(line)),
                     seconds(5));
  ASSERT_TRUE(raw.ok());
  TlsConn conn(*raw, Config(MakeTestCertificate()), TlsConn::Role::kClient);
  Error err = conn.Handshake();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(conn.PeerID(), DeviceIDFromBytes(der));
  EXPECT_EQ(conn.AlpnProtocol(), "bep/1.0");
  ASSERT_TRUE(conn.Write("hello", 5).ok());
  char buf[5];
  ASSERT_TRUE(ReadFull(conn, buf, 5).ok());
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_FALSE(conn.Close());
  std::string rest;
  while (fgets(line, sizeof line, py)) rest += line;
  pclose(py);
  EXPECT_NE(rest.find("\"ok\": true"), std::string::npos) << rest;
}

// Both ends of one session export the same bytes, under TLS 1.3 and 1.2 alike; another session,
// or another label, gives other bytes.
TEST(Tls, ExportedKeyingMaterialMatchesWithinOneSessionOnly) {
  Certificate cert = MakeTestCertificate();
  auto tls12 = Config(cert);
  // The cap must be set before connections are made from this config, since an SSL object copies
  // its settings from the context when created. Only the client is capped: the server still allows
  // TLS 1.3, and the two settle on the highest version they share.
  SSL_CTX_set_max_proto_version(tls12->ctx(), TLS1_2_VERSION);
  struct Case {
    const char* version;
    TlsConfigPtr client_cfg;
  };
  for (const Case& c : {Case{"TLSv1.3", Config(cert)}, Case{"TLSv1.2", tls12}}) {
    SCOPED_TRACE(c.version);
    TlsPair first = ConnectTls(c.client_cfg, Config(cert));
    // The second session uses the same certificate and client config, so a difference in the
    // exported bytes can come only from the session itself.
    TlsPair second = ConnectTls(c.client_cfg, Config(cert));
    ASSERT_TRUE(first.client_err.ok() && first.server_err.ok());
    ASSERT_TRUE(second.client_err.ok() && second.server_err.ok());
    EXPECT_EQ(first.client->Version(), c.version);
    auto a = first.client->ExportKeyingMaterial("EXPORTER-test", 32);
    auto b = first.server->ExportKeyingMaterial("EXPORTER-test", 32);
    auto other_label = first.server->ExportKeyingMaterial("EXPORTER-other", 32);
    auto other_session = second.client->ExportKeyingMaterial("EXPORTER-test", 32);
    ASSERT_TRUE(a.ok() && b.ok() && other_label.ok() && other_session.ok());
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*a, *other_label);
    EXPECT_NE(*a, *other_session);
  }
}

TEST(Tls, ExportBeforeTheHandshakeFails) {
  TcpPair tcp = ConnectTcp();
  // No handshake is run, so there are no session secrets to derive from and the export must return
  // an error.
  TlsConn conn(tcp.client, Config(MakeTestCertificate()), TlsConn::Role::kClient);
  EXPECT_FALSE(conn.ExportKeyingMaterial("EXPORTER-test", 16).ok());
}

TEST(VerificationCode, EightDigitsInTwoGroupsFromTheFirstEightBytes) {
  struct Case {
    std::vector<uint8_t> material;
    const char* code;
  };
  // The expected codes follow from reading the first eight bytes as a big-endian number and
  // keeping its last eight decimal digits, padded with zeros. In the all-0xFF case,
  // 18446744073709551615 ends in 09551615, shown as 0955 1615.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0000 0000"},
      {{0, 0, 0, 0, 0, 0, 0, 42}, "0000 0042"},
      {{0, 0, 0, 0, 0x05, 0xF5, 0xE1, 0x00}, "0000 0000"},  // 10^8 wraps round
      {{0, 0, 0, 0, 0x05, 0xF5, 0xE0, 0xFF}, "9999 9999"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "0955 1615"},  // 2^64-1
      {{0, 0, 0, 0, 0, 0, 0, 7, 0xAA, 0xBB}, "0000 0007"},              // extra bytes unused
  };
  for (const Case& c : cases) EXPECT_EQ(FormatVerificationCode(c.material), c.code);
}

TEST(VerificationCode, BothEndsOfOneSessionShowTheSameCode) {
  Certificate cert = MakeTestCertificate();
  TlsPair p = ConnectTls(Config(cert), Config(cert));
  ASSERT_TRUE(p.client_err.ok() && p.server_err.ok());
  auto client = VerificationCode(*p.client);
  auto server = VerificationCode(*p.server);
  ASSERT_TRUE(client.ok() && server.ok());
  EXPECT_EQ(*client, *server);
  // Two groups of four digits and one space make nine characters, with the space at index 4.
  EXPECT_EQ(client->size(), 9u);
  EXPECT_EQ((*client)[4], ' ');
}

}  // namespace
}  // namespace drovelin

namespace drovelin {
namespace {

// Which protocol two ends settle on, and whether they share keying material.
TEST(Tls, AlpnChoiceAndExportedKeyingMaterial) {
  const Certificate cert = testing::MakeTestCertificate();
  // The code-proof protocol is expected only when both ends offer it. If either end offers just
  // the plain one, the session falls back to that instead of failing, which keeps mixed pairs
  // working.
  struct Case {
    const char* name;
    AlpnOffer client, server;
    const char* chosen;
  } cases[] = {
      {"both offer the code proof", AlpnOffer::kWithCodeProof, AlpnOffer::kWithCodeProof,
       kAlpnCodeProof},
      {"older client", AlpnOffer::kBepOnly, AlpnOffer::kWithCodeProof, kAlpnProtocol},
      {"older server", AlpnOffer::kWithCodeProof, AlpnOffer::kBepOnly, kAlpnProtocol},
      {"both older", AlpnOffer::kBepOnly, AlpnOffer::kBepOnly, kAlpnProtocol},
  };
  for (const auto& c : cases) {
    TlsPair p = ConnectTls(*NewTLSConfig(cert, c.client), *NewTLSConfig(cert, c.server));
    ASSERT_FALSE(p.client_err) << c.name << ": " << p.client_err.message();
    ASSERT_FALSE(p.server_err) << c.name << ": " << p.server_err.message();
    // Both ends are checked, since each keeps its own record of the chosen protocol. The streamed
    // name tells which case failed.
    EXPECT_EQ(p.client->AlpnProtocol(), c.chosen) << c.name;
    EXPECT_EQ(p.server->AlpnProtocol(), c.chosen) << c.name;
    auto a = p.client->ExportKeyingMaterial("EXPORTER-test", 32);
    auto b = p.server->ExportKeyingMaterial("EXPORTER-test", 32);
    ASSERT_TRUE(a.ok() && b.ok()) << c.name;
    EXPECT_EQ(*a, *b) << c.name;
    EXPECT_NE(*a, *p.client->ExportKeyingMaterial("EXPORTER-other", 32)) << c.name;
  }
  // Another session never yields the same material.
  TlsPair p1 = ConnectTls(Config(cert), Config(cert));
  TlsPair p2 = ConnectTls(Config(cert), Config(cert));
  // Both sessions share one certificate, so equal bytes here would mean that the export depends on
  // the certificate rather than on the session.
  EXPECT_NE(*p1.client->ExportKeyingMaterial("EXPORTER-test", 32),
            *p2.client->ExportKeyingMaterial("EXPORTER-test", 32));
}

}  // namespace
}  // namespace drovelin
