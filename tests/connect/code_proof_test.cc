// The pairing-code proof through the sender's real listener and the receiver's real dial on
// loopback, with whole sessions: right and wrong codes, the limit of wrong attempts, older
// peers in compatible and strict mode, and clients that never finish their handshake.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "connect/connect_util.h"
#include "connect/unified_connector.h"
#include "connect/unified_listener.h"
#include "connect/unified_test_support.h"
#include "core/strings.h"
#include "core/tcp.h"
#include "protocol/code_proof.h"
#include "support/temp_dir.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"

namespace drovelin::testing {
namespace {

constexpr const char* kCode = "271828";
constexpr const char* kWrongCode = "271829";
constexpr const char* kContent = "the files only the right receiver gets";

// The sending program: the listener (no LAN discovery on loopback) and one session on the
// connection it accepts.
class SendSide {
 public:
  explicit SendSide(bool strict, const std::string& code = kCode) {
    WriteFile(src_ / "doc.txt", kContent);
    sender_ = *NewSimpleSender({(src_ / "doc.txt").string()}, nullptr, CertA());
    auto l = NewUnifiedListener(CertA(), {}, code, {}, nullptr, rec.Log());
    EXPECT_TRUE(l.ok());
    listener_ = *l;
    listener_->SetRequireCodeProof(strict);
    done_ = std::async(std::launch::async, [this] {
      auto conn = listener_->Accept(Background());
      if (!conn.ok()) return conn.error();
      peer_ = *conn;
      sender_->connType = (*conn)->Type;
      return sender_->transfer(*conn);
    });
  }
  ~SendSide() { listener_->Close(); }

  int Port() const { return listener_->Port(); }
  // The end of the send: the session's result or the end of the wait.
  Error Result() { return done_.get(); }
  bool Waiting() { return done_.wait_for(milliseconds(0)) == std::future_status::timeout; }
  // The connection the session ran over (after Result).
  const UnifiedConnPtr& peer() const { return peer_; }

  Recorder rec;

 private:
  TempDir src_;
  SimpleSenderPtr sender_;
  UnifiedListenerPtr listener_;
  UnifiedConnPtr peer_;
  std::future<Error> done_;
};

struct Received {
  Error err;
  PeerProof proof = PeerProof::kNoCode;
  std::string content;
};

// The receiving program dialling the typed address. An empty code makes it an older program
// that offers "bep/1.0" only.
Received Receive(int port, const std::string& code, bool strict = false) {
  TempDir dst;
  auto receiver = *NewSimpleReceiver(dst.str(), CertB());
  auto connector = *NewUnifiedConnector(CertB(), {}, code, Sprintf("127.0.0.1:%d", port), {}, "",
                                        nullptr, nullptr);
  connector->SetRequireCodeProof(strict);
  auto conn = connector->ConnectByDirectAddr(Background());
  if (!conn.ok()) return {conn.error(), PeerProof::kNoCode, ""};
  receiver->connType = (*conn)->Type;
  Received r{receiver->receive(*conn), (*conn)->Proof, ""};
  if (!r.err) r.content = ReadFile(dst / "doc.txt");
  return r;
}

// The lines starting with `prefix` once there are at least `n` (a few seconds at most): the
// sender logs a refusal just after it closed that connection.
std::vector<std::string> AwaitLines(const Recorder& rec, const std::string& prefix, size_t n) {
  for (int i = 0; i < 500 && rec.LinesStarting({prefix}).size() < n; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  return rec.LinesStarting({prefix});
}

bool ProofFailed(const Error& err) {
  return Contains(err.message(), "pairing code check failed");
}

TEST(CodeProofTest, RightCodeIsProvenOnBothEnds) {
  SendSide send(false);
  Received got = Receive(send.Port(), kCode);
  ASSERT_FALSE(got.err) << got.err.message();
  ASSERT_FALSE(send.Result());
  EXPECT_EQ(got.content, kContent);
  EXPECT_EQ(got.proof, PeerProof::kProven);
  EXPECT_EQ(send.peer()->Proof, PeerProof::kProven);
  EXPECT_EQ(send.peer()->PeerID, IdOf(CertB()));
}

TEST(CodeProofTest, WrongCodeFailsBothEndsAndTheSenderWaitsForTheRightReceiver) {
  SendSide send(false);
  Received wrong = Receive(send.Port(), kWrongCode);
  EXPECT_EQ(wrong.err.message(),
            Sprintf("direct connect to tcp://127.0.0.1:%d: dial: pairing code check failed",
                    send.Port()));
  EXPECT_TRUE(wrong.content.empty());
  auto lines = AwaitLines(send.rec, "pairing code check failed", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(Contains(lines[0], "1 of 5 wrong attempts")) << lines[0];
  EXPECT_TRUE(send.Waiting());

  Received right = Receive(send.Port(), kCode);
  ASSERT_FALSE(right.err) << right.err.message();
  EXPECT_FALSE(send.Result());
  EXPECT_EQ(right.content, kContent);
}

TEST(CodeProofTest, FiveWrongCodesEndTheSend) {
  SendSide send(false);
  for (int i = 1; i <= kMaxFailedProofs; ++i) {
    Received wrong = Receive(send.Port(), kWrongCode);
    EXPECT_TRUE(ProofFailed(wrong.err)) << i << ": " << wrong.err.message();
  }
  EXPECT_EQ(send.Result().message(), "too many wrong pairing attempts");
  EXPECT_EQ(send.rec.LinesStarting({"pairing code check failed"}).size(), 5u);
  // The wait is over: nobody gets the files any more.
  EXPECT_TRUE(Receive(send.Port(), kCode).err);
}

// Older programs: accepted and marked unverified by default, refused in strict mode; either
// way the sender is the one that chooses, the receiver learns what happened.
TEST(CodeProofTest, OlderPeersWorkByDefaultAndStrictModeRefusesThem) {
  struct Case {
    const char* name;
    bool sender_strict, sender_older;
    bool receiver_strict, receiver_older;
    bool completes;
    PeerProof sender_sees, receiver_sees;
  } cases[] = {
      {"older receiver, compatible sender", false, false, false, true, true,
       PeerProof::kOlderProgram, PeerProof::kNoCode},
      {"older sender, compatible receiver", false, true, false, false, true, PeerProof::kNoCode,
       PeerProof::kOlderProgram},
      {"older receiver, strict sender", true, false, false, true, false, {}, {}},
      {"older sender, strict receiver", false, true, true, false, false, {}, {}},
  };
  for (const auto& c : cases) {
    SendSide send(c.sender_strict, c.sender_older ? "" : kCode);
    Received got = Receive(send.Port(), c.receiver_older ? "" : kCode, c.receiver_strict);
    if (c.completes) {
      ASSERT_FALSE(got.err) << c.name << ": " << got.err.message();
      ASSERT_FALSE(send.Result()) << c.name;
      EXPECT_EQ(got.content, kContent) << c.name;
      EXPECT_EQ(got.proof, c.receiver_sees) << c.name;
      EXPECT_EQ(send.peer()->Proof, c.sender_sees) << c.name;
      continue;
    }
    EXPECT_TRUE(got.err) << c.name;
    EXPECT_TRUE(got.content.empty()) << c.name;
    if (c.receiver_strict) {
      EXPECT_TRUE(Contains(got.err.message(),
                           "refused in strict mode: the peer did not prove the "
                           "pairing code (older program)"))
          << got.err.message();
    } else {
      // The strict sender says why on its side and goes on waiting.
      auto refused = AwaitLines(send.rec, "Refused connection from 127.0.0.1:", 1);
      ASSERT_EQ(refused.size(), 1u) << c.name;
      EXPECT_TRUE(Contains(refused[0], "refused in strict mode")) << refused[0];
      EXPECT_TRUE(send.Waiting()) << c.name;
    }
  }
}

TEST(CodeProofTest, StrictSenderRefusesAnOlderPeerAndAWrongCodeThenServesTheRightOne) {
  SendSide send(true);
  EXPECT_TRUE(Receive(send.Port(), "").err);
  EXPECT_TRUE(ProofFailed(Receive(send.Port(), kWrongCode).err));
  EXPECT_TRUE(send.Waiting());
  Received right = Receive(send.Port(), kCode, true);
  ASSERT_FALSE(right.err) << right.err.message();
  EXPECT_FALSE(send.Result());
  EXPECT_EQ(right.proof, PeerProof::kProven);
  EXPECT_EQ(AwaitLines(send.rec, "Refused connection from", 1).size(), 1u);
  EXPECT_EQ(AwaitLines(send.rec, "pairing code check failed", 1).size(), 1u);
}

TEST(CodeProofTest, GarbageAndSilentClientsNeitherEndNorBlockTheSend) {
  SendSide send(false);
  const std::string addr = Sprintf("127.0.0.1:%d", send.Port());
  // Connects and says nothing, for longer than the whole test.
  auto silent = DialTcp(Background(), addr, seconds(5));
  ASSERT_TRUE(silent.ok());
  // Speaks something else and leaves.
  auto garbage = DialTcp(Background(), addr, seconds(5));
  ASSERT_TRUE(garbage.ok());
  ASSERT_FALSE((*garbage)->Write("GET / HTTP/1.0\r\n\r\n", 18));
  // Completes TLS with our protocol, then sends no proof but a session message.
  auto raw_tls = [&] {
    auto tcp = DialTcp(Background(), addr, seconds(5));
    auto tls = std::make_shared<TlsConn>(*tcp, *NewTLSConfig(CertB(), AlpnOffer::kWithCodeProof),
                                         TlsConn::Role::kClient);
    EXPECT_FALSE(tls->Handshake());
    EXPECT_EQ(tls->AlpnProtocol(), kAlpnCodeProof);
    EXPECT_FALSE(tls->Write("\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00", 10));
    return tls;
  }();
  AwaitLines(send.rec, "Refused connection", 2);
  Received right = Receive(send.Port(), kCode);
  ASSERT_FALSE(right.err) << right.err.message();
  EXPECT_FALSE(send.Result());
  EXPECT_EQ(right.content, kContent);
  auto refused = send.rec.LinesStarting({"Refused connection from"});
  ASSERT_GE(refused.size(), 2u);
  bool tls_refused = false, proof_refused = false;
  for (const auto& line : refused) {
    tls_refused = tls_refused || Contains(line, ": TLS handshake: ");
    proof_refused = proof_refused || Contains(line, ": code proof: unknown message type 8");
  }
  EXPECT_TRUE(tls_refused);
  EXPECT_TRUE(proof_refused);
  // Garbage is no guess: nothing was counted.
  EXPECT_TRUE(send.rec.LinesStarting({"pairing code check failed"}).empty());
  (*silent)->Close();
}

TEST(CodeProofTest, PeerLineNamesTheDeviceAndWhatItProved) {
  const DeviceID id = IdOf(CertB());
  EXPECT_EQ(PeerLine(id, PeerProof::kProven),
            "Peer device: " + id.String() + " (pairing code proven)");
  EXPECT_EQ(PeerLine(id, PeerProof::kOlderProgram),
            "Peer device: " + id.String() + " (unverified (older program))");
  EXPECT_EQ(PeerLine(DeviceID(), PeerProof::kNoCode),
            "Peer device: (no certificate) (unverified (no pairing code))");
}

}  // namespace
}  // namespace drovelin::testing
