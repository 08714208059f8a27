/*
 * Checks the desktop helpers: size and file name formatting, folder lookup, saving text to a
 * temporary file, starting the system's opener and passing dialogs on to a window shell. Tests
 * that depend on HOME, TMPDIR or PATH point the variable at a temporary folder through ScopedEnv,
 * which is declared after the TempDir so that the variable is restored before the folder goes
 * away. Opener tests put a fake xdg-open script in that folder and check its arguments or how its
 * exit status is reported.
 */
#include "app/desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/scoped_env.h"
#include "support/temp_dir.h"

namespace drovelin {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// Units are steps of 1024, and the unit is chosen before rounding: 1048575 bytes is still below 1
// MB, so 1023.999 KB prints as "1024.00 KB". Values below 1024, negative ones included, stay in
// bytes, and GB is the largest unit, so 5 << 40 gives 5120.
TEST(FormatSize, Table) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {-5, "-5 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {(1 << 20) - 1, "1024.00 KB"},
      {1 << 20, "1.00 MB"},
      {(int64_t{1} << 30) - 1, "1024.00 MB"},
      {int64_t{1} << 30, "1.00 GB"},
      {int64_t{5} << 40, "5120.00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSize(c.n), c.want) << c.n;
}

// A long name keeps its extension, and the stem gets what is left after the three dots: 40 - 4 - 3
// = 33 bytes for ".txt". With a 33-byte extension just 4 would be left and the stem is dropped
// entirely; with 32 bytes, 5 are left and used. A dot in a folder name or at the very start does
// not begin an extension, so such names are cut at the end. A long extension is kept whole even if
// the result exceeds the limit.
TEST(TruncateFileName, Table) {
  std::string stem46(46, 's');
  // The dot is part of the count in both names: 1 + 32 and 1 + 31 bytes.
  std::string ext33 = "." + std::string(32, 'e');
  std::string ext32 = "." + std::string(31, 'e');
  struct Case {
    std::string name;
    int max;
    std::string want;
  } cases[] = {
      {"short.txt", 40, "short.txt"},
      {std::string(40, 'x'), 40, std::string(40, 'x')},
      {stem46 + ".txt", 40, std::string(33, 's') + "....txt"},
      {std::string(10, 'n') + ext33, 40, "..." + ext33},
      {std::string(10, 'n') + ext32, 40, "nnnnn..." + ext32},
      {"dir.v2/" + std::string(30, 'f'), 20, "dir.v2/" + std::string(10, 'f') + "..."},
      {"dir.v2\\" + std::string(30, 'f'), 20, "dir.v2\\" + std::string(10, 'f') + "..."},
      {"." + std::string(30, 'h'), 20, "." + std::string(16, 'h') + "..."},
      {"a.b.c" + std::string(30, 'z'), 10, "....c" + std::string(30, 'z')},  // the last dot
      {"文件文件文件.txt", 12, "\xe6\x96\x87\xe4\xbb....txt"},               // the cut counts bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncateFileName(c.name, c.max), c.want) << c.name;
  }
  EXPECT_EQ(truncateFileName(stem46 + ".txt", 40).size(), 40u);
}

TEST(Folders, CurrentDirIsTheExecutableFolder) {
  // canonical resolves the /proc link to the real path of the test binary.
  EXPECT_EQ(GetCurrentDir(), fs::canonical("/proc/self/exe").parent_path().string());
  // For a macOS bundle the folder that holds the .app is wanted, not the one inside it. The last
  // two rows show that neither MacOS nor Contents alone is enough to trigger this.
  struct Case {
    const char* exe_dir;
    const char* want;
  } cases[] = {
      {"/opt/drovelin/bin", "/opt/drovelin/bin"},
      {"/Applications/Drovelin.app/Contents/MacOS", "/Applications"},
      {"/x/MacOS", "/x/MacOS"},
      {"/x/Contents/bin", "/x/Contents/bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(appFolderOf(c.exe_dir), c.want) << c.exe_dir;
}

TEST(Folders, DownloadsDirIsCreatedUnderHome) {
  TempDir home;
  ScopedEnv env("HOME", home.str().c_str());
  // The new home is empty, so both Downloads and the folder inside it have to be created. The
  // second call below finds them present and must return the same path.
  std::string dir = GetDownloadsDir();
  EXPECT_EQ(dir, (home / "Downloads" / "drovelin").string());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(GetDownloadsDir(), dir);
}

TEST(Folders, DownloadsDirFallsBackWhenItCannotBeCreated) {
  TempDir home;
  ScopedEnv env("HOME", home.str().c_str());
  // A dangling link: the folder is missing and cannot be created.
  fs::create_symlink(home / "gone", home / "Downloads");
  // The fallback is the Downloads path itself, returned here although the link leads nowhere.
  EXPECT_EQ(GetDownloadsDir(), (home / "Downloads").string());
}

TEST(SaveTextToTemp, NameAndContent) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.str().c_str());

  // Empty text is refused before anything is written, so the folder must still be empty
  // afterwards.
  auto empty = SaveTextToTemp("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "text is empty");
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  std::string text = "line one\r\nzwei \xe4\xb8\x89\n\0tail";
  auto path = SaveTextToTemp(text);
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(fs::path(*path).parent_path(), tmp.path());
  std::string name = fs::path(*path).filename().string();
  // The time of the call is not known exactly, so just the pattern of 8 and 6 digits is checked
  // here; exact names are checked below with fixed times.
  std::string shape = name;  // every digit as '9'
  for (char& ch : shape) ch = std::isdigit(static_cast<unsigned char>(ch)) ? '9' : ch;
  EXPECT_EQ(shape, "clipboard_99999999_999999.txt") << name;
  EXPECT_EQ(ReadFile(*path), text);
  struct stat st;
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A single entry means that saving leaves no helper file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so month 0 becomes "01" in the name.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 59;
  EXPECT_EQ(clipboardFileName(t), "clipboard_20240131_235959.txt");
  // One-digit parts are padded with zeros: 7, 5 and 3 become 070503. Without that, names would
  // vary in length and not sort by time.
  t.tm_hour = 7;
  t.tm_min = 5;
  t.tm_sec = 3;
  EXPECT_EQ(clipboardFileName(t), "clipboard_20240131_070503.txt");
}

TEST(SaveTextToTemp, ReplacesAPlantedLinkWithoutFollowingIt) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.str().c_str());
  WriteFile(tmp / "victim", "keep me");
  // Links under the names of this second and the next few.
  std::time_t now = std::time(nullptr);
  // Three names, because the clock may move on to the next second before the file is saved. They
  // are built from local time, as the expected name is.
  for (int i = 0; i < 3; ++i) {
    std::time_t at = now + i;
    std::tm local{};
    localtime_r(&at, &local);
    fs::create_symlink(tmp / "victim", tmp / clipboardFileName(local));
  }
  auto path = SaveTextToTemp("new text");
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(ReadFile(tmp / "victim"), "keep me");
  // symlink_status looks at the entry itself; a plain status call would follow a link and report
  // its target as a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*path)));
  EXPECT_EQ(ReadFile(*path), "new text");
}

// A fake opener in a PATH of its own that records its arguments, one per line.
class OpenerTest : public ::testing::Test {
 protected:
  // The script writes the argument count and the arguments to a .tmp file and then renames it, so
  // args.log is complete as soon as it exists. It calls /bin/mv by its full path because PATH
  // holds nothing but this folder while the test runs.
  void SetUp() override {
    log_ = bin_ / "args.log";
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + log_.string() +
                         ".tmp'\n/bin/mv '" + log_.string() + ".tmp' '" + log_.string() + "'\n";
    WriteFile(bin_ / "xdg-open", script);
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  }

  // The recorded lines, waiting for the detached opener to finish.
  std::string Recorded() {
    // Waits up to 500 times 10 ms, about 5 s.
    for (int i = 0; i < 500 && !fs::exists(log_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string got = ReadFile(log_);
    // Removed so that the next call waits for a new record instead of reading this one again.
    fs::remove(log_);
    return got;
  }

  TempDir bin_;
  fs::path log_;
};

TEST_F(OpenerTest, PassesThePathAsOneArgument) {
  ScopedEnv path("PATH", bin_.str().c_str());
  fs::create_directories(bin_ / "a" / "b" / "d");
  // OpenFolder tidies the path before passing it on: "." and the doubled slash vanish, and "c/.."
  // cancels out even though c does not exist.
  EXPECT_EQ(OpenFolder(bin_.str() + "/a/./b//c/../d/"), "");
  EXPECT_EQ(Recorded(), "1\n" + (bin_ / "a" / "b" / "d").string() + "\n");

  // OpenFile passes the path unchanged, "/./" included. The count of 1 shows that the space does
  // not split it, and no shell expands the $(...) part.
  EXPECT_TRUE(OpenFile("/srv/./x y/$(touch pwned);z").ok());
  EXPECT_EQ(Recorded(), "1\n/srv/./x y/$(touch pwned);z\n");
  EXPECT_FALSE(fs::exists("pwned"));

  // A leading dash gets "./" in front, or the opener would take the name for an option.
  EXPECT_TRUE(OpenFile("--help").ok());
  EXPECT_EQ(Recorded(), "1\n./--help\n");
}

TEST(Opener, CommandLine) {
  EXPECT_EQ(openCommandArgs("/a b/c"), (std::vector<std::string>{"xdg-open", "/a b/c"}));
  EXPECT_EQ(openCommandArgs("-x"), (std::vector<std::string>{"xdg-open", "./-x"}));
}

TEST(Opener, AFolderThatCannotBeShownSaysWhy) {
  TempDir bin;
  ScopedEnv path("PATH", bin.str().c_str());
  // An opener that finds no file manager, as xdg-open does on a machine without a desktop.
  WriteFile(bin / "xdg-open", "#!/bin/sh\nexit 3\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // Status 3 has a message of its own; another failure status is reported by its number, as with 4
  // below.
  EXPECT_EQ(OpenFolder(bin.str()),
            "no file manager is set up on this computer (xdg-open found none)");
  WriteFile(bin / "xdg-open", "#!/bin/sh\nexit 4\n");
  EXPECT_EQ(OpenFolder(bin.str()),
            "the file manager could not show it (xdg-open ended with status 4)");
  // The fake opener still ends with 4, so this text and the next must come from a look at the path
  // itself.
  EXPECT_EQ(OpenFolder(bin.str() + "/gone"),
            bin.str() + "/gone no longer exists (moved or deleted?)");
  WriteFile(bin / "file.txt", "x");
  EXPECT_EQ(OpenFolder(bin.str() + "/file.txt"), bin.str() + "/file.txt is not a folder");
}

TEST(Opener, MissingOpenerIsReported) {
  TempDir empty;
  ScopedEnv path("PATH", empty.str().c_str());
  // OpenFolder returns the error text as a string, empty on success, while OpenFile returns an
  // error object; both must carry the same message.
  EXPECT_EQ(OpenFolder("/tmp"), "exec: \"xdg-open\": executable file not found in $PATH");
  EXPECT_EQ(OpenFile("/tmp/x").message(), "exec: \"xdg-open\": executable file not found in $PATH");
}

// Records what the page code asks of the window shell.
class RecordingShell : public DesktopShell {
 public:
  Result<std::vector<std::string>> OpenMultipleFilesDialog(const std::string& title) override {
    titles.push_back(title);
    return std::vector<std::string>{"/a", "/b"};
  }
  Result<std::string> OpenDirectoryDialog(const std::string& title) override {
    titles.push_back(title);
    // An empty path is a successful result, and SelectFolder and SelectOutputFolder must hand it
    // on as it is.
    return std::string();
  }
  void SetWindowSize(int width, int height) override { sizes.emplace_back(width, height); }

  std::vector<std::string> titles;
  std::vector<std::pair<int, int>> sizes;
};

TEST(Dialogs, DelegatedToTheShell) {
  RecordingShell shell;
  EXPECT_EQ(*SelectFiles(shell), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(*SelectFolder(shell), "");
  EXPECT_EQ(*SelectOutputFolder(shell), "");
  ResizeWindow(shell, 640, 480);
  ResetWindowSize(shell);
  // Titles are stored in call order, so this also shows which dialog each helper opened.
  // ResetWindowSize has no size argument; 500 by 600 is its fixed default.
  EXPECT_EQ(shell.titles,
            (std::vector<std::string>{"Select Files", "Select Folder", "Select Save Location"}));
  EXPECT_EQ(shell.sizes, (std::vector<std::pair<int, int>>{{640, 480}, {500, 600}}));
}

}  // namespace
}  // namespace drovelin
