// The device table, the built message, the HTTP handlers and invitation errors: nothing here
// touches the network (the interface list and the route probe are fixed tables).
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "discovery/local_discovery.h"

namespace drovelin {
namespace {

// Fills the 32 bytes with seed, so each seed stands for one device whose fingerprint a test can
// work out again.
DeviceID Id(uint8_t seed) {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(seed);
  return DeviceID(bytes);
}

// An interface that is up and can multicast, with one IPv4 address. The mask 0xFFFFFF00 makes it a
// /24.
NetInterface Eth(std::string ip) {
  NetInterface i;
  i.name = "eth0";
  i.index = 2;
  i.up = i.multicast = true;
  IfAddr a;
  a.ip = std::move(ip);
  a.v4 = true;
  a.mask = 0xFFFFFF00u;
  i.addrs.push_back(a);
  return i;
}

// Holds a service with device ID 1 and port 40000 that no test starts. Messages go straight into
// processDiscoveredMessage or the HTTP handlers, and the results are read back from the table, the
// callbacks and the collected log lines.
class Table : public ::testing::Test {
 protected:
  Table() : svc(Id(1), 40000) {
    svc.SetNetworkSource({[] { return Result<InterfaceList>(InterfaceList{Eth("192.168.1.20")}); },
                          [] { return std::string("192.168.1.20"); }});
    // The service reads the time through this lambda, so a test ages devices and invitations by
    // adding to now instead of sleeping.
    svc.SetClock([this] { return now; });
    svc.SetLogCallback([this](const std::string& line) {
      std::lock_guard lock(mu);
      logs.push_back(line);
    });
  }

  // A plain message from the device with this seed: no port, addresses or type. Tests set those
  // themselves where they matter.
  MulticastMessage Msg(uint8_t seed, std::string code = "") {
    MulticastMessage m;
    m.Alias = "peer" + std::to_string(seed);
    m.Fingerprint = Id(seed).String();
    m.LocalCode = std::move(code);
    return m;
  }

  bool Logged(const std::string& line) {
    std::lock_guard lock(mu);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }

  // Counts matching lines, so a test can show that a warning came once and not on every message.
  size_t LoggedContaining(const std::string& part) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count_if(logs.begin(), logs.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }

  TimePoint now = Clock::now();
  LocalDiscovery svc;
  std::mutex mu;  // guards logs
  std::vector<std::string> logs;
};

TEST_F(Table, NeverTablesItself) {
  int found = 0;
  svc.SetDeviceFoundCallback([&](const DevicePtr&) { ++found; });
  // Seed 1 is the service's own ID, so this is its own announcement heard back. It must reach
  // neither the table nor the found callback.
  MulticastMessage own = Msg(1);
  EXPECT_FALSE(
      svc.processDiscoveredMessage(own, "192.168.1.7", UdpAddr{"192.168.1.7", 23317}, nullptr));
  EXPECT_TRUE(svc.GetDiscoveredDevices().empty());
  EXPECT_EQ(found, 0);
}

// Addresses in the message win over the source. Without them one is built from the source IP and
// the message's port, with 23317 used when the port is 0. The cases share seed 2, so each one also
// replaces the record left by the one before.
TEST_F(Table, AddressesFromTheMessageOrTheSource) {
  struct Case {
    int64_t port;
    std::vector<std::string> addresses;
    std::vector<std::string> want;
  } cases[] = {
      {0, {}, {"tcp://192.168.1.7:23317"}},
      {50000, {}, {"tcp://192.168.1.7:50000"}},
      {50000,
       {"tcp://10.0.0.1:50000", "tcp://10.0.0.2:50000"},
       {"tcp://10.0.0.1:50000", "tcp://10.0.0.2:50000"}},
  };
  for (const auto& c : cases) {
    MulticastMessage m = Msg(2);
    m.Port = c.port;
    m.Addresses = c.addresses;
    svc.processDiscoveredMessage(m, "192.168.1.7", std::nullopt, nullptr);
    EXPECT_EQ(svc.GetDevice(m.Fingerprint)->Addresses, c.want);
  }
}

TEST_F(Table, ARepeatReplacesTheRecordWithoutAFoundCallback) {
  std::vector<DevicePtr> found;
  svc.SetDeviceFoundCallback([&](const DevicePtr& d) { found.push_back(d); });
  // The result is true for a device that was not tabled yet and false for a repeat, in step with
  // the found callback.
  EXPECT_TRUE(svc.processDiscoveredMessage(Msg(2, "111111"), "10.0.0.2", UdpAddr{"10.0.0.2", 23317},
                                           nullptr));
  DevicePtr first = svc.GetDevice(Id(2).String());
  // Half a second is well inside the three seconds a record lives, so the next message counts as a
  // refresh and must move LastSeen forward.
  now += std::chrono::milliseconds(500);
  EXPECT_FALSE(svc.processDiscoveredMessage(Msg(2, "222222"), "10.0.0.2",
                                            UdpAddr{"10.0.0.2", 23317}, nullptr));
  ASSERT_EQ(found.size(), 1u);
  DevicePtr second = svc.GetDevice(Id(2).String());
  EXPECT_NE(first, second);
  EXPECT_EQ(first->LocalCode, "111111");  // records never change once tabled
  EXPECT_EQ(second->LastSeen, now);
  EXPECT_EQ(svc.GetDiscoveredDevices().size(), 1u);
}

// The second message has neither a UDP address nor a socket, as is the case for one that came by
// HTTP. Both must be carried over from the old record, or the device could no longer be invited by
// UDP.
TEST_F(Table, AnHttpAnswerKeepsTheUdpReturnPath) {
  // Port 0 lets the system choose a free port. The socket is not used for traffic here, only
  // compared with the one in the record.
  auto sock = listenUDPReuseAddr("udp4", {"127.0.0.1", 0});
  ASSERT_TRUE(sock.ok());
  svc.processDiscoveredMessage(Msg(3), "10.0.0.3", UdpAddr{"10.0.0.3", 23317}, *sock);
  svc.processDiscoveredMessage(Msg(3), "10.0.0.3", std::nullopt, nullptr);
  DevicePtr dev = svc.GetDevice(Id(3).String());
  ASSERT_TRUE(dev->RemoteAddr);
  EXPECT_EQ(dev->RemoteAddr->String(), "10.0.0.3:23317");
  EXPECT_EQ(dev->RemoteSocket, *sock);
}

TEST_F(Table, ExpiresJustAfterThreeSeconds) {
  std::vector<DevicePtr> lost;
  svc.SetDeviceLostCallback([&](const DevicePtr& d) { lost.push_back(d); });
  svc.processDiscoveredMessage(Msg(4, "444444"), "10.0.0.4", std::nullopt, nullptr);
  // Exactly three seconds is still alive. At 3.1 s GetDevice stops returning the device at once,
  // but its entry and the lost callback wait for the next cleanupExpiredDevices.
  now += std::chrono::seconds(3);
  EXPECT_NE(svc.GetDevice(Id(4).String()), nullptr);
  svc.cleanupExpiredDevices();
  EXPECT_TRUE(lost.empty());
  now += std::chrono::milliseconds(100);
  EXPECT_EQ(svc.GetDevice(Id(4).String()), nullptr);
  EXPECT_EQ(svc.GetDiscoveredDevices().size(), 1u);  // still listed until the cleanup
  svc.cleanupExpiredDevices();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_TRUE(svc.GetDiscoveredDevices().empty());
  EXPECT_TRUE(Logged("  [局域网] 设备离线: peer4 (" + Id(4).String() + ")"));
}

// Removal does not depend on the callback, but the offline line does: it is written only when
// there is someone to tell.
TEST_F(Table, ExpiryWithoutALostCallbackLogsNothing) {
  svc.processDiscoveredMessage(Msg(4), "10.0.0.4", std::nullopt, nullptr);
  now += std::chrono::seconds(4);
  svc.cleanupExpiredDevices();
  EXPECT_TRUE(svc.GetDiscoveredDevices().empty());
  EXPECT_FALSE(Logged("  [局域网] 设备离线: peer4 (" + Id(4).String() + ")"));
}

// The devices are tabled before a callback exists. Setting one must report them, since their later
// messages are repeats and would not trigger it.
TEST_F(Table, SettingTheFoundCallbackReplaysTheTable) {
  for (uint8_t s = 2; s <= 4; ++s)
    svc.processDiscoveredMessage(Msg(s), "10.0.0.9", std::nullopt, nullptr);
  int calls = 0;
  svc.SetDeviceFoundCallback([&](const DevicePtr& d) {
    ++calls;
    EXPECT_NE(svc.GetDevice(d->Fingerprint), nullptr);  // the lock is free inside callbacks
  });
  EXPECT_EQ(calls, 3);
}

TEST_F(Table, TheTableIsCappedByEvictingTheOldest) {
  std::vector<std::string> lostFps;
  svc.SetDeviceLostCallback([&](const DevicePtr& d) { lostFps.push_back(d->Fingerprint); });
  // Five devices over the cap, so fp0 to fp4 must leave, oldest first, each reported as lost.
  for (size_t i = 0; i < kMaxDevices + 5; ++i) {
    MulticastMessage m;
    m.Fingerprint = "fp" + std::to_string(i);
    m.LocalCode = "code" + std::to_string(i);
    // Gives each record its own time. With equal times it would be open which one is the oldest.
    now += std::chrono::microseconds(1);
    svc.processDiscoveredMessage(m, "10.0.0.5", std::nullopt, nullptr);
  }
  EXPECT_EQ(svc.GetDiscoveredDevices().size(), kMaxDevices);
  EXPECT_EQ(lostFps, (std::vector<std::string>{"fp0", "fp1", "fp2", "fp3", "fp4"}));
  EXPECT_EQ(svc.GetDevice("fp0"), nullptr);
  EXPECT_NE(svc.GetDevice("fp5"), nullptr);
}

// Without a code the message says who the device is but not where to connect: port 40000 and the
// addresses are left out.
TEST_F(Table, MessageWithoutACode) {
  svc.SetLocalCode("");
  MulticastMessage m = svc.BuildMulticastMessage(true);
  EXPECT_EQ(EncodeMulticastMessage(m),
            R"({"alias":"Drovelin","version":"1.0","deviceModel":"PC","deviceType":"desktop",)"
            R"("fingerprint":")" +
                Id(1).String() + R"(","protocol":"https","announce":true})");
}

TEST_F(Table, MessageWithACode) {
  svc.SetLocalCode("123456");
  svc.SetAlias("laptop");
  svc.SetFileInfo(3, 4096);
  // The argument becomes the Announce flag. The address below joins the IP from the fixture's
  // network source to the port given to the constructor.
  MulticastMessage m = svc.BuildMulticastMessage(false);
  EXPECT_EQ(m.Alias, "laptop");
  EXPECT_FALSE(m.Announce);
  EXPECT_EQ(m.LocalCode, "123456");
  EXPECT_EQ(m.Port, 40000);
  EXPECT_EQ(m.Addresses, std::vector<std::string>{"tcp://192.168.1.20:40000"});
  EXPECT_EQ(m.TotalFiles, 3);
  EXPECT_EQ(m.TotalSize, 4096);
  EXPECT_EQ(m.Type, "");
}

// The constructor makes up a code by itself, so a test that wants a device without one has to
// clear it with SetLocalCode("").
TEST_F(Table, NewServiceHasAFreshCode) {
  EXPECT_EQ(svc.LocalCode().size(), 6u);
  EXPECT_EQ(svc.Fingerprint(), Id(1).String());
}

// The refused and ignored requests come first, so that the empty table after them shows that none
// left an entry. Only then does a real invitation follow.
TEST_F(Table, RegisterAnswers) {
  std::vector<MulticastMessage> invites;
  svc.SetInviteReceivedCallback([&](const MulticastMessage& m) { invites.push_back(m); });

  HttpAnswer get = svc.handleRegister("GET", "", "10.0.0.8");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "method not allowed\n");
  HttpAnswer bad = svc.handleRegister("POST", "{", "10.0.0.8");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid JSON\n");
  // The service's own message is not an error: it is answered with 200 and an empty body, and
  // otherwise ignored.
  HttpAnswer own = svc.handleRegister("POST", EncodeMulticastMessage(Msg(1)), "10.0.0.8");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, "");
  // One byte over the limit. Blanks are not valid JSON either, so 413 instead of 400 shows that
  // the size is checked first.
  HttpAnswer huge = svc.handleRegister("POST", std::string(kMaxRegisterBody + 1, ' '), "10.0.0.8");
  EXPECT_EQ(huge.status, 413);
  EXPECT_TRUE(svc.GetDiscoveredDevices().empty());

  MulticastMessage invite = Msg(6, "654321");
  invite.Type = "invite";
  HttpAnswer ok = svc.handleRegister("POST", EncodeMulticastMessage(invite), "10.0.0.8");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.contentType, "application/json");
  EXPECT_EQ(ok.body, EncodeMulticastMessage(svc.BuildMulticastMessage(false)) + "\n");
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0].LocalCode, "654321");
  DevicePtr dev = svc.GetDevice(Id(6).String());
  ASSERT_NE(dev, nullptr);  // invitations by HTTP are tabled
  EXPECT_EQ(dev->RemoteIP, "10.0.0.8");
  EXPECT_TRUE(Logged("  [局域网] 发现设备(HTTP): peer6 (配对码: 654321, 来自: 10.0.0.8)"));
  EXPECT_TRUE(Logged("  [局域网] 收到邀请(HTTP): peer6 (来自: 10.0.0.8)"));
}

TEST_F(Table, InfoAnswersTheOwnMessage) {
  HttpAnswer info = svc.handleInfo();
  EXPECT_EQ(info.status, 200);
  // Cuts off the newline that the handlers put after the JSON.
  auto m = DecodeMulticastMessage(info.body.substr(0, info.body.size() - 1));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Fingerprint, Id(1).String());
  EXPECT_FALSE(m->Announce);
}

// SendInviteTo takes the message by reference and marks it as an invitation even when it then
// fails, so the caller's copy is changed either way.
TEST_F(Table, InviteWithoutAUdpAddressFails) {
  svc.processDiscoveredMessage(Msg(7), "10.0.0.7", std::nullopt, nullptr);
  DevicePtr dev = svc.GetDevice(Id(7).String());
  MulticastMessage m = svc.BuildMulticastMessage(false);
  Error err = svc.SendInviteTo(dev->RemoteAddr, dev->RemoteSocket, m);
  EXPECT_EQ(err.message(), "no UDP address for device");
  EXPECT_EQ(m.Type, "invite");
}

// A code belongs to the first device heard with it, for as long as that device stays alive and
// keeps the code. Others offering the same code are listed as rivals and cause a warning, but do
// not take over.
TEST_F(Table, TheFirstDeviceHeardKeepsItsCode) {
  const std::string warning = "two devices on this network offer this code";
  auto hear = [&](uint8_t seed, const std::string& code) {
    svc.processDiscoveredMessage(Msg(seed, code), "10.0.0." + std::to_string(seed), std::nullopt,
                                 nullptr);
  };
  auto holder = [&](const std::string& code) -> std::string {
    // The table already holds a match, so a context without a deadline does not make this wait.
    auto dev = svc.FindDeviceByCode(Background(), code);  // from the table: no network
    return dev.ok() ? (*dev)->Fingerprint : dev.error().message();
  };
  hear(2, "123456");
  // In each round device 3 speaks before device 2, so at times its record is the fresher one. That
  // must not win it the code.
  for (int i = 0; i < 5; ++i) {
    now += std::chrono::milliseconds(200);
    hear(3, "123456");  // a second claimant, announcing all the time
    hear(2, "123456");
  }
  EXPECT_EQ(holder("123456"), Id(2).String());
  EXPECT_EQ(svc.CodeRivals("123456"), std::vector<std::string>{Id(3).String()});
  // Warned once when the second one was heard, and again where the search reports its result.
  EXPECT_EQ(LoggedContaining(warning), 2u);

  // The second claimant going quiet leaves the first in place.
  now += std::chrono::milliseconds(3500);
  // Both records are 3.5 s old at this point. Hearing device 2 before the cleanup renews it, so
  // only device 3 is dropped.
  hear(2, "123456");
  svc.cleanupExpiredDevices();
  EXPECT_EQ(holder("123456"), Id(2).String());

  // Once the first one is gone, the next one heard is the first for that code.
  now += std::chrono::milliseconds(3500);
  // No cleanup is called this time: device 2 may still have an entry, but one that is 3.5 s old no
  // longer holds a code.
  hear(3, "123456");
  EXPECT_EQ(holder("123456"), Id(3).String());
  EXPECT_TRUE(svc.CodeRivals("123456").empty());

  // A device that moves on to another code no longer holds the old one.
  hear(3, "654321");
  hear(4, "123456");
  EXPECT_EQ(holder("123456"), Id(4).String());
  EXPECT_EQ(holder("654321"), Id(3).String());
  EXPECT_EQ(LoggedContaining(warning), 2u);  // nothing new since the first search
}

// The limit goes by source address, not by fingerprint: device 6 is held back because device 5
// invited from the same host. The sender gets 200 in each case, whether its invitation was shown
// or not.
TEST_F(Table, OneInvitationPendingPerHost) {
  std::vector<std::string> codes;
  svc.SetInviteReceivedCallback([&](const MulticastMessage& m) { codes.push_back(m.LocalCode); });
  auto invite = [&](uint8_t seed, const std::string& code, const std::string& from) {
    MulticastMessage m = Msg(seed, code);
    m.Type = "invite";
    return svc.handleRegister("POST", EncodeMulticastMessage(m), from).status;
  };
  EXPECT_EQ(invite(5, "111111", "10.0.0.5"), 200);
  EXPECT_EQ(invite(5, "111111", "10.0.0.5"), 200);  // the same one again
  EXPECT_EQ(invite(5, "222222", "10.0.0.5"), 200);  // another while the first is pending
  EXPECT_EQ(invite(6, "333333", "10.0.0.5"), 200);
  EXPECT_EQ(invite(7, "444444", "10.0.0.7"), 200);  // another host has its own
  EXPECT_EQ(codes, (std::vector<std::string>{"111111", "444444"}));
  // Two invitations were dropped, 222222 and 333333, but only one line is logged, so a busy host
  // cannot fill the log.
  EXPECT_EQ(LoggedContaining("dropped an invitation from 10.0.0.5"), 1u);

  // The wait is over at exactly kInvitePending after the delivered invitation, and the code
  // dropped earlier now gets through.
  now += kInvitePending;
  EXPECT_EQ(invite(5, "222222", "10.0.0.5"), 200);
  EXPECT_EQ(codes.back(), "222222");
}

// The gate keeps its state from row to row. h1 delivers at 0 s, so a new code is dropped at 29 s
// and delivered at 30 s; the drops in between do not extend the wait. h2 delivers at 2 s, so at 31
// s, after 29 s, its invitation is still a repeat, and at 32 s a new one passes.
TEST(InviteGate, Verdicts) {
  using V = InviteGate::Verdict;
  struct Step {
    const char* host;
    const char* fingerprint;
    const char* code;
    int at_seconds;
    V want;
  } steps[] = {
      {"h1", "A", "111111", 0, V::kDeliver},  {"h1", "A", "111111", 0, V::kRepeat},
      {"h1", "A", "222222", 1, V::kDrop},     {"h1", "B", "333333", 2, V::kDropQuiet},
      {"h2", "B", "333333", 2, V::kDeliver},  {"h1", "A", "222222", 29, V::kDropQuiet},
      {"h1", "A", "222222", 30, V::kDeliver}, {"h2", "B", "333333", 31, V::kRepeat},
      {"h2", "B", "444444", 32, V::kDeliver},
  };
  InviteGate gate;
  TimePoint t0 = Clock::now();
  for (const auto& s : steps) {
    MulticastMessage m;
    m.Fingerprint = s.fingerprint;
    m.LocalCode = s.code;
    EXPECT_EQ(gate.Admit(s.host, m, t0 + seconds(s.at_seconds)), s.want)
        << s.host << " " << s.code << " at " << s.at_seconds;
  }
}

// After the user's answer the host may invite again; only the copies of the answered
// invitation, which come right behind it, are still swallowed.
TEST(InviteGate, AnAnsweredInvitationFreesItsHost) {
  using V = InviteGate::Verdict;
  InviteGate gate;
  TimePoint t0 = Clock::now();
  MulticastMessage m;
  m.Fingerprint = "A";
  m.LocalCode = "111111";
  EXPECT_EQ(gate.Answered("111111"), "");
  EXPECT_EQ(gate.Admit("h1", m, t0), V::kDeliver);
  // An answer for a code that is not pending returns an empty host and must leave the pending
  // invitation as it is.
  EXPECT_EQ(gate.Answered("222222"), "");
  EXPECT_EQ(gate.Answered("111111"), "h1");
  EXPECT_EQ(gate.Answered("111111"), "") << "answered once";
  // At 200 ms the copy still falls in the window kept after an answer. At exactly kAnsweredRepeats
  // the window is closed, and the same invitation counts as new.
  EXPECT_EQ(gate.Admit("h1", m, t0 + std::chrono::milliseconds(200)), V::kRepeat);
  EXPECT_EQ(gate.Admit("h1", m, t0 + kAnsweredRepeats), V::kDeliver);
  EXPECT_EQ(gate.Answered("111111"), "h1");
  MulticastMessage other = m;
  other.LocalCode = "333333";
  EXPECT_EQ(gate.Admit("h1", other, t0 + kAnsweredRepeats), V::kDeliver)
      << "another invitation right away";
}

TEST(InviteGate, AFloodFromManyHostsIsBounded) {
  InviteGate gate;
  TimePoint t0 = Clock::now();
  MulticastMessage m;
  m.LocalCode = "111111";
  int delivered = 0, logged = 0;
  // Fifty hosts more than the gate keeps. Splitting i by 250 gives each one its own address: 257
  // ends in 1.7.
  for (size_t i = 0; i < kMaxInviteHosts + 50; ++i) {
    auto v = gate.Admit("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), m, t0);
    delivered += v == InviteGate::Verdict::kDeliver;
    logged += v == InviteGate::Verdict::kDrop;
  }
  EXPECT_EQ(delivered, static_cast<int>(kMaxInviteHosts));
  // Of the fifty refused hosts just one gets the verdict that is logged, so a flood costs one
  // line.
  EXPECT_EQ(logged, 1);
}

// Stop must cope with a service that was never started, and with being called twice.
TEST_F(Table, StopBeforeStartDoesNothing) {
  svc.Stop();
  svc.Stop();
  EXPECT_FALSE(svc.Running());
}

}  // namespace
}  // namespace drovelin
