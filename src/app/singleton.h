// One window instance per user: the window and browser shells take this lock at start; the
// terminal subcommands do not, so a sender and a receiver can run side by side.
//
// Program entry order: InitProgram() (configuration and VPN table), then LockOrExit(), then the
// App and the shell, and Unlock() once the shell has returned.
#pragma once

#include <string>

#include "core/error.h"

namespace drovelin::singleton {

inline constexpr const char* kMutexName = "Global\\Drovelin_SingleInstance";
inline constexpr const char* kLockFileName = "drovelin.lock";
inline constexpr const char* kAlreadyRunning =
    "another Drovelin instance is already running, please close it first";

// Linux: $XDG_RUNTIME_DIR/drovelin.lock, else ~/.drovelin/drovelin.lock.
std::string LockFilePath();

// Takes the lock for the life of the process, or fails with kAlreadyRunning or
// "failed to create mutex: %v".
Error Lock();
// Releases the lock if held (at most once).
void Unlock();
// Lock, or write "错误: <error>\n" to standard error and exit with status 1.
void LockOrExit();

}  // namespace drovelin::singleton
