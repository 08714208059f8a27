/*
 * Runs the IPv4 UDP socket of discovery and opens listening UDP and TCP sockets. Each socket
 * operation borrows the descriptor from the guard with Enter and must give it back with Leave once
 * Enter has succeeded. Close marks the guard closed and wakes a reader that is waiting in poll,
 * which then reports the closed state. The two listen functions share the address conversion and
 * the reuse option.
 */
#include "discovery/udp_socket.h"

#include <cerrno>
#include <cstdlib>

#include "core/netaddr.h"
#include "core/strings.h"

namespace drovelin {
namespace {

constexpr int kListenBacklog = 128;

Result<sockaddr_in> ToSockaddr(const std::string& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // An empty address means all interfaces, which is how ":port" works in listenTCPReuseAddr. Other
  // text must be a numeric IPv4 address; host names are not looked up.
  if (ip.empty()) {
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
    return Errorf("invalid IPv4 address %s", ip.c_str());
  }
  return sa;
}

Error SetReuseAddr(platform::Socket fd) {
  if (platform::SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0) return Error::FromErrno(errno);
  return {};
}

}  // namespace

std::string UdpAddr::String() const {
  return JoinHostPort(ip, port);
}

UdpSocket::~UdpSocket() {
  IgnoreError(Close(), "teardown: nobody is left to tell");
}

// Tries to receive first and waits only when nothing is queued, so a datagram already there is
// returned even if the deadline has passed. An empty datagram is a success with size 0, not an end
// of input.
Result<size_t> UdpSocket::ReadFrom(void* buf, size_t len, UdpAddr* from, TimePoint deadline) {
  platform::Socket fd = guard_.Enter();
  if (fd == platform::kNoSocket) return Error::Closed();
  Result<size_t> result = Error::Timeout();
  while (true) {
    sockaddr_in sa{};
    socklen_t salen = sizeof sa;
    ssize_t n = platform::RecvFrom(fd, buf, len, reinterpret_cast<sockaddr*>(&sa), &salen);
    if (n >= 0) {
      char ip[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
      if (from) *from = UdpAddr{ip, ntohs(sa.sin_port)};
      result = static_cast<size_t>(n);
      break;
    }
    // Checked before errno, so a receive that fails once the socket is closed gives the closed
    // error and not a system code.
    if (guard_.closed()) {
      result = Error::Closed();
      break;
    }
    // These codes mean "nothing yet" or "interrupted by a signal"; both lead to the wait below and
    // another attempt.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      result = Error::FromErrno(errno);
      break;
    }
    // A positive result means data or a wake-up from Close. The loop need not tell which: the next
    // receive either gets the datagram or fails and meets the closed check.
    int r = PollOne(fd, POLLIN, waker_.handle(), deadline);
    if (r == 0) {
      result = Error::Timeout();
      break;
    }
    if (r < 0) {
      result = Error::FromErrno(errno);
      break;
    }
  }
  guard_.Leave();
  return result;
}

Error UdpSocket::WriteTo(const void* buf, size_t len, const UdpAddr& to) {
  // Converted before Enter, so a bad address can return without a matching Leave.
  auto sa = ToSockaddr(to.ip, to.port);
  if (!sa.ok()) return sa.error();
  platform::Socket fd = guard_.Enter();
  if (fd == platform::kNoSocket) return Error::Closed();
  Error err;
  // A datagram is sent whole or not at all, so there is no loop for a partial write.
  ssize_t n = platform::SendTo(fd, buf, len, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa);
  if (n < 0) err = Wrap("write udp " + to.String(), Error::FromErrno(errno));
  guard_.Leave();
  return err;
}

Error UdpSocket::JoinGroup(const std::string& group, int ifindex) {
  in_addr addr{};
  if (inet_pton(AF_INET, group.c_str(), &addr) != 1)
    return Errorf("invalid group %s", group.c_str());
  platform::Socket fd = guard_.Enter();
  if (fd == platform::kNoSocket) return Error::Closed();
  Error err;
  if (platform::JoinMulticastV4(fd, addr, ifindex) != 0) {
    err = Wrap("setsockopt", Error::FromErrno(errno));
  }
  guard_.Leave();
  return err;
}

// Only the first call closes; later ones return the closed error, which the destructor ignores
// after an explicit Close.
Error UdpSocket::Close() {
  if (!guard_.Close([this](platform::Socket) { waker_.Wake(); })) return Error::Closed();
  return {};
}

// Enter and Leave change the guard, hence the cast in a const method. The text is empty when the
// socket is closed or its name cannot be read. After binding port 0, this shows the port the
// system chose.
std::string UdpSocket::LocalAddr() const {
  auto& guard = const_cast<FdGuard&>(guard_);
  platform::Socket fd = guard.Enter();
  if (fd == platform::kNoSocket) return "";
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  std::string text;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    text = SockaddrToString(reinterpret_cast<sockaddr*>(&ss));
  guard.Leave();
  return text;
}

Result<UdpSocketPtr> listenUDPReuseAddr(const std::string& network, const UdpAddr& addr) {
  auto sa = ToSockaddr(addr.ip, addr.port);
  if (!sa.ok()) return Wrap("listen " + network, sa.error());
  platform::Socket fd = platform::OpenSocket(AF_INET, SOCK_DGRAM, 0);
  if (fd == platform::kNoSocket) return Wrap("listen " + network, Error::FromErrno(errno));
  // Until the UdpSocket at the end takes it over, the descriptor is a bare value, so each failure
  // path has to close it.
  if (Error err = SetReuseAddr(fd)) {
    platform::CloseSocket(fd);
    return err;
  }
  if (platform::Bind(fd, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) != 0) {
    // The error is built before the close, because closing may overwrite errno.
    Error err = Wrap(Sprintf("listen %s %s", network.c_str(), addr.String().c_str()),
                     Error::FromErrno(errno));
    platform::CloseSocket(fd);
    return err;
  }
  // The constructor is private, so make_shared could not call it; this function can, as a friend.
  return UdpSocketPtr(new UdpSocket(fd));
}

Result<platform::Socket> listenTCPReuseAddr(const std::string& network,
                                            const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  auto sa = ToSockaddr(hp->host, std::atoi(hp->port.c_str()));
  if (!sa.ok()) return sa.error();
  // A blocking socket: the HTTP server that takes it waits in accept.
  platform::Socket fd = platform::OpenSocket(AF_INET, SOCK_STREAM, 0);
  if (fd != platform::kNoSocket && platform::SetNonBlocking(fd, false) != 0) {
    platform::CloseSocket(fd);
    fd = platform::kNoSocket;
  }
  if (fd == platform::kNoSocket) return Wrap("listen " + network, Error::FromErrno(errno));
  if (Error err = SetReuseAddr(fd)) {
    platform::CloseSocket(fd);
    return err;
  }
  // Listen runs only if Bind succeeded, so errno belongs to whichever of the two failed.
  if (platform::Bind(fd, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) != 0 ||
      platform::Listen(fd, kListenBacklog) != 0) {
    Error err =
        Wrap(Sprintf("listen %s %s", network.c_str(), address.c_str()), Error::FromErrno(errno));
    platform::CloseSocket(fd);
    return err;
  }
  return fd;
}

}  // namespace drovelin
