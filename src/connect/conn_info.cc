/*
 * Collects the addresses and names of a connection's two ends and decides whether an address is
 * private or loopback. The address test narrows step by step: isPrivateAddr strips scheme and
 * port, IsPrivateHost resolves the rest, and the tests for each family compare address bits.
 * Look-ups that fail give an empty string, an empty list or false instead of an error. Name
 * resolution can block the caller; only the reverse look-up in GetConnectionInfo is bounded by a
 * timeout.
 */
#include "connect/conn_info.h"

#include <cstring>
#include <thread>

#include "core/channel.h"
#include "core/interfaces.h"
#include "core/netaddr.h"
#include "core/strings.h"
#include "core/sys.h"
#include "platform/socket.h"

namespace drovelin {
namespace {

bool IsPrivateV4(const in_addr& a) {
  uint32_t ip = ntohl(a.s_addr);
  return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1) || (ip >> 16) == ((192u << 8) | 168) ||
         (ip >> 24) == 127;
}

bool IsPrivateV6(const in6_addr& a) {
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4;
    std::memcpy(&v4, &a.s6_addr[12], 4);
    return IsPrivateV4(v4);
  }
  // The mask ignores the lowest bit, so a first byte of fc or fd matches; link-local fe80:: does
  // not.
  return IN6_IS_ADDR_LOOPBACK(&a) || (a.s6_addr[0] & 0xfe) == 0xfc;
}

bool IsPrivateSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET)
    return IsPrivateV4(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  if (sa->sa_family == AF_INET6) {
    return IsPrivateV6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  }
  return false;
}

// Resolves a host (an IP literal needs no look-up) and tests its first address.
bool IsPrivateHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
  bool result = IsPrivateSockaddr(list->ai_addr);
  freeaddrinfo(list);
  return result;
}

}  // namespace

std::string ReverseLookup(const std::string& ip) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return "";
  }
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD makes a missing name a failure; without it the numeric address would come back as
  // the name.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0) {
    return "";
  }
  std::string name = host;
  if (HasSuffix(name, ".")) name.pop_back();
  return name;
}

std::string HostOfAddr(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  return hp.ok() ? hp->host : "";
}

ConnectionInfo GetConnectionInfo(const Conn& conn, const ReverseLookupFunc& lookup) {
  ConnectionInfo info;
  info.LocalIP = HostOfAddr(conn.LocalAddr());
  info.LocalHost = GetLocalHostname();
  info.RemoteIP = HostOfAddr(conn.RemoteAddr());
  if (info.RemoteIP.empty()) return info;
  // The look-up keeps running on its own if it is slow; the channel has room for its answer.
  Channel<std::string> result(1);
  // The thread holds its own copies of the look-up function and the address, since it may outlive
  // this call.
  std::thread([result, lookup, ip = info.RemoteIP]() mutable {
    result.TrySend(lookup(ip));
  }).detach();
  if (auto name = result.RecvFor(kReverseLookupTimeout)) info.RemoteHost = *name;
  return info;
}

bool isPrivateAddr(const std::string& address) {
  std::string rest = address;
  size_t scheme = rest.find("://");
  if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
  auto hp = SplitHostPort(rest);
  // Brackets belong only around an address followed by a port; Windows would resolve them.
  if (!hp.ok() && rest.starts_with('[')) return false;
  std::string host = hp.ok() ? hp->host : rest;
  if (host.empty()) return false;
  return IsPrivateHost(host);
}

std::vector<std::string> GetLocalAddresses() {
  std::vector<std::string> out;
  auto list = ListInterfaces();
  if (!list.ok()) return out;
  for (const auto& iface : *list) {
    if (!iface.up || iface.loopback) continue;
    for (const auto& a : iface.addrs) {
      if (a.v4 && !a.loopback) out.push_back(a.ip);
    }
  }
  return out;
}

}  // namespace drovelin
