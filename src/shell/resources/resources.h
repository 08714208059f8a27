// The page's files, compiled into the program at build time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace drovelin {

struct Resource {
  const char* path;  // relative to the page root, "/" separators, e.g. "src/main.js"
  const unsigned char* data;
  size_t size;
};

const std::vector<Resource>& Resources();
// The resource at `path` ("" and "/" mean index.html); nullptr when there is none.
const Resource* FindPageResource(std::string_view path);
// Content type by file name extension.
std::string MimeTypeFor(std::string_view path);

}  // namespace drovelin
