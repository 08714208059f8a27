/*
 * Turns the flat getifaddrs list, which holds one node per address, into one SystemInterface per
 * name. A map from name to position in `out` lets later nodes add their address to the entry that
 * the first node created. Addresses are copied and masks become prefix lengths, so nothing in the
 * result points into the system's list once it is freed.
 */
#include <ifaddrs.h>
#include <net/if.h>

#include <cstdint>
#include <cstring>
#include <map>

#include "platform/interfaces.h"

namespace drovelin::platform {
namespace {

int PrefixLength(const sockaddr* mask) {
  if (!mask) return -1;
  const uint8_t* p = nullptr;
  size_t len = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    len = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    len = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    for (uint8_t b = p[i]; b & 0x80; b = static_cast<uint8_t>(b << 1)) ++bits;
  }
  return bits;
}

}  // namespace

bool ListSystemInterfaces(std::vector<SystemInterface>& out) {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return false;
  out.clear();
  std::map<std::string, size_t> pos;
  for (ifaddrs* it = head; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    // An index stays valid when push_back moves the vector's storage; a pointer would not.
    auto [where, fresh] = pos.try_emplace(it->ifa_name, out.size());
    if (fresh) {
      SystemInterface iface;
      iface.name = it->ifa_name;
      iface.index = static_cast<int>(if_nametoindex(it->ifa_name));
      iface.up = it->ifa_flags & IFF_UP;
      iface.loopback = it->ifa_flags & IFF_LOOPBACK;
      iface.multicast = it->ifa_flags & IFF_MULTICAST;
      out.push_back(std::move(iface));
    }
    // The interface is already recorded here, so one without an IP address is still listed, with
    // empty `addrs`.
    if (!it->ifa_addr) continue;
    int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    InterfaceAddr a;
    std::memcpy(&a.addr, it->ifa_addr,
                family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    a.prefix = PrefixLength(it->ifa_netmask);
    out[where->second].addrs.push_back(a);
  }
  freeifaddrs(head);
  return true;
}

int InterfaceIndex(const std::string& name) {
  return static_cast<int>(if_nametoindex(name.c_str()));
}

}  // namespace drovelin::platform
