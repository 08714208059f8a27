#include "transfer/partial_files.h"

#include <cerrno>
#include <vector>

#include "core/file.h"
#include "core/strings.h"
#include "platform/file.h"
#include "transfer/receiver_paths.h"

namespace drovelin {

// Names are compared in lower case: on a file system that ignores case another spelling names
// the same file, and a needless removal costs less than a stale file left behind.
bool KnownPartialFiles::MayExist(const std::string& partial_path) {
  FolderEntry at = SplitFolderEntry(partial_path);
  const Folder& folder = Listed(at.folder);
  return folder.unknown || folder.names.contains(ToLower(at.name));
}

void KnownPartialFiles::Add(const std::string& partial_path) {
  FolderEntry at = SplitFolderEntry(partial_path);
  Listed(at.folder).names.insert(ToLower(at.name));
}

KnownPartialFiles::Folder& KnownPartialFiles::Listed(const std::string& folder) {
  auto [it, added] = folders_.try_emplace(folder);
  if (!added) return it->second;
  std::vector<std::string> names;
  if (!platform::ListDir(folder, names, kPartialSuffix)) {
    // A folder that is not there yet holds nothing; one that cannot be read may hold anything.
    it->second.unknown = errno != ENOENT && errno != ENOTDIR;
    return it->second;
  }
  for (const std::string& name : names) it->second.names.insert(ToLower(name));
  return it->second;
}

}  // namespace drovelin
