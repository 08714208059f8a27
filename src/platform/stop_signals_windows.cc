// Console control events arrive on a thread Windows starts for the handler; it forwards them
// through a pipe like the signal handler of the other systems.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cerrno>

#include "platform/stop_signals.h"

namespace drovelin::platform {
namespace {

constexpr unsigned kPipeBytes = 64;

std::atomic<int> g_write_fd{-1};

BOOL WINAPI ForwardControl(DWORD event) {
  unsigned char byte = 0;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      byte = kStopInterrupt;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      byte = kStopTerminate;
      break;
    default:
      return FALSE;
  }
  int fd = g_write_fd.load();
  if (fd < 0) return FALSE;
  (void)!_write(fd, &byte, 1);
  return TRUE;
}

}  // namespace

struct StopSignals::Saved {
  bool installed = false;
};

StopSignals::StopSignals() : saved_(std::make_unique<Saved>()) {
  int fds[2];
  if (_pipe(fds, kPipeBytes, _O_BINARY | _O_NOINHERIT) != 0) return;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  g_write_fd = write_fd_;
  saved_->installed = SetConsoleCtrlHandler(ForwardControl, TRUE) != 0;
}

StopSignals::~StopSignals() {
  if (saved_->installed) SetConsoleCtrlHandler(ForwardControl, FALSE);
  g_write_fd = -1;
  if (read_fd_ >= 0) _close(read_fd_);
  if (write_fd_ >= 0) _close(write_fd_);
}

int StopSignals::Wait() {
  if (read_fd_ < 0) return 0;
  unsigned char byte = 0;
  int n;
  do {
    n = _read(read_fd_, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1 && byte == 0) Close();  // keep later waits awake too
  return n == 1 ? byte : 0;
}

void StopSignals::Close() {
  unsigned char zero = 0;
  if (write_fd_ >= 0) (void)!_write(write_fd_, &zero, 1);
}

}  // namespace drovelin::platform
