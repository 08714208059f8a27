// One running instance per user. Linux: an flock on a per-user file, which the kernel drops when
// the process ends; Windows: a named kernel mutex, visible across sessions.
#pragma once

#include <string>

#include "core/error.h"

namespace drovelin::platform {

// Takes the lock for the life of the process: `lock_file` on Linux (its folder exists),
// `mutex_name` on Windows. Fails with `already_running` when another process holds it, else
// with "failed to create mutex: ...".
Error TakeInstanceLock(const std::string& lock_file, const std::string& mutex_name,
                       const char* already_running);
// Releases the lock if held (at most once).
void ReleaseInstanceLock();

}  // namespace drovelin::platform
