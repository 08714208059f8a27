/*
 * Helpers behind the desktop front end: text for sizes and file names, the choice of default
 * folders, saving text to a temporary file, opening files and folders, and window requests. They
 * keep no state of their own. The path functions normalise through the app path helpers, and the
 * window functions just forward to the shell they are given.
 */
#include "app/desktop.h"

#include <cerrno>

#include "app/paths.h"
#include "core/file.h"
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
constexpr int kFolderMode = 0755;
constexpr int kTextFileMode = 0644;

}  // namespace

// Units are steps of 1024 despite the short labels: 1023 gives "1023 B" and 1536 gives "1.50 KB".
// Negative numbers fall through to the plain byte form.
std::string FormatSize(int64_t n) {
  if (n >= kGiB) return Sprintf("%.2f GB", static_cast<double>(n) / static_cast<double>(kGiB));
  if (n >= kMiB) return Sprintf("%.2f MB", static_cast<double>(n) / static_cast<double>(kMiB));
  if (n < kKiB) return Sprintf("%lld B", static_cast<long long>(n));
  return Sprintf("%.2f KB", static_cast<double>(n) / static_cast<double>(kKiB));
}

// Lengths are in bytes. "verylongname.txt" with max 12 leaves 12 - 4 - 3 = 5 bytes for the stem
// and gives "veryl....txt"; with max 11 only 4 would remain, so the stem is dropped and "....txt"
// is returned.
std::string truncateFileName(const std::string& name, int max) {
  if (static_cast<int64_t>(name.size()) <= max) return name;
  std::string stem = name;
  std::string ext;
  size_t special = name.find_last_of("./\\");
  // A dot counts as the start of an extension only after the last separator and not as the first
  // character, so ".profile" has none.
  if (special != std::string::npos && special > 0 && name[special] == '.') {
    ext = name.substr(special);
    stem = name.substr(0, special);
  }
  // Signed arithmetic lets a long extension make this negative instead of wrapping to a huge size.
  int64_t room = int64_t{max} - static_cast<int64_t>(ext.size()) - 3;
  if (room < kMinStemRoom) return "..." + ext;
  return stem.substr(0, static_cast<size_t>(room)) + "..." + ext;
}

// Inside a macOS bundle the useful folder is the one holding the bundle:
// "/Applications/X.app/Contents/MacOS" gives "/Applications". Other paths are only cleaned.
std::string appFolderOf(const std::string& exe_dir) {
  std::string dir = app::CleanPath(exe_dir);
  std::string parent = app::DirName(dir);
  if (app::BaseName(dir) == "MacOS" && app::BaseName(parent) == "Contents") {
    return app::DirName(app::DirName(parent));
  }
  return dir;
}

std::string GetCurrentDir() {
  // The working directory is used only when the executable's path is unknown.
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
  // The subfolder is created only when it is definitely missing; if that fails, the plain
  // Downloads folder is used instead.
  if (platform::StatPath(candidate, info) != 0 && errno == ENOENT) {
    if (MakeDirs(candidate, kFolderMode)) return downloads;
  }
  return candidate;
}

// The stamp resolves to one second, so two texts saved within the same second share a name and
// SaveTextToTemp replaces the first.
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
  // Through a file of its own that replaces the name, so a link planted under the predictable
  // name in the shared temporary folder is replaced, never followed.
  if (Error err = ReplaceFileAtomically(path, text, kTextFileMode)) {
    return Wrap("failed to write temp file", err);
  }
  return path;
}

// Returns "" on success and otherwise a message for the user, so callers must test the text for
// emptiness.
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

// The shell comes by reference, here and in the functions below, so the caller must rule out a
// null one first, as App::Call does.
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
