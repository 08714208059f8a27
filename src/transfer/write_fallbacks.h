// Ways to place a received file when the usual create or rename fails on a given disk, so a
// file is refused only when every way has failed. Paths passed in have been through
// toLongPath, except openPartialFileFallbacks, which applies it itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/file.h"

namespace drovelin {

// A file open for writing and the path being written: the partial path, or the final path
// when no partial file could be made (then no rename follows).
struct PartialFile {
  File file;
  std::string path;
};

// Pause before the second try of a rename or create that may be blocked only briefly.
inline constexpr std::chrono::milliseconds kFallbackRetryDelay{50};
using FallbackSleep = std::function<void(std::chrono::milliseconds)>;

// Permission bits of the files these functions create.
inline constexpr mode_t kPartialFileMode = 0666;
inline constexpr mode_t kReopenFileMode = 0644;

// The receiver's first way: removes whatever is at the partial path (never the final file,
// which stays until the verified file replaces it) and creates it read-write, mode 0666.
Result<File> createPartialFile(const std::string& partialPath);

// The fallbacks after the receiver's own attempt to create the partial file failed, in order:
// truncate the existing partial, move it aside to ".old" and create again, and, only where no
// file exists under the final name, write the final path directly. `log` receives one
// finished line per fallback that succeeds. Fails with "cannot create file %s (all strategies
// failed)".
Result<PartialFile> openPartialFileFallbacks(const std::string& finalPath,
                                             const std::string& partialPath,
                                             const std::function<void(const std::string&)>& log);

// Puts source in target's place: rename(2) first (atomic replace), then remove+rename,
// then copy.
Error fuseRename(const std::string& source, const std::string& target);
Error fuseRename(const std::string& source, const std::string& target, const FallbackSleep& sleep);

// Copies source over target, then removes source. An existing target is cut only once the
// room for the copy is claimed.
Error fuseCopyReplace(const std::string& source, const std::string& target);

// Writes data as the whole content of path with permission bits perm.
Error fuseWriteFile(const std::string& path, const void* data, size_t size, mode_t perm);
Error fuseWriteFile(const std::string& path, const void* data, size_t size, mode_t perm,
                    const FallbackSleep& sleep);

}  // namespace drovelin
