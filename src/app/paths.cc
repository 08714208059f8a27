#include "app/paths.h"

#include <cerrno>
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

Error MakeDirs(const std::string& path, mode_t mode) {
  platform::FileInfo info;
  if (platform::StatPath(path, info) == 0) {
    if (info.kind == platform::FileKind::kDirectory) return {};
    return Errorf("mkdir %s: not a directory", path.c_str());
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = MakeDirs(parent, mode)) return err;
  }
  if (platform::MakeDir(path, static_cast<int>(mode)) != 0 && errno != EEXIST) {
    return Wrap("mkdir " + path, Error::FromErrno(errno));
  }
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  constexpr size_t kChunk = 64 * 1024;
  int fd = platform::OpenFile(path, O_RDONLY);
  if (fd < 0) return Wrap("open " + path, Error::FromErrno(errno));
  std::string out;
  std::vector<char> buf(kChunk);
  while (true) {
    ssize_t n = platform::ReadFile(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = Wrap("read " + path, Error::FromErrno(errno));
      platform::CloseFile(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  platform::CloseFile(fd);
  return out;
}

Error WriteAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = platform::WriteFile(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno);
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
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
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace drovelin::app
