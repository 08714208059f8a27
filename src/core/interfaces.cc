/*
 * Turns the platform's list of interfaces into the program's own records, with each socket address
 * as text beside the facts derived from it. ListInterfaces fetches everything in one platform
 * call, then passes each address through MakeAddr, which keeps no state. When the platform call
 * fails, the errno comes back wrapped and no partial list is returned.
 */
#include "core/interfaces.h"

#include <algorithm>
#include <cerrno>

#include "platform/interfaces.h"

namespace drovelin {
namespace {

IfAddr MakeAddr(const sockaddr* sa, int prefix) {
  IfAddr a;
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    uint32_t v = ntohl(in->sin_addr.s_addr);
    a.v4 = true;
    a.loopback = (v >> 24) == 127;
    a.unset = v == 0;
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart. Prefix 24 shifts
    // by 8 and gives 0xFFFFFF00; an unknown prefix leaves the mask empty.
    if (prefix >= 0) a.mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - std::min(prefix, 32));
  } else {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // A mapped address (::ffff:a.b.c.d) holds the IPv4 address in its last four bytes, so it is
    // shown in dotted form; it gets no mask.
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
  a.prefix = prefix;
  return a;
}

}  // namespace

Result<InterfaceList> ListInterfaces() {
  std::vector<platform::SystemInterface> system;
  if (!platform::ListSystemInterfaces(system)) return Wrap("route ip+net", Error::FromErrno(errno));
  InterfaceList list;
  list.reserve(system.size());
  for (auto& sys : system) {
    NetInterface iface;
    iface.name = std::move(sys.name);
    iface.index = sys.index;
    iface.up = sys.up;
    iface.loopback = sys.loopback;
    iface.multicast = sys.multicast;
    for (const auto& a : sys.addrs) {
      iface.addrs.push_back(MakeAddr(reinterpret_cast<const sockaddr*>(&a.addr), a.prefix));
    }
    list.push_back(std::move(iface));
  }
  return list;
}

}  // namespace drovelin
