#ifndef _WIN32
// The lock is an flock on a per-user file; the kernel drops it when the process ends, so a
// crashed instance never blocks the next start.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "app/config.h"
#include "app/paths.h"
#include "app/singleton.h"
#include "core/sys.h"

namespace drovelin::singleton {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kLockMode = 0600;

std::mutex g_mu;  // guards g_fd
int g_fd = -1;

}  // namespace

std::string LockFilePath() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    return app::JoinPath(run, kLockFileName);
  }
  return app::JoinPath(app::JoinPath(HomeDir(), config::kConfigDirName), kLockFileName);
}

Error Lock() {
  std::lock_guard lock(g_mu);
  std::string path = LockFilePath();
  IgnoreError(app::MakeDirs(app::DirName(path), kDirMode), "a failure shows in open");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockMode);
  if (fd < 0) {
    return Wrap("failed to create mutex", Wrap("open " + path, Error::FromErrno(errno)));
  }
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    close(fd);
    if (err == EWOULDBLOCK) return Errorf("%s", kAlreadyRunning);
    return Wrap("failed to create mutex", Wrap("flock " + path, Error::FromErrno(err)));
  }
  if (g_fd >= 0) close(g_fd);
  g_fd = fd;
  return {};
}

void Unlock() {
  std::lock_guard lock(g_mu);
  if (g_fd < 0) return;
  close(g_fd);
  g_fd = -1;
}

}  // namespace drovelin::singleton
#endif  // _WIN32
