// Connection racing between lab hosts: a sender's unified listener on one host, a receiver's
// connector on another, and a relay on a third. Whole sessions over the LAN, over a typed
// address and through a relay; the head start of the relays, the identity check, the failure
// text and cancellation. "Public" addresses come from 198.51.100.0/24 and exist only inside
// the lab's namespaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "connect/conn_info.h"
#include "connect/direct.h"
#include "connect/unified_connector.h"
#include "connect/unified_listener.h"
#include "core/strings.h"
#include "discovery/local_discovery.h"
#include "netns/lab.h"
#include "relay/client.h"
#include "relayd/server.h"
#include "support/temp_dir.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"

namespace drovelin {
namespace {

using netns::Lab;
using netns::LabHost;
using testing::TempDir;
using testing::WriteFile;

// The exact tail of the message the receiver returns when a connection fails, leading space
// included. One test compares the whole error text and another its suffix, so a change of wording
// in the connector has to be repeated here.
constexpr const char* kFailedHint =
    " (check: 1. sender is running with correct code 2. both on same network or relay "
    "available)";
// StartSender writes this into note.txt and Arrived compares the received file with it, so a
// truncated or empty file does not count as delivered.
constexpr const char* kPayload = "across the lab";

std::string PublicAddr(int host) {
  return "198.51.100." + std::to_string(host + 1);
}

// The certificates are generated on first use and then shared by the tests of this process. The
// tests use 0 for the sender, 1 for the receiver and 2 for an impostor. The vector does not change
// after it is built, so the returned references stay valid; an index outside 0 to 2 throws from
// at().
const Certificate& Cert(int n) {
  static std::vector<Certificate> certs = [] {
    std::vector<Certificate> v;
    for (int i = 0; i < 3; ++i) v.push_back(*GenerateCertificate());
    return v;
  }();
  return certs.at(static_cast<size_t>(n));
}

// Collects what a sender or receiver reports through its callbacks, under a lock because the
// callbacks may run on other threads. The callbacks hold a pointer to this object, so a Recorder
// must be declared before the sender or receiver that uses it and so be destroyed after it.
class Recorder {
 public:
  TextCallback Log() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
  }
  ConnectionStatusCallback Status() {
    return [this](const ConnectionStatus& s) {
      std::lock_guard lock(mu_);
      // The time is taken under the lock, so the stored times follow the order of the entries. The
      // relay test measures the head start from them.
      status_.push_back({s, Clock::now()});
    };
  }
  // The lines that are one of `wanted`, in the order they came.
  std::vector<std::string> Only(const std::vector<std::string>& wanted) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      // Whole lines are compared, and repeats are kept. A test can therefore prove that a line was
      // absent by listing it in `wanted` and leaving it out of the expected result.
      if (std::find(wanted.begin(), wanted.end(), l) != wanted.end()) out.push_back(l);
    }
    return out;
  }
  // Needs the complete line, including a leading newline and indentation as in "\n  Connected via
  // LAN"; part of a line does not match.
  bool Has(const std::string& line) const { return !Only({line}).empty(); }
  std::vector<std::pair<ConnectionStatus, TimePoint>> Statuses() const {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string Dump() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;  // guards lines_ and status_
  std::vector<std::string> lines_;
  std::vector<std::pair<ConnectionStatus, TimePoint>> status_;
};

// drovelin-relay's server running inside one host.
class LabRelay {
 public:
  // Run blocks until the lambda has finished, so capturing the arguments by reference is fine and
  // server_ is set when the constructor returns; addr() can be used right away.
  LabRelay(LabHost& host, const std::string& ip) {
    host.Run([&] {
      relayd::RelayOptions opts;
      // Port 0 lets the system pick a free port; addr() reports the one that was chosen.
      opts.listen = ip + ":0";
      opts.log = [this](const std::string& line) {
        std::lock_guard lock(mu_);
        lines_.push_back(line);
      };
      auto s = relayd::RelayServer::Listen(opts);
      EXPECT_TRUE(s.ok()) << s.error().message();
      server_ = std::move(*s);
      serve_ = std::thread([this] { server_->Serve(); });  // stays in the host's namespace
    });
  }
  // Stop comes first because join waits for Serve to return. Joining here, before the members are
  // destroyed, also keeps mu_ and lines_ alive for log calls made while the server shuts down.
  ~LabRelay() {
    server_->Stop();
    serve_.join();
  }
  std::string addr() const { return server_->Addr(); }
  // Judges by the server's log text, so the word "paired" in that log line is something the tests
  // depend on.
  bool Paired() const {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [](const std::string& l) { return Contains(l, "paired"); });
  }

 private:
  std::unique_ptr<relayd::RelayServer> server_;
  std::thread serve_;
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// Host 0 is the sender's side, host 1 the receiver's and host 2 the relay's. The lab is rebuilt
// for each test, so addresses, routes and packet filters changed by one test do not reach the
// next.
class RaceLab : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!netns::LabAvailable(&why)) GTEST_SKIP() << why;
    lab = std::make_unique<Lab>(3);
    ASSERT_TRUE(lab->ok()) << lab->error();
  }
  // Runs after the test body's locals are gone, so relays, senders and receivers are destroyed
  // while the hosts they run on still exist.
  void TearDown() override { lab.reset(); }

  LabHost& host(int i) { return lab->host(i); }
  // The address is added beside the lab address on the same interface. Its /24 makes the other
  // public addresses directly reachable, with no gateway involved. The ASSERT leaves only this
  // helper, not the calling test.
  void AddPublic(int i) {
    ASSERT_TRUE(lab->Sh("ip -n " + host(i).ns() + " addr add " + PublicAddr(i) + "/24 dev eth0"))
        << lab->error();
  }
  // Hosts `a` and `b` drop everything from each other (lab and public addresses).
  void Separate(int a, int b) {
    // Both directions are blocked by a filter on incoming packets at either end. For Separate(0,
    // 1), host 0 drops what comes from host 1's two addresses, and host 1 does the same for host
    // 0. The match is on the source address, so both still reach a relay on host 2. Dropped
    // packets get no answer, so connects stay pending instead of being refused.
    for (auto [self, other] : {std::pair{a, b}, std::pair{b, a}}) {
      std::string nft = "ip netns exec " + host(self).ns() + " nft ";
      std::string from = "{ " + host(other).ip() + ", " + PublicAddr(other) + " }";
      // Table, chain and rule must be created in this order, as each needs the one before; &&
      // stops at the first failure. The single quotes keep the shell from treating the semicolons
      // as command separators.
      ASSERT_TRUE(lab->Sh(nft + "add table inet race") &&
                  lab->Sh(nft + "'add chain inet race input { type filter hook input priority 0; "
                                "policy accept; }'") &&
                  lab->Sh(nft + "'add rule inet race input ip saddr " + from + " drop'"))
          << lab->error();
    }
  }

  // A sender of one small file, listening on host 0.
  SimpleSenderPtr StartSender(const std::vector<std::string>& relays, const std::string& code,
                              Recorder& rec) {
    WriteFile(src / "note.txt", kPayload);
    auto s = NewSimpleSender({(src / "note.txt").string()}, nullptr, Cert(0));
    EXPECT_TRUE(s.ok());
    SimpleSenderPtr sender = *s;
    // The callbacks go in before the listener starts, so that lines and statuses from the start
    // itself are recorded too.
    sender->SetLogCallback(rec.Log());
    sender->SetConnectionStatusCallback(rec.Status());
    // Started on the host's thread so that the sockets and threads it creates belong to host 0's
    // namespace. An empty `code` makes the sender generate one, which the caller then reads with
    // LocalCode().
    auto port = host(0).Run([&] { return sender->StartUnifiedListener(relays, code); });
    EXPECT_TRUE(port.ok()) << port.error().message();
    return sender;
  }
  SimpleReceiverPtr MakeReceiver(Recorder& rec) {
    // Files go to a subdirectory of the temporary directory, so a test with several sessions can
    // delete "in" between them.
    auto r = NewSimpleReceiver((out / "in").string(), Cert(1));
    EXPECT_TRUE(r.ok());
    (*r)->SetDiscoveryLogCallback(rec.Log());
    (*r)->SetConnectionStatusCallback(rec.Status());
    return *r;
  }
  // WaitForReceiver occupies host 0's thread until it returns, so further host(0).Run calls have
  // to come before this or wait. The lambda copies the sender and the context to keep them alive,
  // and the future's destructor waits for the task because it comes from std::async.
  std::future<Error> Wait(const SimpleSenderPtr& sender, const ContextPtr& ctx) {
    return std::async(std::launch::async, [this, sender, ctx] {
      return host(0).Run([&] { return sender->WaitForReceiver(ctx); });
    });
  }
  // Blocks the caller until host 1's thread has finished the call. The returned Error is true when
  // something failed, hence the ASSERT_FALSE in the tests.
  Error Receive(const SimpleReceiverPtr& r, const ContextPtr& ctx, const std::string& code,
                const std::vector<std::string>& relays, const std::string& direct) {
    return host(1).Run([&] { return r->ConnectWithOptions(ctx, code, relays, direct); });
  }
  bool Arrived() {
    auto p = out / "in" / "note.txt";
    return std::filesystem::exists(p) && testing::ReadFile(p) == kPayload;
  }

  std::unique_ptr<Lab> lab;
  TempDir src, out;
};

// Both ends know the same working relay, so nothing but the order of the race keeps the session
// off it.
TEST_F(RaceLab, LanWinsAndNoRelayIsUsed) {
  LabRelay relay(host(2), host(2).ip());
  Recorder srec, rrec;
  auto sender = StartSender({relay.addr()}, "", srec);
  const std::string code = sender->LocalCode();
  ASSERT_EQ(code.size(), 6u);  // generated by discovery
  // Asked before Wait, while host 0's thread is still free.
  EXPECT_EQ(host(0).Run([&] { return sender->UnifiedListener()->GetDirectAddresses(); }),
            std::vector<std::string>{"tcp://" + host(0).ip() + ":23000"});
  auto sent = Wait(sender, Background());
  auto receiver = MakeReceiver(rrec);
  Error got = Receive(receiver, Background(), code, {relay.addr()}, "");
  ASSERT_FALSE(got) << got.message() << "\n" << rrec.Dump();
  // Waiting for the sender here also makes it finished before its connType and rateLimiter are
  // read below.
  EXPECT_FALSE(sent.get());
  EXPECT_TRUE(Arrived());
  EXPECT_EQ(receiver->connType, kConnTypeLAN);
  EXPECT_EQ(sender->connType, kConnTypeLAN);
  EXPECT_EQ(sender->rateLimiter, nullptr);
  EXPECT_FALSE(relay.Paired());

  // The line "未发现局域网设备，同时尝试中继..." (no LAN device found, trying relays as well) is searched for but
  // not expected: the sender must be found before the relays get their turn.
  EXPECT_EQ(
      rrec.Only({"搜索局域网...", "开始搜索发送方...", "发现发送方，尝试连接 1 个地址...",
                 "局域网连接成功", "未发现局域网设备，同时尝试中继...", "\n  Connected via LAN"}),
      (std::vector<std::string>{"搜索局域网...", "开始搜索发送方...",
                                "发现发送方，尝试连接 1 个地址...", "局域网连接成功",
                                "\n  Connected via LAN"}));
  auto rs = rrec.Statuses();
  // An ASSERT, because the entries are indexed next. The receiver reports exactly one attempt,
  // address 1 of 1, and then the end.
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].first.Phase, kPhaseDirect);
  EXPECT_EQ(rs[0].first.Address, "tcp://" + host(0).ip() + ":23000");
  EXPECT_EQ(rs[0].first.Index, 1);
  EXPECT_EQ(rs[0].first.Total, 1);
  EXPECT_EQ(rs[1].first.Phase, kPhaseDone);
  EXPECT_EQ(rs[1].first.FinalMode, kConnTypeLAN);
  EXPECT_EQ(rs[1].first.RemoteIP, host(0).ip());
  EXPECT_EQ(rs[1].first.LocalIP, host(1).ip());

  EXPECT_TRUE(srec.Has("\n  Connected via LAN"));
  auto ss = srec.Statuses();
  ASSERT_FALSE(ss.empty());
  // The sender's first status concerns the relay even though the session ends on the LAN, so its
  // list is checked at both ends and not by length.
  EXPECT_EQ(ss.front().first.Phase, kPhaseRelay);
  EXPECT_EQ(ss.back().first.Phase, kPhaseDone);
  EXPECT_EQ(ss.back().first.FinalMode, kConnTypeLAN);
  EXPECT_EQ(ss.back().first.RemoteIP, host(1).ip());
}

TEST_F(RaceLab, TypedAddressPrivateIsLanAndPublicIsDirect) {
  AddPublic(0);
  AddPublic(1);
  struct Case {
    std::string typed, reported, type;
  };
  const Case cases[] = {
      {host(0).ip(), "tcp://" + host(0).ip() + ":23000", kConnTypeLAN},
      {PublicAddr(0), "tcp://" + PublicAddr(0) + ":23000", kConnTypeDirect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Without this, the file from the first case would satisfy Arrived() in the second.
    std::filesystem::remove_all(out / "in");
    Recorder srec, rrec;
    auto sender = StartSender({}, "135790", srec);
    auto sent = Wait(sender, Background());
    auto receiver = MakeReceiver(rrec);
    Error got = Receive(receiver, Background(), "135790", {}, c.typed);
    ASSERT_FALSE(got) << got.message() << "\n" << rrec.Dump();
    EXPECT_FALSE(sent.get());
    EXPECT_TRUE(Arrived());
    EXPECT_EQ(receiver->connType, c.type);
    EXPECT_EQ(sender->connType, kConnTypeLAN);  // the sender announces on the LAN
    // "搜索局域网..." (searching the LAN) is searched for but not expected: a typed address that works
    // leaves no LAN search in the log.
    EXPECT_EQ(rrec.Only({"尝试直连指定地址: " + c.typed, "直连成功", "搜索局域网..."}),
              (std::vector<std::string>{"尝试直连指定地址: " + c.typed, "直连成功"}));
    auto rs = rrec.Statuses();
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].first.Phase, kPhaseDirect);
    EXPECT_EQ(rs[0].first.Address, c.reported);
    EXPECT_EQ(rs[1].first.FinalMode, c.type);
    EXPECT_EQ(rs[1].first.Address, c.reported);
    // The next case expects port 23000 again, so this listener has to give it up first.
    IgnoreError(sender->Close(), "end of test: this only frees the socket");
  }
}

// The hosts cannot reach each other; the relays start two seconds in and carry the session.
TEST_F(RaceLab, RelayCarriesTheSessionWhenTheHostsAreSeparated) {
  AddPublic(0);
  AddPublic(1);
  AddPublic(2);
  Separate(0, 1);
  struct Case {
    std::string relay_ip, type;
  };
  const Case cases[] = {{PublicAddr(2), kConnTypeRelay}, {host(2).ip(), kConnTypeLANRelay}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::filesystem::remove_all(out / "in");
    // Declared before the sender and receiver, so it is destroyed after them and serves until they
    // are done.
    LabRelay relay(host(2), c.relay_ip);
    Recorder srec, rrec;
    auto sender = StartSender({relay.addr()}, "246801", srec);
    auto sent = Wait(sender, Background());
    auto receiver = MakeReceiver(rrec);
    TimePoint t0 = Clock::now();
    Error got = Receive(receiver, Background(), "246801", {relay.addr()}, "");
    ASSERT_FALSE(got) << got.message() << "\n" << rrec.Dump();
    EXPECT_FALSE(sent.get());
    EXPECT_TRUE(Arrived());
    EXPECT_EQ(receiver->connType, c.type);
    EXPECT_EQ(sender->connType, c.type);
    // Both ends proved the code: the window of acknowledgements, not pacing, bounds the relay.
    EXPECT_EQ(sender->ackWindow, kAckWindowProven);
    EXPECT_EQ(receiver->ackWindow, kAckWindowProven);
    EXPECT_EQ(sender->rateLimiter, nullptr);
    auto rs = rrec.Statuses();
    ASSERT_GE(rs.size(), 2u);
    EXPECT_EQ(rs[0].first.Phase, kPhaseRelay);
    EXPECT_EQ(rs[0].first.Address, relay.addr());
    // The time from the call to the first relay status. The nominal two seconds get 100 ms of
    // slack below and one second above for a busy machine: 2050 ms passes, while 1500 ms would
    // mean the relays did not wait for the LAN.
    auto head_start = rs[0].second - t0;
    EXPECT_GE(head_start, milliseconds(1900));
    EXPECT_LT(head_start, milliseconds(3000));
    EXPECT_EQ(rs.back().first.Phase, kPhaseDone);
    EXPECT_EQ(rs.back().first.FinalMode, c.type);
    EXPECT_EQ(rs.back().first.Address, relay.addr());
    EXPECT_TRUE(rrec.Has("未发现局域网设备，同时尝试中继..."));
    EXPECT_TRUE(rrec.Has("\n  Connected via " + c.type));
    EXPECT_TRUE(srec.Has("\n  Connected via " + c.type));
  }
}

TEST_F(RaceLab, LanPeerNotMatchingTheAnnouncedFingerprintIsRefused) {
  // Host 0 announces device 0 but answers with device 2's certificate.
  auto impostor = host(0).Run([] { return NewDirectListener(Cert(2)); });
  ASSERT_TRUE(impostor.ok());
  // Combines device 0's ID with the impostor's port, so the receiver finds the announced device
  // and reaches the wrong certificate.
  std::unique_ptr<LocalDiscovery> announcer = host(0).Run(
      [&] { return NewLocalDiscovery(*DeviceIDFromCert(Cert(0)), (*impostor)->Port()); });
  announcer->SetSenderMode(true);
  announcer->SetLocalCode("112233");
  announcer->SetLogCallback([](const std::string&) {});
  ASSERT_FALSE(host(0).Run([&] { return announcer->Start(); }));
  // Accept needs a thread of its own because the connect below blocks the test. It need not run on
  // host 0: a socket stays in the namespace it was created in, whichever thread uses it.
  auto accepted = std::async(std::launch::async, [&] { return (*impostor)->Accept(Background()); });

  Recorder rrec;
  auto c = *NewUnifiedConnector(Cert(1), {}, "112233", "", {}, "", rrec.Status(), rrec.Log());
  auto r = host(1).Run([&] { return c->ConnectByLocalDiscovery(Background()); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "device ID mismatch");
  // Accepting succeeds on the impostor's side; it is the receiver that refuses, after comparing
  // identities.
  auto conn = accepted.get();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // If the receiver left the connection open, the read would end with a timeout after five seconds
  // instead of hanging. Any other error shows that the connection was ended.
  conn->conn->SetReadDeadline(After(seconds(5)));
  char b;
  auto read = conn->conn->Read(&b, 1);
  ASSERT_FALSE(read.ok());
  EXPECT_FALSE(read.error().Is(ErrKind::kTimeout)) << "the refused connection was left open";
  host(0).Run([&] { announcer->Stop(); });
}

TEST_F(RaceLab, WithoutSenderAndRelaysTheCallFailsAfterSevenSeconds) {
  Recorder rrec;
  auto receiver = MakeReceiver(rrec);
  TimePoint t0 = Clock::now();
  Error err = Receive(receiver, Background(), "999999", {}, "");
  Duration took = Clock::now() - t0;
  EXPECT_EQ(err.message(),
            std::string("connect: connection failed: search sender: context deadline exceeded") +
                kFailedHint);
  // Seven seconds is the limit of the LAN search. With no relays to fall back on, its expiry ends
  // the call; the upper bound leaves 1.5 seconds for a slow machine.
  EXPECT_GE(took, milliseconds(6900));
  EXPECT_LT(took, milliseconds(8500));
  EXPECT_TRUE(rrec.Has("局域网发现失败: search sender: context deadline exceeded"));
}

TEST_F(RaceLab, AnEarlyLanErrorFailsAtOnce) {
  // Without a default route the route probe finds no local address, so discovery fails to start.
  // With no relays either, the call must return then and not sit out the seven seconds.
  ASSERT_TRUE(lab->Sh("ip -n " + host(1).ns() + " route del default")) << lab->error();
  Recorder rrec;
  auto receiver = MakeReceiver(rrec);
  TimePoint t0 = Clock::now();
  Error err = Receive(receiver, Background(), "999999", {}, "");
  EXPECT_LT(Clock::now() - t0, milliseconds(1500));
  // The cause after this prefix comes from the failed start and is left open; only the wrapping
  // text and the closing hint are fixed.
  EXPECT_TRUE(HasPrefix(err.message(), "connect: connection failed: start local discovery: "))
      << err.message();
  EXPECT_TRUE(HasSuffix(err.message(), kFailedHint)) << err.message();
}

// Cancelling while the typed address, the LAN search or the relays are pending returns the
// cancellation at once.
TEST_F(RaceLab, CancellingDuringEachWaitReturnsPromptly) {
  LabRelay relay(host(2), host(2).ip());
  struct Case {
    const char* what;
    std::string direct;
    std::vector<std::string> relays;
    Duration after;
  };
  const Case cases[] = {
      {"typed address", "10.213.1.77", {}, milliseconds(300)},
      {"LAN search", "", {}, milliseconds(1000)},
      {"relay wait", "", {relay.addr()}, milliseconds(3000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder rrec;
    auto receiver = MakeReceiver(rrec);
    auto [ctx, cancel] = WithCancel(Background());
    auto done = std::async(std::launch::async, [&, x = ctx] {
      Error e = Receive(receiver, x, "999999", c.relays, c.direct);
      // The finishing time is taken inside the task, so a delay in the test thread before
      // done.get() does not count against the limit.
      return std::make_pair(e, Clock::now());
    });
    std::this_thread::sleep_for(c.after);
    TimePoint t0 = Clock::now();
    cancel();
    auto [err, at] = done.get();
    // A cancellation comes back without "connection failed" and without the hint about checking
    // the sender.
    EXPECT_EQ(err.message(), "connect: context canceled");
    EXPECT_LT(at - t0, milliseconds(500));
  }
}

// The older entry points: the sender's direct listener beside one relay, found by the
// receiver's own LAN search; and the LAN-only connector path against the unified listener.
TEST_F(RaceLab, OlderEntryPointsRunSessionsOverTheLan) {
  LabRelay relay(host(2), host(2).ip());
  {
    Recorder srec, rrec;
    WriteFile(src / "note.txt", kPayload);
    auto sender = *NewSimpleSender({(src / "note.txt").string()}, nullptr, Cert(0));
    sender->SetLogCallback(srec.Log());
    sender->SetConnectionStatusCallback(srec.Status());
    auto port = host(0).Run([&] { return sender->StartDirectListener(); });
    ASSERT_TRUE(port.ok()) << port.error().message();
    const std::string code = sender->LocalCode();
    ASSERT_EQ(code.size(), 6u);
    // The lambda borrows sender, relay and code by reference. They are declared before `sent`,
    // whose destructor waits for the task, so they outlive it.
    auto sent = std::async(std::launch::async, [&] {
      return host(0).Run(
          [&] { return sender->WaitForReceiverWithRelay(Background(), relay.addr(), code); });
    });
    auto receiver = MakeReceiver(rrec);
    Error got = host(1).Run([&] { return receiver->ConnectByLocalCode(Background(), code); });
    ASSERT_FALSE(got) << got.message() << "\n" << rrec.Dump();
    EXPECT_FALSE(sent.get());
    EXPECT_TRUE(Arrived());
    EXPECT_TRUE(srec.Has("\n  Connected via direct connection (LAN)"));
    auto ss = srec.Statuses();
    // This path reports the result alone, with no status for the attempts before it.
    ASSERT_EQ(ss.size(), 1u);
    EXPECT_EQ(ss[0].first.FinalMode, kConnTypeLAN);
    // The receiver's outgoing port is picked by the system, so only the host part can be compared.
    EXPECT_EQ(HostOfAddr(ss[0].first.Address), host(1).ip());
    auto rs = rrec.Statuses();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].first.Phase, kPhaseDone);
    EXPECT_EQ(rs[0].first.Address, "tcp://" + host(0).ip() + ":23000");
    IgnoreError(sender->Close(), "end of test: this only frees the socket");
  }
  {
    std::filesystem::remove_all(out / "in");
    Recorder srec, rrec;
    auto sender = StartSender({}, "864200", srec);
    auto sent = Wait(sender, Background());
    auto receiver = MakeReceiver(rrec);
    Error got = host(1).Run([&] { return receiver->ConnectLocal(Background(), "864200"); });
    ASSERT_FALSE(got) << got.message() << "\n" << rrec.Dump();
    EXPECT_FALSE(sent.get());
    EXPECT_TRUE(Arrived());
    EXPECT_EQ(receiver->connType, "");  // the older path records none
    EXPECT_TRUE(rrec.Has("\n  Connected via LAN"));
  }
}

TEST_F(RaceLab, InvitationNeedsAFreshSighting) {
  Recorder srec;
  auto sender = StartSender({}, "", srec);
  auto ul = sender->UnifiedListener();
  std::promise<DevicePtr> seen;
  // The callback may run more than once, and a second set_value on the same promise would throw.
  std::once_flag once;
  // Installed before the idle receiver starts, so its first announcement cannot be missed.
  ul->SetDeviceFoundCallback(
      [&](const DevicePtr& d) { std::call_once(once, [&] { seen.set_value(d); }); });
  // An idle receiver on host 1 announcing itself.
  std::unique_ptr<LocalDiscovery> idle =
      host(1).Run([] { return NewLocalDiscovery(*DeviceIDFromCert(Cert(1)), 0); });
  idle->SetLocalCode("");
  idle->SetLogCallback([](const std::string&) {});
  // Atomic because the callback counts on a discovery thread while the test thread polls.
  std::atomic<int> invites{0};
  idle->SetInviteReceivedCallback([&](const MulticastMessage& m) {
    if (m.IsInvite()) ++invites;
  });
  ASSERT_FALSE(host(1).Run([&] { return idle->Start(); }));
  auto found = seen.get_future();
  ASSERT_EQ(found.wait_for(seconds(5)), std::future_status::ready);
  DevicePtr dev = found.get();
  EXPECT_FALSE(host(0).Run([&] { return ul->SendInvite(*dev); }));
  // Polls for at most 100 times 20 ms, about two seconds, and stops at the first invitation.
  for (int i = 0; i < 100 && invites == 0; ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_GE(invites.load(), 1);

  // Silent since the record we hold: refused, though it is still listed.
  host(1).Run([&] { idle->Stop(); });
  // The record can still be fetched, so the refusal below comes from its age and not from a
  // missing entry, even though the message says "device not found".
  DevicePtr last = ul->GetDevice(dev->Fingerprint);
  ASSERT_TRUE(last);
  Error err = host(0).Run([&] { return ul->SendInvite(*last); });
  EXPECT_EQ(err.message(), "device not found: " + dev->Fingerprint);
  IgnoreError(sender->Close(), "end of test: this only frees the socket");
}

}  // namespace
}  // namespace drovelin
