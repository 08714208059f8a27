// Facts about connections and addresses for status reports and for choosing a ConnType.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/conn.h"

namespace drovelin {

// A slow reverse look-up must not hold up a status report.
inline constexpr Duration kReverseLookupTimeout = seconds(1);

struct ConnectionInfo {
  std::string LocalIP;
  std::string LocalHost;
  std::string RemoteIP;
  std::string RemoteHost;
};

// Reverse DNS: the first name of `ip` without its trailing dot, or "" when there is none.
using ReverseLookupFunc = std::function<std::string(const std::string& ip)>;
std::string ReverseLookup(const std::string& ip);

// Local and remote IP, this machine's host name, and the remote host's name when a reverse
// look-up answers within a second (it goes on in the background otherwise).
ConnectionInfo GetConnectionInfo(const Conn& conn, const ReverseLookupFunc& lookup = ReverseLookup);

// The IP part of "ip:port" / "[v6]:port"; "" when the text does not split.
std::string HostOfAddr(const std::string& addr);

// True for private (10/8, 172.16/12, 192.168/16, fc00::/7) and loopback addresses. Takes a
// bare host, "host:port" or "scheme://host:port"; names are resolved and their first address
// decides.
bool isPrivateAddr(const std::string& address);

// This machine's IPv4 addresses on interfaces that are up and not loopback.
std::vector<std::string> GetLocalAddresses();

}  // namespace drovelin
