// The window's size between runs: kept in the user's settings folder, read when the window
// opens and written when it closes.
#pragma once

#include <optional>
#include <string>

namespace drovelin {

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

// ~/.drovelin/window.json; "" without a home folder.
std::string WindowSizeFile();
// The stored size, or nothing when the file is missing, unreadable or holds no usable size.
std::optional<WindowSize> LoadWindowSize(const std::string& path);
// Best effort: a size that cannot be stored is simply not remembered.
void SaveWindowSize(const std::string& path, WindowSize size);

}  // namespace drovelin
