#include "transfer/batch_placement.h"

#include <atomic>
#include <cerrno>
#include <optional>

#include "platform/file.h"
#include "transfer/receiver_paths.h"
#include "transfer/write_fallbacks.h"

namespace drovelin {
namespace {

// The bits a file gets and whether they must be set after the create.
struct FileMode {
  mode_t bits;
  bool set_after_create;
};

// Writes all of `data` and gives the file its mode bits and `mtime`.
Error FillFile(int fd, const std::string& path, const std::vector<uint8_t>& data, FileMode mode,
               int64_t mtime) {
  if (Error err = WriteAll(fd, data.data(), data.size(), path)) return err;
  if (mode.set_after_create) platform::SetFilePermissions(fd, mode.bits);
  platform::SetModTime(fd, mtime);
  return {};
}

// Writes `data` as a new file at `path` (never one that exists). `created` tells whether the
// file came to exist, so a caller knows what to remove and whether the name was the obstacle.
Error WriteFreshFile(const std::string& path, const std::vector<uint8_t>& data, FileMode mode,
                     int64_t mtime, bool& created) {
  File f(platform::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, static_cast<int>(mode.bits)));
  created = f.valid();
  if (!created) return PathError("open", path, errno);
  if (Error err = FillFile(f.fd(), path, data, mode, mtime)) return err;
  if (Error err = f.Close()) return Wrap("close " + path, err);
  return {};
}

// Tells the temporary files of all batch writers of this process apart.
std::atomic<uint64_t> temp_counter{0};

std::string NextTempPath(const std::string& final_path) {
  const uint64_t token =
      (static_cast<uint64_t>(platform::CurrentProcessId()) << 32) | temp_counter.fetch_add(1);
  return BatchTempPathFor(final_path, token);
}

int OpenUnnamedFileIn(const BatchFolder& folder, mode_t bits) {
  const int mode = static_cast<int>(bits);
  if (folder.fd() >= 0) return platform::OpenUnnamedFileAt(folder.fd(), mode);
  return platform::OpenUnnamedFile(folder.path(), mode);
}

bool LinkUnnamedFileAs(int fd, const BatchFolder& folder, const std::string& path) {
  if (folder.fd() >= 0) {
    return platform::LinkUnnamedFileAt(fd, folder.fd(), SplitFolderEntry(path).name) == 0;
  }
  return platform::LinkUnnamedFile(fd, path) == 0;
}

// The common case in one entry of the folder: the data goes into an unnamed file that is linked
// in under the final name only when whole, or, when that name is taken, under a temporary name
// that is then renamed over it. Unset when the file system has no unnamed files.
std::optional<Error> PlaceThroughUnnamedFile(const BatchFolder& folder,
                                             const std::string& final_path,
                                             const SmallFileBatchEntry& e, FileMode mode) {
  File f(OpenUnnamedFileIn(folder, mode.bits));
  if (!f.valid()) return std::nullopt;
  if (Error err = FillFile(f.fd(), final_path, e.Data, mode, e.ModTime)) return err;
  if (LinkUnnamedFileAs(f.fd(), folder, final_path)) return Error();
  if (errno != EEXIST) return std::nullopt;
  const std::string temp = NextTempPath(final_path);
  if (!LinkUnnamedFileAs(f.fd(), folder, temp)) return std::nullopt;
  Error err = fuseRename(temp, final_path);
  if (err) platform::RemoveFile(temp);
  return err;
}

}  // namespace

BatchFolder::BatchFolder(std::string path, bool hold) : path_(std::move(path)) {
  if (hold) fd_ = File(platform::OpenFolder(path_));
  applies_umask_ = fd_.valid() && platform::FolderAppliesUmask(fd_.fd());
}

Error PlaceBatchFile(const BatchFolder& folder, const std::string& final_path,
                     const SmallFileBatchEntry& e, uint32_t umask) {
  const auto bits = static_cast<mode_t>(e.Permissions & 0777);
  const FileMode mode{bits, !folder.applies_umask() || (bits & umask) != 0};
  if (auto placed = PlaceThroughUnnamedFile(folder, final_path, e, mode)) return *placed;
  const std::string temp = NextTempPath(final_path);
  bool created = false;
  Error err = WriteFreshFile(temp, e.Data, mode, e.ModTime, created);
  if (!err) {
    err = fuseRename(temp, final_path);
    if (!err) return {};
  }
  if (created) {
    platform::RemoveFile(temp);
    return err;
  }
  // No temporary name could be made: the final name is written directly only while nothing
  // exists under it, and removed again if that fails.
  platform::FileInfo st;
  if (platform::LinkStatPath(final_path, st) == 0) return err;
  bool made = false;
  Error direct = WriteFreshFile(final_path, e.Data, mode, e.ModTime, made);
  if (direct && made) platform::RemoveFile(final_path);
  return direct ? err : direct;
}

}  // namespace drovelin
