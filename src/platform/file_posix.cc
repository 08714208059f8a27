/*
 * Carries out the platform's file operations with POSIX calls, mostly one system call to a
 * function, so that failures reach the caller as -1 or false with the errno the system set.
 * Path-based opening and naming go through the folder-relative forms with AT_FDCWD, so both share
 * one implementation. The stat functions all funnel into one conversion to FileInfo. An unnamed
 * file is opened first, filled by the caller and linked to a name last. The more involved parts
 * are the case-blind hash, which decodes UTF-8 itself, and the linking, which remembers
 * process-wide which method the kernel accepts.
 */
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>
#ifdef __linux__
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string_view>

#include "platform/file.h"

namespace drovelin::platform {
namespace {

// StatPath and StatAt follow links, so kLink reaches callers through LinkStatPath.
FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISLNK(mode)) return FileKind::kLink;
  return FileKind::kOther;
}

void Fill(const struct stat& st, FileInfo& out) {
  out.kind = KindOf(st.st_mode);
  out.size = st.st_size;
  out.mtime_sec = st.st_mtim.tv_sec;
  out.mtime_nsec = st.st_mtim.tv_nsec;
  // Drops the file type and keeps the permission, set-ID and sticky bits: 0100644 becomes 0644.
  out.mode = st.st_mode & 07777;
  out.device = st.st_dev;
  out.inode = st.st_ino;
}

int OpenUnnamedIn(int at, const char* folder, int mode) {
#if defined(O_TMPFILE)
  // O_EXCL must stay out of these flags: together with O_TMPFILE it forbids giving the file a name
  // later.
  return ::openat(at, folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
#else
  (void)at, (void)folder, (void)mode;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

int LinkDescriptor(int fd, int folder, const std::string& name) {
#if defined(AT_EMPTY_PATH)
  return ::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH);
#else
  (void)fd, (void)folder, (void)name;
  // LinkUnnamedFileAt takes ENOENT as its cue to try the /proc form; any other errno would make it
  // give up.
  errno = ENOENT;
  return -1;
#endif
}

// The descriptor's entry in /proc names the unnamed file.
int LinkThroughProc(int fd, int folder, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // Without AT_SYMLINK_FOLLOW, linkat would act on the /proc symlink itself instead of the file
  // behind it.
  return ::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW);
}

}  // namespace

int OpenFile(const std::string& path, int flags, int mode) {
  return OpenFileAt(AT_FDCWD, path, flags, mode);
}

int CloseFile(int fd) {
  return ::close(fd);
}
ssize_t ReadFile(int fd, void* buf, size_t len) {
  return ::read(fd, buf, len);
}
ssize_t WriteFile(int fd, const void* buf, size_t len) {
  return ::write(fd, buf, len);
}
int SeekFile(int fd, int64_t offset) {
  // lseek returns the new position, which may exceed an int, so it is reduced to 0 or -1 here.
  return ::lseek(fd, offset, SEEK_SET) < 0 ? -1 : 0;
}
int TruncateFile(int fd, int64_t size) {
  return ::ftruncate(fd, size);
}
int SyncFile(int fd) {
  return ::fdatasync(fd);
}
void StartWriteBack(int fd, int64_t from, int64_t len) {
  sync_file_range(fd, from, len, SYNC_FILE_RANGE_WRITE);
}

// Local disks whose direct writes are plain block writes. Elsewhere (network shares, FUSE,
// tmpfs, copy-on-write disks) they are slower, emulated or refused.
bool TakesDirectWrites(int fd) {
#ifdef __linux__
  constexpr decltype(statfs::f_type) kExt4 = 0xEF53;
  constexpr decltype(statfs::f_type) kXfs = 0x58465342;
  struct statfs fs {};
  return fstatfs(fd, &fs) == 0 && (fs.f_type == kExt4 || fs.f_type == kXfs);
#else
  (void)fd;
  return false;
#endif
}

bool StartDirectWrites(int fd) {
#ifdef O_DIRECT
  if (!TakesDirectWrites(fd)) return false;
  // F_SETFL replaces the whole set of status flags, so the current ones are read first; otherwise
  // O_APPEND, for instance, would be lost.
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
#else
  (void)fd;
  return false;
#endif
}

void StopDirectWrites(int fd) {
#ifdef O_DIRECT
  const int flags = fcntl(fd, F_GETFL);
  // Does nothing when the flag is not set, so it may be called even if StartDirectWrites returned
  // false.
  if (flags >= 0 && (flags & O_DIRECT) != 0) fcntl(fd, F_SETFL, flags & ~O_DIRECT);
#else
  (void)fd;
#endif
}

void ReleaseCache(int fd, int64_t from, int64_t len) {
  if (len <= 0) return;  // posix_fadvise reads a length of 0 as "to the end of the file"
  posix_fadvise(fd, from, len, POSIX_FADV_DONTNEED);
}

int ReserveSpace(int fd, int64_t size) {
#if defined(FALLOC_FL_KEEP_SIZE)
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return 0;
  // Only a full disk or an exhausted quota is a failure; any other error, such as a file system
  // without fallocate, counts as success.
  return errno == ENOSPC || errno == EDQUOT ? -1 : 0;
#else
  (void)fd, (void)size;
  return 0;
#endif
}

void AdviseSequential(int fd) {
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}
int SetFilePermissions(int fd, uint32_t mode) {
  return ::fchmod(fd, static_cast<mode_t>(mode));
}
int RestrictToOwner(int fd) {
  return ::fchmod(fd, 0600);
}

int StatPath(const std::string& path, FileInfo& out) {
  struct stat st;
  // A link whose target is gone fails here, while LinkStatPath still describes it. On failure
  // `out` is left untouched.
  if (::stat(path.c_str(), &st) != 0) return -1;
  Fill(st, out);
  return 0;
}

int LinkStatPath(const std::string& path, FileInfo& out) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  Fill(st, out);
  return 0;
}

int StatFile(int fd, FileInfo& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  Fill(st, out);
  return 0;
}

int MakeDir(const std::string& path, int mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode));
}
int SetPermissions(const std::string& path, uint32_t mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

int RemoveFile(const std::string& path) {
  return ::unlink(path.c_str());
}
int RemoveDir(const std::string& path) {
  return ::rmdir(path.c_str());
}
bool FolderIgnoresCase(const std::string& folder) {
  // A fresh name in lower case, looked for in upper case.
  const std::string pid = std::to_string(::getpid());
  const std::string lower = folder + "/.drovelin-case-probe-" + pid;
  const std::string upper = folder + "/.DROVELIN-CASE-PROBE-" + pid;
  // O_EXCL guarantees that the probe is a new file, so the unlink below cannot remove one that was
  // already there.
  const int fd = ::open(lower.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  struct stat st {};
  // With process ID 42, .drovelin-case-probe-42 was created and .DROVELIN-CASE-PROBE-42 is looked
  // up; finding it means both names reach one file. This has to happen before the unlink.
  const bool blind = ::stat(upper.c_str(), &st) == 0;
  ::unlink(lower.c_str());
  return blind;
}

namespace {

// Above the range of Unicode: a byte that starts no whole UTF-8 character stands for itself.
constexpr char32_t kLoneByte = 0x110000;

// Needs i < s.size() and moves `i` on by at least one byte, so the caller's loop ends on malformed
// input too. Bytes C3 A9 give one extra byte, lead bits 3, then (3 << 6) | 0x29 = 0xE9.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i++]);
  if (lead < 0x80) return lead;
  const size_t extra = lead >= 0xC0 && lead < 0xE0   ? 1
                       : lead >= 0xE0 && lead < 0xF0 ? 2
                       : lead >= 0xF0 && lead < 0xF8 ? 3
                                                     : 0;
  // A stray continuation byte or a character cut off by the end of the string: 0xFF becomes
  // 0x1100FF, which no real character can equal.
  if (extra == 0 || i + extra > s.size()) return kLoneByte + lead;
  char32_t cp = lead & (0x3F >> extra);
  for (size_t k = 0; k < extra; ++k) {
    const auto next = static_cast<unsigned char>(s[i + k]);
    // `i` stands just past the lead byte here, so the bytes after it are decoded afresh.
    if ((next & 0xC0) != 0x80) return kLoneByte + lead;
    cp = (cp << 6) | (next & 0x3F);
  }
  i += extra;
  return cp;
}

char32_t UpperCase(char32_t c) {
  // Created once and kept for the life of the process. A fixed locale keeps the hash independent
  // of the one the process runs in.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (c >= kLoneByte) return c;
  // Without that locale only ASCII letters are folded.
  if (utf8 == nullptr) return c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c;
  return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), utf8));
}

void DropTrailingDotsAndSpaces(std::u32string& name, size_t part_start) {
  while (name.size() > part_start && (name.back() == U'.' || name.back() == U' ')) {
    name.pop_back();
  }
}

}  // namespace

// Works on one path component at a time. "Ab. /c." is folded to "AB/C", so it hashes like "ab/C".
// Different paths may still share a hash, so equality needs its own check.
size_t CaseBlindHash(const std::string& path) {
  std::u32string folded;
  folded.reserve(path.size());
  size_t part_start = 0;
  for (size_t i = 0; i < path.size();) {
    const char32_t c = NextCodePoint(path, i);
    if (c == U'/') {
      DropTrailingDotsAndSpaces(folded, part_start);
      // The slash is pushed just below, so the next component starts one past it; trimming never
      // reaches back over the slash.
      part_start = folded.size() + 1;
    }
    folded.push_back(UpperCase(c));
  }
  DropTrailingDotsAndSpaces(folded, part_start);
  return std::hash<std::u32string>{}(folded);
}
int RenameReplacing(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str());
}

int OpenUnnamedFile(const std::string& folder, int mode) {
  return OpenUnnamedIn(AT_FDCWD, folder.c_str(), mode);
}

int LinkUnnamedFile(int fd, const std::string& path) {
  return LinkUnnamedFileAt(fd, AT_FDCWD, path);
}

int OpenFolder(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int OpenFileAt(int folder, const std::string& name, int flags, int mode) {
  return ::openat(folder, name.c_str(), flags | O_CLOEXEC, mode);
}

int StatAt(int folder, const std::string& name, FileInfo& out) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, 0) != 0) return -1;
  Fill(st, out);
  return 0;
}

int OpenUnnamedFileAt(int folder, int mode) {
  // O_TMPFILE wants a directory's path, and "." is the folder itself.
  return OpenUnnamedIn(folder, ".", mode);
}

int LinkUnnamedFileAt(int fd, int folder, const std::string& name) {
  // Naming the descriptor itself skips resolving its entry in /proc. Without the right to read
  // any folder, kernels before 6.10 (and later ones, for a file opened under other credentials)
  // refuse that with ENOENT; the /proc form is used from then on. A genuine ENOENT (the folder
  // is gone) fails in that form too, so it comes back as it was.
  static std::atomic<bool> empty_path_refused{false};
  if (!empty_path_refused.load(std::memory_order_relaxed)) {
    if (LinkDescriptor(fd, folder, name) == 0) return 0;
    // Errors such as EEXIST are final; the /proc form would not change them.
    if (errno != ENOENT) return -1;
    if (LinkThroughProc(fd, folder, name) != 0) return -1;
    // Set only once the /proc form has worked, so a vanished folder does not switch the whole
    // process over. Relaxed order is enough: the flag guards no other data, and a thread that
    // misses it just tries both forms.
    empty_path_refused.store(true, std::memory_order_relaxed);
    return 0;
  }
  return LinkThroughProc(fd, folder, name);
}

bool FolderAppliesUmask(int folder) {
#ifdef __linux__
  // A size of 0 asks only for the attribute's length; any length means a default ACL exists.
  if (::fgetxattr(folder, "system.posix_acl_default", nullptr, 0) >= 0) return false;
  // No such attribute, or no ACL support at all. Other errors leave the question open and give
  // false.
  return errno == ENODATA || errno == EOPNOTSUPP;
#else
  (void)folder;
  return false;
#endif
}

uint32_t ReadUmask() {
  // Linux shows it in /proc; setting and restoring it would briefly loosen it for every thread.
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
      // The value is octal: "0022" is read as 18, which is 022. Other lines fail on the literal
      // text and the loop goes on.
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(f);
    if (found) return mask & 0777;
  }
  // umask can only be read by setting it, hence the second call that puts it back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask & 0777;
}

int SetModTime(int fd, int64_t sec) {
  timespec times[2] = {{sec, 0}, {sec, 0}};
  return ::futimens(fd, times);
}

int SetModTimePath(const std::string& path, int64_t sec) {
  // The first entry is the access time, the second the modification time.
  timespec times[2] = {{sec, 0}, {sec, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(::getpid());
}

namespace {

// Calls `take` with each name in the folder but "." and "..".
template <typename Take>
bool ForEachName(const std::string& path, Take take) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return false;
  while (dirent* de = ::readdir(d)) {
    // This view points into readdir's buffer, which the next call may overwrite, so `take` must
    // copy a name it keeps.
    const std::string_view name = de->d_name;
    if (name != "." && name != "..") take(name);
  }
  ::closedir(d);
  return true;
}

}  // namespace

bool ListDir(const std::string& path, std::vector<std::string>& names, std::string_view suffix) {
  return ForEachName(path, [&](std::string_view name) {
    // An empty suffix matches every name.
    if (name.ends_with(suffix)) names.emplace_back(name);
  });
}

// The listing gives no size or time here: every entry needs its own look.
bool ListDirEntries(const std::string& path, std::vector<DirEntry>& entries) {
  return ForEachName(path, [&](std::string_view name) {
    entries.push_back(DirEntry{std::string(name), FileInfo{}});
  });
}

}  // namespace drovelin::platform
