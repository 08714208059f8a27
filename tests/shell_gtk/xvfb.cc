/*
 * Starts a virtual X server before the tests of the process run and stops it after them. The
 * environment object is registered during static initialization, so gtest calls SetUp and TearDown
 * without a test asking for it. SetUp forks the server, reads its display number from a pipe and
 * only then sets the flag that HaveDisplay returns; a failure on the way leaves it false.
 */
#include "shell_gtk/xvfb.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace drovelin::testing {
namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr int kStartTimeoutMs = 10000;

bool g_have_display = false;

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (access(kXvfb, X_OK) != 0) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      // The pipe has no close-on-exec flag, so this descriptor keeps its number and stays open
      // across execl.
      std::string fd = std::to_string(fds[1]);
      // -displayfd: Xvfb picks a free display and writes its number once it accepts clients.
      execl(kXvfb, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
            "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    // With the parent's copy closed, a server that dies early gives end of file here instead of a
    // full timeout.
    close(fds[1]);
    std::string display = ReadDisplay(fds[0]);
    close(fds[0]);
    if (display.empty()) return;
    setenv("DISPLAY", (":" + display).c_str(), 1);
    // Software rendering without a compositor: what a bare X server offers.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    g_have_display = true;
  }

  void TearDown() override {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static std::string ReadDisplay(int fd) {
    std::string out;
    pollfd p = {fd, POLLIN, 0};
    // The timeout applies to each byte, not to the whole number.
    while (poll(&p, 1, kStartTimeoutMs) > 0) {
      char c;
      if (read(fd, &c, 1) != 1 || c == '\n') break;
      out += c;
    }
    return out;
  }

  pid_t pid_ = -1;
};

[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

}  // namespace

bool HaveDisplay() {
  return g_have_display;
}

}  // namespace drovelin::testing
