// Looks for VPN adapters and proxy variables, which can keep two machines on one LAN from
// reaching each other. Only reads the interface list and the environment.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace drovelin {

struct NetworkWarning {
  std::string Type;     // "type": "vpn" or "proxy"
  std::string Detail;   // "detail": the adapter or the proxy variable and its value
  std::string Message;  // "message": the sentence shown to the user
  bool operator==(const NetworkWarning&) const = default;
};

// {"type", "detail", "message"} for the page.
template <class BasicJson>
void to_json(BasicJson& j, const NetworkWarning& w) {
  j = BasicJson{{"type", w.Type}, {"detail", w.Detail}, {"message", w.Message}};
}

// An IPv4 or IPv6 address (IPv4 held in 4 bytes).
struct IPAddr {
  std::vector<uint8_t> bytes;
  // "10.0.0.1", "fe80::1"; nothing for other text.
  static std::optional<IPAddr> Parse(const std::string& text);
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
};

struct IPNet {
  IPAddr ip;
  int prefix = 0;
  // "100.64.0.0/10"; nothing for other text.
  static std::optional<IPNet> Parse(const std::string& cidr);
  bool Contains(const IPAddr& addr) const;
};

// One network interface as the check sees it. Addresses are "ip/prefix" or a plain "ip".
struct InterfaceAddrs {
  std::string name;
  bool up = false;
  std::vector<std::string> addrs;
};

struct knownVPN {
  std::string Name;
  std::vector<IPNet> IPNets;
  std::vector<std::string> Processes;
};

// The known VPN products, in the order of identification.
const std::vector<knownVPN>& knownVPNs();

// The system's interfaces with their addresses.
Result<std::vector<InterfaceAddrs>> InterfaceAddrList();

// A value from the environment; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> ProcessEnv(const std::string& name);

// The warnings of checkVPNInterfaces followed by those of checkProxyEnv.
std::vector<NetworkWarning> CheckNetworkEnvironment();

std::vector<NetworkWarning> checkVPNInterfaces();
std::vector<NetworkWarning> checkVPNInterfaces(const std::vector<InterfaceAddrs>& interfaces);
std::vector<NetworkWarning> checkProxyEnv();
std::vector<NetworkWarning> checkProxyEnv(const EnvLookup& env);
// True when some address is neither link-local unicast nor link-local multicast.
bool hasRealIP(const std::vector<std::string>& addrs);
// The product whose network holds one of the addresses, or "".
std::string identifyVPN(const std::vector<std::string>& addrs);

}  // namespace drovelin
