/*
 * Collects warnings from two sources: tunnel-like adapters and proxy variables. For adapters,
 * InterfaceAddrList supplies names, state and address text, and checkVPNInterfaces keeps those
 * that are up, match by name and have an address beyond link-local; identifyVPN then compares the
 * addresses with the networks in knownVPNs to add a product name. checkProxyEnv reads its
 * variables through a lookup function. Both checks have an overload that takes its data as an
 * argument and one that fetches it from the system, and CheckNetworkEnvironment joins the latter
 * two.
 */
#include "app/network_check.h"

#include "platform/socket.h"

#include <cstdlib>
#include <set>

#include "core/interfaces.h"
#include "core/strings.h"

namespace drovelin {
namespace {

// Matched anywhere in the lower-cased name, so "utun3" is caught by "tun".
const char* const kTunnelNameParts[] = {"tap", "tun", "wintun", "wireguard"};
const char* const kProxyVariables[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                       "http_proxy", "https_proxy", "all_proxy"};

std::string ToUpper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The IP of "ip/prefix" or of a plain address.
std::optional<IPAddr> AddrIP(const std::string& addr) {
  size_t slash = addr.find('/');
  return IPAddr::Parse(slash == std::string::npos ? addr : addr.substr(0, slash));
}

bool IsTunnelName(const std::string& name) {
  std::string lower = ToLower(name);
  for (const char* part : kTunnelNameParts) {
    if (Contains(lower, part)) return true;
  }
  return false;
}

knownVPN Entry(std::string name, std::vector<std::string> nets, std::vector<std::string> procs) {
  knownVPN vpn{std::move(name), {}, std::move(procs)};
  // The optional is dereferenced directly, so each network given here has to be well-formed CIDR
  // text.
  for (const auto& n : nets) vpn.IPNets.push_back(*IPNet::Parse(n));
  return vpn;
}

}  // namespace

std::optional<IPAddr> IPAddr::Parse(const std::string& text) {
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    auto* p = reinterpret_cast<const uint8_t*>(&v4);
    return IPAddr{{p, p + 4}};
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    const uint8_t* p = v6.s6_addr;
    // An IPv4 address written in IPv6 form is that IPv4 address.
    static const uint8_t kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(p, p + 12, kV4Mapped)) return IPAddr{{p + 12, p + 16}};
    return IPAddr{{p, p + 16}};
  }
  return std::nullopt;
}

bool IPAddr::IsLinkLocalUnicast() const {
  if (bytes.size() == 4) return bytes[0] == 169 && bytes[1] == 254;
  // Mask 0xc0 keeps the top two bits, which makes this fe80::/10: second bytes 0x80 to 0xbf pass.
  return bytes.size() == 16 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool IPAddr::IsLinkLocalMulticast() const {
  if (bytes.size() == 4) return bytes[0] == 224 && bytes[1] == 0 && bytes[2] == 0;
  return bytes.size() == 16 && bytes[0] == 0xff && bytes[1] == 0x02;
}

std::optional<IPNet> IPNet::Parse(const std::string& cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto ip = IPAddr::Parse(cidr.substr(0, slash));
  std::string bits = cidr.substr(slash + 1);
  // Digits alone, three at most, keep atoi from seeing a sign or overflowing.
  if (!ip || bits.empty() || bits.size() > 3 ||
      bits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  int prefix = std::atoi(bits.c_str());
  // At most 32 for IPv4 and 128 for IPv6, so Contains stays within the bytes.
  if (prefix > static_cast<int>(ip->bytes.size() * 8)) return std::nullopt;
  return IPNet{*ip, prefix};
}

bool IPNet::Contains(const IPAddr& addr) const {
  if (addr.bytes.size() != ip.bytes.size()) return false;
  for (int bit = 0; bit < prefix; ++bit) {
    uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((addr.bytes[bit / 8] & mask) != (ip.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

const std::vector<knownVPN>& knownVPNs() {
  // Built once, on the first call, so the returned reference stays valid. Entries with no networks
  // are never named by identifyVPN.
  static const std::vector<knownVPN> table = {
      Entry("Tailscale", {"100.64.0.0/10", "fd7a:115c:a1e0::/48"}, {"tailscaled"}),
      Entry("WireGuard", {}, {"wireguard-go", "wg-quick"}),
      Entry("Surge", {}, {"surge-cli", "surge"}),
      Entry("Clash", {}, {"clash", "clash-meta", "mihomo", "clashx", "clash-verge"}),
      Entry("V2Ray", {}, {"v2ray", "xray"}),
      Entry("OpenVPN", {}, {"openvpn"}),
      Entry("NordVPN", {"10.5.0.0/16"}, {"nordvpn", "nordlynx"}),
      Entry("Cloudflare WARP", {"172.16.0.0/12"}, {"warp-svc", "cloudflared"}),
  };
  return table;
}

bool hasRealIP(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) {
    auto ip = AddrIP(a);
    if (ip && !ip->IsLinkLocalUnicast() && !ip->IsLinkLocalMulticast()) return true;
  }
  return false;
}

std::string identifyVPN(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) {
    auto ip = AddrIP(a);
    if (!ip) continue;
    // Addresses are the outer loop: a match for the first address wins even if a later one belongs
    // to a product earlier in the table.
    for (const auto& vpn : knownVPNs()) {
      for (const auto& net : vpn.IPNets) {
        if (net.Contains(*ip)) return vpn.Name;
      }
    }
  }
  return "";
}

std::vector<NetworkWarning> checkVPNInterfaces(const std::vector<InterfaceAddrs>& interfaces) {
  std::vector<NetworkWarning> out;
  for (const auto& iface : interfaces) {
    if (!iface.up || !IsTunnelName(iface.name)) continue;
    if (!hasRealIP(iface.addrs)) continue;  // link-local only: not connected
    std::string detail = iface.name;
    if (std::string vpn = identifyVPN(iface.addrs); !vpn.empty()) {
      detail = vpn + " (" + iface.name + ")";
    }
    out.push_back(
        {"vpn", detail,
         "VPN detected: " + detail + ". This may affect LAN file transfer. Try disabling it."});
  }
  return out;
}

Result<std::vector<InterfaceAddrs>> InterfaceAddrList() {
  auto list = ListInterfaces();
  if (!list.ok()) return list.error();
  std::vector<InterfaceAddrs> out;
  for (const auto& iface : *list) {
    InterfaceAddrs view{iface.name, iface.up, {}};
    for (const auto& a : iface.addrs) view.addrs.push_back(a.Cidr());
    out.push_back(std::move(view));
  }
  return out;
}

std::vector<NetworkWarning> checkVPNInterfaces() {
  auto interfaces = InterfaceAddrList();
  // A failed interface listing counts as no warnings, so the proxy check still runs.
  if (!interfaces.ok()) return {};
  return checkVPNInterfaces(*interfaces);
}

std::vector<NetworkWarning> checkProxyEnv(const EnvLookup& env) {
  std::vector<NetworkWarning> out;
  std::set<std::string> seen;
  for (const char* name : kProxyVariables) {
    auto value = env(name);
    if (!value || value->empty()) continue;
    std::string upper = ToUpper(name);
    std::string detail = upper + "=" + *value;
    // The upper-case name is part of the key: HTTP_PROXY and http_proxy with one value give one
    // warning, with two values two.
    if (!seen.insert(detail).second) continue;
    out.push_back({"proxy", detail,
                   "System proxy detected (" + upper +
                       "). This may affect LAN connection. Try disabling proxy software."});
  }
  return out;
}

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::vector<NetworkWarning> checkProxyEnv() {
  return checkProxyEnv(ProcessEnv);
}

std::vector<NetworkWarning> CheckNetworkEnvironment() {
  auto out = checkVPNInterfaces();
  for (auto& w : checkProxyEnv()) out.push_back(std::move(w));
  return out;
}

}  // namespace drovelin
