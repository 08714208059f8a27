// The page's own file browser lists folders under the user's home folder only: the browser
// shell serves it to anything that holds the token, so it must not become a way to read the
// names of the whole disk. Links leading out of the home folder are left out.
#include <cerrno>
#include <vector>

#include "app/app.h"
#include "app/paths.h"
#include "core/strings.h"
#include "core/sys.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace drovelin {
namespace {

using Json = nlohmann::json;

// The path with every link resolved, or "" when it does not exist.
std::string Resolved(const std::string& path) {
  return platform::ResolvedPath(path);
}

bool Inside(const std::string& root, const std::string& path) {
  if (path == root) return true;
  std::string prefix = root == "/" ? root : root + "/";
  return HasPrefix(path, prefix);
}

}  // namespace

Result<std::string> FolderInHome(const std::string& requested) {
  std::string home = Resolved(HomeDir());
  if (home.empty()) return Errorf("no home folder to browse");
  if (requested.empty()) return home;
  std::string path = Resolved(app::CleanPath(requested));
  if (path.empty()) return Errorf("%s: no such folder", requested.c_str());
  if (!Inside(home, path)) return Errorf("%s is outside the home folder", requested.c_str());
  return path;
}

Result<Json> ListDirectory(const std::string& requested) {
  auto folder = FolderInHome(requested);
  if (!folder.ok()) return folder.error();
  const std::string& path = *folder;
  const std::string home = *FolderInHome("");
  std::vector<std::string> names;
  if (!platform::ListDir(path, names)) return Wrap("open " + path, Error::FromErrno(errno));
  Json entries = Json::array();
  for (const std::string& name : names) {
    std::string full = app::JoinPath(path, name);
    if (!Inside(home, Resolved(full))) continue;
    platform::FileInfo info;
    if (platform::StatPath(full, info) != 0) continue;
    bool is_dir = info.kind == platform::FileKind::kDirectory;
    entries.push_back(
        {{"name", name}, {"path", full}, {"isDir", is_dir}, {"size", is_dir ? 0 : info.size}});
  }
  std::string parent = path == home ? "" : app::DirName(path);
  return Json{{"path", path}, {"parent", parent}, {"entries", entries}};
}

std::vector<std::string> PathKinds(const std::vector<std::string>& paths) {
  std::vector<std::string> kinds;
  kinds.reserve(paths.size());
  for (const std::string& path : paths) {
    platform::FileInfo info;
    if (platform::StatPath(path, info) != 0) {
      kinds.emplace_back("missing");
    } else {
      kinds.emplace_back(info.kind == platform::FileKind::kDirectory ? "dir" : "file");
    }
  }
  return kinds;
}

}  // namespace drovelin
