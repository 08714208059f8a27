#ifndef _WIN32
// Opening folders and files with the desktop's handler through xdg-open.
#include "app/desktop.h"
#include "app/process.h"
#include "core/strings.h"

namespace drovelin {
namespace {
constexpr const char* kOpener = "xdg-open";
}  // namespace

std::vector<std::string> openCommandArgs(const std::string& path) {
  // A relative name starting with "-" would read as an option of the opener.
  if (HasPrefix(path, "-")) return {kOpener, "./" + path};
  return {kOpener, path};
}

Error openFileWithDefaultApp(const std::string& path) {
  return app::StartDetached(openCommandArgs(path));
}

}  // namespace drovelin
#endif  // _WIN32
