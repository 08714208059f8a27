// Opening folders and files with the desktop's handler through xdg-open.
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/strings.h"
#include "platform/open.h"
#include "platform/process.h"

namespace drovelin::platform {
namespace {
constexpr const char* kOpener = "xdg-open";
// xdg-open hands the folder to the file manager and exits; one that is still running after
// this long has most likely started it.
constexpr auto kOpenerPatience = std::chrono::seconds(5);
constexpr auto kOpenerPoll = std::chrono::milliseconds(50);
constexpr int kOpenerNoHandler = 3;

// Why the opener gave up, for the user.
Error OpenerFailure(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == kOpenerNoHandler) {
    return Errorf("no file manager is set up on this computer (%s found none)", kOpener);
  }
  if (WIFEXITED(status)) {
    return Errorf("the file manager could not show it (%s ended with status %d)", kOpener,
                  WEXITSTATUS(status));
  }
  return Errorf("%s was stopped before it could show it", kOpener);
}

}  // namespace

std::vector<std::string> openCommandArgs(const std::string& path) {
  // A relative name starting with "-" would read as an option of the opener.
  if (HasPrefix(path, "-")) return {kOpener, "./" + path};
  return {kOpener, path};
}

Error openFileWithDefaultApp(const std::string& path) {
  return StartDetached(openCommandArgs(path));
}

Error openFolderAndWait(const std::string& path) {
  auto pid = SpawnProcess(openCommandArgs(path), /*search_path=*/true);
  if (!pid.ok()) return pid.error();
  auto until = std::chrono::steady_clock::now() + kOpenerPatience;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    pid_t got = waitpid(*pid, &status, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Wrap("wait", Error::FromErrno(errno));
    if (got == *pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return OpenerFailure(status);
    }
    std::this_thread::sleep_for(kOpenerPoll);
  }
  std::thread([p = *pid] {
    IgnoreError(ReapProcess(p), "the opener already did its part");
  }).detach();
  return {};
}

}  // namespace drovelin::platform
