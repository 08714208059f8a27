/*
 * Allows one running instance by choosing a lock path, creating its folder and passing it to the
 * platform's lock. Lock returns a failure to its caller, while LockOrExit ends the process.
 */
#include "app/singleton.h"

#include <cstdio>
#include <cstdlib>

#include "app/config.h"
#include "app/paths.h"
#include "core/file.h"
#include "core/sys.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"

namespace drovelin::singleton {
namespace {

constexpr int kDirMode = 0755;

}  // namespace

std::string LockFilePath() {
  if constexpr (platform::kIsWindows) return "";  // a named mutex, no file
  // A variable that is set but empty counts as unset.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    return app::JoinPath(run, kLockFileName);
  }
  return app::JoinPath(app::JoinPath(HomeDir(), config::kConfigDirName), kLockFileName);
}

Error Lock() {
  std::string path = LockFilePath();
  // An empty path needs no folder; the platform call still receives the mutex name.
  if (!path.empty()) {
    IgnoreError(MakeDirs(app::DirName(path), kDirMode), "a failure shows in open");
  }
  return platform::TakeInstanceLock(path, kMutexName, kAlreadyRunning);
}

void Unlock() {
  platform::ReleaseInstanceLock();
}

void LockOrExit() {
  if (Error err = Lock()) {
    std::fprintf(stderr, "错误: %s\n", err.message().c_str());
    std::exit(1);
  }
}

}  // namespace drovelin::singleton
