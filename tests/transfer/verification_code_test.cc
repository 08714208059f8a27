// The verification code on whole sessions: equal on both ends over direct TLS and through an
// honest relay, different through a relay that runs TLS with each end itself (which otherwise
// goes unnoticed: both ends succeed), and a "no" from either user ending the session before any
// file is written.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "connect/connect_util.h"
#include "connect/direct.h"
#include "connect/unified_test_support.h"
#include "core/tcp.h"
#include "crypto/verification_code.h"
#include "relay/client.h"
#include "relay/frame.h"
#include "support/temp_dir.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"

namespace drovelin::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCode = "161803";
constexpr const char* kSecret = "the plans for the harbour bridge\n";

const Certificate& CertOfTheMiddle() {
  static Certificate c = *GenerateCertificate();
  return c;
}

// A relay that pairs the first two clients whatever room they ask for, then runs TLS with each
// of them under its own certificate (client towards the sender, who joined first, server
// towards the receiver) and copies the plaintext across, keeping a copy.
class MitmRelay {
 public:
  MitmRelay() {
    auto l = TcpListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener_ = std::move(*l);
    thread_ = std::jthread([this] { Run(); });
  }
  ~MitmRelay() {
    IgnoreError(listener_->Close(), "teardown: this only frees the port");
    for (auto& leg : legs_) {
      if (leg) IgnoreError(leg->Close(), "the pump may have closed it already");
    }
  }

  std::string addr() const { return listener_->Addr(); }
  int joined() const { return joined_; }
  std::string Plaintext() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool Bridged() const { return bridged_; }

 private:
  void Run() {
    for (auto& leg : legs_) {
      auto c = listener_->Accept();
      if (!c.ok()) return;
      leg = *c;
      leg->SetDeadline(After(seconds(30)));
      if (!readFrame(*leg).ok() || writeFrame(*leg, kOk)) return;
      ++joined_;
    }
    for (auto& leg : legs_) {
      if (writeFrame(*leg, kPaired)) return;
    }
    auto config = NewTLSConfig(CertOfTheMiddle());
    if (!config.ok()) return;
    auto to_sender = std::make_shared<TlsConn>(legs_[0], *config, TlsConn::Role::kClient);
    auto to_receiver = std::make_shared<TlsConn>(legs_[1], *config, TlsConn::Role::kServer);
    Error receiver_side;
    {
      std::jthread t([&] { receiver_side = to_receiver->Handshake(); });
      if (to_sender->Handshake()) return;
    }
    if (receiver_side) return;
    for (auto& leg : legs_) leg->SetDeadline(kNoDeadline);
    bridged_ = true;
    std::jthread up([&] { Copy(*to_receiver, *to_sender); });
    Copy(*to_sender, *to_receiver);
  }

  void Copy(TlsConn& from, TlsConn& to) {
    std::vector<char> buf(64 << 10);
    while (true) {
      auto n = from.Read(buf.data(), buf.size());
      if (!n.ok()) break;
      // Kept before it is passed on: once the far end has it, the test may already look.
      {
        std::lock_guard lock(mu_);
        seen_.append(buf.data(), *n);
      }
      if (to.Write(buf.data(), *n)) break;
    }
    IgnoreError(to.Close(), "the other pump may have closed it already");
  }

  std::unique_ptr<TcpListener> listener_;
  TcpConnPtr legs_[2];
  std::atomic<int> joined_{0};
  std::atomic<bool> bridged_{false};
  std::mutex mu_;
  std::string seen_;
  std::jthread thread_;
};

// What one end was asked to confirm and what its "done" report showed.
struct EndRecord {
  std::mutex mu;
  std::vector<std::string> asked;
  std::vector<ConnectionStatus> done;

  VerifyCallback Verify(bool answer) {
    return [this, answer](const std::string& code) -> Error {
      std::lock_guard lock(mu);
      asked.push_back(code);
      if (!answer) return Errorf("verification code not confirmed");
      return {};
    };
  }
  ConnectionStatusCallback Status() {
    return [this](const ConnectionStatus& s) {
      std::lock_guard lock(mu);
      if (s.Phase == kPhaseDone) done.push_back(s);
    };
  }
};

struct Transfer {
  TempDir tmp;
  SimpleSenderPtr sender;
  SimpleReceiverPtr receiver;
  EndRecord sent, received;
  Error send_err, receive_err;

  Transfer(bool sender_says, bool receiver_says) {
    WriteFile(tmp / "src" / "secret.txt", kSecret);
    auto s = NewSimpleSender({(tmp / "src" / "secret.txt").string()}, nullptr, CertA());
    auto r = NewSimpleReceiver((tmp / "out").string(), CertB());
    EXPECT_TRUE(s.ok() && r.ok());
    sender = *s;
    receiver = *r;
    sender->SetLogCallback([](const std::string&) {});
    receiver->SetDiscoveryLogCallback([](const std::string&) {});
    sender->SetVerifyCallback(sent.Verify(sender_says));
    receiver->SetVerifyCallback(received.Verify(receiver_says));
    sender->SetConnectionStatusCallback(sent.Status());
    receiver->SetConnectionStatusCallback(received.Status());
  }

  // The older relay pair: the sender waits in the room first, then the receiver joins.
  void ThroughRelay(const std::string& relay, const std::function<bool()>& sender_waits) {
    auto put = std::async(std::launch::async, [&] {
      return sender->WaitForReceiverWithRelay(Background(), relay, kCode);
    });
    for (int i = 0; i < 500 && !sender_waits(); ++i) std::this_thread::sleep_for(milliseconds(10));
    receive_err = receiver->ConnectToRelay(Background(), relay, kCode);
    send_err = put.get();
  }

  void Direct() {
    auto ln = NewDirectListener(CertA());
    ASSERT_TRUE(ln.ok());
    auto accepted = std::async(std::launch::async, [&] { return (*ln)->Accept(Background()); });
    auto dialled =
        DirectConnect(Background(), "127.0.0.1:" + std::to_string((*ln)->Port()), CertB());
    auto peer = accepted.get();
    ASSERT_TRUE(dialled.ok() && peer.ok());
    auto put = std::async(std::launch::async, [&] { return sender->transfer(peer->conn); });
    receive_err = receiver->receive(dialled->conn);
    send_err = put.get();
  }

  bool Arrived() { return fs::exists(tmp / "out" / "secret.txt"); }
};

std::string OnlyCode(EndRecord& end) {
  std::lock_guard lock(end.mu);
  EXPECT_EQ(end.asked.size(), 1u);
  return end.asked.empty() ? "" : end.asked[0];
}

TEST(VerificationCodeSession, EqualOnBothEndsOverDirectTls) {
  Transfer t(true, true);
  t.Direct();
  EXPECT_FALSE(t.send_err) << t.send_err.message();
  EXPECT_FALSE(t.receive_err) << t.receive_err.message();
  EXPECT_EQ(ReadFile(t.tmp / "out" / "secret.txt"), kSecret);
  std::string code = OnlyCode(t.sent);
  EXPECT_EQ(code.size(), 9u);
  EXPECT_EQ(OnlyCode(t.received), code);
}

TEST(VerificationCodeSession, EqualOnBothEndsThroughAnHonestRelay) {
  RelayProcess relay;
  Transfer t(true, true);
  t.ThroughRelay(relay.addr(), [] { return true; });
  EXPECT_FALSE(t.send_err) << t.send_err.message();
  EXPECT_FALSE(t.receive_err) << t.receive_err.message();
  EXPECT_EQ(ReadFile(t.tmp / "out" / "secret.txt"), kSecret);
  std::string code = OnlyCode(t.sent);
  EXPECT_EQ(OnlyCode(t.received), code);
  // The "done" reports carry the same code the users were asked about.
  ASSERT_EQ(t.sent.done.size(), 1u);
  ASSERT_EQ(t.received.done.size(), 1u);
  EXPECT_EQ(t.sent.done[0].VerificationCode, code);
  EXPECT_EQ(t.received.done[0].VerificationCode, code);
}

TEST(VerificationCodeSession, DifferentThroughARelayInTheMiddleThatOtherwiseGoesUnnoticed) {
  MitmRelay mitm;
  Transfer t(true, true);
  t.ThroughRelay(mitm.addr(), [&] { return mitm.joined() == 1; });
  ASSERT_TRUE(mitm.Bridged());
  // Both ends report success and the file arrives; the man in the middle read it all.
  EXPECT_FALSE(t.send_err) << t.send_err.message();
  EXPECT_FALSE(t.receive_err) << t.receive_err.message();
  EXPECT_EQ(ReadFile(t.tmp / "out" / "secret.txt"), kSecret);
  EXPECT_NE(mitm.Plaintext().find(kSecret), std::string::npos);
  // Only the codes tell.
  std::string sender_code = OnlyCode(t.sent), receiver_code = OnlyCode(t.received);
  EXPECT_EQ(sender_code.size(), 9u);
  EXPECT_EQ(receiver_code.size(), 9u);
  EXPECT_NE(sender_code, receiver_code);
  ASSERT_EQ(t.sent.done.size(), 1u);
  ASSERT_EQ(t.received.done.size(), 1u);
  EXPECT_EQ(t.sent.done[0].VerificationCode, sender_code);
  EXPECT_EQ(t.received.done[0].VerificationCode, receiver_code);
}

// Either user answering "no" ends the session before the manifest: nothing is written and both
// ends fail.
TEST(VerificationCodeSession, ANoFromEitherEndWritesNothing) {
  struct Case {
    const char* name;
    bool sender_says, receiver_says;
  };
  for (const Case& c :
       {Case{"sender says no", false, true}, Case{"receiver says no", true, false}}) {
    SCOPED_TRACE(c.name);
    Transfer t(c.sender_says, c.receiver_says);
    t.Direct();
    EXPECT_TRUE(t.send_err);
    EXPECT_TRUE(t.receive_err);
    Error& refusing = c.sender_says ? t.receive_err : t.send_err;
    EXPECT_EQ(refusing.message(), "verification code not confirmed");
    EXPECT_FALSE(t.Arrived());
    EXPECT_EQ(t.receiver->FilesReceived, 0);
  }
}

}  // namespace
}  // namespace drovelin::testing
