/*
 * Starts a program directly from its argument list, reads its standard output through a pipe until
 * end of file, then waits for its exit code. Windows and POSIX each have their own RunProgram with
 * the same contract: an empty list or a failed start returns the default ProgramRun, with exit
 * code -1 and no output.
 */
#include "support/run_program.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows_text.h"
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;
#endif

namespace drovelin::testing {

#ifdef _WIN32

namespace {

// Test arguments hold no quotes, so wrapping each one in quotes keeps it one argument.
std::wstring CommandLine(const std::vector<std::string>& argv) {
  // For example, the arguments a and b c become "a" "b c", with a space before each one but the
  // first.
  std::wstring cmd;
  for (const auto& a : argv)
    cmd += (cmd.empty() ? L"\"" : L" \"") + platform::Utf8ToWide(a) + L"\"";
  return cmd;
}

}  // namespace

ProgramRun RunProgram(const std::vector<std::string>& argv) {
  ProgramRun run;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (argv.empty() || !CreatePipe(&read_end, &write_end, &inherit, 0)) return run;
  // Only the write end may pass to the child; the pipe was created with both ends inheritable.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = write_end;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  std::wstring cmd = CommandLine(argv);
  // CreateProcessW may modify the command line, so it gets the writable buffer of cmd.
  BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                nullptr, nullptr, &si, &pi);
  CloseHandle(write_end);  // the child holds its own copy; EOF comes when it exits
  if (started) {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) run.out.append(buf, n);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(pi.hProcess, &code)) run.exit_code = static_cast<int>(code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(read_end);
  return run;
}

#else

ProgramRun RunProgram(const std::vector<std::string>& argv) {
  ProgramRun run;
  int fds[2];
  if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) return run;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 does not carry close-on-exec, so descriptor 1 survives the exec while
  // both original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this end open, the read loop would never see end of file.
  close(fds[1]);
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) run.out.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal has no exit code, so -1 stays.
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  }
  close(fds[0]);
  return run;
}

#endif

}  // namespace drovelin::testing
