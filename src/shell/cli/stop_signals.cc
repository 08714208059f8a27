/*
 * Turns SIGTERM and SIGINT into bytes in a pipe: the handler writes the signal number, Wait reads
 * it, and Close writes a 0 that Wait returns as the end. The handler finds the pipe through a
 * process-wide descriptor, set before the handlers go in and cleared once the old ones are back.
 */
#include "shell/cli/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace drovelin {
namespace {

std::atomic<int> g_write_fd{-1};

// Runs in signal context, so it keeps to an atomic load and write(), and gives the interrupted
// code its errno back.
void ForwardSignal(int sig) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  int fd = g_write_fd.load();
  if (fd >= 0) (void)!write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  // The handler must never block, even if nobody reads.
  fcntl(write_fd_, F_SETFL, fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
  g_write_fd = write_fd_;

  struct sigaction sa {};
  sa.sa_handler = ForwardSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, &old_term_);
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  handles_int_ = current.sa_handler != SIG_IGN;
  if (handles_int_) sigaction(SIGINT, &sa, &old_int_);
}

StopSignals::~StopSignals() {
  sigaction(SIGTERM, &old_term_, nullptr);
  if (handles_int_) sigaction(SIGINT, &old_int_, nullptr);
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

}  // namespace drovelin
