// Small file-system helpers of the application services.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace drovelin::app {

// "dir/name" with exactly one separator between the parts.
std::string JoinPath(const std::string& dir, const std::string& name);
// Creates `path` and any missing parents with `mode`; an existing folder is fine.
Error MakeDirs(const std::string& path, mode_t mode);
// The whole content of a file, opened in binary mode.
Result<std::string> ReadWholeFile(const std::string& path);
// Writes all `len` bytes to a descriptor of platform::OpenFile, retrying short writes.
Error WriteAll(int fd, const void* data, size_t len);
// The system's temporary folder ($TMPDIR, else /tmp; TEMP on Windows).
std::string TempFolder();
// Lexical clean-up: repeated separators, "." and ".." elements are removed ("" gives ".").
std::string CleanPath(const std::string& path);
// The parent folder of a path ("." when it has none).
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);

}  // namespace drovelin::app
