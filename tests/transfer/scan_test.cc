#include "transfer/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "core/strings.h"
#ifndef _WIN32
#include "support/child_process.h"
#endif
#include "support/temp_dir.h"
#include "transfer/sender.h"
#include "transfer/support/session_harness.h"

namespace drovelin::testing {
namespace {

namespace fs = std::filesystem;

struct Progress {
  std::mutex mu;  // guards calls
  std::vector<ScanProgress> calls;
  ScanProgressCallback Callback() {
    return [this](const ScanProgress& p) {
      std::lock_guard lock(mu);
      calls.push_back(p);
    };
  }
};

// Every entry's parent folder comes before it.
void ExpectFoldersFirst(const std::vector<FileEntry>& entries) {
  std::set<std::string> seen;
  for (const FileEntry& e : entries) {
    auto parent = fs::path(e.Path).parent_path().string();
    if (!parent.empty()) {
      EXPECT_TRUE(seen.count(parent)) << e.Path << " before " << parent;
    }
    seen.insert(e.Path);
  }
}

TEST(Scan, SingleFileIsRelativeToItsFolderWithoutProgress) {
  TempDir tmp;
  MakeFile(tmp / "data" / "a.txt", 42, 1, 0640, 1234);
  Progress progress;
  auto s = NewSimpleSender({(tmp / "data" / "a.txt").string()}, progress.Callback(), DummyCert());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->BasePath(), (tmp / "data").string());
  ASSERT_EQ((*s)->Files().size(), 1u);
  EXPECT_EQ((*s)->Files()[0], (FileEntry{"a.txt", 42, 1234, ShownMode(0640), false}));
  EXPECT_EQ((*s)->TotalSize(), 42);
  EXPECT_TRUE(progress.calls.empty());
}

// Files in the tree come from the folder listing where it describes them (Windows); the folders
// are looked at one by one and walked.
TEST(Scan, FolderTreeInOrderWithProgress) {
  TempDir tmp;
  fs::path root = tmp / "photos";
  int files = 0;
  int64_t bytes = 0;
  for (int d = 0; d < 30; ++d) {
    for (int f = 0; f < 10; ++f) {
      fs::path p = root / ("d" + std::to_string(d)) / ("s" + std::to_string(f % 3)) /
                   ("f" + std::to_string(f));
      MakeFile(p, static_cast<size_t>(f * 10), f);
      ++files;
      bytes += f * 10;
    }
  }
  fs::create_directories(root / "empty");
  Progress progress;
  auto s = NewSimpleSender({root.string() + "/"}, progress.Callback(), DummyCert());
  ASSERT_TRUE(s.ok()) << s.error().message();
  const auto& entries = (*s)->Files();
  const int folders = 1 + 30 + 30 * 3 + 1;
  ASSERT_EQ(static_cast<int>(entries.size()), files + folders);
  EXPECT_EQ(entries[0], (FileEntry{"photos", 0, entries[0].ModTime, 0755, true}));
  ExpectFoldersFirst(entries);
  EXPECT_EQ((*s)->BasePath(), tmp.str());
  EXPECT_EQ((*s)->TotalSize(), bytes);
  EXPECT_EQ((*s)->FileCount(), files);
  ASSERT_FALSE(progress.calls.empty());
  const ScanProgress& last = progress.calls.back();
  EXPECT_EQ(last.TotalFiles, files + folders);
  EXPECT_EQ(last.ScannedFiles, files + folders);
  EXPECT_EQ(last.TotalBytes, bytes);
  EXPECT_EQ(last.Phase, "counting");
  EXPECT_EQ(last.CurrentFile, "");
}

TEST(Scan, EmptyFolderGivesItsOwnEntryAndOneFinalProgress) {
  TempDir tmp;
  fs::create_directories(tmp / "empty");
  Progress progress;
  auto entries = scanPathSimple((tmp / "empty").string(), tmp.str(), progress.Callback());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Path, "empty");
  EXPECT_TRUE((*entries)[0].IsDir);
  ASSERT_FALSE(progress.calls.empty());
  EXPECT_EQ(progress.calls.back().TotalFiles, 1);
  EXPECT_EQ(progress.calls.back().TotalBytes, 0);
}

// Later picks inside the first pick's folder are named against it; a pick outside it goes by its
// own name (a text saved to the temp folder lands as a plain file), unless that name is taken.
TEST(Scan, SeveralPathsShareTheFirstBaseAndOutsidePicksKeepTheirNames) {
  TempDir tmp;
  MakeFile(tmp / "c" / "data" / "a.txt", 1);
  MakeFile(tmp / "c" / "data" / "sub" / "y.txt", 3);
  MakeFile(tmp / "d" / "other" / "b" / "x.txt", 2);
  MakeFile(tmp / "e" / "a.txt", 4);
  struct Case {
    const char* name;
    std::vector<fs::path> picks;
    std::vector<std::string> want;
  } cases[] = {
      {"inside",
       {tmp / "c" / "data" / "a.txt", tmp / "c" / "data" / "sub"},
       {"a.txt", "sub", "sub/y.txt"}},
      {"outside folder",
       {tmp / "c" / "data" / "a.txt", tmp / "d" / "other" / "b"},
       {"a.txt", "b", "b/x.txt"}},
      {"outside name taken",
       {tmp / "c" / "data" / "a.txt", tmp / "e" / "a.txt"},
       {"a.txt", "../../e/a.txt"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> picks;
    for (const auto& p : c.picks) picks.push_back(p.string());
    auto s = NewSimpleSender(picks, nullptr, DummyCert());
    ASSERT_TRUE(s.ok()) << c.name;
    std::vector<std::string> paths;
    for (const auto& e : (*s)->Files()) paths.push_back(e.Path);
    EXPECT_EQ(paths, c.want) << c.name;
  }
}

// The outside pick is read from where it is and placed under its own name.
TEST(Scan, OutsidePickArrivesUnderItsOwnName) {
  TempDir tmp;
  MakeFile(tmp / "docs" / "report.pdf", 5000, 1);
  MakeFile(tmp / "tmp" / "clipboard.txt", 300, 2);
  auto s = NewSimpleSender(
      {(tmp / "docs" / "report.pdf").string(), (tmp / "tmp" / "clipboard.txt").string()}, nullptr,
      DummyCert());
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto r = NewSimpleReceiver((tmp / "out").string(), DummyCert());
  ASSERT_TRUE(r.ok()) << r.error().message();
  SessionErrors errs = RunSession(**s, **r);
  ASSERT_FALSE(errs.send) << errs.send.message();
  ASSERT_FALSE(errs.recv) << errs.recv.message();
  auto got = Snapshot(tmp / "out");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got["report.pdf"].content, Pattern(5000, 1));
  EXPECT_EQ(got["clipboard.txt"].content, Pattern(300, 2));
}

TEST(Scan, Errors) {
  TempDir tmp;
  auto none = NewSimpleSender({}, nullptr, DummyCert());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no paths provided");
  std::string missing = (tmp / "missing").string();
  auto gone = NewSimpleSender({missing}, nullptr, DummyCert());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(),
            "stat path " + missing + ": stat " + missing + ": no such file or directory");
  auto nocert = NewSimpleSender({tmp.str()}, nullptr, Certificate{});
  ASSERT_FALSE(nocert.ok());
  EXPECT_EQ(nocert.error().message(), "get device ID: no certificate");
}

// Links, pipes, modes and other users: POSIX systems only.
#ifndef _WIN32
TEST(Scan, LinksBackUpTheTreeAreNotWalkedAgain) {
  TempDir tmp;
  fs::path root = tmp / "root";
  MakeFile(root / "a" / "f.txt", 3);
  MakeFile(root / "b" / "g.txt", 4);
  fs::create_directory_symlink("..", root / "a" / "up");      // back to root
  fs::create_directory_symlink(root, root / "b" / "top");     // back to root, absolute
  fs::create_directory_symlink("../b", root / "a" / "to_b");  // a sibling: walked once
  fs::create_directory_symlink(".", root / "a" / "self");     // itself
  auto entries = scanPathSimple(root.string(), tmp.str(), nullptr);
  ASSERT_TRUE(entries.ok());
  std::set<std::string> paths;
  for (const auto& e : *entries) paths.insert(e.Path);
  EXPECT_EQ(paths, (std::set<std::string>{"root", "root/a", "root/a/f.txt", "root/a/to_b",
                                          "root/a/to_b/g.txt", "root/b", "root/b/g.txt"}));
  ExpectFoldersFirst(*entries);
}

#endif

// A folder large enough to be looked at by several threads gives every entry once, each with
// its own size, time and mode, in name order; what is passed over is passed over in any slice.
TEST(Scan, LargeFolderGivesEveryEntryInNameOrder) {
  TempDir tmp;
  const fs::path root = tmp / "big";
  constexpr int kFiles = 5000;
  std::vector<FileEntry> want;
  const uint32_t modes[] = {0600, 0644, 0755};
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = Sprintf("f%05d", i);
    if (i % 1000 == 999) {  // passed over wherever they fall
#ifndef _WIN32
      fs::create_directories(root);
      if (i % 2000 == 999) {
        fs::create_symlink("nowhere", root / name);
      } else {
        ASSERT_EQ(mkfifo((root / name).c_str(), 0644), 0);
      }
#endif
      continue;
    }
    const size_t size = static_cast<size_t>(i % 97);
    MakeFile(root / name, size, i, modes[i % 3], 1500000000 + i);
    want.push_back({"big/" + name, static_cast<int64_t>(size), 1500000000 + i,
                    ShownMode(modes[i % 3]), false});
  }
  auto entries = scanPathSimple(root.string(), tmp.str(), nullptr);
  ASSERT_TRUE(entries.ok());
  ASSERT_FALSE(entries->empty());
  EXPECT_EQ(entries->front().Path, "big");
  const std::vector<FileEntry> got(entries->begin() + 1, entries->end());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i], want[i]) << "at " << i;
  }
}

#ifndef _WIN32
TEST(Scan, SpecialFilesAndBrokenLinksArePassedOver) {
  TempDir tmp;
  MakeFile(tmp / "r" / "ok.txt", 1);
  fs::create_symlink("nowhere", tmp / "r" / "broken");
  ASSERT_EQ(mkfifo((tmp / "r" / "pipe").c_str(), 0644), 0);
  auto entries = scanPathSimple((tmp / "r").string(), tmp.str(), nullptr);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].Path, "r/ok.txt");
}

// Folders that cannot be listed or whose entries cannot be looked at give their own entry and
// nothing of what is in them; the rest of the tree is scanned as usual.
TEST(Scan, UnreadableFoldersArePassedOver) {
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  MakeFile(tmp / "r" / "ok.txt", 1);
  MakeFile(tmp / "r" / "unlisted" / "x.txt", 2);
  MakeFile(tmp / "r" / "unsearchable" / "y.txt", 3);
  MakeFile(tmp / "r" / "unsearchable" / "deeper" / "z.txt", 4);
  MakeFile(tmp / "r" / "zz" / "last.txt", 5);
  fs::create_directory_symlink("unsearchable", tmp / "r" / "link");
  fs::permissions(tmp / "r" / "unlisted", fs::perms(0311));
  fs::permissions(tmp / "r" / "unsearchable", fs::perms(0644));
  std::string report = RunInChild(ChildSetup::kNobody, [&](ChildChecks& c) {
    auto entries = scanPathSimple((tmp / "r").string(), tmp.str(), nullptr);
    c.Expect(entries.ok(), "scan");
    if (!entries.ok()) return;
    std::set<std::string> sorted;  // helpers walk folders side by side
    for (const auto& e : *entries) sorted.insert(e.Path + (e.IsDir ? "/" : ""));
    std::string got;
    for (const auto& p : sorted) got += p + " ";
    c.ExpectEq(got, "r/ r/link/ r/ok.txt r/unlisted/ r/unsearchable/ r/zz/ r/zz/last.txt ",
               "entries");
  });
  EXPECT_CHILD_OK(report);
}
#endif

}  // namespace
}  // namespace drovelin::testing
