// Files by UTF-8 path. A descriptor is a plain int on every platform (on Windows a C runtime
// descriptor over a CreateFileW handle), always binary: no byte of a file is ever translated.
// Failures return -1 (or false) with errno set; Windows errors carry their errno names.
#pragma once

#include <fcntl.h>  // the O_* open flags
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace drovelin::platform {

// Where written bytes go to be thrown away.
#ifdef _WIN32
inline constexpr const char* kNullDevice = "NUL";
#else
inline constexpr const char* kNullDevice = "/dev/null";
#endif

// The longest name of one folder entry in bytes. Windows counts 255 UTF-16 units, and a UTF-8
// name of 255 bytes never has more.
inline constexpr size_t kNameMax = 255;

// The errno of an exhausted disk quota (Windows reports a full disk for both).
#ifdef EDQUOT
inline constexpr int kQuotaExceeded = EDQUOT;
#else
inline constexpr int kQuotaExceeded = ENOSPC;
#endif

// `flags` are O_RDONLY/O_WRONLY/O_RDWR with O_CREAT, O_EXCL, O_TRUNC, O_APPEND; the
// descriptor is not inherited by child processes. `mode` applies where the system has modes.
int OpenFile(const std::string& path, int flags, int mode = 0644);
int CloseFile(int fd);
ssize_t ReadFile(int fd, void* buf, size_t len);
ssize_t WriteFile(int fd, const void* buf, size_t len);
// Moves the file position to `offset` from the start.
int SeekFile(int fd, int64_t offset);
int TruncateFile(int fd, int64_t size);
// The written data reaches the disk (fdatasync / FlushFileBuffers).
int SyncFile(int fd);
// Starts writing [from, from+len) to the disk without waiting (a no-op where unsupported).
void StartWriteBack(int fd, int64_t from, int64_t len);
// Lets the system reuse the cached pages of [from, from+len) once they are on the disk; dirty
// pages are written, never dropped. A no-op where unsupported.
void ReleaseCache(int fd, int64_t from, int64_t len);
// Turns on writes that bypass the page cache, where the file's disk takes them well (a local
// ext4 or XFS disk on Linux); false elsewhere, and nothing changes. Such a write starts at a
// whole number of 4096-byte pages, is a whole number of them long, and comes from memory
// aligned as much; the system refuses any other.
bool StartDirectWrites(int fd);
// Back to writes through the page cache.
void StopDirectWrites(int fd);
// Reserves room for `size` bytes without changing the file's size or content; where the system
// cannot, it succeeds and the writes find out.
int ReserveSpace(int fd, int64_t size);
// Hints that the file is read once from start to end.
void AdviseSequential(int fd);
// Sets the permission bits of an open file (Windows files keep their ACL; nothing changes).
int SetFilePermissions(int fd, uint32_t mode);
// Only the owner may read or write it (keys); Windows leaves the inherited ACL of the profile.
int RestrictToOwner(int fd);

enum class FileKind { kNone, kRegular, kDirectory, kLink, kOther };

struct FileInfo {
  FileKind kind = FileKind::kNone;
  int64_t size = 0;
  int64_t mtime_sec = 0;  // seconds since 1970
  int64_t mtime_nsec = 0;
  uint32_t mode = 0;    // permission bits (Windows: 0444 or 0644, folders 0755)
  uint64_t device = 0;  // with `inode`, names the file on this machine
  uint64_t inode = 0;
};

// Follows a symbolic link to what it names.
int StatPath(const std::string& path, FileInfo& out);
// Describes a symbolic link itself (kind kLink).
int LinkStatPath(const std::string& path, FileInfo& out);
int StatFile(int fd, FileInfo& out);

int MakeDir(const std::string& path, int mode);
// Sets the permission bits (Windows files keep their ACL; nothing changes there).
int SetPermissions(const std::string& path, uint32_t mode);
int RemoveFile(const std::string& path);
int RemoveDir(const std::string& path);
// Gives `from` the name `to` in one step, replacing a file already there.
int RenameReplacing(const std::string& from, const std::string& to);
// Whether the folder `folder` takes two names that differ only in case for one, as Windows,
// FAT and exFAT disks and most network shares do. Always true on Windows; elsewhere asked of the
// folder itself, which must exist and take a new file.
bool FolderIgnoresCase(const std::string& folder);
// A hash that is equal for two paths such a folder takes for one file: names in upper case by
// the system's table, and, off Windows (where the safe names have none), without the trailing
// dots and spaces that FAT and exFAT drop.
size_t CaseBlindHash(const std::string& path);
// A file in `folder` that has no name yet: filled, then named with LinkUnnamedFile, it appears
// whole or not at all. -1 where the system or the file system has no such files (a named
// temporary file and RenameReplacing do the same job there).
int OpenUnnamedFile(const std::string& folder, int mode);
// Names a file of OpenUnnamedFile; fails with EEXIST when the name is taken.
int LinkUnnamedFile(int fd, const std::string& path);

// A folder held open, so that many calls on its entries skip walking its path again and all
// land in the same folder even if its path changes meanwhile. -1 with EOPNOTSUPP where the
// system has no such descriptors (Windows): callers use the path-based calls there. Closed
// with CloseFile.
int OpenFolder(const std::string& path);
// The calls above for one entry `name` (no separators) of a folder of OpenFolder.
int OpenFileAt(int folder, const std::string& name, int flags, int mode = 0644);
// StatPath of an entry: a symbolic link is followed to what it names.
int StatAt(int folder, const std::string& name, FileInfo& out);
int OpenUnnamedFileAt(int folder, int mode);
int LinkUnnamedFileAt(int fd, int folder, const std::string& name);
// Whether files created in the folder get their requested mode less the process's umask, and
// nothing else decides (false where a default ACL of the folder takes the umask's place).
bool FolderAppliesUmask(int folder);
// The process's umask (0 on Windows). It is read without changing it where the system allows;
// elsewhere it is set and restored, so call this before other threads create files.
uint32_t ReadUmask();
// Sets the modification (and access) time, whole seconds.
int SetModTime(int fd, int64_t sec);
int SetModTimePath(const std::string& path, int64_t sec);
// Tells this process's temporary names apart from another's.
uint32_t CurrentProcessId();
// The names in a folder, without "." and "..". With `suffix`, only the names that end with it
// are kept, so a large folder costs no memory for the rest.
bool ListDir(const std::string& path, std::vector<std::string>& names,
             std::string_view suffix = {});

// A folder entry with what the listing itself tells about it. Where that is all StatPath would
// tell (Windows: a file that is no link), `info` holds the kind, size, time and mode, but no
// device or inode; otherwise its kind is kNone and the entry needs a look of its own.
struct DirEntry {
  std::string name;
  FileInfo info;
};
// The entries of a folder, without "." and "..".
bool ListDirEntries(const std::string& path, std::vector<DirEntry>& entries);

}  // namespace drovelin::platform
