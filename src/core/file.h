// Files as the rest of the program uses them, on top of platform/file.h: one owner per
// descriptor, whole reads and writes that survive signals and short transfers, folders made
// with their parents, a file replaced in one step, and one shape for a failed call on a path.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "platform/file.h"

namespace drovelin {

// "op path: reason" for a failed system call on a path, keeping the errno's kind.
Error PathError(const char* op, const std::string& path, int errnum);

// An owned file descriptor; closed once, on Close() or on destruction.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File() { Reset(); }
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor.
  int Release() { return std::exchange(fd_, -1); }
  // Closes and reports the close error (e.g. a delayed write error).
  Error Close();

 private:
  void Reset();
  int fd_ = -1;
};

// platform::OpenFile, tried again when a signal interrupts it; fails with "open path: reason".
Result<File> OpenFile(const std::string& path, int flags, int mode = 0644);

// Reads until `len` bytes are in `buf` or the file ends, so fewer bytes mean the end. -1 with
// errno on a read error.
ssize_t ReadUpTo(int fd, void* buf, size_t len);

// Writes all `len` bytes, going on after short writes and interruptions; fails with the
// system's reason alone.
Error WriteAll(int fd, const void* data, size_t len);
// The same, failing with "write path: reason".
Error WriteAll(int fd, const void* data, size_t len, const std::string& path);

// The whole content of a file; fails with "open path: reason" or "read path: reason".
Result<std::string> ReadWholeFile(const std::string& path);

// A path split at its last separator: the folder (without the separator, unless it is a root)
// and the entry's name.
struct FolderEntry {
  std::string folder;
  std::string name;
};
FolderEntry SplitFolderEntry(const std::string& path);

// The folder of the last path asked about, held open while further paths fall in it, so that
// each entry is reached by its name instead of by walking the folder's whole path again. Where
// no folder can be held (Windows, a folder that cannot be opened) the path-based calls serve.
class HeldFolder {
 public:
  // platform::OpenFile of `path`.
  int Open(const std::string& path, int flags, int mode = 0644);
  // platform::StatPath of `path`: a symbolic link is followed.
  int Stat(const std::string& path, platform::FileInfo& out);

 private:
  // The held descriptor of `path`'s folder, -1 when the path-based call must serve; `name`
  // is set to the entry's name.
  int Hold(const std::string& path, std::string& name);

  std::string path_;
  bool tried_ = false;
  File fd_;
};

// Creates the folder and its missing parents with `mode`; existing folders stay as they are.
// Fails with "mkdir part: reason", naming the part of the path that could not be made.
Error MakeDirs(const std::string& path, int mode);

// Gives `path` the content `data` and exactly the bits `mode` in one step: a new file beside it
// is filled, flushed to the disk and renamed over it, so a reader finds the old content or the
// new, never a part, and a link planted under the name is replaced, never followed. Fails with
// "open path: reason" when no file can be made beside it, else "write path: reason".
Error ReplaceFileAtomically(const std::string& path, std::string_view data, int mode);

}  // namespace drovelin
