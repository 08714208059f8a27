/*
 * Stores the window's width and height as a small JSON object and reads them back, treating a
 * damaged file the same as no stored size. Loading and saving apply the same range check, so a
 * size outside it is neither written nor returned. An empty path, which stands for no home folder,
 * makes both do nothing.
 */
#include "shell/gtk/window_size.h"

#include <nlohmann/json.hpp>

#include "core/file.h"
#include "core/sys.h"

namespace drovelin {
namespace {

// Anything larger is a damaged file, not a screen.
constexpr int kLargestSide = 16384;
constexpr int kFolderMode = 0700;
constexpr int kFileMode = 0644;

bool Usable(int side) {
  return side > 0 && side <= kLargestSide;
}

}  // namespace

std::string WindowSizeFile() {
  std::string home = HomeDir();
  if (home.empty()) return "";
  return home + "/.drovelin/window.json";
}

std::optional<WindowSize> LoadWindowSize(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto text = ReadWholeFile(path);
  if (!text.ok()) return std::nullopt;
  // With exceptions off, broken JSON gives a discarded value, which is not an object and so ends
  // at the check below.
  auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto w = doc.find("width");
  auto h = doc.find("height");
  // A fraction such as 800.5 or a string is refused here, as get<int> would truncate the one and
  // throw on the other.
  if (w == doc.end() || h == doc.end() || !w->is_number_integer() || !h->is_number_integer()) {
    return std::nullopt;
  }
  WindowSize size{w->get<int>(), h->get<int>()};
  if (!Usable(size.width) || !Usable(size.height)) return std::nullopt;
  return size;
}

void SaveWindowSize(const std::string& path, WindowSize size) {
  if (path.empty() || !Usable(size.width) || !Usable(size.height)) return;
  std::string folder = path.substr(0, path.rfind('/'));
  IgnoreError(MakeDirs(folder, kFolderMode), "the file cannot be written then and is not needed");
  // In one step, so a crash never leaves half a file behind.
  std::string text = nlohmann::json{{"width", size.width}, {"height", size.height}}.dump() + "\n";
  IgnoreError(ReplaceFileAtomically(path, text, kFileMode),
              "the next start takes the default size");
}

}  // namespace drovelin
