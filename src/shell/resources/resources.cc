/*
 * Looks up the page's built-in files by exact, case-sensitive path and picks a content type from a
 * path's ending.
 */
#include "shell/resources/resources.h"

#include "core/strings.h"

namespace drovelin {

const Resource* FindPageResource(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Both "" and "///" arrive here empty, since the loop above has dropped every leading slash.
  if (path.empty()) path = "index.html";
  for (const auto& r : Resources()) {
    if (path == r.path) return &r;
  }
  return nullptr;
}

std::string MimeTypeFor(std::string_view path) {
  struct Type {
    const char* ext;
    const char* mime;
  };
  static const Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  };
  // No extension in the table is a suffix of another (".mjs" does not end in ".js"), so the order
  // of the entries does not matter.
  for (const auto& t : kTypes) {
    if (HasSuffix(path, t.ext)) return t.mime;
  }
  return "application/octet-stream";
}

}  // namespace drovelin
