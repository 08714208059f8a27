#include <io.h>
#include <windows.h>

#include <cerrno>
#include <functional>
#include <string_view>

#include "platform/file.h"
#include "platform/windows_text.h"

namespace drovelin::platform {
namespace {

// 100-nanosecond ticks between 1601-01-01 (FILETIME) and 1970-01-01.
constexpr int64_t kEpochTicks = 116444736000000000;

int Fail() {
  errno = ErrnoFromWin32(GetLastError());
  return -1;
}

HANDLE HandleOf(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

int64_t TicksOf(FILETIME ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

FILETIME FileTimeOf(int64_t sec) {
  uint64_t ticks = static_cast<uint64_t>(sec * 10000000 + kEpochTicks);
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

void FillTime(FILETIME ft, FileInfo& out) {
  int64_t since = TicksOf(ft) - kEpochTicks;
  out.mtime_sec = since / 10000000;
  out.mtime_nsec = (since % 10000000) * 100;
  if (out.mtime_nsec < 0) {
    out.mtime_sec -= 1;
    out.mtime_nsec += 1000000000;
  }
}

FileKind KindOf(DWORD attrs, bool links) {
  if (links && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return FileKind::kLink;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return FileKind::kDirectory;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return FileKind::kOther;
  return FileKind::kRegular;
}

uint32_t ModeOf(DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return 0755;
  return (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
}

int64_t SizeOf(DWORD high, DWORD low) {
  return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

// What a folder listing or an attribute query tells: a link is told as a link.
void FillFromAttributes(DWORD attrs, DWORD size_high, DWORD size_low, FILETIME written,
                        FileInfo& out) {
  out.kind = KindOf(attrs, true);
  out.size = SizeOf(size_high, size_low);
  FillTime(written, out);
  out.mode = ModeOf(attrs);
}

int FillFromHandle(HANDLE h, FileInfo& out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return Fail();
  out.kind =
      GetFileType(h) == FILE_TYPE_DISK ? KindOf(info.dwFileAttributes, false) : FileKind::kOther;
  out.size = SizeOf(info.nFileSizeHigh, info.nFileSizeLow);
  FillTime(info.ftLastWriteTime, out);
  out.mode = ModeOf(info.dwFileAttributes);
  out.device = info.dwVolumeSerialNumber;
  out.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return 0;
}

// A handle for reading attributes or setting times; folders need backup semantics to open.
HANDLE OpenForAttributes(const std::string& path, DWORD access) {
  return CreateFileW(Utf8ToWide(path).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

int OpenFile(const std::string& path, int flags, int /*mode*/) {
  DWORD access = 0;
  int crt = _O_BINARY | _O_NOINHERIT;
  switch (flags & (O_RDONLY | O_WRONLY | O_RDWR)) {
    case O_WRONLY:
      access = GENERIC_WRITE;
      crt |= _O_WRONLY;
      break;
    case O_RDWR:
      access = GENERIC_READ | GENERIC_WRITE;
      crt |= _O_RDWR;
      break;
    default:
      access = GENERIC_READ;
      crt |= _O_RDONLY;
  }
  if (flags & O_APPEND) crt |= _O_APPEND;
  DWORD disposition = OPEN_EXISTING;
  if ((flags & O_CREAT) && (flags & O_EXCL)) {
    disposition = CREATE_NEW;
  } else if ((flags & O_CREAT) && (flags & O_TRUNC)) {
    disposition = CREATE_ALWAYS;
  } else if (flags & O_CREAT) {
    disposition = OPEN_ALWAYS;
  } else if (flags & O_TRUNC) {
    disposition = TRUNCATE_EXISTING;
  }
  // Others may read, and rename or delete the name, while we hold the file, as on Linux.
  HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail();
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
    return -1;
  }
  return fd;
}

int CloseFile(int fd) {
  return _close(fd);
}

ssize_t ReadFile(int fd, void* buf, size_t len) {
  unsigned chunk = len > 0x40000000 ? 0x40000000 : static_cast<unsigned>(len);
  return _read(fd, buf, chunk);
}

ssize_t WriteFile(int fd, const void* buf, size_t len) {
  unsigned chunk = len > 0x40000000 ? 0x40000000 : static_cast<unsigned>(len);
  return _write(fd, buf, chunk);
}

int SeekFile(int fd, int64_t offset) {
  return _lseeki64(fd, offset, SEEK_SET) < 0 ? -1 : 0;
}

int TruncateFile(int fd, int64_t size) {
  errno_t e = _chsize_s(fd, size);
  if (e != 0) {
    errno = e;
    return -1;
  }
  return 0;
}

int SyncFile(int fd) {
  return FlushFileBuffers(HandleOf(fd)) ? 0 : Fail();
}

void StartWriteBack(int, int64_t, int64_t) {}

// Unbuffered writes would need the handle opened so; the cache serves.
bool StartDirectWrites(int) {
  return false;
}

void StopDirectWrites(int) {}

void ReleaseCache(int, int64_t, int64_t) {}

void AdviseSequential(int) {}

int ReserveSpace(int, int64_t) {
  return 0;
}

int SetFilePermissions(int, uint32_t) {
  return 0;
}

int RestrictToOwner(int) {
  return 0;
}

int StatPath(const std::string& path, FileInfo& out) {
  HANDLE h = OpenForAttributes(path, 0);
  if (h == INVALID_HANDLE_VALUE) return Fail();
  int r = FillFromHandle(h, out);
  CloseHandle(h);
  return r;
}

int LinkStatPath(const std::string& path, FileInfo& out) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Utf8ToWide(path).c_str(), GetFileExInfoStandard, &data)) return Fail();
  FillFromAttributes(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow,
                     data.ftLastWriteTime, out);
  return 0;
}

int StatFile(int fd, FileInfo& out) {
  return FillFromHandle(HandleOf(fd), out);
}

int MakeDir(const std::string& path, int) {
  return CreateDirectoryW(Utf8ToWide(path).c_str(), nullptr) ? 0 : Fail();
}

// A read-only attribute would make the next transfer of the same name fail to replace it, so
// received permission bits are not mapped onto Windows files.
int SetPermissions(const std::string&, uint32_t) {
  return 0;
}

int RemoveFile(const std::string& path) {
  return DeleteFileW(Utf8ToWide(path).c_str()) ? 0 : Fail();
}

int RemoveDir(const std::string& path) {
  return RemoveDirectoryW(Utf8ToWide(path).c_str()) ? 0 : Fail();
}

bool FolderIgnoresCase(const std::string&) {
  return true;
}

size_t CaseBlindHash(const std::string& path) {
  const std::wstring wide = Utf8ToWide(path);
  // The invariant upper case is the one file systems compare names by.
  std::wstring upper(wide.size(), L'\0');
  const int n = wide.empty() ? 0
                             : LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                                             static_cast<int>(wide.size()), upper.data(),
                                             static_cast<int>(upper.size()), nullptr, nullptr, 0);
  if (n <= 0) return std::hash<std::wstring>{}(wide);
  upper.resize(static_cast<size_t>(n));
  return std::hash<std::wstring>{}(upper);
}

// Not write-through: that waits for the disk on every rename, one per received small file, and
// a rename is no more durable on Linux either. Large files are flushed before they are renamed.
int RenameReplacing(const std::string& from, const std::string& to) {
  BOOL ok =
      MoveFileExW(Utf8ToWide(from).c_str(), Utf8ToWide(to).c_str(), MOVEFILE_REPLACE_EXISTING);
  return ok ? 0 : Fail();
}

int OpenUnnamedFile(const std::string&, int) {
  errno = EOPNOTSUPP;
  return -1;
}

int LinkUnnamedFile(int, const std::string&) {
  errno = EOPNOTSUPP;
  return -1;
}

// Folder descriptors are not kept here: callers use the path-based calls.
int OpenFolder(const std::string&) {
  errno = EOPNOTSUPP;
  return -1;
}

int OpenFileAt(int, const std::string&, int, int) {
  errno = EOPNOTSUPP;
  return -1;
}

int StatAt(int, const std::string&, FileInfo&) {
  errno = EOPNOTSUPP;
  return -1;
}

int OpenUnnamedFileAt(int, int) {
  errno = EOPNOTSUPP;
  return -1;
}

int LinkUnnamedFileAt(int, int, const std::string&) {
  errno = EOPNOTSUPP;
  return -1;
}

bool FolderAppliesUmask(int) {
  return false;
}

uint32_t ReadUmask() {
  return 0;
}

int SetModTime(int fd, int64_t sec) {
  FILETIME ft = FileTimeOf(sec);
  return SetFileTime(HandleOf(fd), nullptr, &ft, &ft) ? 0 : Fail();
}

int SetModTimePath(const std::string& path, int64_t sec) {
  HANDLE h = OpenForAttributes(path, FILE_WRITE_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return Fail();
  FILETIME ft = FileTimeOf(sec);
  int r = SetFileTime(h, nullptr, &ft, &ft) ? 0 : Fail();
  CloseHandle(h);
  return r;
}

uint32_t CurrentProcessId() {
  return GetCurrentProcessId();
}

namespace {

// Calls `take` with each entry's find data but "." and "..". The basic level skips the short
// names and the large fetch reads the folder in bigger steps.
template <typename Take>
bool ForEachFound(const std::string& path, Take take) {
  std::wstring pattern = Utf8ToWide(path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                              nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;  // an empty folder
    Fail();
    return false;
  }
  do {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") take(data);
  } while (FindNextFileW(h, &data));
  FindClose(h);
  return true;
}

}  // namespace

bool ListDir(const std::string& path, std::vector<std::string>& names, std::string_view suffix) {
  return ForEachFound(path, [&](const WIN32_FIND_DATAW& data) {
    std::string name = WideToUtf8(data.cFileName);
    if (name.ends_with(suffix)) names.push_back(std::move(name));
  });
}

// A plain file's find data carries what StatPath would read through a handle of its own, which
// costs an open per file. Folders (whose identity guards against loops), links and devices
// still get their own look.
bool ListDirEntries(const std::string& path, std::vector<DirEntry>& entries) {
  constexpr DWORD kNeedsLook =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  return ForEachFound(path, [&](const WIN32_FIND_DATAW& data) {
    DirEntry entry{WideToUtf8(data.cFileName), FileInfo{}};
    if ((data.dwFileAttributes & kNeedsLook) == 0) {
      FillFromAttributes(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow,
                         data.ftLastWriteTime, entry.info);
    }
    entries.push_back(std::move(entry));
  });
}

}  // namespace drovelin::platform
