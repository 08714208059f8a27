// Starting helper programs without a shell: the arguments travel as separate argv elements, so
// no file name can turn into a command.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace drovelin::platform {

// Starts argv[0] with the rest as its arguments; standard input, output and error go to
// /dev/null. With `search_path` a bare name is looked up in $PATH.
Result<pid_t> SpawnProcess(const std::vector<std::string>& argv, bool search_path);

// Waits until the process has ended but leaves it unreaped, so its id cannot be reused while
// another thread may still signal it. Then ReapProcess collects the status.
void WaitUntilExited(pid_t pid);
// Reaps the process: none for exit status 0, else "exit status N" or "signal: killed".
Error ReapProcess(pid_t pid);

// Ends the process at once (SIGKILL). Only for a process that is not yet reaped.
void KillProcess(pid_t pid);

// Starts the program and reaps it in the background; the caller does not wait.
Error StartDetached(const std::vector<std::string>& argv);

}  // namespace drovelin::platform
