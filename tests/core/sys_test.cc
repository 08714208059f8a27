#include "core/sys.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace drovelin {
namespace {

TEST(Hostname, MatchesTheSystem) {
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name), 0);
  EXPECT_EQ(GetLocalHostname(), name);
}

TEST(LongPath, WindowsRule) {
  auto abs = [](const std::string& p) -> std::string {
    if (p == "fail") return "";
    if (p.size() > 1 && p[1] == ':') return p;
    if (p.rfind("\\\\", 0) == 0) return p;
    return "C:\\work\\" + p;
  };
  std::string long_rel(250, 'a');
  std::string at_limit = "C:\\" + std::string(237, 'b');  // 240 characters
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\\\\?\\C:\\x", "\\\\?\\C:\\x"},                        // already prefixed
      {"fail", "fail"},                                        // cannot be made absolute
      {"file.txt", "C:\\work\\file.txt"},                      // short: absolute form
      {at_limit, at_limit},                                    // exactly 240
      {at_limit + "c", "\\\\?\\" + at_limit + "c"},            // 241
      {long_rel, "\\\\?\\C:\\work\\" + long_rel},              // relative and long
      {"\\\\server\\" + long_rel, "\\\\server\\" + long_rel},  // network path stays
  };
  for (const auto& c : cases) EXPECT_EQ(toLongPathWindows(c.in, abs), c.want) << c.in;
  EXPECT_EQ(toLongPath("/some/linux/" + long_rel), "/some/linux/" + long_rel);
}

}  // namespace
}  // namespace drovelin
