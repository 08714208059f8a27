/*
 * Checks the MIME type chosen for a path and that the page lookup gives null for names that are
 * not in its table.
 */
#include "shell/resources/resources.h"

#include <gtest/gtest.h>

namespace drovelin {
namespace {

TEST(Resources, MimeTypesByExtension) {
  // The last case has no type of its own and falls back to plain bytes.
  struct Case {
    const char* path;
    const char* mime;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"src/main.js", "text/javascript; charset=utf-8"},
      {"src/style.css", "text/css; charset=utf-8"},
      {"x.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(MimeTypeFor(c.path), c.mime) << c.path;
}

TEST(Resources, LookupNeverLeavesTheTable) {
  EXPECT_EQ(FindPageResource("../../etc/passwd"), nullptr);
  EXPECT_EQ(FindPageResource("/no/such/file.js"), nullptr);
  // The root names the page itself whenever the page is built in.
  if (const Resource* index = FindPageResource("index.html")) {
    // Compares addresses: both names must lead to the same entry.
    EXPECT_EQ(FindPageResource("/"), index);
  }
}

}  // namespace
}  // namespace drovelin
