/*
 * Joins two path parts, adding a "/" only when the folder does not end in one; an empty part
 * yields the other alone.
 */
#include "transfer/local_path.h"

namespace drovelin {

std::string JoinLocal(const std::string& folder, const std::string& rel) {
  if (folder.empty()) return rel;
  if (rel.empty()) return folder;
  if (folder.back() == '/') return folder + rel;
  return folder + "/" + rel;
}

}  // namespace drovelin
