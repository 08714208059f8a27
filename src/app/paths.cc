/*
 * Joins, cleans and splits paths as plain text with '/' as the separator. Nothing here looks at
 * the disk, so symbolic links are not resolved when ".." is removed.
 */
#include "app/paths.h"

#include <vector>

#include "core/strings.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace drovelin::app {

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string TempFolder() {
  return platform::TempDir();
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  for (const auto& elem : Split(path, '/')) {
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the element kept before it. With nothing to cancel, a relative path keeps
      // it and a rooted one drops it: "a/../../b" gives "../b", "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return CleanPath(path.substr(0, slash));
}

std::string BaseName(const std::string& path) {
  // Trailing separators are ignored here but not in DirName: for "a/b/" this returns "b", while
  // DirName returns "a/b".
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace drovelin::app
