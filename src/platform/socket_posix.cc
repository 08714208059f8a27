/*
 * Maps each socket operation onto the matching POSIX or Linux call and lets its result and errno
 * through unchanged. Nothing is retried here, so EINTR, EAGAIN and partial transfers are left to
 * the caller. PendingError differs from the rest in returning the error as its value.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/socket.h"

namespace drovelin::platform {

Socket OpenSocket(int family, int type, int protocol) {
  // Setting both flags at creation leaves no gap in which another thread could fork and exec with
  // the descriptor still inheritable.
  return socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

Socket AcceptSocket(Socket listener) {
  // On Linux an accepted socket does not take O_NONBLOCK from its listener, so the flags must be
  // given again.
  return accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

int CloseSocket(Socket s) {
  return ::close(s);
}

int SetNonBlocking(Socket s, bool on) {
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and one bit
  // is changed.
  int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(s, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

ssize_t Recv(Socket s, void* buf, size_t len) {
  return ::recv(s, buf, len, 0);
}

ssize_t Send(Socket s, const void* buf, size_t len) {
  return ::send(s, buf, len, MSG_NOSIGNAL);
}

ssize_t SendTo(Socket s, const void* buf, size_t len, const sockaddr* to, socklen_t to_len) {
  return ::sendto(s, buf, len, MSG_NOSIGNAL, to, to_len);
}

ssize_t RecvFrom(Socket s, void* buf, size_t len, sockaddr* from, socklen_t* from_len) {
  return ::recvfrom(s, buf, len, 0, from, from_len);
}

int Connect(Socket s, const sockaddr* addr, socklen_t len) {
  return ::connect(s, addr, len);
}
int Bind(Socket s, const sockaddr* addr, socklen_t len) {
  return ::bind(s, addr, len);
}
int Listen(Socket s, int backlog) {
  return ::listen(s, backlog);
}

int ShutdownSocket(Socket s, Shutdown how) {
  int h = how == Shutdown::kRead ? SHUT_RD : how == Shutdown::kWrite ? SHUT_WR : SHUT_RDWR;
  return ::shutdown(s, h);
}

int SetOption(Socket s, int level, int name, const void* value, socklen_t len) {
  return ::setsockopt(s, level, name, value, len);
}

int SetIntOption(Socket s, int level, int name, int value) {
  return ::setsockopt(s, level, name, &value, sizeof value);
}

int PendingError(Socket s) {
  int soerr = 0;
  socklen_t len = sizeof soerr;
  // Reading SO_ERROR also clears it, so a second call reports 0; keep the first answer.
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return errno;
  return soerr;
}

int SetKeepAlive(Socket s, int seconds) {
  // Stops at the first option that fails, leaving the earlier ones set. The number of unanswered
  // probes before the connection drops stays at the system default.
  int r = SetIntOption(s, SOL_SOCKET, SO_KEEPALIVE, 1);
  if (r == 0) r = SetIntOption(s, IPPROTO_TCP, TCP_KEEPIDLE, seconds);
  if (r == 0) r = SetIntOption(s, IPPROTO_TCP, TCP_KEEPINTVL, seconds);
  return r;
}

int JoinMulticastV4(Socket s, const in_addr& group, int ifindex) {
  ip_mreqn req{};
  req.imr_multiaddr = group;
  req.imr_address.s_addr = htonl(INADDR_ANY);
  // A non-zero index takes precedence over imr_address; with both zero the system picks the
  // interface.
  req.imr_ifindex = ifindex;
  return ::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req);
}

int Poll(pollfd* fds, PollCount n, int timeout_ms) {
  return ::poll(fds, n, timeout_ms);
}

std::string ErrorText(int errnum) {
  return std::strerror(errnum);
}

}  // namespace drovelin::platform
