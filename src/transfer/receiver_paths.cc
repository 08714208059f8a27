#include "transfer/receiver_paths.h"

#include <algorithm>
#include <climits>
#include <filesystem>

#include "core/file.h"
#include "core/strings.h"
#include "core/sys.h"
#include "platform/file.h"
#include "transfer/local_path.h"
#include "transfer/session_conn.h"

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

namespace {

bool IsDotOrSpace(char c) {
  return c == '.' || c == ' ';
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// One part of a path as Windows would store it, made harmless: the trailing dots and spaces
// Windows would drop are dropped here, so the name checked is the name written.
std::string WindowsSafeName(std::string name) {
  while (!name.empty() && IsDotOrSpace(name.back())) name.pop_back();
  if (isWindowsDeviceName(name)) name.insert(0, "_");
  return name;
}

}  // namespace

bool isWindowsDeviceName(const std::string& name) {
  // Windows looks only at the part before the first dot, spaces around it ignored.
  const std::string stem = ToLower(TrimSpaces(std::string_view(name).substr(0, name.find('.'))));
  static const char* const kPlain[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (const char* device : kPlain) {
    if (stem == device) return true;
  }
  if (stem.size() < 4 || (!HasPrefix(stem, "com") && !HasPrefix(stem, "lpt"))) return false;
  const std::string_view number = std::string_view(stem).substr(3);
  // The superscript digits 1, 2 and 3 count as digits here too.
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\u00b9" ||
         number == "\u00b2" || number == "\u00b3";
}

std::string sanitizePath(const std::string& path, PathRules rules) {
  std::string s = sanitizeWindowsPath(path);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  std::string out;
  for (std::string part : Split(s, '/')) {
    if (rules == PathRules::kWindows) part = WindowsSafeName(std::move(part));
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

namespace {

constexpr size_t kNameLimit = platform::kNameMax;
// How much of a too-long name a short temporary name keeps, so a person can still tell it.
constexpr size_t kKeptNameBytes = 64;

uint64_t Fnv1a(const char* p, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(p[i]);
    h *= 1099511628211ull;
  }
  return h;
}

std::string SiblingWithSuffix(const std::string& final_path, const std::string& suffix) {
  const size_t len = SplitFolderEntry(final_path).name.size();
  const size_t start = final_path.size() - len;
  if (len + suffix.size() <= kNameLimit) return final_path + suffix;
  size_t keep = std::min(len, kKeptNameBytes);
  // Never split a UTF-8 character: step back over continuation bytes.
  while (keep > 0 && keep < len &&
         (static_cast<unsigned char>(final_path[start + keep]) & 0xC0) == 0x80) {
    --keep;
  }
  return final_path.substr(0, start + keep) +
         Sprintf("~%016llx",
                 static_cast<unsigned long long>(Fnv1a(final_path.data() + start, len))) +
         suffix;
}

}  // namespace

std::string PartialPathFor(const std::string& final_path) {
  return SiblingWithSuffix(final_path, kPartialSuffix);
}

std::string BatchTempPathFor(const std::string& final_path, uint64_t token) {
  return SiblingWithSuffix(final_path,
                           Sprintf(".~%llx.tmp", static_cast<unsigned long long>(token)));
}

namespace {

namespace fs = std::filesystem;

// One spelling per file: normal form (on Windows that also turns every "/" into "\\"),
// lower case.
std::string ProtectedKey(const fs::path& p) {
  return ToLower(Utf8Of(p.lexically_normal()));
}

}  // namespace

ProtectedSet buildProtectedFiles() {
  ProtectedSet set;
  const fs::path exe = PathFromUtf8(SelfExecutablePath());
  if (!exe.is_absolute()) return set;
  const fs::path dir = exe.parent_path();
  set.insert(ProtectedKey(exe));
  set.insert(ProtectedKey(dir / "config.json"));
  set.insert(ProtectedKey(dir / "config.json.sample"));
  return set;
}

bool isProtectedFile(const ProtectedSet& set, const std::string& path) {
  if (set.empty()) return false;
  // Cheap test first, on every file of a transfer: only the few protected names can match.
  const std::string name = ToLower(SplitFolderEntry(path).name);
  bool candidate = false;
  for (const std::string& p : set) {
    if (SplitFolderEntry(p).name == name) candidate = true;
  }
  if (!candidate) return false;
  std::error_code ec;
  const fs::path abs = fs::absolute(PathFromUtf8(path), ec);
  if (ec) return false;
  if (set.count(ProtectedKey(abs))) return true;
  // The save folder may be reached through a link to the program's folder.
  const fs::path real = fs::weakly_canonical(abs, ec);
  return !ec && set.count(ProtectedKey(real)) > 0;
}

}  // namespace drovelin
