/*
 * Starts children with posix_spawn and collects their status with waitpid. The pid from
 * SpawnProcess belongs to the caller until ReapProcess takes it, and must not be signalled or
 * waited for afterwards. A caller that may kill from another thread calls WaitUntilExited first
 * and reaps once no more signals can be sent. StartDetached covers the whole cycle itself, leaving
 * the reaping to a background thread.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/strings.h"
#include "platform/process.h"

extern char** environ;

namespace drovelin::platform {
namespace {

Error SpawnError(const std::string& program, bool search_path, int err) {
  // Only a bare name is looked up in $PATH; one containing a slash is used as a path and gets the
  // general message.
  if (search_path && err == ENOENT && program.find('/') == std::string::npos) {
    return Errorf("exec: \"%s\": executable file not found in $PATH", program.c_str());
  }
  return Wrap("fork/exec " + program, Error::FromErrno(err));
}

}  // namespace

Result<pid_t> SpawnProcess(const std::vector<std::string>& argv, bool search_path) {
  if (argv.empty()) return Errorf("exec: no command");
  std::vector<char*> args;
  // The pointers borrow the strings of `argv`, which outlives the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  int rc = search_path ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ)
                       : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return SpawnError(argv[0], search_path, rc);
  return pid;
}

void WaitUntilExited(pid_t pid) {
  siginfo_t info;
  // Only an interrupted wait is repeated; another error, such as no such child, ends the loop.
  while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

Error ReapProcess(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Wrap("wait", Error::FromErrno(errno));
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Errorf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    // The system's text is lower-cased, so SIGKILL's "Killed" becomes "signal: killed".
    const char* name = strsignal(WTERMSIG(status));
    return Errorf("signal: %s", name ? ToLower(name).c_str() : "unknown");
  }
  return Errorf("exit status %d", status);
}

void KillProcess(pid_t pid) {
  kill(pid, SIGKILL);
}

Error StartDetached(const std::vector<std::string>& argv) {
  auto pid = SpawnProcess(argv, /*search_path=*/true);
  if (!pid.ok()) return pid.error();
  // Without this reap the ended child would stay a zombie as long as this program runs.
  std::thread([p = *pid] {
    IgnoreError(ReapProcess(p), "a detached child: nobody asks how it ended");
  }).detach();
  return {};
}

}  // namespace drovelin::platform
