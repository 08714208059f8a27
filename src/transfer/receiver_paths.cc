#include "transfer/receiver_paths.h"

#include <climits>
#include <filesystem>

#include "core/strings.h"
#include "core/sys.h"
#include "transfer/session_util.h"

namespace drovelin {

std::string sanitizeWindowsPath(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
      case '?':
      case '*':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

std::string sanitizePath(const std::string& path) {
  std::string s = sanitizeWindowsPath(path);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  std::string out;
  for (const std::string& part : Split(s, '/')) {
    if (part.empty() || part == "." || part == "..") continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

Result<std::string> FinalPathFor(const std::string& output_path, const std::string& peer_path) {
  std::string clean = sanitizePath(peer_path);
  // A NUL would cut the path short in every system call; such a name cannot be placed.
  if (clean.empty() || clean.find('\0') != std::string::npos) {
    return Errorf("invalid file path %s (nothing left after sanitizing)", peer_path.c_str());
  }
  // The clean path has no empty, "." or ".." parts, so the join stays below the folder; the
  // check guards that promise.
  std::string final_path = JoinLocal(output_path, clean);
  std::string folder = output_path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (!HasPrefix(final_path, folder == "/" ? "/" : folder + "/")) {
    return Errorf("path traversal detected: %s", peer_path.c_str());
  }
  return final_path;
}

ProtectedSet buildProtectedFiles() {
  ProtectedSet set;
  std::filesystem::path exe(SelfExecutablePath());
  if (!exe.is_absolute()) return set;
  std::filesystem::path dir = exe.parent_path();
  set.insert(ToLower(exe.string()));
  set.insert(ToLower((dir / "config.json").string()));
  set.insert(ToLower((dir / "config.json.sample").string()));
  return set;
}

bool isProtectedFile(const ProtectedSet& set, const std::string& path) {
  if (set.empty()) return false;
  namespace fs = std::filesystem;
  // Cheap test first: only the few protected names can match.
  std::string name = ToLower(fs::path(path).filename().string());
  bool candidate = false;
  for (const std::string& p : set) {
    if (fs::path(p).filename().string() == name) candidate = true;
  }
  if (!candidate) return false;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return false;
  if (set.count(ToLower(abs.lexically_normal().string()))) return true;
  // The save folder may be reached through a link to the program's folder.
  fs::path real = fs::weakly_canonical(abs, ec);
  return !ec && set.count(ToLower(real.string())) > 0;
}

}  // namespace drovelin
