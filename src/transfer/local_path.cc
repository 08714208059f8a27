#include "transfer/local_path.h"

#include "core/strings.h"

namespace drovelin {

Error PathError(const char* op, const std::string& path, int errnum) {
  Error e = Error::FromErrno(errnum);
  return {e.kind(), Sprintf("%s %s: %s", op, path.c_str(), e.message().c_str())};
}

std::string JoinLocal(const std::string& folder, const std::string& rel) {
  if (folder.empty()) return rel;
  if (rel.empty()) return folder;
  if (folder.back() == '/') return folder + rel;
  return folder + "/" + rel;
}

}  // namespace drovelin
