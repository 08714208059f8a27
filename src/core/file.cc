/*
 * Wraps the platform's file calls so that interrupted calls are retried and failures come back as
 * an Error, in many places with the operation and path in its text. Whole-file replacement writes
 * a temporary file in the target's folder and renames it over the target, so a failure before the
 * rename leaves the old file alone. HeldFolder keeps one folder open to serve repeated opens and
 * stats of entries in it. Functions that return a bare descriptor, count or status leave the
 * reason in errno, which callers must read before making another call.
 */
#include "core/file.h"

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "core/strings.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace drovelin {
namespace {

constexpr size_t kReadStep = 64 * 1024;
// A taken temporary name is another writer's file; a few fresh names get past any chance clash.
constexpr int kTempNameTries = 16;
// Owner-only while the data is being written; FillAndPlace sets the requested mode before the
// rename.
constexpr int kTempFileMode = 0600;

const char* PathSeparators() {
  return platform::kIsWindows ? "/\\" : "/";
}

int OpenRetrying(const std::string& path, int flags, int mode) {
  int fd;
  do {
    fd = platform::OpenFile(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool IsDir(const std::string& path) {
  platform::FileInfo st;
  return platform::StatPath(path, st) == 0 && st.kind == platform::FileKind::kDirectory;
}

// Makes the one folder `path`, first its parents when they are what is missing.
Error MakeDirWithParents(const std::string& path, int mode) {
  // Tries the full path first and climbs only on failure. For "a/b/c" with only "a" present, the
  // first call fails, MakeDirs makes "a/b", and the retry makes "c".
  if (platform::MakeDir(path, mode) == 0) return {};
  int errnum = errno;
  const size_t slash = path.find_last_of(PathSeparators());
  if ((errnum == ENOENT || errnum == ENOTDIR) && slash != std::string::npos && slash > 0) {
    // The parent names the part that fails when it cannot be made.
    if (Error err = MakeDirs(path.substr(0, slash), mode)) return err;
    if (platform::MakeDir(path, mode) == 0) return {};
    errnum = errno;
  }
  // Another thread or process may have made it meanwhile.
  if (errnum == EEXIST && IsDir(path)) return {};
  return PathError("mkdir", path, errnum);
}

// A name beside `path` that nobody else guesses: its folder, a dot, and random hex.
std::string TempNameBeside(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  uint64_t token = 0;
  if (!platform::SecureRandom(&token, sizeof token)) {
    // Without random bytes, the process id separates processes and the counter separates calls:
    // process 5 with counter 2 gives ".drovelin-0000000500000002.tmp".
    token = (uint64_t{platform::CurrentProcessId()} << 32) | counter.fetch_add(1);
  }
  const size_t slash = path.find_last_of(PathSeparators());
  // The temporary file has to share the target's folder, since a rename generally cannot cross
  // file systems.
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return folder + Sprintf(".drovelin-%016llx.tmp", static_cast<unsigned long long>(token));
}

// A new file beside `path`, never one that exists (nor a link planted under its name).
Result<File> CreateTempBeside(const std::string& path, std::string& temp) {
  for (int i = 0; i < kTempNameTries; ++i) {
    temp = TempNameBeside(path);
    const int fd = OpenRetrying(temp, O_WRONLY | O_CREAT | O_EXCL, kTempFileMode);
    if (fd >= 0) return File(fd);
    // Only a taken name is worth another try; any other failure would most likely repeat. After 16
    // clashes the EEXIST is reported.
    if (errno != EEXIST) break;
  }
  return PathError("open", path, errno);
}

// The order matters: data and mode are synced before the rename, so the final name does not point
// at content still waiting to be written. On failure the temporary file is left for the caller to
// remove.
Error FillAndPlace(File& f, const std::string& temp, const std::string& path, std::string_view data,
                   int mode) {
  if (Error err = WriteAll(f.fd(), data.data(), data.size())) return err;
  if (platform::SetFilePermissions(f.fd(), static_cast<uint32_t>(mode)) != 0 ||
      platform::SyncFile(f.fd()) != 0) {
    return Error::FromErrno(errno);
  }
  if (Error err = f.Close()) return err;
  if (platform::RenameReplacing(temp, path) != 0) return Error::FromErrno(errno);
  return {};
}

}  // namespace

Error PathError(const char* op, const std::string& path, int errnum) {
  Error e = Error::FromErrno(errnum);
  return {e.kind(), Sprintf("%s %s: %s", op, path.c_str(), e.message().c_str())};
}

File& File::operator=(File&& other) noexcept {
  // Without this check, self-assignment would close the descriptor and lose it.
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void File::Reset() {
  if (fd_ >= 0) platform::CloseFile(std::exchange(fd_, -1));
}

// Unlike Reset, this reports the close error, which can be the first sign of a failed write. The
// object is empty afterwards either way, so a second call returns ok.
Error File::Close() {
  if (fd_ < 0) return {};
  // Linux closes the descriptor even when close reports an error; never retry.
  if (platform::CloseFile(std::exchange(fd_, -1)) != 0) return Error::FromErrno(errno);
  return {};
}

Result<File> OpenFile(const std::string& path, int flags, int mode) {
  const int fd = OpenRetrying(path, flags, mode);
  if (fd < 0) return PathError("open", path, errno);
  return File(fd);
}

// A count below len means the end of the file was reached. An error returns -1 even when some
// bytes were already read.
ssize_t ReadUpTo(int fd, void* buf, size_t len) {
  auto* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = platform::ReadFile(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

Error WriteAll(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const char*>(data);
  while (len > 0) {
    // A write may take only part of the data: if 60 of 100 bytes go out, the next round offers the
    // remaining 40.
    ssize_t n = platform::WriteFile(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno);
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

Error WriteAll(int fd, const void* data, size_t len, const std::string& path) {
  if (Error err = WriteAll(fd, data, len)) return Wrap("write " + path, err);
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  auto f = OpenFile(path, O_RDONLY);
  if (!f.ok()) return f.error();
  std::string text;
  for (;;) {
    const size_t had = text.size();
    text.resize(had + kReadStep);
    ssize_t n = ReadUpTo(f->fd(), text.data() + had, kReadStep);
    if (n < 0) return PathError("read", path, errno);
    text.resize(had + static_cast<size_t>(n));
    // A short step marks the end. A file of 70000 bytes takes steps of 65536 and 4464; one of
    // exactly 65536 needs a second step that reads nothing.
    if (static_cast<size_t>(n) < kReadStep) return text;
  }
}

FolderEntry SplitFolderEntry(const std::string& path) {
  const size_t sep = path.find_last_of(PathSeparators());
  if (sep == std::string::npos) return {"", path};
  // A root ("/", "C:\\") keeps its separator: without it, it would name another folder.
  const bool root = sep == 0 || (platform::kIsWindows && path[sep - 1] == ':');
  // "a/b" splits into "a" and "b", while "/etc" splits into "/" and "etc".
  return {path.substr(0, root ? sep + 1 : sep), path.substr(sep + 1)};
}

// Returns the descriptor of path's folder and puts the last part into `name`, or returns -1 when
// the caller should use the full path. The descriptor stays owned by fd_ and is closed once a path
// in another folder is held, so callers must not close or keep it.
int HeldFolder::Hold(const std::string& path, std::string& name) {
  const size_t sep = path.find_last_of(PathSeparators());
  // A root or a bare name has no folder worth holding.
  if (sep == std::string::npos || sep == 0 || sep + 1 == path.size()) return -1;
  const std::string_view folder(path.data(), sep);
  // tried_ also remembers a failed open, so further paths in that folder go straight to the
  // fallback.
  if (!tried_ || folder != path_) {
    path_.assign(folder);
    fd_ = File(platform::OpenFolder(path_));
    tried_ = true;
  }
  if (!fd_.valid()) return -1;
  name.assign(path, sep + 1);
  return fd_.fd();
}

int HeldFolder::Open(const std::string& path, int flags, int mode) {
  std::string name;
  const int folder = Hold(path, name);
  if (folder < 0) return platform::OpenFile(path, flags, mode);
  return platform::OpenFileAt(folder, name, flags, mode);
}

int HeldFolder::Stat(const std::string& path, platform::FileInfo& out) {
  std::string name;
  const int folder = Hold(path, name);
  if (folder < 0) return platform::StatPath(path, out);
  return platform::StatAt(folder, name, out);
}

Error MakeDirs(const std::string& path, int mode) {
  platform::FileInfo st;
  // An existing folder is success, whatever its mode; anything else under that name fails with
  // ENOTDIR.
  if (platform::StatPath(path, st) == 0) {
    return st.kind == platform::FileKind::kDirectory ? Error{} : PathError("mkdir", path, ENOTDIR);
  }
  return MakeDirWithParents(path, mode);
}

Error ReplaceFileAtomically(const std::string& path, std::string_view data, int mode) {
  std::string temp;
  auto f = CreateTempBeside(path, temp);
  if (!f.ok()) return f.error();
  if (Error err = FillAndPlace(*f, temp, path, data, mode)) {
    // FillAndPlace may have closed the file already, in which case this does nothing. Closing
    // comes first because Windows may refuse to remove an open file.
    IgnoreError(f->Close(), "the file is removed next");
    platform::RemoveFile(temp);
    return Wrap("write " + path, err);
  }
  return {};
}

}  // namespace drovelin
