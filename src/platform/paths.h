// Where things are: the user's home folder, the running program, the computer's name.
// Text is UTF-8 on every platform.
#pragma once

#include <string>

namespace drovelin::platform {

#ifdef _WIN32
inline constexpr bool kIsWindows = true;
#else
inline constexpr bool kIsWindows = false;
#endif

// $HOME, else the password database (Linux); %USERPROFILE% (Windows). "" when unknown.
std::string HomeDir();
// The absolute path of the running program ("/" as separator on Windows too, as the program
// joins paths); "" when the system cannot tell.
std::string ExecutablePath();
// The computer's host name; "" when it cannot be read.
std::string HostName();
// `path` made absolute against the current folder (no links resolved); "" on failure.
std::string AbsolutePath(const std::string& path);
// The absolute path of an existing file or folder with every link resolved, "" when it does not
// exist. Windows paths come back with "/" as the separator, as the rest of the program writes.
std::string ResolvedPath(const std::string& path);
// The system's folder for temporary files: $TMPDIR, else /tmp; the user's TEMP folder (with
// "/" as separator).
std::string TempDir();

}  // namespace drovelin::platform
