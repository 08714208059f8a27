#include "transfer/receiver_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <climits>
#endif

#include "core/strings.h"

namespace drovelin {
namespace {

// Both rule sets are plain string logic, so each platform checks both.
TEST(ReceiverPaths, SanitizePath) {
  struct Case {
    const char* in;
    const char* posix;
    const char* windows;
  } cases[] = {
      // Climbing, absolute, drive and network paths, with either separator.
      {"../../x/y", "x/y", "x/y"},
      {"..\\..\\..\\boot.ini", "boot.ini", "boot.ini"},
      {"/etc/passwd", "etc/passwd", "etc/passwd"},
      {"C:/Windows/a.txt", "C_/Windows/a.txt", "C_/Windows/a.txt"},
      {"C:\\x", "C_/x", "C_/x"},
      {"C:x", "C_x", "C_x"},
      {"\\\\server\\share\\f", "server/share/f", "server/share/f"},
      {"\\\\?\\C:\\x", "_/C_/x", "_/C_/x"},
      {"//?/", "_", "_"},
      {"\\\\.\\COM1", "COM1", "_COM1"},
      {"a//b/./c", "a/b/c", "a/b/c"},
      {"dir\\sub\\f.txt", "dir/sub/f.txt", "dir/sub/f.txt"},
      // Streams and the other characters Windows refuses.
      {"a.txt:stream", "a.txt_stream", "a.txt_stream"},
      {"a.txt::$DATA", "a.txt__$DATA", "a.txt__$DATA"},
      {"what?.txt", "what_.txt", "what_.txt"},
      {"<a>|\"b\"*:c", "_a___b___c", "_a___b___c"},
      // Trailing dots and spaces, which Windows drops: a "..  " part would climb a level.
      {"..  /..  /x", "..  /..  /x", "x"},
      {". ./x", ". ./x", "x"},
      {"..\\..  \\x", "..  /x", "x"},
      {"...", "...", ""},
      {"a.", "a.", "a"},
      {"a. . ", "a. . ", "a"},
      {"dir./file ", "dir./file ", "dir/file"},
      {" lead", " lead", " lead"},
      // Device names, in any case, with an extension, in any folder.
      {"CON", "CON", "_CON"},
      {"nul.txt", "nul.txt", "_nul.txt"},
      {"Com9.tar.gz", "Com9.tar.gz", "_Com9.tar.gz"},
      {"lpt0", "lpt0", "_lpt0"},
      {"dir/aux/f", "dir/aux/f", "dir/_aux/f"},
      {"NUL .txt", "NUL .txt", "_NUL .txt"},
      {"nul. ", "nul. ", "_nul"},
      {"conout$", "conout$", "_conout$"},
      {"lpt\u00b9.log", "lpt\u00b9.log", "_lpt\u00b9.log"},
      // Names that only look like devices.
      {"console", "console", "console"},
      {"com10", "com10", "com10"},
      {"lpt", "lpt", "lpt"},
      {"nul_x.txt", "nul_x.txt", "nul_x.txt"},
      {"xnul", "xnul", "xnul"},
      // Nothing left.
      {"", "", ""},
      {"./../.", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizePath(c.in, PathRules::kPosix), c.posix) << c.in;
    EXPECT_EQ(sanitizePath(c.in, PathRules::kWindows), c.windows) << c.in;
  }
}

TEST(ReceiverPaths, SanitizeWindowsPathKeepsSeparators) {
  EXPECT_EQ(sanitizeWindowsPath("C:\\a<b>\\c|d?e*f\"g"), "C_\\a_b_\\c_d_e_f_g");
}

TEST(ReceiverPaths, FinalPathStaysInsideOrIsRefused) {
  auto p = FinalPathFor("/save", "../../x/y");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "/save/x/y");
  for (std::string bad : {"", "..", "/", "\\.\\..\\"}) {
    auto r = FinalPathFor("/save", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "invalid file path " + bad + " (nothing left after sanitizing)");
  }
  EXPECT_FALSE(FinalPathFor("/save", std::string("a\0b", 3)).ok());
  // Only dots and spaces: nothing on Windows, an ordinary name elsewhere.
  EXPECT_EQ(FinalPathFor("/save", ". ./..  ").ok(), kLocalPathRules == PathRules::kPosix);
}

constexpr size_t kNameMax = platform::kNameMax;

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
               {std::string(kNameMax - 8, 'b'), true},
               {std::string(kNameMax - 7, 'b'), false},
               {ascii, false},
               {utf8 + "x", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    const std::string final_path = "/save/d/" + c.name;
    // Split by hand: a path object would re-encode the bytes on Windows.
    for (const std::string& temp : {PartialPathFor(final_path), BatchTempPathFor(final_path, 7)}) {
      EXPECT_TRUE(temp.starts_with("/save/d/"));
      EXPECT_EQ(temp.find('/', 8), std::string::npos);
      EXPECT_LE(temp.size() - 8, kNameMax);
    }
    const std::string partial = PartialPathFor(final_path).substr(8);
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

// This test program's own file, asked of the system directly.
std::filesystem::path ThisProgram() {
#ifdef _WIN32
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::filesystem::path(std::wstring(buf, n)) : "";
#else
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::filesystem::path(std::string(buf, static_cast<size_t>(n))) : "";
#endif
}

TEST(ReceiverPaths, ProtectsTheRunningProgramAndItsConfig) {
  const std::filesystem::path exe = ThisProgram();
  ASSERT_FALSE(exe.empty());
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
