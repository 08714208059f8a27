#include "transfer/receiver_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "core/strings.h"

namespace drovelin {
namespace {

TEST(ReceiverPaths, SanitizePath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"../../x/y", "x/y"},
      {"C:/Windows/a.txt", "C_/Windows/a.txt"},
      {"a//b/./c", "a/b/c"},
      {"what?.txt", "what_.txt"},
      {"dir\\sub\\f.txt", "dir/sub/f.txt"},
      {"/etc/passwd", "etc/passwd"},
      {"..\\..\\..\\boot.ini", "boot.ini"},
      {"<a>|\"b\"*:c", "_a___b___c"},
      {"...", "..."},
      {"", ""},
      {"./../.", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizePath(c.in), c.out) << c.in;
}

TEST(ReceiverPaths, SanitizeWindowsPathKeepsSeparators) {
  EXPECT_EQ(sanitizeWindowsPath("C:\\a<b>\\c|d?e*f\"g"), "C_\\a_b_\\c_d_e_f_g");
}

TEST(ReceiverPaths, FinalPathStaysInsideOrIsRefused) {
  auto p = FinalPathFor("/save", "../../x/y");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "/save/x/y");
  for (const char* bad : {"", "..", "/", "\\.\\..\\"}) {
    auto r = FinalPathFor("/save", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(),
              Sprintf("invalid file path %s (nothing left after sanitizing)", bad));
  }
  EXPECT_FALSE(FinalPathFor("/save", std::string("a\0b", 3)).ok());
}

TEST(ReceiverPaths, ProtectsTheRunningProgramAndItsConfig) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  std::filesystem::path exe(std::string(buf, static_cast<size_t>(n)));
  ProtectedSet set = buildProtectedFiles();
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.count(ToLower(exe.string())));
  auto dir = exe.parent_path();
  EXPECT_TRUE(isProtectedFile(set, exe.string()));
  EXPECT_TRUE(isProtectedFile(set, (dir / "config.json").string()));
  EXPECT_TRUE(isProtectedFile(set, (dir / "CONFIG.json.sample").string()));
  EXPECT_TRUE(isProtectedFile(set, (dir / "sub" / ".." / "config.json").string()));
  EXPECT_FALSE(isProtectedFile(set, (dir / "config.json.bak").string()));
  EXPECT_FALSE(isProtectedFile(set, (dir / "sub" / "config.json").string()));
  EXPECT_FALSE(isProtectedFile({}, exe.string()));
}

}  // namespace
}  // namespace drovelin
