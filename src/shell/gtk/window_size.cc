#include "shell/gtk/window_size.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/sys.h"

namespace drovelin {
namespace {

// Anything larger is a damaged file, not a screen.
constexpr int kLargestSide = 16384;
constexpr mode_t kFolderMode = 0700;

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
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto w = doc.find("width");
  auto h = doc.find("height");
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
  mkdir(folder.c_str(), kFolderMode);
  // Through a new file and a rename, so a crash never leaves half a file behind.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << nlohmann::json{{"width", size.width}, {"height", size.height}}.dump() << "\n";
    if (!out) {
      unlink(tmp.c_str());
      return;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
}

}  // namespace drovelin
