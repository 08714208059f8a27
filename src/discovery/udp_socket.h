// The discovery UDP socket: bound with address reuse, readable with a deadline, and closable
// from another thread while a reader waits on it.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/tcp.h"

namespace drovelin {

struct UdpAddr {
  std::string ip;
  int port = 0;
  std::string String() const;
};

class UdpSocket {
 public:
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Reads one datagram. "i/o timeout" once `deadline` passes; "use of closed network
  // connection" after Close.
  Result<size_t> ReadFrom(void* buf, size_t len, UdpAddr* from, TimePoint deadline);
  Error WriteTo(const void* buf, size_t len, const UdpAddr& to);
  // Joins an IPv4 group on the interface with this index (0: the system's default).
  Error JoinGroup(const std::string& group, int ifindex);
  Error Close();
  std::string LocalAddr() const;

 private:
  friend Result<std::shared_ptr<UdpSocket>> listenUDPReuseAddr(const std::string&, const UdpAddr&);
  explicit UdpSocket(platform::Socket fd) : guard_(fd) {}
  FdGuard guard_;
  Waker waker_;
};

using UdpSocketPtr = std::shared_ptr<UdpSocket>;

// Listens on an IPv4 UDP address with SO_REUSEADDR set before binding. `network` is "udp4".
Result<UdpSocketPtr> listenUDPReuseAddr(const std::string& network, const UdpAddr& addr);

// A listening TCP socket with SO_REUSEADDR set before binding, on ":port" or "ip:port".
// Returns the descriptor; the caller owns it.
Result<platform::Socket> listenTCPReuseAddr(const std::string& network, const std::string& address);

}  // namespace drovelin
