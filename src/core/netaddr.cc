/*
 * Converts addresses between text, host and port parts, and socket structures. SockaddrToString
 * builds its result with JoinHostPort, whose brackets around a host with colons let SplitHostPort
 * take the text apart again. Ports stay text when split; nothing here checks that they are
 * numbers.
 */
#include "core/netaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/strings.h"

namespace drovelin {

Result<HostPort> SplitHostPort(std::string_view addr) {
  std::string a(addr);
  if (HasPrefix(addr, "[")) {
    size_t close = addr.find(']');
    if (close == std::string_view::npos)
      return Errorf("address %s: missing ']' in address", a.c_str());
    // In "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Errorf("address %s: missing port in address", a.c_str());
    }
    return HostPort{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return Errorf("address %s: missing port in address", a.c_str());
  // An IPv6 address without brackets, such as "::1:80", does not show where the port begins, so it
  // is refused. ":80" passes with an empty host.
  if (addr.find(':') != colon) return Errorf("address %s: too many colons in address", a.c_str());
  return HostPort{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos)
    return Sprintf("[%.*s]:%d", int(host.size()), host.data(), port);
  return Sprintf("%.*s:%d", int(host.size()), host.data(), port);
}

std::string SockaddrToString(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return JoinHostPort(ip, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // An IPv4 peer on a dual-stack socket is shown in plain dotted form.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], ip, sizeof ip);
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    }
    return JoinHostPort(ip, ntohs(in6->sin6_port));
  }
  return "";
}

bool IsIPLiteral(std::string_view host) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string h(host);
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

}  // namespace drovelin
