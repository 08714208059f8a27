/*
 * Checks how addresses are classed as private and what GetConnectionInfo reports about the ends of
 * a live loopback connection. Connect builds a real TCP pair, and the tests hand GetConnectionInfo
 * a lookup function of their own, which puts both the remote name and its delay under their
 * control. The last tests use the system's resolver and the machine's own addresses instead, so
 * their results depend on the host.
 */
#include "connect/conn_info.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/sys.h"
#include "core/tcp.h"

namespace drovelin {
namespace {

TEST(ConnInfo, IsPrivateAddr) {
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"tcp://192.168.1.20:23000", true},
      {"127.0.0.1", true},
      {"[fd00::1]:8080", true},
      {"169.254.10.10", false},
      {"8.8.8.8", false},
      {"10.1.2.3:80", true},
      {"172.16.0.1", true},
      {"172.31.255.255:1", true},
      {"172.32.0.1", false},
      {"192.169.0.1", false},
      {"100.64.0.1", false},  // shared address space
      {"::1", true},
      {"[::1]:5", true},
      {"fe80::1", false},
      {"2001:db8::1", false},
      {"::ffff:192.168.0.9", true},
      {"relay://10.0.0.5:8080", true},
      {"localhost:8080", true},  // names are resolved; this one from the hosts file
      {"[fd00::1]", false},      // brackets without a port are no IP literal
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPrivateAddr(c.addr), c.want) << c.addr;
}

struct Pair {
  std::unique_ptr<TcpListener> listener;
  TcpConnPtr client, server;
};

Pair Connect() {
  Pair p;
  p.listener = std::move(TcpListener::Listen("127.0.0.1:0").value());
  // Accept blocks until a client comes, so it needs a thread of its own while this one dials.
  std::jthread acceptor([&] { p.server = *p.listener->Accept(); });
  p.client = *DialTcp(Background(), p.listener->Addr(), seconds(5));
  return p;
}

TEST(ConnInfo, ReportsBothEnds) {
  Pair p = Connect();
  ConnectionInfo info = GetConnectionInfo(*p.client, [](const std::string& ip) {
    return ip == "127.0.0.1" ? std::string("peer.example") : std::string();
  });
  EXPECT_EQ(info.LocalIP, "127.0.0.1");
  EXPECT_EQ(info.RemoteIP, "127.0.0.1");
  EXPECT_EQ(info.LocalHost, GetLocalHostname());
  EXPECT_EQ(info.RemoteHost, "peer.example");
}

TEST(ConnInfo, ASlowLookupGivesAnEmptyNameAfterASecond) {
  Pair p = Connect();
  auto start = Clock::now();
  ConnectionInfo info = GetConnectionInfo(*p.client, [](const std::string&) {
    // Three seconds is well past the upper bound checked below, so passing means the wait was
    // given up, not that the lookup finished.
    std::this_thread::sleep_for(seconds(3));
    return std::string("too.late");
  });
  auto took = Clock::now() - start;
  EXPECT_EQ(info.RemoteHost, "");
  EXPECT_EQ(info.RemoteIP, "127.0.0.1");
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, milliseconds(1800));
}

TEST(ConnInfo, RealReverseLookupOfLoopback) {
  EXPECT_EQ(ReverseLookup("127.0.0.1"), "localhost");
  EXPECT_EQ(ReverseLookup("not an ip"), "");
}

TEST(ConnInfo, LocalAddressesAreIPv4AndNotLoopback) {
  for (const auto& a : GetLocalAddresses()) {
    EXPECT_EQ(a.find(':'), std::string::npos) << a;
    // rfind with start 0 can match only at the front, so this tests for the prefix "127.".
    EXPECT_NE(a.rfind("127.", 0), 0u) << a;
  }
}

}  // namespace
}  // namespace drovelin
