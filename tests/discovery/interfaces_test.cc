#include "discovery/interfaces.h"

#include <gtest/gtest.h>

namespace drovelin {
namespace {

NetInterface Iface(std::string name, std::vector<IfAddr> addrs, bool up = true,
                   bool loopback = false, bool multicast = true) {
  NetInterface i;
  i.name = std::move(name);
  i.index = 2;
  i.up = up;
  i.loopback = loopback;
  i.multicast = multicast;
  i.addrs = std::move(addrs);
  return i;
}

IfAddr V4(std::string ip, int prefix = 24) {
  IfAddr a;
  a.ip = std::move(ip);
  a.v4 = true;
  a.mask = prefix == 0 ? 0u : ~0u << (32 - prefix);
  a.loopback = a.ip.rfind("127.", 0) == 0;
  return a;
}

IfAddr V6(std::string ip) {
  IfAddr a;
  a.ip = std::move(ip);
  return a;
}

TEST(Interfaces, VirtualInterfaceNames) {
  struct Case {
    const char* name;
    bool isVirtual;
  } cases[] = {
      {"vEthernet (WSL)", true}, {"OpenVPN TAP-Windows6", true},
      {"my_tap0", true},         {"tun0", true},
      {"utun3", true},           {"Loopback Pseudo", true},
      {"eth0", false},           {"wlan0", false},
      {"Ethernet 2", false},     {"tap0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isVirtualInterface(Iface(c.name, {})), c.isVirtual) << c.name;
}

TEST(Interfaces, VirtualAddresses) {
  struct Case {
    const char* ip;
    std::optional<uint32_t> mask;
    bool isVirtual;
  } cases[] = {
      {"169.254.3.4", 0xFFFF0000u, true},   {"100.100.1.1", std::nullopt, true},
      {"100.64.0.1", 0xFFC00000u, true},    {"100.128.0.1", 0xFFFF0000u, false},
      {"192.168.137.1", 0xFFFFFF00u, true}, {"10.8.0.6", 0xFFFFFFFFu, true},
      {"10.8.0.6", 0xFF00FF00u, false},  // not a prefix: does not count as /32
      {"192.168.1.5", 0xFFFFFF00u, false},  {"172.20.1.2", 0xFFFF0000u, false},
      {"10.0.0.5", std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isVirtualIP(c.ip, c.mask), c.isVirtual) << c.ip;
}

TEST(Interfaces, MaskPrefixLength) {
  EXPECT_EQ(MaskPrefixLength(0xFFFFFF00u), 24);
  EXPECT_EQ(MaskPrefixLength(0xFFFFFFFFu), 32);
  EXPECT_EQ(MaskPrefixLength(0), 0);
  EXPECT_EQ(MaskPrefixLength(0xFF00FF00u), -1);
}

TEST(Interfaces, AddressPriority) {
  EXPECT_EQ(addrPriority("tcp://10.0.0.5:40000", "10.0.0.5"), -1);
  EXPECT_EQ(addrPriority("tcp://192.168.1.9:40000", "10.0.0.5"), 0);
  EXPECT_EQ(addrPriority("tcp://10.1.1.1:40000", ""), 1);
  EXPECT_EQ(addrPriority("tcp://172.20.1.2:40000", "10.0.0.5"), 2);
  EXPECT_EQ(addrPriority("tcp://10.0.0.5", "10.0.0.5"), 1);  // no port: no host to compare
}

TEST(Interfaces, UsableInterfacesForTheGroup) {
  InterfaceList all = {
      Iface("lo", {V4("127.0.0.1", 8)}, true, true),
      Iface("eth0", {V4("192.168.1.9")}),
      Iface("down0", {V4("192.168.2.9")}, false),
      Iface("nomc", {V4("192.168.3.9")}, true, false, false),
      Iface("v6only", {V6("fe80::1")}),
      Iface("tun0", {V4("10.8.0.6", 32)}),
  };
  auto usable = getUsableInterfaces(all);
  ASSERT_EQ(usable.size(), 2u);
  EXPECT_EQ(usable[0].name, "eth0");
  EXPECT_EQ(usable[1].name, "tun0");  // virtual adapters join the group too
}

TEST(Interfaces, LocalAddressesBestFirst) {
  InterfaceList list = {
      Iface("eth1", {V4("172.20.1.2", 16)}),
      Iface("wlan0", {V4("192.168.1.9"), V6("fe80::1")}),
      Iface("eth0", {V4("10.0.0.5", 8)}),
      Iface("lo", {V4("127.0.0.1", 8)}, true, true),
      Iface("vEthernet (WSL)", {V4("172.30.0.1", 20)}),
      Iface("ppp0", {V4("10.9.9.9", 32)}),
      Iface("down0", {V4("192.168.7.7")}, false),
  };
  auto got = GetLocalAddressesFrom(list, 40000, [] { return std::string("10.0.0.5"); });
  EXPECT_EQ(got, (std::vector<std::string>{"tcp://10.0.0.5:40000", "tcp://192.168.1.9:40000",
                                           "tcp://172.20.1.2:40000"}));
}

TEST(Interfaces, OnlyFilteredAddressesAdvertiseTheRouteAddress) {
  InterfaceList list = {Iface("tun0", {V4("10.8.0.6", 32)}),
                        Iface("eth0", {V4("169.254.9.9", 16)})};
  auto route = [] { return std::string("10.8.0.6"); };
  EXPECT_EQ(GetLocalAddressesFrom(list, 23000, route),
            std::vector<std::string>{"tcp://10.8.0.6:23000"});
  Result<InterfaceList> failed = Errorf("route ip+net: no netlink");
  EXPECT_EQ(GetLocalAddressesFrom(failed, 23000, route),
            std::vector<std::string>{"tcp://10.8.0.6:23000"});
  EXPECT_TRUE(GetLocalAddressesFrom(list, 23000, [] { return std::string(); }).empty());
}

}  // namespace
}  // namespace drovelin
