// Host/port text helpers in the notation of "host:port" and "[v6]:port".
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/socket.h"

namespace drovelin {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port". Errors on a missing port.
Result<HostPort> SplitHostPort(std::string_view addr);
std::string JoinHostPort(std::string_view host, int port);
// Text form of a sockaddr ("1.2.3.4:5" / "[::1]:5"); "" when unknown.
std::string SockaddrToString(const sockaddr* sa);
// True for IPv4 or IPv6 literal text.
bool IsIPLiteral(std::string_view host);

}  // namespace drovelin
