#include "core/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "core/netaddr.h"
#include "core/strings.h"

namespace drovelin {
namespace {

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

TimePoint FromRep(int64_t rep) {
  return TimePoint(Duration(rep));
}

std::string LocalAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrToString(reinterpret_cast<sockaddr*>(&ss));
}

std::string RemoteAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrToString(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace

int PollOne(int fd, short events, int wake_fd, TimePoint deadline) {
  pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  nfds_t n = wake_fd >= 0 ? 2 : 1;
  while (true) {
    int timeout_ms = -1;
    if (deadline != kNoDeadline) {
      auto left = deadline - Clock::now();
      if (left <= Duration::zero()) return 0;
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    int r = poll(fds, n, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) continue;                           // re-check the deadline
    if (n == 2 && fds[1].revents) return POLLNVAL;  // woken
    return fds[0].revents;
  }
}

Waker::Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
Waker::~Waker() {
  if (fd_ >= 0) close(fd_);
}
void Waker::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = write(fd_, &one, sizeof one);
}

FdGuard::~FdGuard() {
  CloseFd();
}

int FdGuard::Enter() {
  std::lock_guard lock(mu_);
  if (closed_ || fd_ < 0) return -1;
  ++inside_;
  return fd_;
}

void FdGuard::Leave() {
  std::lock_guard lock(mu_);
  if (--inside_ == 0 && closed_) CloseFd();
}

void FdGuard::CloseFd() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

TcpConn::TcpConn(int fd) : guard_(fd) {
  SetNonBlocking(fd);
  local_ = LocalAddrOf(fd);
  remote_ = RemoteAddrOf(fd);
}

TcpConn::~TcpConn() {
  IgnoreError(Close(), "teardown: nobody is left to tell");
}

Result<size_t> TcpConn::Read(void* buf, size_t len) {
  if (len == 0) return size_t{0};
  int fd = guard_.Enter();
  if (fd < 0) return Error::Closed();
  Result<size_t> result = Error::Closed();
  while (true) {
    ssize_t n = recv(fd, buf, len, 0);
    if (n > 0) {
      result = static_cast<size_t>(n);
      break;
    }
    if (guard_.closed()) break;
    if (n == 0) {
      result = Error::Eof();
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      result = Error::FromErrno(errno);
      break;
    }
    int r = PollOne(fd, POLLIN, -1, FromRep(read_deadline_.load()));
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

Error TcpConn::Write(const void* buf, size_t len) {
  int fd = guard_.Enter();
  if (fd < 0) return Error::Closed();
  auto* p = static_cast<const uint8_t*>(buf);
  Error err;
  while (len > 0) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (guard_.closed()) {
      err = Error::Closed();
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      err = Error::FromErrno(errno);
      break;
    }
    int r = PollOne(fd, POLLOUT, -1, FromRep(write_deadline_.load()));
    if (r == 0) {
      err = Error::Timeout();
      break;
    }
    if (r < 0) {
      err = Error::FromErrno(errno);
      break;
    }
  }
  if (err.ok() && guard_.closed()) err = Error::Closed();
  guard_.Leave();
  return err;
}

Error TcpConn::Close() {
  // shutdown wakes every poll on the socket; the descriptor itself is closed by the last user.
  if (!guard_.Close([](int fd) { shutdown(fd, SHUT_RDWR); })) return Error::Closed();
  return {};
}

Error TcpConn::SetNoDelay(bool on) {
  int fd = guard_.Enter();
  if (fd < 0) return Error::Closed();
  int v = on ? 1 : 0;
  int r = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
  guard_.Leave();
  return r == 0 ? Error{} : Error::FromErrno(errno);
}

Error TcpConn::SetKeepAlive(Duration period) {
  int fd = guard_.Enter();
  if (fd < 0) return Error::Closed();
  int on = 1;
  int secs =
      std::max<int>(1, static_cast<int>(std::chrono::duration_cast<seconds>(period).count()));
  int r = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (r == 0) r = setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  if (r == 0) r = setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  Error err = r == 0 ? Error{} : Error::FromErrno(errno);
  guard_.Leave();
  return err;
}

Error TcpConn::SetBufferSizes(int recv_bytes, int send_bytes) {
  int fd = guard_.Enter();
  if (fd < 0) return Error::Closed();
  int r = 0;
  if (recv_bytes > 0) r = setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recv_bytes, sizeof recv_bytes);
  if (r == 0 && send_bytes > 0) {
    r = setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_bytes, sizeof send_bytes);
  }
  Error err = r == 0 ? Error{} : Error::FromErrno(errno);
  guard_.Leave();
  return err;
}

Error TcpConn::CloseWrite() {
  int fd = guard_.Enter();
  if (fd < 0) return Error::Closed();
  int r = shutdown(fd, SHUT_WR);
  guard_.Leave();
  return r == 0 ? Error{} : Error::FromErrno(errno);
}

Result<TcpConnPtr> DialTcp(const ContextPtr& ctx, const std::string& addr, Duration timeout) {
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return Wrap("dial tcp", hp.error());
  if (ctx && ctx->Done()) return Wrap("dial tcp " + addr, ctx->Err());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string host = hp->host.empty() ? "127.0.0.1" : hp->host;
  int gai = getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &list);
  if (gai != 0) {
    return Errorf("dial tcp: lookup %s: %s", host.c_str(), gai_strerror(gai));
  }
  TimePoint deadline = Clock::now() + timeout;
  if (ctx && ctx->Deadline() && *ctx->Deadline() < deadline) deadline = *ctx->Deadline();
  Waker waker;
  CancelHook hook(ctx, [&waker] { waker.Wake(); });
  Error last = Errorf("dial tcp %s: no address", addr.c_str());
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::FromErrno(errno);
      continue;
    }
    int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      int ev = PollOne(fd, POLLOUT, waker.fd(), deadline);
      if (ev == POLLNVAL && ctx && ctx->Done()) {
        close(fd);
        freeaddrinfo(list);
        return Wrap("dial tcp " + addr, ctx->Err());
      }
      if (ev == 0) {
        close(fd);
        last = Wrap("dial tcp " + addr, Error::Timeout());
        break;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      r = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (r == 0) {
      freeaddrinfo(list);
      return std::make_shared<TcpConn>(fd);
    }
    last = Wrap("dial tcp " + addr, Error::FromErrno(errno));
    close(fd);
  }
  freeaddrinfo(list);
  if (ctx && ctx->Done()) return Wrap("dial tcp " + addr, ctx->Err());
  return last;
}

TcpListener::TcpListener(int fd, int wake_fd) : guard_(fd), wake_fd_(wake_fd) {
  addr_ = LocalAddrOf(fd);
  auto hp = SplitHostPort(addr_);
  if (hp.ok()) port_ = std::atoi(hp->port.c_str());
}

TcpListener::~TcpListener() {
  IgnoreError(Close(), "teardown: nobody is left to tell");
  close(wake_fd_);
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return Wrap("listen tcp", hp.error());
  addrinfo hints{};
  hints.ai_family = hp->host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  int gai =
      getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &list);
  if (gai != 0) return Errorf("listen tcp %s: %s", addr.c_str(), gai_strerror(gai));
  int fd = socket(list->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 && hp->host.empty()) {
    // No IPv6 here: fall back to IPv4 any.
    freeaddrinfo(list);
    hints.ai_family = AF_INET;
    if (getaddrinfo(nullptr, hp->port.c_str(), &hints, &list) != 0)
      return Errorf("listen tcp %s: no address", addr.c_str());
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    freeaddrinfo(list);
    return Wrap("listen tcp " + addr, Error::FromErrno(errno));
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (list->ai_family == AF_INET6 && hp->host.empty()) {
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (bind(fd, list->ai_addr, list->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
    Error err = Wrap("listen tcp " + addr, Error::FromErrno(errno));
    freeaddrinfo(list);
    close(fd);
    return err;
  }
  freeaddrinfo(list);
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return std::unique_ptr<TcpListener>(new TcpListener(fd, wake));
}

Result<TcpConnPtr> TcpListener::Accept(const ContextPtr& ctx) {
  int fd = guard_.Enter();
  if (fd < 0) return Wrap("accept", Error::Closed());
  int wake = wake_fd_;
  CancelHook hook(ctx, [wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = write(wake, &one, sizeof one);
  });
  Result<TcpConnPtr> result = Wrap("accept", Error::Closed());
  while (true) {
    if (ctx && ctx->Done()) {
      result = ctx->Err();
      break;
    }
    if (guard_.closed()) break;
    int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) {
      result = std::make_shared<TcpConn>(c);
      break;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      result = Wrap("accept", Error::FromErrno(errno));
      break;
    }
    int r = PollOne(fd, POLLIN, wake, kNoDeadline);
    if (r < 0) {
      result = Wrap("accept", Error::FromErrno(errno));
      break;
    }
    if (r == POLLNVAL) {
      uint64_t drained;  // a cancelled Accept must not leave the wake-up armed for the next one
      [[maybe_unused]] ssize_t n = read(wake, &drained, sizeof drained);
    }
  }
  guard_.Leave();
  return result;
}

Error TcpListener::Close() {
  int wake = wake_fd_;
  if (!guard_.Close([wake](int) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t r = write(wake, &one, sizeof one);
      })) {
    return Error::Closed();
  }
  return {};
}

}  // namespace drovelin
