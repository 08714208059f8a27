/*
 * Maps the console calls onto signal, poll, read and isatty, with no state of its own.
 * WaitForInput only tells whether a read is worthwhile; ReadInput then fetches the bytes.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/console.h"

namespace drovelin::platform {

void PrepareProcess() {
  std::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

InputWait WaitForInput(int timeout_ms) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  int ready = poll(&p, 1, timeout_ms);
  // A hang-up also lands here, as poll reports it unasked, so the next read can return the end.
  if (ready > 0) return InputWait::kReady;
  // An interrupted wait looks like a timeout: the caller may simply wait again.
  if (ready < 0 && errno != EINTR) return InputWait::kFailed;
  return InputWait::kNothingYet;
}

ssize_t ReadInput(void* buf, size_t len) {
  return read(STDIN_FILENO, buf, len);
}

bool IsTerminal(Stream stream) {
  switch (stream) {
    case Stream::kInput:
      return isatty(STDIN_FILENO) != 0;
    case Stream::kOutput:
      return isatty(STDOUT_FILENO) != 0;
    case Stream::kError:
      return isatty(STDERR_FILENO) != 0;
  }
  return false;
}

}  // namespace drovelin::platform
