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

// Temporary names sit beside the final file and always fit the 255-byte name limit; a long
// name keeps a readable start (never half a character) and a hash of the whole name.
TEST(ReceiverPaths, TemporaryNamesFit) {
  const std::string ascii(250, 'a');
  std::string utf8;
  while (utf8.size() < 250) utf8 += "\xc3\xa9";  // "é", two bytes each
  struct Case {
    std::string name;
    bool kept_whole;
  } cases[] = {{"a.txt", true},
               {std::string(NAME_MAX - 8, 'b'), true},
               {std::string(NAME_MAX - 7, 'b'), false},
               {ascii, false},
               {utf8 + "x", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    const std::string final_path = "/save/d/" + c.name;
    for (const std::string& temp : {PartialPathFor(final_path), BatchTempPathFor(final_path, 7)}) {
      std::filesystem::path p(temp);
      EXPECT_EQ(p.parent_path(), "/save/d");
      EXPECT_LE(p.filename().string().size(), static_cast<size_t>(NAME_MAX));
    }
    const std::string partial = std::filesystem::path(PartialPathFor(final_path)).filename();
    EXPECT_TRUE(partial.ends_with(".partial"));
    EXPECT_EQ(partial == c.name + ".partial", c.kept_whole);
    if (!c.kept_whole) {
      const std::string head = partial.substr(0, partial.find('~'));
      EXPECT_TRUE(c.name.starts_with(head));
      EXPECT_NE(static_cast<unsigned char>(c.name[head.size()]) & 0xC0, 0x80);
    }
  }
  // Each long name has its own partial name, the same in every session; batch names differ.
  EXPECT_NE(PartialPathFor("/s/" + ascii), PartialPathFor("/s/" + ascii + "b"));
  EXPECT_EQ(PartialPathFor("/s/" + ascii), PartialPathFor("/s/" + ascii));
  EXPECT_NE(BatchTempPathFor("/s/a", 1), BatchTempPathFor("/s/a", 2));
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
