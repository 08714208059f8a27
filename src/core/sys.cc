/*
 * Passes questions about the machine to the platform layer and converts paths between UTF-8
 * strings and std::filesystem. toLongPath applies the Windows rule only on Windows; the rule
 * receives its absolute-path function as an argument, so it can run on any system.
 */
#include "core/sys.h"

#include "core/strings.h"
#include "platform/paths.h"

namespace drovelin {

std::string GetLocalHostname() {
  return platform::HostName();
}

std::string SelfExecutablePath() {
  return platform::ExecutablePath();
}

std::string HomeDir() {
  return platform::HomeDir();
}

std::filesystem::path PathFromUtf8(const std::string& path) {
  // A char8_t string makes the path constructor read the bytes as UTF-8, whatever the system's
  // code page.
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::string Utf8Of(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

std::string GenericUtf8Of(const std::filesystem::path& path) {
  std::u8string text = path.generic_u8string();
  return {text.begin(), text.end()};
}

std::string toLongPath(const std::string& path) {
  if constexpr (platform::kIsWindows) return toLongPathWindows(path, platform::AbsolutePath);
  return path;
}

std::string toLongPathWindows(const std::string& path,
                              const std::function<std::string(const std::string&)>& absolute) {
  constexpr size_t kMaxPlainPath = 240;
  if (HasPrefix(path, "\\\\?\\")) return path;
  std::string abs = absolute(path);
  if (abs.empty()) return path;
  // The limit counts UTF-8 bytes: 240 stay plain, 241 get the prefix. Network paths, which begin
  // with two backslashes, are returned without it.
  if (abs.size() < 2 || HasPrefix(abs, "\\\\") || abs.size() <= kMaxPlainPath) return abs;
  return "\\\\?\\" + abs;
}

}  // namespace drovelin
