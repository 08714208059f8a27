// The lock is an flock on a per-user file; the kernel drops it when the process ends, so a
// crashed instance never blocks the next start.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/instance_lock.h"

namespace drovelin::platform {
namespace {

constexpr mode_t kLockMode = 0600;

std::mutex g_mu;  // guards g_fd
int g_fd = -1;

}  // namespace

Error TakeInstanceLock(const std::string& path, const std::string&, const char* already_running) {
  std::lock_guard lock(g_mu);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockMode);
  if (fd < 0) {
    return Wrap("failed to create mutex", Wrap("open " + path, Error::FromErrno(errno)));
  }
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    close(fd);
    if (err == EWOULDBLOCK) return Errorf("%s", already_running);
    return Wrap("failed to create mutex", Wrap("flock " + path, Error::FromErrno(err)));
  }
  if (g_fd >= 0) close(g_fd);
  g_fd = fd;
  return {};
}

void ReleaseInstanceLock() {
  std::lock_guard lock(g_mu);
  if (g_fd < 0) return;
  close(g_fd);
  g_fd = -1;
}

}  // namespace drovelin::platform
