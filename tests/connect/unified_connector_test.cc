// The receiver's connector on loopback: the typed address, parallel dials with the identity
// check, the relays, and the older relay pair running a whole session. The LAN search runs
// only in the namespace lab (tests/netns/race_lab_test.cc).
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "connect/direct.h"
#include "connect/unified_connector.h"
#include "connect/unified_test_support.h"
#include "core/strings.h"
#include "relay/client.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"

namespace drovelin::testing {
namespace {

// Runs the receiver's connector, and the older sender and receiver pair, against live peers on
// loopback, and compares the resulting connection, the error text, the log lines and the status
// reports with exact expectations. Direct dials are answered by a listener thread inside the test,
// while relay traffic goes through a separate relay process. CertA stands for the sending or
// answering end and CertB for the receiving end, so a peer identity can be checked by comparing
// device IDs. Recorders collect what the callbacks report, and since those callbacks point back to
// the recorder, it has to outlive whatever was given them.
constexpr const char* kCode = "271828";

// A construction error is recorded as a test failure and gives back null. The identity is CertB
// throughout, so a dialled Peer holding CertA is a different device.
UnifiedConnectorPtr Connector(const std::vector<std::string>& relays, const std::string& direct,
                              Recorder& rec) {
  auto c = NewUnifiedConnector(CertB(), relays, kCode, direct, {}, "", rec.Status(), rec.Log());
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? *c : nullptr;
}

// A sender-side direct listener answering every dial with the given certificate.
class Peer {
 public:
  explicit Peer(const Certificate& cert) {
    auto l = NewDirectListener(cert);
    EXPECT_TRUE(l.ok());
    listener_ = std::move(*l);
    // Started last in the constructor, because the thread uses listener_ and ctx_ at once. An
    // Accept error ends the loop only when the context is done; after other errors it goes on, so
    // one failed dial does not stop the peer from answering later ones.
    loop_ = std::jthread([this] {
      while (true) {
        auto c = listener_->Accept(ctx_);
        if (!c.ok()) {
          if (ctx_->Done()) return;
          continue;
        }
        std::lock_guard lock(mu_);
        accepted_.push_back(c->conn);
      }
    });
  }
  ~Peer() {
    // Cancel has to come before join: the loop leaves only once the context is done, so joining
    // first would wait forever.
    cancel_();
    loop_.join();
  }
  std::string addr() const { return Sprintf("tcp://127.0.0.1:%d", listener_->Port()); }
  std::vector<ConnPtr> accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  // Declared before ctx_ and cancel_, which are initialised from it; members are initialised in
  // declaration order.
  std::pair<ContextPtr, CancelFunc> made_ = WithCancel(Background());
  ContextPtr ctx_ = made_.first;
  CancelFunc cancel_ = made_.second;
  std::unique_ptr<DirectListener> listener_;
  std::mutex mu_;  // guards accepted_
  std::vector<ConnPtr> accepted_;
  std::jthread loop_;
};

// An address on loopback where nobody listens.
std::string RefusedAddr() {
  // Port 0 lets the system pick a free port. The listener is closed again after its number is
  // read, so a dial there is refused. An Error counts as true when it holds a failure, hence
  // EXPECT_FALSE on Close.
  auto l = TcpListener::Listen("127.0.0.1:0");
  int port = (*l)->Port();
  EXPECT_FALSE((*l)->Close());
  return Sprintf("tcp://127.0.0.1:%d", port);
}

TEST(UnifiedConnectorTest, TypedAddressIsNormalisedAndTyped) {
  Peer peer(CertA());
  Recorder rec;
  const std::string bare = peer.addr().substr(6);  // "127.0.0.1:port"
  auto c = Connector({}, bare, rec);
  auto conn = c->ConnectByDirectAddr(Background());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ((*conn)->Type, kConnTypeLAN);  // loopback counts as private
  EXPECT_EQ((*conn)->PeerID, IdOf(CertA()));
  EXPECT_EQ((*conn)->PeerAddr, peer.addr());
  auto s = rec.Statuses();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Phase, kPhaseDirect);
  EXPECT_EQ(s[0].Address, peer.addr());
  // A single typed address is not part of a numbered list, so both counters stay 0; parallel dials
  // count from 1.
  EXPECT_EQ(s[0].Index, 0);
  EXPECT_EQ(s[0].Total, 0);
}

TEST(UnifiedConnectorTest, TypedAddressErrors) {
  Recorder rec;
  auto none = Connector({}, "", rec)->ConnectByDirectAddr(Background());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no direct address specified");

  const std::string refused = RefusedAddr();
  auto bad = Connector({}, refused, rec)->ConnectByDirectAddr(Background());
  ASSERT_FALSE(bad.ok());
  // The outer part of the message names the address with its scheme, the inner dial part only host
  // and port, which is why the same string appears once whole and once cut by six characters.
  EXPECT_EQ(bad.error().message(), "direct connect to " + refused + ": dial: dial tcp " +
                                       refused.substr(6) + ": connection refused");
}

// Dialled from a network namespace of its own: here another test's listener may hold the
// default port and take the dial. The child is forked first, while the test has no threads.
TEST(UnifiedConnectorTest, BareTypedAddressGetsTheSchemeAndTheDefaultPort) {
  EXPECT_CHILD_OK(RunInChild(ChildSetup::kPrivateNetwork, [](ChildChecks& c) {
    // The IPv6 case needs brackets in the result: without them the colon before 23000 could not be
    // told from the colons of "::1".
    for (const auto& [typed, want] :
         {std::pair{"127.0.0.9", "tcp://127.0.0.9:23000"}, std::pair{"::1", "tcp://[::1]:23000"}}) {
      // Only the reported address matters here, so the dial's own result is dropped and 200 ms
      // bounds how long each attempt can take.
      auto [ctx, cancel] = WithTimeout(Background(), milliseconds(200));
      Recorder rec;
      (void)Connector({}, typed, rec)->ConnectByDirectAddr(ctx);
      const auto statuses = rec.Statuses();
      c.Expect(statuses.size() == 1, std::string(typed) + ": one status");
      if (!statuses.empty()) c.ExpectEq(statuses[0].Address, want, typed);
    }
  }));
}

TEST(UnifiedConnectorTest, ConnectWithAWorkingTypedAddressSearchesNothingElse) {
  Peer peer(CertA());
  // A working relay is configured as well, so a connector that kept searching would have something
  // to find. The exact list of two log lines below shows that it did not.
  RelayProcess relay;
  Recorder rec;
  auto c = Connector({relay.addr()}, peer.addr(), rec);
  auto conn = c->Connect(Background());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ((*conn)->PeerAddr, peer.addr());
  EXPECT_EQ(rec.Lines(),
            (std::vector<std::string>{"尝试直连指定地址: " + peer.addr(), "直连成功"}));
  EXPECT_EQ(c->LocalDiscovery(), nullptr);  // no LAN search was started
  ASSERT_EQ(rec.Statuses().size(), 1u);
  EXPECT_EQ(rec.Statuses()[0].Phase, kPhaseDirect);
}

TEST(UnifiedConnectorTest, ParallelDialsReportEachAddressAndTheLiveOneWins) {
  Peer peer(CertA());
  Recorder rec;
  auto c = Connector({}, "", rec);
  // The live address sits between two refused ones, so trying only the first or only the last
  // entry would fail this test.
  const std::vector<std::string> addrs = {RefusedAddr(), peer.addr(), RefusedAddr()};
  auto conn =
      c->tryDirectConnectWithTimeout(Background(), addrs, seconds(5), IdOf(CertA()).String());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ((*conn)->Type, kConnTypeLAN);
  EXPECT_EQ((*conn)->PeerAddr, peer.addr());
  EXPECT_EQ((*conn)->PeerID, IdOf(CertA()));
  // A set, because parallel dials may report in a different order on each run. Index is the place
  // in addrs counted from 1, so the peer at addrs[1] is expected as {2, its address}.
  std::set<std::pair<int, std::string>> seen;
  for (const auto& s : rec.Statuses()) {
    EXPECT_EQ(s.Phase, kPhaseDirect);
    EXPECT_EQ(s.Total, 3);
    seen.insert({s.Index, s.Address});
  }
  EXPECT_EQ(seen,
            (std::set<std::pair<int, std::string>>{{1, addrs[0]}, {2, addrs[1]}, {3, addrs[2]}}));
}

TEST(UnifiedConnectorTest, ParallelDialFailures) {
  Recorder rec;
  auto c = Connector({}, "", rec);
  const std::string a = IdOf(CertA()).String();
  auto empty = c->tryDirectConnect(Background(), {}, a);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "no addresses to connect");

  // The ports differ on each run and the test leaves open which of the two failures is returned,
  // so only the text around the port is compared.
  auto refused = c->tryDirectConnect(Background(), {RefusedAddr(), RefusedAddr()}, a);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(HasPrefix(refused.error().message(), "dial: dial tcp 127.0.0.1:"));
  EXPECT_TRUE(HasSuffix(refused.error().message(), ": connection refused"));

  // Someone else answers at the address the found device announced.
  Peer impostor(CertA());
  // The peer answers with CertA while the caller expects CertB's ID, so the dial itself works and
  // the identity check has to turn it down.
  auto wrong = c->tryDirectConnect(Background(), {impostor.addr()}, IdOf(CertB()).String());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "device ID mismatch");
  // The refused connection is closed: the impostor sees it end (or never completes it).
  std::this_thread::sleep_for(milliseconds(200));
  for (const auto& conn : impostor.accepted()) {
    // The deadline keeps the read from blocking on a connection that was left open: that case
    // shows up as a timeout, whereas a closed one fails with a different error. If the peer never
    // accepted the connection, the loop has nothing to check.
    conn->SetReadDeadline(After(seconds(5)));
    char b;
    auto r = conn->Read(&b, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().Is(ErrKind::kTimeout)) << "the refused connection was left open";
  }

  // The same peer is accepted once its real ID is expected, which shows that the failure above
  // came from the identity and not from the address.
  auto right = c->tryDirectConnect(Background(), {impostor.addr()}, a);
  EXPECT_TRUE(right.ok());
  // A record that names no device is a mismatch, never a reason to skip the check.
  auto nameless = c->tryDirectConnect(Background(), {impostor.addr()}, "");
  ASSERT_FALSE(nameless.ok());
  EXPECT_EQ(nameless.error().message(), "device ID mismatch");
}

TEST(UnifiedConnectorTest, RelaysOneRefusingOneWorking) {
  RelayProcess relay;
  RelayProcess locked("secret");
  Recorder rec;
  auto c = Connector({locked.addr(), relay.addr()}, "", rec);
  auto none = Connector({}, "", rec)->connectByAnyRelay(Background());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no relay addresses configured");

  // Asked directly, the locked relay gives its own error. Below, the same relay stands first in
  // the list and must not keep the second one from being used.
  auto refused = c->connectByOneRelay(Background(), locked.addr());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "connect to relay: relay requires password but none provided");

  // The sender's end of the room, as the listener runs it.
  auto sender = std::async(std::launch::async, [&] {
    auto paired = Connect(Background(), relay.addr(), RoomName(kCode), "");
    // The error is wrapped explicitly because both returns of the lambda must have the same type
    // for its return type to be deduced.
    if (!paired.ok()) return Result<TlsConnPtr>(paired.error());
    return RelayTLSHandshake(*paired, CertA(), TlsConn::Role::kServer);
  });
  // A fresh recorder, so the lines of the direct call to the locked relay above do not mix with
  // those of this run.
  Recorder rec2;
  auto conn = Connector({locked.addr(), relay.addr()}, "", rec2)->connectByAnyRelay(Background());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_TRUE(sender.get().ok());
  EXPECT_EQ((*conn)->Type, kConnTypeLANRelay);
  EXPECT_EQ((*conn)->PeerAddr, relay.addr());
  // The relay path keeps who answered; this sender end offers "bep/1.0" only.
  EXPECT_EQ((*conn)->PeerID, IdOf(CertA()));
  EXPECT_EQ((*conn)->Proof, PeerProof::kOlderProgram);
  // addr() returns a reference to a string held by relay, so this pointer stays valid as long as
  // relay does.
  const char* a = relay.addr().c_str();
  const std::string room = RoomName(kCode).substr(0, 8);
  std::vector<std::string> mine;
  // Both relays log to the same recorder. Keeping only lines with the working relay's address
  // leaves its own steps, whose order is fixed.
  for (const auto& l : rec2.Lines()) {
    if (Contains(l, relay.addr())) mine.push_back(l);
  }
  EXPECT_EQ(mine, (std::vector<std::string>{Sprintf("中继 %s: 加入房间 %s...", a, room.c_str()),
                                            Sprintf("中继已配对 (%s)，开始 TLS 握手...", a),
                                            Sprintf("TLS 加密已建立 (%s)", a)}));
}

TEST(UnifiedConnectorTest, CancellingTheRelayWaitReturnsAtOnce) {
  RelayProcess relay;
  Recorder rec;
  auto c = Connector({relay.addr()}, "", rec);
  auto [ctx, cancel] = WithCancel(Background());
  // The context is captured by copy under a new name, so the thread holds its own handle to it
  // while the test cancels through the other one.
  auto waiting = std::async(std::launch::async, [&, x = ctx] { return c->connectByAnyRelay(x); });
  // Gives the call time to reach its wait in the room. Nobody else joins, so no pairing can end
  // that wait before the cancel.
  std::this_thread::sleep_for(milliseconds(300));
  // Taken just before the cancel, so the 500 ms limit measures only the reaction to it and not the
  // 300 ms spent waiting.
  TimePoint t0 = Clock::now();
  cancel();
  auto r = waiting.get();
  EXPECT_LT(Clock::now() - t0, milliseconds(500));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context canceled");
}

// The older pair: the sender waits on one relay only (no direct listener), the receiver joins
// it, and a whole session runs over TLS through the relay program.
TEST(UnifiedConnectorTest, OlderRelayPairRunsASession) {
  namespace fs = std::filesystem;
  RelayProcess relay;
  TempDir tmp;
  WriteFile(tmp / "src" / "hello.txt", "hello over the relay");
  auto sender = NewSimpleSender({(tmp / "src" / "hello.txt").string()}, nullptr, CertA());
  auto receiver = NewSimpleReceiver((tmp / "out").string(), CertB());
  ASSERT_TRUE(sender.ok() && receiver.ok());
  Recorder slog, rlog;
  (*sender)->SetLogCallback(slog.Log());
  (*sender)->SetConnectionStatusCallback(slog.Status());
  (*receiver)->SetDiscoveryLogCallback(rlog.Log());
  (*receiver)->SetConnectionStatusCallback(rlog.Status());
  // Each end blocks until its session is over and needs the other to make progress, so the sender
  // runs on a second thread and the receiver on this one.
  auto sent = std::async(std::launch::async, [&] {
    return (*sender)->WaitForReceiverWithRelay(Background(), relay.addr(), kCode);
  });
  Error got = (*receiver)->ConnectToRelay(Background(), relay.addr(), kCode);
  // Both results are collected before the output is read, so the file is compared only after both
  // ends have finished.
  Error put = sent.get();
  EXPECT_FALSE(got) << got.message();
  EXPECT_FALSE(put) << put.message();
  EXPECT_EQ(ReadFile(tmp / "out" / "hello.txt"), "hello over the relay");
  EXPECT_EQ((*receiver)->connType, "");  // the older pair records no type

  const char* a = relay.addr().c_str();
  const std::string room = RoomName(kCode).substr(0, 8);
  // The filter drops the other lines of the session, so only the relay steps are compared, in the
  // order they came.
  auto rlines = rlog.LinesStarting({"  [中继]"});
  EXPECT_EQ(rlines,
            (std::vector<std::string>{Sprintf("  [中继] 连接到 %s 房间 %s...", a, room.c_str()),
                                      "  [中继] 已配对，开始 TLS 握手...",
                                      "  [中继] ✅ 中继转发已建立 (TLS 加密)"}));
  auto rs = rlog.Statuses();
  // The receiver reports three steps: the relay attempt, not yet successful, then the relay
  // success, then the final mode. The sender below reports only the last kind.
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].Phase, kPhaseRelay);
  EXPECT_FALSE(rs[0].Success);
  EXPECT_EQ(rs[1].Phase, kPhaseRelay);
  EXPECT_TRUE(rs[1].Success);
  EXPECT_EQ(rs[2].Phase, kPhaseDone);
  EXPECT_EQ(rs[2].FinalMode, kConnTypeRelay);
  EXPECT_EQ(rs[2].Address, relay.addr());
  EXPECT_EQ(rs[2].RemoteIP, "127.0.0.1");

  // The newline is part of the logged text, so the second prefix has to start with it to match.
  auto slines = slog.LinesStarting({"  [中继]", "\n  Connected"});
  EXPECT_EQ(slines, (std::vector<std::string>{Sprintf("  [中继] 连接中继服务器: %s", a),
                                              "  [中继] 已配对，等待接收端...",
                                              "\n  Connected via relay, starting TLS handshake...",
                                              "  [中继] ✅ TLS 加密已建立"}));
  auto ss = slog.Statuses();
  ASSERT_EQ(ss.size(), 1u);
  EXPECT_EQ(ss[0].Phase, kPhaseDone);
  EXPECT_EQ(ss[0].FinalMode, kConnTypeRelay);
}

TEST(UnifiedConnectorTest, OlderRelayFailureIsReported) {
  RelayProcess locked("secret");
  TempDir tmp;
  auto receiver = NewSimpleReceiver((tmp / "out").string(), CertB());
  ASSERT_TRUE(receiver.ok());
  Recorder rlog;
  (*receiver)->SetDiscoveryLogCallback(rlog.Log());
  (*receiver)->SetConnectionStatusCallback(rlog.Status());
  Error err = (*receiver)->ConnectToRelay(Background(), locked.addr(), kCode);
  EXPECT_EQ(err.message(), "connect to relay: relay requires password but none provided");
  auto rs = rlog.Statuses();
  ASSERT_EQ(rs.size(), 2u);
  // The second report carries the failure. Its Error field holds the bare reason, while the
  // returned error puts "connect to relay: " in front of the same text.
  EXPECT_EQ(rs[1].Phase, kPhaseRelay);
  EXPECT_EQ(rs[1].Address, locked.addr());
  EXPECT_EQ(rs[1].Error, "relay requires password but none provided");

  // A sender with no direct listener and a failing relay gives that relay's error.
  auto sender = NewSimpleSender({tmp.str()}, nullptr, CertA());
  ASSERT_TRUE(sender.ok());
  (*sender)->SetLogCallback([](const std::string&) {});
  Error serr = (*sender)->WaitForReceiverWithRelay(Background(), locked.addr(), kCode);
  // Unlike the receiver's call, the sender's returns the relay's reason without a prefix.
  EXPECT_EQ(serr.message(), "relay requires password but none provided");
}

TEST(UnifiedConnectorTest, WaitForReceiverNeedsTheListener) {
  TempDir tmp;
  auto sender = NewSimpleSender({tmp.str()}, nullptr, CertA());
  ASSERT_TRUE(sender.ok());
  // No listener was started on this sender, so the call has to return an error at once instead of
  // waiting; the code and the listener getters then give an empty string and null.
  EXPECT_EQ((*sender)->WaitForReceiver(Background()).message(),
            "unified listener not started, call StartUnifiedListener first");
  EXPECT_EQ((*sender)->LocalCode(), "");
  EXPECT_EQ((*sender)->UnifiedListener(), nullptr);
}

}  // namespace
}  // namespace drovelin::testing
