/*
 * Runs blocking-style TCP calls over non-blocking sockets: each read, write or accept tries the
 * socket first and waits in PollOne only when the system says it would block. DialTcp and the
 * listener's Accept both end in a TcpConn that owns its descriptor. Calls on a TcpConn or listener
 * go through an FdGuard, so each successful Enter needs one Leave on every path out, and the
 * number stays valid in between. Closing marks the guard first and then wakes the waiters, which
 * go round their loop, see the mark and report a closed connection.
 */
#include "core/tcp.h"

#include <cerrno>
#include <chrono>
#include <vector>

#include "core/netaddr.h"
#include "core/strings.h"

namespace drovelin {
namespace {

// Windows lets SO_REUSEADDR bind over a port another program is listening on; its
// SO_EXCLUSIVEADDRUSE is the safe meaning, and a fresh listener may still reuse TIME_WAIT ports.
#ifdef SO_EXCLUSIVEADDRUSE
constexpr int kReuseAddress = SO_EXCLUSIVEADDRUSE;
#else
constexpr int kReuseAddress = SO_REUSEADDR;
#endif

// Rebuilds a deadline from the tick count that SetReadDeadline and SetWriteDeadline keep in an
// atomic, so setting one needs no lock.
TimePoint FromRep(int64_t rep) {
  return TimePoint(Duration(rep));
}

std::string LocalAddrOf(platform::Socket fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrToString(reinterpret_cast<sockaddr*>(&ss));
}

// The result is "" when the peer has already gone by the time of the call, so a TcpConn can exist
// with an empty remote address.
std::string RemoteAddrOf(platform::Socket fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrToString(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace

// The wake socket outranks fd: when both are ready the caller gets POLLNVAL and fd's own events
// are dropped, to be found again on the next try. Without a wake socket only the first entry is
// polled.
int PollOne(platform::Socket fd, short events, platform::Socket wake, TimePoint deadline) {
  pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  platform::PollCount n = wake != platform::kNoSocket ? 2 : 1;
  while (true) {
    int timeout_ms = -1;
    if (deadline != kNoDeadline) {
      auto left = deadline - Clock::now();
      // A deadline that has passed returns before any poll, even if fd is ready.
      // TlsConn::SendCloseNotify relies on this: with the deadline set to now, Write sends what
      // the socket takes at once and then times out.
      if (left <= Duration::zero()) return 0;
      // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and spin until the
      // deadline; as 1 ms it sleeps.
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    int r = platform::Poll(fds, n, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) continue;                           // re-check the deadline
    if (n == 2 && fds[1].revents) return POLLNVAL;  // woken
    return fds[0].revents;
  }
}

FdGuard::~FdGuard() {
  CloseFd();
}

platform::Socket FdGuard::Enter() {
  std::lock_guard lock(mu_);
  if (closed_ || fd_ == platform::kNoSocket) return platform::kNoSocket;
  ++inside_;
  return fd_;
}

// The last caller out closes the descriptor when Close came while it was inside. With one blocked
// Read, inside_ is 1, so Close only marks and wakes; this call brings it to 0 and frees the
// number.
void FdGuard::Leave() {
  std::lock_guard lock(mu_);
  if (--inside_ == 0 && closed_) CloseFd();
}

// Enter, Leave and Close touch fd_ under mu_, and Leave and Close hold it when they call this.
// Resetting fd_ makes a second call harmless, as when the destructor runs after Close.
void FdGuard::CloseFd() {
  if (fd_ != platform::kNoSocket) {
    platform::CloseSocket(fd_);
    fd_ = platform::kNoSocket;
  }
}

TcpConn::TcpConn(platform::Socket fd) : guard_(fd) {
  platform::SetNonBlocking(fd);
  // Every message leaves in one write, so Nagle only ever holds back the second of two small
  // writes until the peer's delayed acknowledgement (40 ms): the handshake and the code proof
  // are such pairs.
  IgnoreError(SetNoDelay(true), "tuning only; the connection works without it");
  if (!platform::kShutdownWakesPoll) closer_ = std::make_unique<platform::Waker>();
  // Both addresses are read once here, so LocalAddr and RemoteAddr need no descriptor and still
  // answer after Close.
  local_ = LocalAddrOf(fd);
  remote_ = RemoteAddrOf(fd);
}

TcpConn::~TcpConn() {
  IgnoreError(Close(), "teardown: nobody is left to tell");
}

Result<size_t> TcpConn::Read(void* buf, size_t len) {
  if (len == 0) return size_t{0};
  platform::Socket fd = guard_.Enter();
  if (fd == platform::kNoSocket) return Error::Closed();
  // Starts as the closed error, so the break on a closed guard below needs no assignment.
  Result<size_t> result = Error::Closed();
  while (true) {
    ssize_t n = platform::Recv(fd, buf, len);
    if (n > 0) {
      result = static_cast<size_t>(n);
      break;
    }
    // Must come before the test for 0: our own shutdown also makes the receive return 0, which
    // would otherwise be reported as the peer's end of stream.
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
    // The deadline is loaded afresh for each wait, so a new value counts from the next wait and
    // does not shorten one already running. Any positive result, a wake included, leads back to
    // the receive.
    int r = PollOne(fd, POLLIN, CloseWaker(), FromRep(read_deadline_.load()));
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

// Polls with a zero timeout, so it neither waits nor consumes anything. A closed connection has no
// input.
bool TcpConn::HasInput() {
  platform::Socket fd = guard_.Enter();
  if (fd == platform::kNoSocket) return false;
  pollfd p = {fd, POLLIN, 0};
  // The end of the stream counts: a read returns it at once.
  const bool ready = platform::Poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
  guard_.Leave();
  return ready;
}

Error TcpConn::Write(const void* buf, size_t len) {
  platform::Socket fd = guard_.Enter();
  if (fd == platform::kNoSocket) return Error::Closed();
  auto* p = static_cast<const uint8_t*>(buf);
  Error err;
  while (len > 0) {
    ssize_t n = platform::Send(fd, p, len);
    // The system may take only part: of 100 bytes it accepts 60, p moves on by 60 and the loop
    // sends the other 40. After an error the caller does not learn how many bytes went out.
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (guard_.closed()) {
      err = Error::Closed();
      break;
    }
    // errno means something only for a negative result; a send of 0 bytes skips both tests and
    // waits for room.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      err = Error::FromErrno(errno);
      break;
    }
    int r = PollOne(fd, POLLOUT, CloseWaker(), FromRep(write_deadline_.load()));
    if (r == 0) {
      err = Error::Timeout();
      break;
    }
    if (r < 0) {
      err = Error::FromErrno(errno);
      break;
    }
  }
  // A Close that lands after the last byte was handed over still makes the write fail, and so does
  // an empty write on a connection closed meanwhile.
  if (err.ok() && guard_.closed()) err = Error::Closed();
  guard_.Leave();
  return err;
}

Error TcpConn::Close() {
  // shutdown wakes every poll on the socket (with the close waker where it does not); the
  // descriptor itself is closed by the last user.
  if (!guard_.Close([this](platform::Socket fd) {
        // Runs under the guard's lock with closed_ already set, so a woken caller cannot miss the
        // mark. Nothing drains closer_, so it stays up for a blocked reader and a blocked writer
        // alike.
        platform::ShutdownSocket(fd, platform::Shutdown::kBoth);
        if (closer_) closer_->Wake();
      })) {
    return Error::Closed();
  }
  return {};
}

Error TcpConn::SetNoDelay(bool on) {
  platform::Socket fd = guard_.Enter();
  if (fd == platform::kNoSocket) return Error::Closed();
  int r = platform::SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
  guard_.Leave();
  return r == 0 ? Error{} : Error::FromErrno(errno);
}

Error TcpConn::SetKeepAlive(Duration period) {
  platform::Socket fd = guard_.Enter();
  if (fd == platform::kNoSocket) return Error::Closed();
  // The cast drops fractions: 2.9 s becomes 2, and 500 ms becomes 0, which is raised to the
  // minimum of 1.
  int secs =
      std::max<int>(1, static_cast<int>(std::chrono::duration_cast<seconds>(period).count()));
  int r = platform::SetKeepAlive(fd, secs);
  // The error is taken before Leave, which may close the descriptor and change errno.
  Error err = r == 0 ? Error{} : Error::FromErrno(errno);
  guard_.Leave();
  return err;
}

// A size of zero or less leaves that buffer as it is. If the receive size fails, the send size is
// not tried.
Error TcpConn::SetBufferSizes(int recv_bytes, int send_bytes) {
  platform::Socket fd = guard_.Enter();
  if (fd == platform::kNoSocket) return Error::Closed();
  int r = 0;
  if (recv_bytes > 0) r = platform::SetIntOption(fd, SOL_SOCKET, SO_RCVBUF, recv_bytes);
  if (r == 0 && send_bytes > 0) r = platform::SetIntOption(fd, SOL_SOCKET, SO_SNDBUF, send_bytes);
  Error err = r == 0 ? Error{} : Error::FromErrno(errno);
  guard_.Leave();
  return err;
}

// The guard stays open, so reads go on until the peer ends its side.
Error TcpConn::CloseWrite() {
  platform::Socket fd = guard_.Enter();
  if (fd == platform::kNoSocket) return Error::Closed();
  int r = platform::ShutdownSocket(fd, platform::Shutdown::kWrite);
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
  // An address such as ":8080" dials this machine over IPv4.
  std::string host = hp->host.empty() ? "127.0.0.1" : hp->host;
  int gai = getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &list);
  if (gai != 0) {
    return Errorf("dial tcp: lookup %s: %s", host.c_str(), gai_strerror(gai));
  }
  // All addresses share one deadline, counted from the end of the lookup. With 10 s, a first
  // address that is refused after 4 s leaves 6 s for the rest; an earlier context deadline
  // replaces it.
  TimePoint deadline = Clock::now() + timeout;
  if (ctx && ctx->Deadline() && *ctx->Deadline() < deadline) deadline = *ctx->Deadline();
  // Declared before the hook, which holds a reference to it, so that it is destroyed after the
  // hook.
  Waker waker;
  CancelHook hook(ctx, [&waker] { waker.Wake(); });
  Error last = Errorf("dial tcp %s: no address", addr.c_str());
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    platform::Socket fd = platform::OpenSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd == platform::kNoSocket) {
      last = Error::FromErrno(errno);
      continue;
    }
    int r = platform::Connect(fd, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen));
    if (r != 0 && errno == EINPROGRESS) {
      int ev = PollOne(fd, POLLOUT, waker.handle(), deadline);
      if (ev == POLLNVAL && ctx && ctx->Done()) {
        platform::CloseSocket(fd);
        freeaddrinfo(list);
        return Wrap("dial tcp " + addr, ctx->Err());
      }
      if (ev == 0) {
        platform::CloseSocket(fd);
        last = Wrap("dial tcp " + addr, Error::Timeout());
        // Stops instead of trying the next address, since the shared deadline has no time left.
        break;
      }
      // A socket also turns writable when its connect failed, so only the pending error tells the
      // two apart. It is put into errno for the common failure path below.
      int soerr = platform::PendingError(fd);
      r = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (r == 0) {
      freeaddrinfo(list);
      return std::make_shared<TcpConn>(fd);
    }
    last = Wrap("dial tcp " + addr, Error::FromErrno(errno));
    platform::CloseSocket(fd);
  }
  freeaddrinfo(list);
  // A context that has ended outranks whatever the last address reported.
  if (ctx && ctx->Done()) return Wrap("dial tcp " + addr, ctx->Err());
  return last;
}

TcpListener::TcpListener(platform::Socket fd) : guard_(fd) {
  // Asks the socket rather than copying the requested text, so after listening on port 0 both
  // addr_ and port_ hold the port the system picked.
  addr_ = LocalAddrOf(fd);
  auto hp = SplitHostPort(addr_);
  if (hp.ok()) port_ = std::atoi(hp->port.c_str());
}

TcpListener::~TcpListener() {
  IgnoreError(Close(), "teardown: nobody is left to tell");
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
  // Only the first address of the lookup is used, even if the host name has several.
  platform::Socket fd = platform::OpenSocket(list->ai_family, SOCK_STREAM, 0);
  if (fd == platform::kNoSocket && hp->host.empty()) {
    // No IPv6 here: fall back to IPv4 any.
    freeaddrinfo(list);
    hints.ai_family = AF_INET;
    if (getaddrinfo(nullptr, hp->port.c_str(), &hints, &list) != 0)
      return Errorf("listen tcp %s: no address", addr.c_str());
    fd = platform::OpenSocket(AF_INET, SOCK_STREAM, 0);
  }
  if (fd == platform::kNoSocket) {
    freeaddrinfo(list);
    return Wrap("listen tcp " + addr, Error::FromErrno(errno));
  }
  // Options go in before Bind, which is where address reuse and the IPv4 and IPv6 sharing take
  // effect.
  platform::SetIntOption(fd, SOL_SOCKET, kReuseAddress, 1);
  if (list->ai_family == AF_INET6 && hp->host.empty()) {
    platform::SetIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  }
  if (platform::Bind(fd, list->ai_addr, static_cast<socklen_t>(list->ai_addrlen)) != 0 ||
      platform::Listen(fd, SOMAXCONN) != 0) {
    Error err = Wrap("listen tcp " + addr, Error::FromErrno(errno));
    freeaddrinfo(list);
    platform::CloseSocket(fd);
    return err;
  }
  freeaddrinfo(list);
  // The constructor is private, which std::make_unique cannot reach.
  return std::unique_ptr<TcpListener>(new TcpListener(fd));
}

Result<TcpConnPtr> TcpListener::Accept(const ContextPtr& ctx) {
  platform::Socket fd = guard_.Enter();
  if (fd == platform::kNoSocket) return Wrap("accept", Error::Closed());
  CancelHook hook(ctx, [this] { waker_.Wake(); });
  Result<TcpConnPtr> result = Wrap("accept", Error::Closed());
  while (true) {
    // Checked before each accept, so a wake from the hook or from Close is turned into the
    // matching error here.
    if (ctx && ctx->Done()) {
      result = ctx->Err();
      break;
    }
    if (guard_.closed()) break;
    platform::Socket c = platform::AcceptSocket(fd);
    if (c != platform::kNoSocket) {
      result = std::make_shared<TcpConn>(c);
      break;
    }
    // An aborted connection is one whose peer gave up while queued; the listener itself is fine
    // and goes on to the next.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      result = Wrap("accept", Error::FromErrno(errno));
      break;
    }
    int r = PollOne(fd, POLLIN, waker_.handle(), kNoDeadline);
    if (r < 0) {
      result = Wrap("accept", Error::FromErrno(errno));
      break;
    }
    if (r == POLLNVAL) waker_.Drain();  // a cancelled Accept must not leave it armed for the next
  }
  guard_.Leave();
  return result;
}

Error TcpListener::Close() {
  // The wake ignores the socket: a blocked Accept polls waker_, and the descriptor is closed by
  // that call's Leave, or at once if nobody is inside.
  if (!guard_.Close([this](platform::Socket) { waker_.Wake(); })) {
    return Error::Closed();
  }
  return {};
}

}  // namespace drovelin
