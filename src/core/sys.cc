#include "core/sys.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "core/strings.h"

namespace drovelin {

std::string GetLocalHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name) != 0) return "";
  return name;
}

std::string SelfExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string toLongPath(const std::string& path) {
#ifdef _WIN32
  return toLongPathWindows(path, [](const std::string& p) {
    char buf[32768];
    return _fullpath(buf, p.c_str(), sizeof buf) ? std::string(buf) : std::string();
  });
#else
  return path;
#endif
}

std::string toLongPathWindows(const std::string& path,
                              const std::function<std::string(const std::string&)>& absolute) {
  constexpr size_t kMaxPlainPath = 240;
  if (HasPrefix(path, "\\\\?\\")) return path;
  std::string abs = absolute(path);
  if (abs.empty()) return path;
  if (abs.size() < 2 || HasPrefix(abs, "\\\\") || abs.size() <= kMaxPlainPath) return abs;
  return "\\\\?\\" + abs;
}

}  // namespace drovelin
