// Small operating-system facts and path helpers.
#pragma once

#include <functional>
#include <string>

namespace drovelin {

// The computer's host name, or "" when it cannot be read.
std::string GetLocalHostname();

// The user's home folder ($HOME, else the password database); "" when unknown.
std::string HomeDir();

// The absolute path of the running program, or "" when the system cannot tell.
std::string SelfExecutablePath();

// Windows needs the "\\?\" prefix for paths beyond MAX_PATH; on Linux paths pass unchanged.
std::string toLongPath(const std::string& path);

// The Windows rule as a pure function: `absolute` turns a path into an absolute one (or fails
// with an empty result).
std::string toLongPathWindows(const std::string& path,
                              const std::function<std::string(const std::string&)>& absolute);

}  // namespace drovelin
