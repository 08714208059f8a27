/*
 * Gives blocking-style reads and writes on a non-blocking socket by trying the call first and
 * polling when it would block. The deadline matters only in that poll, so data already waiting is
 * returned even after it has passed. Read may return fewer bytes than asked, while Write loops
 * until everything is sent.
 */
#include "relayd/fd_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/tcp.h"

namespace drovelin::relayd {

Result<size_t> FdStream::Read(void* buf, size_t len) {
  while (true) {
    ssize_t n = recv(fd_, buf, len, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Error::Eof();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno(errno);
    int r = PollOne(fd_, POLLIN, -1, deadline_);
    if (r == 0) return Error::Timeout();
    if (r < 0) return Error::FromErrno(errno);
  }
}

Error FdStream::Write(const void* buf, size_t len) {
  auto* p = static_cast<const uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = send(fd_, p, len, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno(errno);
    int r = PollOne(fd_, POLLOUT, -1, deadline_);
    if (r == 0) return Error::Timeout();
    if (r < 0) return Error::FromErrno(errno);
  }
  return {};
}

// False covers an error, a full buffer and a partial send alike.
bool SendNow(int fd, const void* data, size_t len) {
  ssize_t n = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  return n == static_cast<ssize_t>(len);
}

}  // namespace drovelin::relayd
