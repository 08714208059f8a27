#include "core/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>

namespace drovelin {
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

IfAddr MakeAddr(const sockaddr* sa, const sockaddr* netmask) {
  IfAddr a;
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    uint32_t v = ntohl(in->sin_addr.s_addr);
    a.v4 = true;
    a.loopback = (v >> 24) == 127;
    a.unset = v == 0;
    if (netmask && netmask->sa_family == AF_INET) {
      a.mask = ntohl(reinterpret_cast<const sockaddr_in*>(netmask)->sin_addr.s_addr);
    }
  } else {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
      a.v4 = true;
      a.loopback = in6->sin6_addr.s6_addr[12] == 127;
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      a.loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
      a.unset = IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr);
    }
  }
  a.ip = text;
  a.prefix = PrefixLength(netmask);
  return a;
}

}  // namespace

Result<InterfaceList> ListInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return Wrap("route ip+net", Error::FromErrno(errno));
  InterfaceList list;
  std::map<std::string, size_t> pos;
  for (ifaddrs* it = head; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    auto [where, fresh] = pos.try_emplace(it->ifa_name, list.size());
    if (fresh) {
      NetInterface iface;
      iface.name = it->ifa_name;
      iface.index = static_cast<int>(if_nametoindex(it->ifa_name));
      iface.up = it->ifa_flags & IFF_UP;
      iface.loopback = it->ifa_flags & IFF_LOOPBACK;
      iface.multicast = it->ifa_flags & IFF_MULTICAST;
      list.push_back(std::move(iface));
    }
    if (!it->ifa_addr) continue;
    int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    list[where->second].addrs.push_back(MakeAddr(it->ifa_addr, it->ifa_netmask));
  }
  freeifaddrs(head);
  return list;
}

}  // namespace drovelin
