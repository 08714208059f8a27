// Network interfaces as discovery sees them, the filters of advertised addresses, and the
// machine's outgoing IPv4 address. The interface list and the route probe are injectable so
// that the address rules can be checked from fixed tables.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/interfaces.h"

namespace drovelin {

// Where discovery learns about the machine's network.
struct NetworkSource {
  std::function<Result<InterfaceList>()> interfaces;
  // The outgoing IPv4 address, "" when there is none.
  std::function<std::string()> localIP;
};

// The real interfaces (getifaddrs) and the real route probe.
NetworkSource SystemNetwork();

// The outgoing IPv4 address: a UDP socket connected to a public resolver (which sends
// nothing) tells which local address the route would use. "" when no resolver is routable.
std::string discoverLocalIPStatic();

// Prefix length of a contiguous mask, or -1.
int MaskPrefixLength(uint32_t mask);

bool isVirtualInterface(const NetInterface& iface);
bool isVirtualIP(const std::string& ip, std::optional<uint32_t> mask);
int addrPriority(const std::string& addr, const std::string& routeIP);

// Up, multicast, not loopback, with an IPv4 address: where the group is joined.
InterfaceList getUsableInterfaces(const InterfaceList& all);

// "tcp://ip:port" for every advertised address of the machine, best first.
std::vector<std::string> GetLocalAddressesFrom(const Result<InterfaceList>& ifaces, int port,
                                               const std::function<std::string()>& localIP);
std::vector<std::string> GetLocalAddresses(int port);

}  // namespace drovelin
