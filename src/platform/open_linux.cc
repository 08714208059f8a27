// Opening folders and files with the desktop's handler through xdg-open.
#include "core/strings.h"
#include "platform/open.h"
#include "platform/process.h"

namespace drovelin::platform {
namespace {
constexpr const char* kOpener = "xdg-open";
}  // namespace

std::vector<std::string> openCommandArgs(const std::string& path) {
  // A relative name starting with "-" would read as an option of the opener.
  if (HasPrefix(path, "-")) return {kOpener, "./" + path};
  return {kOpener, path};
}

Error openFileWithDefaultApp(const std::string& path) {
  return StartDetached(openCommandArgs(path));
}

}  // namespace drovelin::platform
