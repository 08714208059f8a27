// Small file-system helpers of the application services.
#pragma once

#include <string>

namespace drovelin::app {

// "dir/name" with exactly one separator between the parts.
std::string JoinPath(const std::string& dir, const std::string& name);
// The system's temporary folder ($TMPDIR, else /tmp; TEMP on Windows).
std::string TempFolder();
// Lexical clean-up: repeated separators, "." and ".." elements are removed ("" gives ".").
std::string CleanPath(const std::string& path);
// The parent folder of a path ("." when it has none).
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);

}  // namespace drovelin::app
