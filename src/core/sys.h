// Small operating-system facts and path helpers.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace drovelin {

// The computer's host name, or "" when it cannot be read.
std::string GetLocalHostname();

// The user's home folder ($HOME, else the password database); "" when unknown.
std::string HomeDir();

// The absolute path of the running program, or "" when the system cannot tell.
std::string SelfExecutablePath();

// Paths in this program are UTF-8 strings; std::filesystem reads and writes narrow strings in
// the system's code page on Windows, so every crossing goes through these two.
std::filesystem::path PathFromUtf8(const std::string& path);
std::string Utf8Of(const std::filesystem::path& path);
// With "/" as the separator on every system.
std::string GenericUtf8Of(const std::filesystem::path& path);

// Windows needs the "\\?\" prefix for paths beyond MAX_PATH; on Linux paths pass unchanged.
std::string toLongPath(const std::string& path);

// The Windows rule as a pure function: `absolute` turns a path into an absolute one (or fails
// with an empty result).
std::string toLongPathWindows(const std::string& path,
                              const std::function<std::string(const std::string&)>& absolute);

}  // namespace drovelin
