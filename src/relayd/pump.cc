/*
 * Copies bytes one way between the two sockets of a link, chunk by chunk, until the source ends or
 * something fails. Pump has SpliceOnce move a chunk through a kernel pipe, or falls back to
 * CopyOnce with a plain buffer; either returns a Step that decides how the loop goes on. The two
 * directions of a pair share one PairLink with its atomic idle clock, byte count and abort flag,
 * so traffic one way also keeps the other way alive.
 */
#include "relayd/pump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/tcp.h"

namespace drovelin::relayd {
namespace {

// How much one splice or read moves at most; also the pipe's size.
constexpr size_t kPumpChunk = 1 << 20;

// Waits until `fd` is ready for `events`; false when the pair went idle or was aborted.
bool WaitReady(PairLink& link, int fd, short events) {
  while (!link.aborted()) {
    TimePoint deadline = link.IdleDeadline();
    int r = PollOne(fd, events, -1, deadline);
    if (r > 0) return true;
    if (r < 0) return false;
    // The other direction may have called Touch during the poll, so the deadline is read afresh;
    // if it has moved, the loop waits again.
    if (Clock::now() >= link.IdleDeadline()) return false;  // no traffic either way
  }
  return false;
}

class Pipe {
 public:
  Pipe() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    fcntl(fds_[1], F_SETPIPE_SZ, static_cast<int>(kPumpChunk));  // a smaller pipe also works
  }
  ~Pipe() {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  bool ok() const { return fds_[0] >= 0; }
  int r() const { return fds_[0]; }
  int w() const { return fds_[1]; }

 private:
  int fds_[2];
};

enum class Step { kMore, kEnd, kFail, kUnsupported };

// Moves `pending` bytes out of the pipe into dst.
bool DrainPipe(PairLink& link, const Pipe& pipe, int dst, size_t pending) {
  // The pipe must be empty again on success: SpliceOnce can then take EAGAIN to mean that src has
  // no data, not that the pipe is full.
  while (pending > 0) {
    ssize_t m = splice(pipe.r(), nullptr, dst, nullptr, pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (m > 0) {
      pending -= static_cast<size_t>(m);
      link.Touch();
      continue;
    }
    if (m < 0 && errno == EINTR) continue;
    if (m < 0 && errno == EAGAIN && WaitReady(link, dst, POLLOUT)) continue;
    return false;
  }
  return true;
}

Step SpliceOnce(PairLink& link, const Pipe& pipe, int src, int dst) {
  ssize_t n =
      splice(src, nullptr, pipe.w(), nullptr, kPumpChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n > 0) {
    link.Touch();
    link.AddBytes(static_cast<uint64_t>(n));
    return DrainPipe(link, pipe, dst, static_cast<size_t>(n)) ? Step::kMore : Step::kFail;
  }
  if (n == 0) return Step::kEnd;
  if (errno == EINTR) return Step::kMore;
  if (errno == EAGAIN) return WaitReady(link, src, POLLIN) ? Step::kMore : Step::kFail;
  // Nothing has entered the pipe on this path, so Pump can switch to CopyOnce without losing
  // bytes.
  if (errno == EINVAL || errno == ENOSYS) return Step::kUnsupported;
  return Step::kFail;
}

bool WriteAll(PairLink& link, int dst, const uint8_t* p, size_t len) {
  while (len > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; splice has no such flag and relies
    // on Listen having SIGPIPE ignored.
    ssize_t m = send(dst, p, len, MSG_NOSIGNAL);
    if (m > 0) {
      p += m;
      len -= static_cast<size_t>(m);
      link.Touch();
      continue;
    }
    if (m < 0 && errno == EINTR) continue;
    if (m < 0 && errno == EAGAIN && WaitReady(link, dst, POLLOUT)) continue;
    return false;
  }
  return true;
}

// The plain way, for kernels or sockets that cannot splice.
Step CopyOnce(PairLink& link, std::vector<uint8_t>& buf, int src, int dst) {
  ssize_t n = recv(src, buf.data(), buf.size(), 0);
  if (n > 0) {
    link.Touch();
    link.AddBytes(static_cast<uint64_t>(n));
    return WriteAll(link, dst, buf.data(), static_cast<size_t>(n)) ? Step::kMore : Step::kFail;
  }
  if (n == 0) return Step::kEnd;
  if (errno == EINTR) return Step::kMore;
  if (errno == EAGAIN) return WaitReady(link, src, POLLIN) ? Step::kMore : Step::kFail;
  return Step::kFail;
}

}  // namespace

PairLink::PairLink(int fd_a, int fd_b, Duration idle_timeout)
    : fds_{fd_a, fd_b}, idle_timeout_(idle_timeout) {
  Touch();
}

// The shutdowns wake a thread polling either socket. The descriptors stay open here; RelayServer
// closes them once both pumps are done.
void PairLink::Abort() {
  aborted_.store(true);
  shutdown(fds_[0], SHUT_RDWR);
  shutdown(fds_[1], SHUT_RDWR);
}

TimePoint PairLink::IdleDeadline() const {
  return TimePoint(Duration(last_activity_.load())) + idle_timeout_;
}

void Pump(PairLink& link, int from_index) {
  int src = link.fd(from_index), dst = link.fd(1 - from_index);
  Pipe pipe;
  bool use_splice = pipe.ok();
  std::vector<uint8_t> buf;
  while (true) {
    Step step = Step::kUnsupported;
    if (use_splice) step = SpliceOnce(link, pipe, src, dst);
    if (step == Step::kUnsupported) {
      use_splice = false;
      // Allocated on the first fallback only: 1048576 / 4 = 262144 bytes.
      if (buf.empty()) buf.resize(kPumpChunk / 4);
      step = CopyOnce(link, buf, src, dst);
    }
    if (step == Step::kMore) continue;
    if (step == Step::kEnd) {
      shutdown(dst, SHUT_WR);  // pass the end on; the other direction may go on
    } else {
      link.Abort();
    }
    return;
  }
}

}  // namespace drovelin::relayd
