#include "app/desktop.h"

#include <cerrno>

#include "app/paths.h"
#include "core/strings.h"
#include "core/sys.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace drovelin {
namespace {

constexpr int64_t kKiB = int64_t{1} << 10;
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int kMinStemRoom = 5;
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kTextFileMode = 0644;
constexpr mode_t kPrivateFileMode = 0600;
constexpr int kCreateAttempts = 100;

// A new file of a random name beside `path`, only ours (O_EXCL: nothing planted is followed).
Result<std::pair<int, std::string>> CreatePrivateFile(const std::string& path) {
  for (int i = 0; i < kCreateAttempts; ++i) {
    uint64_t r = 0;
    if (!platform::SecureRandom(&r, sizeof r)) return Errorf("no random source");
    std::string tmp = app::JoinPath(
        app::DirName(path), Sprintf(".drovelin-%016llx", static_cast<unsigned long long>(r)));
    int fd = platform::OpenFile(tmp, O_RDWR | O_CREAT | O_EXCL, kPrivateFileMode);
    if (fd >= 0) return std::make_pair(fd, tmp);
    if (errno != EEXIST) return Error::FromErrno(errno);
  }
  return Errorf("no free temporary name");
}

// Writes through a private file that then replaces `path` by rename, so a link planted under
// the predictable name in the shared temporary folder is replaced, never followed.
Error ReplaceFile(const std::string& path, const std::string& data, mode_t mode) {
  auto created = CreatePrivateFile(path);
  if (!created.ok()) return Wrap("open " + path, created.error());
  auto [fd, tmp] = *created;
  Error err = app::WriteAll(fd, data.data(), data.size());
  if (!err && platform::SetFilePermissions(fd, mode) != 0) err = Error::FromErrno(errno);
  if (platform::CloseFile(fd) != 0 && !err) err = Error::FromErrno(errno);
  if (!err && platform::RenameReplacing(tmp, path) != 0) err = Error::FromErrno(errno);
  if (err) {
    platform::RemoveFile(tmp);
    return Wrap("write " + path, err);
  }
  return {};
}

}  // namespace

std::string FormatSize(int64_t n) {
  if (n >= kGiB) return Sprintf("%.2f GB", static_cast<double>(n) / static_cast<double>(kGiB));
  if (n >= kMiB) return Sprintf("%.2f MB", static_cast<double>(n) / static_cast<double>(kMiB));
  if (n < kKiB) return Sprintf("%lld B", static_cast<long long>(n));
  return Sprintf("%.2f KB", static_cast<double>(n) / static_cast<double>(kKiB));
}

std::string truncateFileName(const std::string& name, int max) {
  if (static_cast<int64_t>(name.size()) <= max) return name;
  std::string stem = name;
  std::string ext;
  size_t special = name.find_last_of("./\\");
  if (special != std::string::npos && special > 0 && name[special] == '.') {
    ext = name.substr(special);
    stem = name.substr(0, special);
  }
  int64_t room = int64_t{max} - static_cast<int64_t>(ext.size()) - 3;
  if (room < kMinStemRoom) return "..." + ext;
  return stem.substr(0, static_cast<size_t>(room)) + "..." + ext;
}

std::string appFolderOf(const std::string& exe_dir) {
  std::string dir = app::CleanPath(exe_dir);
  std::string parent = app::DirName(dir);
  if (app::BaseName(dir) == "MacOS" && app::BaseName(parent) == "Contents") {
    return app::DirName(app::DirName(parent));
  }
  return dir;
}

std::string GetCurrentDir() {
  if (std::string exe = SelfExecutablePath(); !exe.empty()) {
    return appFolderOf(app::DirName(exe));
  }
  return app::CleanPath(platform::AbsolutePath("."));
}

std::string GetDownloadsDir() {
  std::string home = HomeDir();
  if (home.empty()) return GetCurrentDir();
  std::string downloads = app::JoinPath(home, "Downloads");
  std::string candidate = app::JoinPath(downloads, "drovelin");
  platform::FileInfo info;
  if (platform::StatPath(candidate, info) != 0 && errno == ENOENT) {
    if (app::MakeDirs(candidate, kFolderMode)) return downloads;
  }
  return candidate;
}

std::string clipboardFileName(const std::tm& local) {
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return Sprintf("clipboard_%s.txt", stamp);
}

Result<std::string> SaveTextToTemp(const std::string& text) {
  if (text.empty()) return Errorf("text is empty");
  std::time_t now = std::time(nullptr);
  std::tm local = platform::LocalTime(now);
  std::string path = app::JoinPath(app::TempFolder(), clipboardFileName(local));
  if (Error err = ReplaceFile(path, text, kTextFileMode)) {
    return Wrap("failed to write temp file", err);
  }
  return path;
}

std::string OpenFolder(const std::string& path) {
  std::string folder = app::CleanPath(path);
  platform::FileInfo info;
  if (platform::StatPath(folder, info) != 0) {
    return Sprintf("%s no longer exists (moved or deleted?)", folder.c_str());
  }
  if (info.kind != platform::FileKind::kDirectory)
    return Sprintf("%s is not a folder", folder.c_str());
  Error err = openFolderAndWait(folder);
  return err ? err.message() : "";
}

Error OpenFile(const std::string& path) {
  return openFileWithDefaultApp(path);
}

Result<std::vector<std::string>> SelectFiles(DesktopShell& shell) {
  return shell.OpenMultipleFilesDialog(kSelectFilesTitle);
}

Result<std::string> SelectFolder(DesktopShell& shell) {
  return shell.OpenDirectoryDialog(kSelectFolderTitle);
}

Result<std::string> SelectOutputFolder(DesktopShell& shell) {
  return shell.OpenDirectoryDialog(kSelectOutputFolderTitle);
}

void ResizeWindow(DesktopShell& shell, int width, int height) {
  shell.SetWindowSize(width, height);
}

void ResetWindowSize(DesktopShell& shell) {
  shell.SetWindowSize(kResetWindowWidth, kResetWindowHeight);
}

}  // namespace drovelin
