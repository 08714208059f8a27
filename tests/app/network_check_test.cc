/*
 * Checks the detection of VPN adapters and proxy settings that can disturb LAN transfers. Most
 * tests are tables fed straight into the checks: made-up adapters for checkVPNInterfaces, address
 * lists for hasRealIP and identifyVPN, and a map in place of the environment for checkProxyEnv.
 * Two tests use the real machine instead, one by way of the process environment and one by way of
 * its loopback adapter. The rest pin the JSON form of a warning and the table of known products.
 */
#include "app/network_check.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "app/scoped_env.h"

namespace drovelin {
namespace {

using Addrs = std::vector<std::string>;

std::string VpnMessage(const std::string& detail) {
  return "VPN detected: " + detail + ". This may affect LAN file transfer. Try disabling it.";
}

// Takes just the variable's name: the value appears in the warning's detail but not in its
// message.
std::string ProxyMessage(const std::string& name) {
  return "System proxy detected (" + name +
         "). This may affect LAN connection. Try disabling proxy software.";
}

TEST(NetworkCheck, TunnelAdapters) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddrs> interfaces;
    std::vector<NetworkWarning> want;
  } cases[] = {
      {"tailscale by its network",
       {{"Tailscale Tunnel", true, {"100.101.102.103/32", "fd7a:115c:a1e0::1/128"}}},
       {{"vpn", "Tailscale (Tailscale Tunnel)", VpnMessage("Tailscale (Tailscale Tunnel)")}}},
      {"wg0 is not a tunnel name", {{"wg0", true, {"10.8.0.2/24"}}}, {}},
      {"wireguard by name only",
       {{"WireGuard Tunnel", true, {"10.8.0.2/24"}}},
       {{"vpn", "WireGuard Tunnel", VpnMessage("WireGuard Tunnel")}}},
      {"down adapter", {{"tun0", false, {"100.64.0.1/10"}}}, {}},
      {"link-local only",
       {{"tun0", true, {"fe80::1/64", "169.254.3.4/16"}}, {"tap1", true, {}}},
       {}},
      {"link-local multicast only", {{"tun0", true, {"224.0.0.251", "ff02::fb"}}}, {}},
      {"cloudflare range",
       {{"utun3", true, {"fe80::2/64", "172.16.0.2/32"}}},
       {{"vpn", "Cloudflare WARP (utun3)", VpnMessage("Cloudflare WARP (utun3)")}}},
      {"nordvpn before warp in table order",
       {{"NordLynx-wintun", true, {"10.5.0.2/16"}}},
       {{"vpn", "NordVPN (NordLynx-wintun)", VpnMessage("NordVPN (NordLynx-wintun)")}}},
      {"ordinary adapters ignored, system order kept",
       {{"eth0", true, {"192.168.1.5/24"}},
        {"tun1", true, {"10.9.0.1/24"}},
        {"lo", true, {"127.0.0.1/8"}},
        {"tap0", true, {"100.64.1.1/10"}}},
       {{"vpn", "tun1", VpnMessage("tun1")},
        {"vpn", "Tailscale (tap0)", VpnMessage("Tailscale (tap0)")}}},
  };
  for (const auto& c : cases) EXPECT_EQ(checkVPNInterfaces(c.interfaces), c.want) << c.name;
}

TEST(NetworkCheck, RealAddressesAndProducts) {
  struct Case {
    Addrs addrs;
    bool real;
    const char* vpn;
  } cases[] = {
      {{}, false, ""},
      {{"169.254.0.1/16"}, false, ""},
      {{"fe80::1"}, false, ""},
      {{"febf::1/64"}, false, ""},
      {{"fec0::1/64"}, true, ""},
      {{"224.0.0.1"}, false, ""},
      {{"224.0.1.1"}, true, ""},
      {{"ff12::1"}, true, ""},
      {{"ff05::1"}, true, ""},
      {{"100.63.255.255/32"}, true, ""},
      {{"100.64.0.0"}, true, "Tailscale"},
      {{"100.127.255.255/32"}, true, "Tailscale"},
      {{"100.128.0.0/32"}, true, ""},
      {{"fd7a:115c:a1e0:ab12::1/64"}, true, "Tailscale"},
      {{"::ffff:100.64.0.7"}, true, "Tailscale"},
      {{"10.5.255.1/16"}, true, "NordVPN"},
      {{"172.31.0.1/16"}, true, "Cloudflare WARP"},
      {{"172.32.0.1/16"}, true, ""},
      {{"172.16.0.9", "100.64.0.9"}, true, "Cloudflare WARP"},  // addresses in order
      {{"not an address"}, false, ""},
  };
  for (const auto& c : cases) {
    // The address list may be empty, and then addrs[0] must not be read.
    std::string label = c.addrs.empty() ? "(none)" : c.addrs[0];
    EXPECT_EQ(hasRealIP(c.addrs), c.real) << label;
    EXPECT_EQ(identifyVPN(c.addrs), c.vpn) << label;
  }
}

TEST(NetworkCheck, ProxyVariables) {
  using Env = std::map<std::string, std::string>;
  // Lower-case names are reported in upper case, and duplicates are judged by the resulting name
  // and value together: http_proxy with the same value as HTTP_PROXY adds nothing, with port 1080
  // instead of 7890 it adds a second warning.
  struct Case {
    const char* name;
    Env env;
    std::vector<NetworkWarning> want;
  } cases[] = {
      {"nothing set", {}, {}},
      {"empty values skipped", {{"HTTP_PROXY", ""}, {"all_proxy", ""}}, {}},
      {"same value once",
       {{"HTTP_PROXY", "http://127.0.0.1:7890"}, {"http_proxy", "http://127.0.0.1:7890"}},
       {{"proxy", "HTTP_PROXY=http://127.0.0.1:7890", ProxyMessage("HTTP_PROXY")}}},
      {"different values twice",
       {{"HTTP_PROXY", "http://127.0.0.1:7890"}, {"http_proxy", "http://127.0.0.1:1080"}},
       {{"proxy", "HTTP_PROXY=http://127.0.0.1:7890", ProxyMessage("HTTP_PROXY")},
        {"proxy", "HTTP_PROXY=http://127.0.0.1:1080", ProxyMessage("HTTP_PROXY")}}},
      {"order of the variables",
       {{"all_proxy", "socks5://127.0.0.1:1080"}, {"HTTPS_PROXY", "http://127.0.0.1:3128"}},
       {{"proxy", "HTTPS_PROXY=http://127.0.0.1:3128", ProxyMessage("HTTPS_PROXY")},
        {"proxy", "ALL_PROXY=socks5://127.0.0.1:1080", ProxyMessage("ALL_PROXY")}}},
  };
  for (const auto& c : cases) {
    Env env = c.env;
    // Gives nullopt for an unset variable and an empty string for one set to nothing; neither may
    // lead to a warning. It answers for one name at a time, so the order of the warnings comes
    // from checkProxyEnv.
    auto lookup = [&env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(checkProxyEnv(lookup), c.want) << c.name;
  }
}

TEST(NetworkCheck, ReadsTheProcessEnvironment) {
  const char* names[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                         "http_proxy", "https_proxy", "all_proxy"};
  // Clears all six variables so that the settings of the machine running the test do not leak in.
  // The pointers are needed because a ScopedEnv cannot be copied or moved. "set" below is
  // destroyed before this list, so https_proxy goes back to unset first and then to its original
  // value.
  std::vector<std::unique_ptr<testing::ScopedEnv>> cleared;
  for (const char* n : names) cleared.push_back(std::make_unique<testing::ScopedEnv>(n, nullptr));
  EXPECT_TRUE(checkProxyEnv().empty());
  testing::ScopedEnv set("https_proxy", "http://127.0.0.1:3128");
  auto got = checkProxyEnv();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Detail, "HTTPS_PROXY=http://127.0.0.1:3128");

  // The whole check: this machine's adapters first, the proxy last.
  auto all = CheckNetworkEnvironment();
  ASSERT_FALSE(all.empty());
  // Adapter warnings differ from machine to machine, so only the last entry can be checked.
  EXPECT_EQ(all.back(), got[0]);
}

TEST(NetworkCheck, ListsTheLoopbackInterface) {
  auto interfaces = InterfaceAddrList();
  ASSERT_TRUE(interfaces.ok()) << interfaces.error().message();
  bool found = false;
  for (const auto& i : *interfaces) {
    if (i.name != "lo") continue;
    found = true;
    EXPECT_TRUE(i.up);
    // The address text must carry its prefix length, as in the tables above.
    EXPECT_NE(std::find(i.addrs.begin(), i.addrs.end(), "127.0.0.1/8"), i.addrs.end());
  }
  EXPECT_TRUE(found);
}

TEST(NetworkCheck, WarningAsJson) {
  NetworkWarning w{"proxy", "HTTP_PROXY=x", "m"};
  // ordered_json keeps the order in which the keys were added; plain json would sort them and put
  // "detail" first.
  nlohmann::ordered_json j = w;
  EXPECT_EQ(j.dump(), R"({"type":"proxy","detail":"HTTP_PROXY=x","message":"m"})");
}

TEST(NetworkCheck, KnownProductsTable) {
  const auto& table = knownVPNs();
  std::vector<std::string> names;
  for (const auto& v : table) names.push_back(v.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Tailscale", "WireGuard", "Surge", "Clash", "V2Ray",
                                             "OpenVPN", "NordVPN", "Cloudflare WARP"}));
  // The indexes follow the order checked above: 3 is Clash, 0 is Tailscale and 1 is WireGuard,
  // which has no address range and so can be recognised by adapter name only.
  EXPECT_EQ(table[3].Processes,
            (std::vector<std::string>{"clash", "clash-meta", "mihomo", "clashx", "clash-verge"}));
  EXPECT_EQ(table[0].IPNets.size(), 2u);
  EXPECT_TRUE(table[1].IPNets.empty());
}

}  // namespace
}  // namespace drovelin
