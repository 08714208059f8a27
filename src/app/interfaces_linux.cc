/*
 * Groups the entries of getifaddrs, which come one per address, into one record per interface
 * name. AddrText turns an IPv4 or IPv6 address into "ip/prefix", using PrefixLength to count the
 * netmask bits. An interface without such an address is kept with an empty list.
 */
#ifndef _WIN32
// The interface list of the network check, from getifaddrs.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>

#include "app/network_check.h"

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
  }
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    for (uint8_t b = p[i]; b & 0x80; b = static_cast<uint8_t>(b << 1)) ++bits;
  }
  // -1, for a null mask or another family, makes AddrText leave out the prefix; 0 is a real
  // length.
  return p ? bits : -1;
}

std::string AddrText(const ifaddrs* ifa) {
  char buf[INET6_ADDRSTRLEN] = {};
  const sockaddr* sa = ifa->ifa_addr;
  const void* src =
      sa->sa_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  if (!inet_ntop(sa->sa_family, src, buf, sizeof buf)) return "";
  int prefix = PrefixLength(ifa->ifa_netmask);
  return prefix < 0 ? std::string(buf) : std::string(buf) + "/" + std::to_string(prefix);
}

}  // namespace

Result<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Wrap("route ip+net", Error::FromErrno(errno));
  std::vector<NetInterface> out;
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    // Points into out, whose push_back may move the elements, so it is looked up afresh for each
    // entry.
    NetInterface* iface = nullptr;
    for (auto& known : out) {
      if (known.name == ifa->ifa_name) iface = &known;
    }
    if (!iface) {
      out.push_back({ifa->ifa_name, (ifa->ifa_flags & IFF_UP) != 0, {}});
      iface = &out.back();
    }
    if (!ifa->ifa_addr) continue;
    int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (std::string text = AddrText(ifa); !text.empty()) iface->addrs.push_back(text);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace drovelin
#endif  // _WIN32
