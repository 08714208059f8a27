// Small desktop services around a transfer: size texts, default folders, a typed text turned
// into a file, opening folders and files with the system's handler, and the native dialogs
// that the window shell provides.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/open.h"

namespace drovelin {

// "1023 B", "1.00 KB", "1.50 MB", "2.00 GB".
std::string FormatSize(int64_t n);
// Shortens a name to at most `max` bytes as stem + "..." + extension.
std::string truncateFileName(const std::string& name, int max);

// The folder of the running executable (the folder holding a macOS bundle for a bundled one).
std::string GetCurrentDir();
// The pure rule behind GetCurrentDir for a known executable folder.
std::string appFolderOf(const std::string& exe_dir);
// ~/Downloads/drovelin, created when missing.
std::string GetDownloadsDir();

// Stores `text` as clipboard_YYYYMMDD_HHMMSS.txt in the temporary folder; returns its path.
Result<std::string> SaveTextToTemp(const std::string& text);
// "clipboard_20240131_235959.txt" for that local time.
std::string clipboardFileName(const std::tm& local);

// Opens a folder (path cleaned first) in the file manager; "" on success, else why it failed:
// the folder is gone, or no file manager took it.
std::string OpenFolder(const std::string& path);
// Opens a file with its default application; the path is passed unchanged.
Error OpenFile(const std::string& path);
using platform::openCommandArgs;
using platform::openFileWithDefaultApp;
using platform::openFolderAndWait;

// The native dialogs and window sizing belong to the window shell; the shell implements this.
class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // Several files; an empty list when the user cancels.
  virtual Result<std::vector<std::string>> OpenMultipleFilesDialog(const std::string& title) = 0;
  // One folder; "" when the user cancels.
  virtual Result<std::string> OpenDirectoryDialog(const std::string& title) = 0;
  virtual void SetWindowSize(int width, int height) = 0;
};

inline constexpr const char* kSelectFilesTitle = "Select Files";
inline constexpr const char* kSelectFolderTitle = "Select Folder";
inline constexpr const char* kSelectOutputFolderTitle = "Select Save Location";
inline constexpr int kResetWindowWidth = 500;
inline constexpr int kResetWindowHeight = 600;

Result<std::vector<std::string>> SelectFiles(DesktopShell& shell);
Result<std::string> SelectFolder(DesktopShell& shell);
Result<std::string> SelectOutputFolder(DesktopShell& shell);
void ResizeWindow(DesktopShell& shell, int width, int height);
void ResetWindowSize(DesktopShell& shell);

}  // namespace drovelin
