#include "discovery/interfaces.h"

#include <algorithm>
#include <cerrno>
#include <map>

#include "core/netaddr.h"
#include "core/strings.h"
#include "platform/socket.h"

namespace drovelin {
namespace {

// Widely reachable resolvers; only their routes are looked at, nothing is sent to them.
constexpr const char* kRouteProbeTargets[] = {"8.8.8.8", "1.1.1.1", "208.67.222.222", "9.9.9.9"};
constexpr int kRouteProbePort = 53;

// Gives the address in host byte order, so that the range masks below can be written with the
// first octet on top.
std::optional<uint32_t> ParseV4(const std::string& ip) {
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

}  // namespace

std::string discoverLocalIPStatic() {
  for (const char* target : kRouteProbeTargets) {
    platform::Socket fd = platform::OpenSocket(AF_INET, SOCK_DGRAM, 0);
    if (fd == platform::kNoSocket) continue;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kRouteProbePort);
    inet_pton(AF_INET, target, &to.sin_addr);
    // Connecting a UDP socket only picks the route and the local address.
    std::string local;
    if (platform::Connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      sockaddr_in me{};
      socklen_t len = sizeof me;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0 &&
          me.sin_family == AF_INET) {
        uint32_t v = ntohl(me.sin_addr.s_addr);
        // An unset or 127.x.x.x address is of no use to a peer, so the next target is tried.
        if (v != 0 && (v >> 24) != 127) {
          char text[INET_ADDRSTRLEN] = {};
          inet_ntop(AF_INET, &me.sin_addr, text, sizeof text);
          local = text;
        }
      }
    }
    platform::CloseSocket(fd);
    if (!local.empty()) return local;
  }
  return "";
}

NetworkSource SystemNetwork() {
  return {ListInterfaces, discoverLocalIPStatic};
}

int MaskPrefixLength(uint32_t mask) {
  uint32_t inverted = ~mask;
  // A contiguous mask inverts to a run of low ones, and adding one clears them all: 0xFFFFFF00
  // gives 0xFF & 0x100 = 0, so the length is 24. 0xFF00FF00 leaves bits standing and gives -1. A
  // zero mask wraps around to 0 and has length 0.
  if ((inverted & (inverted + 1)) != 0) return -1;  // not of the form 1..10..0
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n))) ++n;
  return n;
}

bool isVirtualInterface(const NetInterface& iface) {
  std::string name = ToLower(iface.name);
  for (const char* part : {"vethernet", "_tap", "tap-", "tun", "loopback"}) {
    if (Contains(name, part)) return true;
  }
  return false;
}

bool isVirtualIP(const std::string& ip, std::optional<uint32_t> mask) {
  if (HasPrefix(ip, "169.254.")) return true;
  auto v = ParseV4(ip);
  if (v && (*v & 0xFFC00000u) == 0x64400000u) return true;  // 100.64.0.0/10
  if (mask && MaskPrefixLength(*mask) == 32) return true;
  return HasPrefix(ip, "192.168.137.");
}

int addrPriority(const std::string& addr, const std::string& routeIP) {
  std::string_view rest = addr;
  if (HasPrefix(rest, "tcp://")) rest.remove_prefix(6);
  auto hp = SplitHostPort(rest);
  std::string host = hp.ok() ? hp->host : "";
  if (!routeIP.empty() && host == routeIP) return -1;
  if (HasPrefix(rest, "192.168.")) return 0;
  if (HasPrefix(rest, "10.")) return 1;
  return 2;
}

InterfaceList getUsableInterfaces(const InterfaceList& all) {
  InterfaceList usable;
  for (const auto& iface : all) {
    if (!iface.up || !iface.multicast || iface.loopback) continue;
    bool hasV4 =
        std::any_of(iface.addrs.begin(), iface.addrs.end(), [](const IfAddr& a) { return a.v4; });
    if (hasV4) usable.push_back(iface);
  }
  return usable;
}

std::vector<std::string> GetLocalAddressesFrom(const Result<InterfaceList>& ifaces, int port,
                                               const std::function<std::string()>& localIP) {
  std::vector<std::string> list;
  if (ifaces.ok()) {
    for (const auto& iface : *ifaces) {
      if (!iface.up || iface.loopback || isVirtualInterface(iface)) continue;
      for (const auto& a : iface.addrs) {
        if (a.unset || a.loopback || !a.v4) continue;
        if (isVirtualIP(a.ip, a.mask)) continue;
        list.push_back(Sprintf("tcp://%s:%d", a.ip.c_str(), port));
      }
    }
  }
  // Also reached when the interface listing failed. The fallback address skips the virtual
  // filters, since it is the only one left to offer.
  if (list.empty()) {
    std::string ip = localIP();
    if (!ip.empty()) list.push_back(Sprintf("tcp://%s:%d", ip.c_str(), port));
  }
  // Probed once before sorting: the comparison must give the same answer throughout the sort.
  // Equal ranks keep the interface order.
  std::string route = localIP();
  std::stable_sort(list.begin(), list.end(), [&](const std::string& a, const std::string& b) {
    return addrPriority(a, route) < addrPriority(b, route);
  });
  return list;
}

std::vector<std::string> GetLocalAddresses(int port) {
  return GetLocalAddressesFrom(ListInterfaces(), port, discoverLocalIPStatic);
}

}  // namespace drovelin
