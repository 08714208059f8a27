// Discovery services on separate lab hosts: hearing each other, finding a sender by code by
// multicast and by the HTTP scan, the endpoints, invitations, expiry and a change of network.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "discovery/http_client.h"
#include "discovery/local_discovery.h"
#include "netns/lab.h"

namespace drovelin {
namespace {

using netns::Lab;
using netns::LabHost;

// The same seed gives the same ID each time, which lets a Node work out its fingerprint without
// asking the service.
DeviceID Id(uint8_t seed) {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(seed);
  return DeviceID(bytes);
}

// Polls pred every 10 ms until it holds or the limit has passed. pred is tried before the clock is
// looked at, so it runs at least once, and it may run many times, so it has to bear repetition. A
// slow pred can overrun the limit.
template <class P>
bool WaitUntil(P pred, Duration limit) {
  TimePoint until = After(limit);
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One discovery service living on a lab host.
class Node {
 public:
  // The service is built through host_.Run, and started and stopped the same way, so that it works
  // on that lab host's network and not on the test's own. A listenPort of 0 is for nodes that have
  // no port of their own to offer.
  Node(LabHost& host, uint8_t seed, int listenPort = 0) : host_(host), seed_(seed) {
    svc_ = host_.Run([&] { return NewLocalDiscovery(Id(seed), listenPort); });
    // The callbacks come in while the test thread is reading the same vectors, so both sides take
    // mu_.
    svc_->SetLogCallback([this](const std::string& line) {
      std::lock_guard lock(mu_);
      logs_.push_back(line);
    });
    svc_->SetDeviceLostCallback([this](const DevicePtr& d) {
      std::lock_guard lock(mu_);
      lost_.push_back(d->Fingerprint);
    });
  }
  // The service is destroyed here by hand because its callbacks write to mu_, logs_ and lost_.
  // Those are declared after svc_, so left to the normal order of destruction they would be gone
  // before it.
  ~Node() {
    host_.Run([&] { svc_->Stop(); });
    svc_.reset();
  }

  LocalDiscovery& svc() { return *svc_; }
  LabHost& host() { return host_; }
  std::string fp() const { return Id(seed_).String(); }
  std::string ip() const { return host_.ip(); }
  Error Start() {
    return host_.Run([&] { return svc_->Start(); });
  }
  void Stop() {
    host_.Run([&] { svc_->Stop(); });
  }

  bool HasLine(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
  }
  bool HasLinePrefix(const std::string& prefix) {
    std::lock_guard lock(mu_);
    // rfind with position 0 can match only at the very start, so it tests for a prefix without
    // searching the rest of the line.
    return std::any_of(logs_.begin(), logs_.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  bool WaitLine(const std::string& line, Duration limit) {
    return WaitUntil([&] { return HasLine(line); }, limit);
  }
  std::vector<std::string> Lost() {
    std::lock_guard lock(mu_);
    return lost_;
  }
  std::string Logs() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : logs_) all += l + "\n";
    return all;
  }

 private:
  LabHost& host_;
  uint8_t seed_;
  std::unique_ptr<LocalDiscovery> svc_;
  std::mutex mu_;  // guards logs_ and lost_
  std::vector<std::string> logs_;
  std::vector<std::string> lost_;
};

// Gives each test three lab hosts, numbered 0 to 2, whose addresses end in 1 to 3. Where the lab
// is not available the test is skipped, not failed.
class DiscoveryLab : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!netns::LabAvailable(&why)) GTEST_SKIP() << why;
    lab = std::make_unique<Lab>(3);
    ASSERT_TRUE(lab->ok()) << lab->error();
  }
  void TearDown() override {
    // The nodes go first: they hold references to the lab's hosts, and their destructors still run
    // Stop on them.
    nodes.clear();
    lab.reset();
  }
  // The vector holds pointers, so the reference returned here stays valid when a later Add makes
  // the vector grow.
  Node& Add(int host, uint8_t seed, int listenPort = 0) {
    nodes.push_back(std::make_unique<Node>(lab->host(host), seed, listenPort));
    return *nodes.back();
  }

  std::unique_ptr<Lab> lab;
  std::vector<std::unique_ptr<Node>> nodes;
};

TEST_F(DiscoveryLab, TwoServicesHearAndTableEachOther) {
  Node& a = Add(0, 1);
  Node& b = Add(1, 2);
  a.svc().SetLocalCode("");
  b.svc().SetLocalCode("");
  ASSERT_TRUE(a.Start().ok());
  ASSERT_TRUE(b.Start().ok());
  ASSERT_TRUE(
      WaitUntil([&] { return a.svc().GetDevice(b.fp()) && b.svc().GetDevice(a.fp()); }, seconds(3)))
      << a.Logs();

  DevicePtr seen = a.svc().GetDevice(b.fp());
  EXPECT_EQ(seen->RemoteIP, "10.213.1.2");
  // b was given no listen port, so its address is built with 23317, the discovery port.
  EXPECT_EQ(seen->Addresses, std::vector<std::string>{"tcp://10.213.1.2:23317"});
  EXPECT_EQ(seen->Alias, "Drovelin");
  // The first sighting may have come by HTTP, which brings no UDP address, so the return path is
  // waited for separately.
  ASSERT_TRUE(
      WaitUntil([&] { return a.svc().GetDevice(b.fp())->RemoteAddr.has_value(); }, seconds(2)));
  EXPECT_EQ(a.svc().GetDevice(b.fp())->RemoteAddr->String(), "10.213.1.2:23317");

  // The lines are matched whole, so a change to their wording or to the indent in the service must
  // be made here as well.
  for (const char* line : {
           "  [局域网] 网络接口列表:",
           "    ✓ 10.213.1.1 (eth0) /24 [组播]",
           "  [局域网] linux 平台，使用 0.0.0.0 绑定以接收组播...",
           "  [局域网] 发现本地IP: 10.213.1.1",
           "  [局域网] linux 已加入组播组 224.0.0.167 (1 个接口)",
           "  [局域网] 已绑定 0.0.0.0:23317 (本机IP: 10.213.1.1)",
           "  [局域网] 发现服务已启动 (模式: 接收端, 配对码: )",
           "  [局域网] UDP端口: 23317, 组播地址: 224.0.0.167",
           "  [局域网] 已绑定 1 个网络接口",
           "  [局域网] HTTP 发现服务启动 :23317",
       }) {
    EXPECT_TRUE(a.HasLine(line)) << line << "\n" << a.Logs();
  }
  // Only the prefix is checked: what follows differs between a sighting by UDP and one by HTTP,
  // and either may come first.
  EXPECT_TRUE(a.HasLinePrefix("  [局域网] 发现设备") && b.HasLinePrefix("  [局域网] 发现设备"))
      << a.Logs();
  EXPECT_TRUE(a.svc().Start().ok());  // a second start does nothing
}

TEST_F(DiscoveryLab, ReceiverFindsSenderByCodeRightAfterItsFirstAnnouncement) {
  Node& receiver = Add(0, 1);
  Node& sender = Add(1, 2, 40000);
  sender.svc().SetSenderMode(true);
  sender.svc().SetLocalCode("123456");
  sender.svc().SetAlias("sender");
  sender.svc().SetFileInfo(2, 300);
  ASSERT_TRUE(receiver.Start().ok());

  // The search runs on its own thread, so that it is already waiting when the sender starts. It
  // notes its own finishing time, which keeps the delay of search.get() out of the measurement.
  auto search = std::async(std::launch::async, [&] {
    return receiver.host().Run([&] {
      auto [ctx, cancel] = WithTimeout(Background(), seconds(10));
      auto r = receiver.svc().FindDeviceByCode(ctx, "123456");
      cancel();
      return std::make_pair(r, Clock::now());
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the receiver is past its burst
  ASSERT_TRUE(sender.Start().ok());
  // Read once Start has returned, so the time that starting takes is not counted as search time.
  TimePoint announced = Clock::now();
  auto [found, at] = search.get();
  ASSERT_TRUE(found.ok()) << found.error().message() << "\n" << receiver.Logs();
  double ms = std::chrono::duration<double, std::milli>(at - announced).count();
  std::printf("find-by-code latency after the sender's first announcement: %.1f ms\n", ms);
  RecordProperty("find_by_code_latency_ms", static_cast<int>(ms));
  // The HTTP scan steps in only after more than five seconds, so a result within one second must
  // have come by multicast.
  EXPECT_LT(ms, 1000);

  EXPECT_EQ((*found)->Fingerprint, sender.fp());
  EXPECT_EQ((*found)->Addresses, std::vector<std::string>{"tcp://10.213.1.2:40000"});
  EXPECT_EQ((*found)->TotalFiles, 2);
  EXPECT_TRUE(receiver.HasLine("  [局域网] 正在搜索配对码 123456 ..."));
  EXPECT_TRUE(receiver.HasLine("  [局域网] 发送组播探测..."));
  EXPECT_TRUE(receiver.HasLinePrefix("  [局域网] 通过组播找到设备! ("));
  EXPECT_TRUE(sender.HasLine("  [局域网] 发现服务已启动 (模式: 发送端, 配对码: 123456)"));

  // This search has no deadline. It returns at once because the device is already in the table, as
  // the log line about the cache confirms.
  auto again =
      receiver.host().Run([&] { return receiver.svc().FindDeviceByCode(Background(), "123456"); });
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(receiver.HasLine("  [局域网] 在缓存中找到设备"));
}

// With multicast dropped the services cannot hear each other's announcements, so the receiver has
// to ask the addresses of its subnet one by one over HTTP.
TEST_F(DiscoveryLab, WithoutMulticastTheHttpScanFindsTheSender) {
  ASSERT_TRUE(lab->DropMulticast(true)) << lab->error();
  Node& receiver = Add(0, 1);
  Node& sender = Add(1, 2, 40001);
  sender.svc().SetSenderMode(true);
  sender.svc().SetLocalCode("654321");
  receiver.svc().SetExtraSubnets({"10.213.1"});  // repeats the own subnet: scanned once
  ASSERT_TRUE(sender.Start().ok());
  ASSERT_TRUE(receiver.Start().ok());

  TimePoint start = Clock::now();
  auto found = receiver.host().Run([&] {
    // Twelve seconds must cover both the multicast phase of about five seconds and the scan after
    // it.
    auto [ctx, cancel] = WithTimeout(Background(), seconds(12));
    auto r = receiver.svc().FindDeviceByCode(ctx, "654321");
    cancel();
    return r;
  });
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("found by the HTTP scan after %.2f s\n", secs);
  ASSERT_TRUE(found.ok()) << found.error().message() << "\n" << receiver.Logs();
  // The scan waits for the multicast phase to run out. A faster result would mean that multicast
  // still got through or that the scan began too early.
  EXPECT_GT(secs, 5.0);
  EXPECT_EQ((*found)->Addresses, std::vector<std::string>{"tcp://10.213.1.2:40001"});
  EXPECT_EQ((*found)->Fingerprint, sender.fp());
  EXPECT_EQ((*found)->LocalCode, "654321");
  EXPECT_TRUE(receiver.HasLine("  [局域网] 组播未发现，尝试HTTP扫描..."));
  EXPECT_TRUE(receiver.HasLine("  [局域网] HTTP扫描子网: [10.213.1] (每子网254个IP, 超时500ms)"))
      << receiver.Logs();
  EXPECT_TRUE(receiver.HasLinePrefix("  [局域网] 通过HTTP扫描找到设备! ("));
  EXPECT_EQ(receiver.svc().GetDevice(sender.fp()), nullptr);  // the scan tables nothing
}

TEST_F(DiscoveryLab, EndpointAnswers) {
  Node& a = Add(0, 1);
  ASSERT_TRUE(a.Start().ok());
  // Sent from another host through the running HTTP server, so these cases also cover paths and
  // methods, which the handler tests do not reach. The info path answers a POST just as it does a
  // GET.
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string answer;  // "*" for the own message
  } cases[] = {
      {"GET", kRegisterPath, "", 405, "method not allowed\n"},
      {"POST", kRegisterPath, "{", 400, "invalid JSON\n"},
      {"POST", kRegisterPath, "{\"fingerprint\":\"" + a.fp() + "\"}", 200, ""},
      {"POST", kRegisterPath, std::string(100 * 1024, ' '), 413, ""},
      {"GET", kInfoPath, "", 200, "*"},
      {"POST", kInfoPath, "", 200, "*"},
      {"GET", "/api/localsend/v1/other", "", 404, ""},
  };
  for (const auto& c : cases) {
    auto reply = lab->host(1).Run([&] {
      return std::string(c.method) == "GET"
                 ? HttpGet("10.213.1.1", kDiscoveryPort, c.path, seconds(2))
                 : HttpPostJson("10.213.1.1", kDiscoveryPort, c.path, c.body, seconds(2));
    });
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.path;
    // The own message cannot be written down beforehand, so "*" has it decoded and compared by
    // fingerprint. For 413 and 404 only the status is checked, not the body.
    if (c.answer == "*") {
      // The stream decoder is used because the JSON is followed by a newline.
      auto m = DecodeMulticastMessageStream(reply->body);
      ASSERT_TRUE(m.ok());
      EXPECT_EQ(m->Fingerprint, a.fp());
      EXPECT_FALSE(m->Announce);
    } else if (c.status != 413 && c.status != 404) {
      EXPECT_EQ(reply->body, c.answer) << c.method << " " << c.path;
    }
  }
  // Even the valid body in the list left no entry, since it carried the service's own fingerprint.
  EXPECT_TRUE(a.svc().GetDiscoveredDevices().empty());
}

TEST_F(DiscoveryLab, InvitationsByUdpAndByHttp) {
  Node& idle = Add(0, 1);
  Node& sender = Add(1, 2, 40000);
  Node& other = Add(2, 3, 40002);
  idle.svc().SetLocalCode("");
  sender.svc().SetSenderMode(true);
  sender.svc().SetLocalCode("111111");
  sender.svc().SetAlias("sender");
  other.svc().SetLocalCode("222222");
  other.svc().SetAlias("other");
  // Raised from the service's callback while the test thread polls it, hence atomic.
  std::atomic<int> invites{0};
  idle.svc().SetInviteReceivedCallback([&](const MulticastMessage& m) {
    if (m.IsInvite()) ++invites;
  });
  ASSERT_TRUE(idle.Start().ok());
  ASSERT_TRUE(sender.Start().ok());
  // SendInviteTo needs both the address and the socket. A device heard only by HTTP so far has
  // neither, so finding it in the table is not enough.
  ASSERT_TRUE(WaitUntil(
      [&] {
        DevicePtr d = sender.svc().GetDevice(idle.fp());
        return d && d->RemoteAddr && d->RemoteSocket;
      },
      seconds(3)));

  DevicePtr dev = sender.svc().GetDevice(idle.fp());
  MulticastMessage msg = sender.svc().BuildMulticastMessage(false);
  Error err = sender.host().Run(
      [&] { return sender.svc().SendInviteTo(dev->RemoteAddr, dev->RemoteSocket, msg); });
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(WaitUntil([&] { return invites == 1; }, seconds(2)));
  EXPECT_TRUE(idle.HasLine("  [局域网] 收到邀请: sender (来自: 10.213.1.2:23317)")) << idle.Logs();
  EXPECT_TRUE(sender.HasLine("  [局域网] 已发送邀请到 10.213.1.1 (UDP, 共3次)"));
  // The three copies are one invitation; another one from that host waits its turn.
  MulticastMessage second = msg;
  // A different code makes this a new invitation instead of another copy, so it meets the limit of
  // one pending per host.
  second.LocalCode = "999999";
  err = sender.host().Run(
      [&] { return sender.svc().SendInviteTo(dev->RemoteAddr, dev->RemoteSocket, second); });
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return idle.HasLine(
            "  [局域网] dropped an invitation from 10.213.1.2 (sender): one from that host is "
            "still pending");
      },
      seconds(2)))
      << idle.Logs();
  EXPECT_EQ(invites, 1);

  // By HTTP, from a service that is not even running: tabled and answered.
  MulticastMessage byHttp = other.svc().BuildMulticastMessage(false);
  err = other.host().Run([&] { return other.svc().SendInviteHTTP("10.213.1.1", byHttp); });
  ASSERT_FALSE(err) << err.message();
  // No wait is needed here: the handler runs the callback before it answers, and SendInviteHTTP
  // returns after the answer.
  EXPECT_EQ(invites, 2);
  DevicePtr tabled = idle.svc().GetDevice(other.fp());
  ASSERT_NE(tabled, nullptr);
  EXPECT_EQ(tabled->RemoteIP, "10.213.1.3");
  EXPECT_EQ(tabled->Addresses, std::vector<std::string>{"tcp://10.213.1.3:40002"});
  EXPECT_TRUE(idle.HasLine("  [局域网] 收到邀请(HTTP): other (来自: 10.213.1.3)"));
  EXPECT_TRUE(other.HasLine("  [局域网] 已发送邀请到 10.213.1.1 (HTTP)"));
  // Posted by hand a second time: a repeat of a pending invitation is still answered with 200.
  byHttp.Type = "invite";
  auto answer = other.host().Run([&] {
    return HttpPostJson("10.213.1.1", kDiscoveryPort, kRegisterPath, EncodeMulticastMessage(byHttp),
                        seconds(2));
  });
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->status, 200);

  // Without an invite callback a UDP invitation is dropped silently.
  idle.svc().SetInviteReceivedCallback(nullptr);
  size_t before = invites;
  err = sender.host().Run(
      [&] { return sender.svc().SendInviteTo(dev->RemoteAddr, dev->RemoteSocket, msg); });
  ASSERT_FALSE(err);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(static_cast<size_t>(invites), before);

  // A device known by HTTP only has no UDP return path.
  DevicePtr httpOnly = sender.svc().GetDevice(other.fp());
  // The service on that host was never started, so the sender has not heard of it.
  EXPECT_EQ(httpOnly, nullptr);
  MulticastMessage m2 = sender.svc().BuildMulticastMessage(false);
  EXPECT_EQ(sender.svc().SendInviteTo(std::nullopt, nullptr, m2).message(),
            "no UDP address for device");
  // No lab host has this address, so the request fails. Only the start of the message is compared,
  // because the rest depends on how the connection failed.
  err = sender.host().Run([&] { return sender.svc().SendInviteHTTP("10.213.1.254", m2); });
  EXPECT_EQ(err.message().rfind("HTTP invite failed: ", 0), 0u) << err.message();
}

// A "no" reaches the sender that invited, once; the idle device may then be invited again.
TEST_F(DiscoveryLab, ADeclineReachesTheSenderAndAllowsANewInvitation) {
  Node& idle = Add(0, 1);
  Node& sender = Add(1, 2, 40000);
  idle.svc().SetLocalCode("");
  idle.svc().SetAlias("idle");
  sender.svc().SetSenderMode(true);
  sender.svc().SetLocalCode("111111");
  std::atomic<int> invites{0};
  std::atomic<int> declines{0};
  std::mutex mu;
  std::string decliner;
  idle.svc().SetInviteReceivedCallback([&](const MulticastMessage&) { ++invites; });
  sender.svc().SetInviteDeclinedCallback([&](const MulticastMessage& m) {
    std::lock_guard lock(mu);
    // Joined into one string so that a single comparison checks who declined, under what name and
    // for which code.
    decliner = m.Fingerprint + " " + m.Alias + " " + m.LocalCode;
    // Raised last, so that once the test sees the new count, decliner is already filled in.
    ++declines;
  });
  ASSERT_TRUE(idle.Start().ok());
  ASSERT_TRUE(sender.Start().ok());
  ASSERT_TRUE(WaitUntil(
      [&] {
        DevicePtr d = sender.svc().GetDevice(idle.fp());
        return d && d->RemoteAddr && d->RemoteSocket;
      },
      seconds(3)));
  DevicePtr dev = sender.svc().GetDevice(idle.fp());
  auto invite = [&] {
    MulticastMessage msg = sender.svc().BuildMulticastMessage(false);
    return sender.host().Run(
        [&] { return sender.svc().SendInviteTo(dev->RemoteAddr, dev->RemoteSocket, msg); });
  };

  // Nothing has been received yet, so there is no host to send the "no" to.
  EXPECT_EQ(idle.svc().DeclineInvite("111111").message(), "no pending invitation with code 111111");
  ASSERT_FALSE(invite());
  ASSERT_TRUE(WaitUntil([&] { return invites == 1; }, seconds(2)));
  Error err = idle.host().Run([&] { return idle.svc().DeclineInvite("111111"); });
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(WaitUntil([&] { return declines == 1; }, seconds(2))) << sender.Logs();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(decliner, idle.fp() + " idle 111111");
  }
  EXPECT_TRUE(sender.HasLine("  [局域网] invitation declined by idle (10.213.1.1)"));
  // The first answer used up the pending invitation, so the same code cannot be declined twice.
  EXPECT_EQ(idle.svc().DeclineInvite("111111").message(), "no pending invitation with code 111111");

  // Asked again: the idle device hears it as a new invitation, and a second "no" arrives too.
  ASSERT_TRUE(WaitUntil(
      [&] {
        (void)invite();
        // Each poll sends the invitation again, because copies that arrive shortly after an answer
        // are swallowed. The first one past that window is delivered, and the copies behind it
        // count as repeats, so the count stops at 2.
        return invites == 2;
      },
      seconds(5)));
  err = idle.host().Run([&] { return idle.svc().DeclineInvite("111111"); });
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(WaitUntil([&] { return declines == 2; }, seconds(2)));
  // Each decline was sent three times: the copies are not reported.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(declines, 2);
}

TEST_F(DiscoveryLab, TwoSendersWithOneCodeTheFirstHeardStaysAndIsWarnedAbout) {
  Node& receiver = Add(0, 1);
  Node& first = Add(1, 2, 40000);
  Node& second = Add(2, 3, 40003);
  for (Node* s : {&first, &second}) {
    s->svc().SetSenderMode(true);
    s->svc().SetLocalCode("123456");
  }
  ASSERT_TRUE(receiver.Start().ok());
  ASSERT_TRUE(first.Start().ok());
  // The second sender starts only when the first is in the table, which settles who was heard
  // first.
  ASSERT_TRUE(
      WaitUntil([&] { return receiver.svc().GetDevice(first.fp()) != nullptr; }, seconds(3)));
  ASSERT_TRUE(second.Start().ok());
  const std::string warning = "  [局域网] warning: two devices on this network offer this code";
  ASSERT_TRUE(WaitUntil([&] { return receiver.HasLinePrefix(warning); }, seconds(3)))
      << receiver.Logs();

  auto find = [&] {
    return receiver.host().Run([&] {
      auto [ctx, cancel] = WithTimeout(Background(), seconds(10));
      auto r = receiver.svc().FindDeviceByCode(ctx, "123456");
      cancel();
      // Returns the error text in place of a fingerprint, so that a failed search shows its reason
      // in the comparison.
      return r.ok() ? (*r)->Fingerprint : r.error().message();
    });
  };
  // Both keep announcing; the first one heard stays the one found.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(find(), first.fp());
  EXPECT_TRUE(receiver.HasLine(warning + " (123456): connecting to the first one heard, " +
                               first.fp() + "; also heard: [" + second.fp() + "]"))
      << receiver.Logs();

  // When the first one stops, the other takes the code once the first has expired.
  first.Stop();
  // The code passes on only when the first sender's record has run out, about three seconds after
  // its last announcement, so the five seconds leave some room.
  ASSERT_TRUE(
      WaitUntil([&] { return receiver.svc().GetDevice(first.fp()) == nullptr; }, seconds(5)));
  EXPECT_TRUE(WaitUntil([&] { return find() == second.fp(); }, seconds(3))) << receiver.Logs();
}

TEST_F(DiscoveryLab, ASilentDeviceIsLostJustAfterThreeSeconds) {
  Node& a = Add(0, 1);
  Node& b = Add(1, 2);
  // With an empty code both keep announcing at short intervals, so b's record stays fresh right up
  // to its Stop and the silence can be timed from there.
  a.svc().SetLocalCode("");
  b.svc().SetLocalCode("");
  ASSERT_TRUE(a.Start().ok());
  ASSERT_TRUE(b.Start().ok());
  ASSERT_TRUE(WaitUntil([&] { return a.svc().GetDevice(b.fp()) != nullptr; }, seconds(3)));
  b.Stop();
  TimePoint stopped = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return !a.Lost().empty(); }, seconds(6)));
  double secs = std::chrono::duration<double>(Clock::now() - stopped).count();
  EXPECT_GT(secs, 2.6);  // the last announcement may have left up to one period before Stop
  // The callback comes from the cleanup, not at the moment of expiry, so the upper bound leaves
  // time for the next pass.
  EXPECT_LT(secs, 4.8);
  EXPECT_EQ(a.Lost(), std::vector<std::string>{b.fp()});
  EXPECT_TRUE(a.HasLine("  [局域网] 设备离线: Drovelin (" + b.fp() + ")"));
  EXPECT_TRUE(a.svc().GetDiscoveredDevices().empty());
}

TEST_F(DiscoveryLab, NetworkChangeRebindsAndAnnouncesThreeTimes) {
  Node& a = Add(0, 1);  // has a code: announces every 30 s after its burst
  Node& b = Add(1, 2);
  b.svc().SetLocalCode("");
  ASSERT_TRUE(a.Start().ok());
  ASSERT_TRUE(b.Start().ok());
  ASSERT_TRUE(WaitUntil([&] { return a.svc().GetDevice(b.fp()) != nullptr; }, seconds(3)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a's start-up burst is over

  // A second socket on b's port hears every announcement too.
  auto tap = b.host().Run([] {
    // Binding a port that b already uses works because the socket is opened for address reuse.
    // Joining the group lets it receive its own copy of the multicasts.
    auto s = listenUDPReuseAddr("udp4", {"0.0.0.0", kDiscoveryPort});
    if (s.ok()) (void)(*s)->JoinGroup(kMulticastGroup, 0);
    return s;
  });
  ASSERT_TRUE(tap.ok()) << tap.error().message();
  std::atomic<int> fromNewAddress{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::string buf(kDatagramBuffer, '\0');
    while (!done) {
      UdpAddr from;
      // The short deadline lets the loop look at done again even when nothing arrives; a timeout
      // simply goes round once more.
      auto n =
          (*tap)->ReadFrom(buf.data(), buf.size(), &from, After(std::chrono::milliseconds(100)));
      if (!n.ok()) continue;
      auto m = DecodeMulticastMessage(buf.substr(0, *n));
      // Only announcements from a that carry the new source address count. Those from b, and any
      // that a sent before the move, are passed over.
      if (m.ok() && m->Announce && m->Fingerprint == a.fp() && from.ip == "10.213.1.50")
        ++fromNewAddress;
    }
  });

  // Host 0 changes its address from one ending in 1 to one ending in 50 while its service keeps
  // running, so the service has to notice by itself.
  ASSERT_TRUE(lab->MoveHost(0, 1, 50)) << lab->error();
  EXPECT_TRUE(a.WaitLine("  [局域网] 检测到网络变化: 10.213.1.1 → 10.213.1.50", seconds(5)))
      << a.Logs();
  EXPECT_TRUE(
      a.WaitLine("  [局域网] 网络已切换 (新IP: 10.213.1.50), 重新绑定 1 个 socket", seconds(1)));
  // Leaves time for the whole burst and for any extra announcement, since the count must be
  // exactly 3, no more and no less.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  done = true;
  // Joined before the count is read, and before the locals that the thread refers to go out of
  // scope.
  reader.join();
  EXPECT_EQ(fromNewAddress, 3) << a.Logs();
  EXPECT_NE(a.svc().GetDevice(b.fp()), nullptr);  // the table is untouched
  EXPECT_TRUE(a.Lost().empty());
  // b replaces the record under the same fingerprint, so the move shows as a changed RemoteIP and
  // not as a second device.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return b.svc().GetDevice(a.fp()) && b.svc().GetDevice(a.fp())->RemoteIP == "10.213.1.50";
      },
      seconds(2)));
}

TEST_F(DiscoveryLab, AnswersFallBackToUdpWhenTheAnnouncersHttpPortIsBlocked) {
  Node& receiver = Add(0, 1);  // a code: silent for 30 s after its burst
  Node& sender = Add(1, 2, 40000);
  sender.svc().SetSenderMode(true);
  sender.svc().SetLocalCode("333333");
  ASSERT_TRUE(receiver.Start().ok());
  // Lets the receiver's start-up burst pass before the sender exists. Whatever the sender learns
  // about it later must then be an answer to its own announcement.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The port is blocked on the sender's host, so the receiver's answer by HTTP cannot get in and
  // UDP is the way left.
  ASSERT_TRUE(lab->BlockTcpPort(1, kDiscoveryPort)) << lab->error();
  ASSERT_TRUE(sender.Start().ok());
  ASSERT_TRUE(
      WaitUntil([&] { return sender.svc().GetDevice(receiver.fp()) != nullptr; }, seconds(3)))
      << sender.Logs();
  DevicePtr dev = sender.svc().GetDevice(receiver.fp());
  ASSERT_TRUE(dev->RemoteAddr);
  EXPECT_EQ(dev->RemoteAddr->String(), "10.213.1.1:23317");
  // The answer carries the code the receiver made up when it was built, since this test sets none
  // for it.
  EXPECT_EQ(dev->LocalCode, receiver.svc().LocalCode());
  // The line has no HTTP mark and shows a source port, which is how a sighting by UDP is logged.
  EXPECT_TRUE(sender.HasLine("  [局域网] 发现设备: Drovelin (配对码: " +
                             receiver.svc().LocalCode() + ", 来自: 10.213.1.1:23317)"))
      << sender.Logs();
}

}  // namespace
}  // namespace drovelin

namespace drovelin {
namespace {

TEST_F(DiscoveryLab, StartWithoutARouteFailsAndBindsNothing) {
  // The service cannot work out its local IP without a route, so the route has to go before Start
  // is called.
  ASSERT_TRUE(lab->Sh("ip -n " + lab->host(0).ns() + " route del default")) << lab->error();
  Node& a = Add(0, 1);
  Error err = a.Start();
  // Only the beginning is compared; the cause that follows it may vary.
  EXPECT_EQ(err.message().rfind("linux: failed to discover local IP", 0), 0u) << err.message();
  EXPECT_FALSE(a.svc().Running());
  // No line about binding may appear: the search for the local IP comes first, so a failed start
  // leaves no socket behind.
  EXPECT_FALSE(a.HasLinePrefix("  [局域网] 已绑定"));
}

}  // namespace
}  // namespace drovelin
