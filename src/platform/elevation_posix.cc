#include "platform/elevation.h"

namespace drovelin::platform {

Result<int> RunHidden(const std::vector<std::string>&, std::string*) {
  return Errorf("running a hidden system tool is not available on this system");
}

Error StartElevated(const std::string&, const std::string&) {
  return Errorf("elevation through the shell is not available on this system");
}

}  // namespace drovelin::platform
