// The machine's network interfaces and their addresses, read once from the system. Discovery,
// the network check and the address list of a send all start from this one list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace drovelin {

struct IfAddr {
  std::string ip;                // text form
  bool v4 = false;               // an IPv4 (or IPv4-mapped) address
  std::optional<uint32_t> mask;  // IPv4 mask, host order; none for a plain address
  int prefix = -1;               // prefix length of the netmask (either family); -1 unknown
  bool loopback = false;
  bool unset = false;  // 0.0.0.0 or ::

  // "ip/prefix", or the plain ip when the prefix is unknown.
  std::string Cidr() const { return prefix < 0 ? ip : ip + "/" + std::to_string(prefix); }
};

struct NetInterface {
  std::string name;
  int index = 0;
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  std::vector<IfAddr> addrs;
};

using InterfaceList = std::vector<NetInterface>;

// The system's interfaces with their IPv4 and IPv6 addresses (getifaddrs).
Result<InterfaceList> ListInterfaces();

}  // namespace drovelin
