// Files dropped on the window arrive as a text/uri-list; the page wants local paths.
#pragma once

#include <string>
#include <vector>

namespace drovelin {

// Event that carries dropped paths to the page.
inline constexpr const char* kFileDropEvent = "fileDrop";

// The local paths of the file:// entries of a text/uri-list, in order, without duplicates.
// Comment lines ("#...") and entries that are not local files are skipped.
std::vector<std::string> UriListToPaths(const std::string& uri_list);

}  // namespace drovelin
