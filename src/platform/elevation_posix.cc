/*
 * Runs a program with its output captured through a pipe: spawn, read to the end, then collect the
 * exit status. Elevation is refused outright.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/elevation.h"

extern char** environ;

namespace drovelin::platform {

Result<int> RunHidden(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return Errorf("no program to run");
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copies adddup2 makes on 1 and 2
  // lack the flag and stay open.
  if (pipe2(fds, O_CLOEXEC) != 0) return Wrap("pipe", Error::FromErrno(errno));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = 0;
  // posix_spawnp returns its error number instead of setting errno, hence FromErrno(rc) below.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);  // the child holds its own copy; the end of its output is the end of the pipe
  if (rc != 0) {
    close(fds[0]);
    return Errorf("start %s failed: %s", argv[0].c_str(), Error::FromErrno(rc).message().c_str());
  }
  char buf[4096];
  ssize_t n;
  // Reading comes before waitpid: a child that fills the pipe blocks until someone drains it, so
  // waiting first could hang both sides.
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) output->append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return Errorf("%s did not exit normally", argv[0].c_str());
  return WEXITSTATUS(status);
}

Error StartElevated(const std::string&, const std::string&) {
  return Errorf("elevation through the shell is not available on this system");
}

}  // namespace drovelin::platform
