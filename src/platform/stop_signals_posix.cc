/*
 * Turns asynchronous signals into bytes on a pipe: the handler writes the signal number, and Wait
 * reads one byte and returns it. Close sends a zero through the same pipe, which no handled signal
 * can equal. The handler finds the pipe through a process-wide descriptor, which is why two
 * instances cannot coexist.
 */
#include "platform/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace drovelin::platform {
namespace {

static_assert(kStopInterrupt == SIGINT && kStopTerminate == SIGTERM);

std::atomic<int> g_write_fd{-1};

// Restricted to what is allowed inside a signal handler: an atomic load and write(). errno is put
// back because the interrupted code may be about to test it.
void ForwardSignal(int sig) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  int fd = g_write_fd.load();
  if (fd >= 0) (void)!write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

struct StopSignals::Saved {
  bool handles_int = false;
  struct sigaction old_int {};
  struct sigaction old_term {};
};

StopSignals::StopSignals() : saved_(std::make_unique<Saved>()) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  // The handler must never block, even if nobody reads.
  fcntl(write_fd_, F_SETFL, fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
  // Published before the handlers go in, so the first signal already finds the pipe.
  g_write_fd = write_fd_;

  struct sigaction sa {};
  sa.sa_handler = ForwardSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, &saved_->old_term);
  struct sigaction current {};
  // Only queries the current action; installing first would briefly override an ignored Ctrl-C.
  sigaction(SIGINT, nullptr, &current);
  saved_->handles_int = current.sa_handler != SIG_IGN;
  if (saved_->handles_int) sigaction(SIGINT, &sa, &saved_->old_int);
}

StopSignals::~StopSignals() {
  sigaction(SIGTERM, &saved_->old_term, nullptr);
  if (saved_->handles_int) sigaction(SIGINT, &saved_->old_int, nullptr);
  // Cleared after the old handlers return and before the close, so a handler starting later cannot
  // write to a reused descriptor number.
  g_write_fd = -1;
  if (read_fd_ >= 0) close(read_fd_);
  if (write_fd_ >= 0) close(write_fd_);
}

int StopSignals::Wait() {
  if (read_fd_ < 0) return 0;
  unsigned char byte = 0;
  ssize_t n;
  do {
    n = read(read_fd_, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1 && byte == 0) Close();  // keep later waits awake too
  return n == 1 ? byte : 0;
}

void StopSignals::Close() {
  unsigned char zero = 0;
  if (write_fd_ >= 0) (void)!write(write_fd_, &zero, 1);
}

}  // namespace drovelin::platform
