#include "transfer/receiver_paths.h"

#include <algorithm>
#include <climits>
#include <filesystem>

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
  const size_t slash = final_path.find_last_of('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t len = final_path.size() - start;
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

ProtectedSet buildProtectedFiles() {
  ProtectedSet set;
  std::filesystem::path exe = PathFromUtf8(SelfExecutablePath()).lexically_normal();
  if (!exe.is_absolute()) return set;
  std::filesystem::path dir = exe.parent_path();
  set.insert(ToLower(Utf8Of(exe)));
  set.insert(ToLower(Utf8Of(dir / "config.json")));
  set.insert(ToLower(Utf8Of(dir / "config.json.sample")));
  return set;
}

bool isProtectedFile(const ProtectedSet& set, const std::string& path) {
  if (set.empty()) return false;
  namespace fs = std::filesystem;
  // Cheap test first: only the few protected names can match.
  std::string name = ToLower(Utf8Of(PathFromUtf8(path).filename()));
  bool candidate = false;
  for (const std::string& p : set) {
    if (Utf8Of(PathFromUtf8(p).filename()) == name) candidate = true;
  }
  if (!candidate) return false;
  std::error_code ec;
  fs::path abs = fs::absolute(PathFromUtf8(path), ec);
  if (ec) return false;
  if (set.count(ToLower(Utf8Of(abs.lexically_normal())))) return true;
  // The save folder may be reached through a link to the program's folder.
  fs::path real = fs::weakly_canonical(abs, ec);
  return !ec && set.count(ToLower(Utf8Of(real.lexically_normal()))) > 0;
}

}  // namespace drovelin
