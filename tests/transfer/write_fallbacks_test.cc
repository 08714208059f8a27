/*
 * Checks how a received file still reaches disk when the usual create, rename or write is refused,
 * and that old data survives when nothing works. The cases build an obstacle with real files, such
 * as a folder in the way, a full or read-only tmpfs or a bind mount, then call the function under
 * test and read the result back from disk. Obstacles that need another user or a mount are set up
 * in a child process, whose failed checks come back as a report for the parent to assert on. Log
 * lines and pauses are captured through callbacks, so the chosen way and the number of retries can
 * be compared exactly.
 */
#include "transfer/write_fallbacks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace drovelin {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::ChildChecks;
using testing::ChildSetup;
using testing::kNobody;
using testing::Mount;
using testing::MountTmpfs;
using testing::ReadFile;
using testing::RunInChild;
using testing::TempDir;
using testing::WriteFile;

// These lines are compared whole, including the two leading spaces, so a change to the wording in
// the transfer code has to be made here too.
constexpr const char* kLogTruncated = "  [传输] 创建失败, 截断重用 .partial";
constexpr const char* kLogRenamedOld = "  [传输] 重命名旧 .partial 后创建成功";
constexpr const char* kLogDirectFinal = "  [传输] 无法使用 .partial, 直接写入最终路径";

// Writes through the returned descriptor so a test sees where the data went.
bool WriteFd(const File& f, const std::string& data) {
  // A short write counts as failure. The size is cast to the signed type so that an error return
  // of -1 compares correctly.
  return write(f.fd(), data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

// Returns only the permission bits: a regular file with st_mode 0100600 gives 0600. A failed stat
// gives 0, which matches none of the modes expected below, so a missing file fails the check.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Collects log lines in call order. The callback holds a pointer to this object, so the object
// must stay in place and outlive every use of the callback.
struct Logged {
  std::vector<std::string> lines;
  std::function<void(const std::string&)> fn() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

// Takes the place of the real pause: the requested length is noted and the call returns at once.
// The callback reads the members through a pointer when it runs, so changing the hook after
// calling fn() still takes effect.
struct RecordedSleeps {
  std::vector<milliseconds> sleeps;
  std::function<void()> during;  // runs inside the pause, e.g. to clear the obstacle
  FallbackSleep fn() {
    return [this](milliseconds d) {
      sleeps.push_back(d);
      if (during) during();
    };
  }
};

class WriteFallbacksTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no test sees files left by another.
  TempDir dir;
  std::string Path(const std::string& name) const { return (dir / name).string(); }
};

// --- the receiver's first way and openPartialFileFallbacks ---------------------------------

TEST_F(WriteFallbacksTest, CreatingThePartialLeavesTheFinalFileInPlace) {
  WriteFile(Path("a.txt"), "old final");
  WriteFile(Path("a.txt.partial"), "stale partial");
  auto f = createPartialFile(Path("a.txt.partial"));
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_TRUE(WriteFd(*f, "new"));
  // The descriptor is still open here. write(2) has no user-space buffer, so the data is already
  // visible to another reader.
  EXPECT_EQ(ReadFile(Path("a.txt.partial")), "new");
  EXPECT_EQ(ReadFile(Path("a.txt")), "old final");
}

TEST_F(WriteFallbacksTest, UnwritableFolderReusesTheOldPartialByTruncating) {
  // As "nobody" in a root-owned folder the partial cannot be removed or opened read-write,
  // but its owner may still truncate it.
  fs::permissions(dir.path(), fs::perms(0755));
  WriteFile(Path("a.txt"), "old final");
  WriteFile(Path("a.txt.partial"), "stale partial");
  // Giving a file to another user needs root privileges, so this test has to start as root.
  ASSERT_EQ(chown(Path("a.txt.partial").c_str(), kNobody, kNobody), 0);
  // With write permission only, the owner is refused a read-write open but may open write-only and
  // truncate.
  fs::permissions(Path("a.txt.partial"), fs::perms(0200));

  std::string report = RunInChild(ChildSetup::kNobody, [&](ChildChecks& c) {
    auto first = createPartialFile(Path("a.txt.partial"));
    c.Expect(!first.ok(), "the first way should fail");
    Logged log;
    auto r = openPartialFileFallbacks(Path("a.txt"), Path("a.txt.partial"), log.fn());
    c.Expect(r.ok(), r.ok() ? "" : r.error().message());
    // A failed Expect does not leave the body the way ASSERT does, so the result must be tested
    // before it is dereferenced.
    if (!r.ok()) return;
    c.ExpectEq(r->path, Path("a.txt.partial"), "path being written");
    c.Expect(WriteFd(r->file, "new"), "write");
    c.Expect(log.lines == std::vector<std::string>{kLogTruncated}, "log lines");
  });
  EXPECT_CHILD_OK(report);
  EXPECT_EQ(ReadFile(Path("a.txt.partial")), "new");
  EXPECT_EQ(ReadFile(Path("a.txt")), "old final");
}

TEST_F(WriteFallbacksTest, FolderInThePartialsPlaceIsMovedAsideToOld) {
  WriteFile(Path("a.txt"), "old final");
  WriteFile(Path("a.txt.partial/inside"), "x");  // a non-empty folder cannot be removed
  // A folder cannot be renamed over a regular file, so this leftover has to be cleared before the
  // move can work. Reading a.txt.partial.old/inside at the end proves that the folder took its
  // place.
  WriteFile(Path("a.txt.partial.old"), "older leftover");
  ASSERT_FALSE(createPartialFile(Path("a.txt.partial")).ok());

  Logged log;
  auto r = openPartialFileFallbacks(Path("a.txt"), Path("a.txt.partial"), log.fn());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->path, Path("a.txt.partial"));
  ASSERT_TRUE(WriteFd(r->file, "new"));
  EXPECT_EQ(log.lines, std::vector<std::string>{kLogRenamedOld});
  EXPECT_EQ(ReadFile(Path("a.txt.partial")), "new");
  EXPECT_EQ(ReadFile(Path("a.txt.partial.old/inside")), "x");  // left behind
  EXPECT_EQ(ReadFile(Path("a.txt")), "old final");
}

// Writing the final name directly is the last way, and only where no file has that name.
TEST_F(WriteFallbacksTest, NameWithNoRoomForTheSuffixIsWrittenToTheFinalPathOnlyWhenFree) {
  // With the usual NAME_MAX of 255 the name has 251 bytes. Adding the 8 bytes of ".partial" makes
  // 259, which the file system rejects as too long, and the longer ".partial.old" name fails
  // likewise.
  const std::string name(NAME_MAX - 4, 'n');  // fits; with ".partial" it does not
  const std::string final = Path(name);
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists);
    // The first round leaves a file under the final name. On a missing file remove just returns
    // false, so the first round passes through here as well.
    fs::remove(final);
    if (exists) WriteFile(final, "old final");
    ASSERT_FALSE(createPartialFile(final + ".partial").ok());

    Logged log;
    auto r = openPartialFileFallbacks(final, final + ".partial", log.fn());
    if (exists) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(),
                "cannot create file " + final + ".partial (all strategies failed)");
      EXPECT_EQ(ReadFile(final), "old final");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->path, final);
    ASSERT_TRUE(WriteFd(r->file, "new"));
    EXPECT_EQ(log.lines, std::vector<std::string>{kLogDirectFinal});
    EXPECT_EQ(ReadFile(final), "new");
  }
}

TEST_F(WriteFallbacksTest, MissingFolderFailsEveryWay) {
  const std::string final = Path("gone/a.txt");
  Logged log;
  // Without the parent folder neither the partial nor the final name can be created, so even the
  // direct write has to fail.
  auto r = openPartialFileFallbacks(final, final + ".partial", log.fn());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "cannot create file " + final + ".partial (all strategies failed)");
  // A log line reports a way that worked, so total failure must leave the log empty.
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(WriteFallbacksTest, ReadOnlyDiskFailsEveryWayAndKeepsTheFinalFile) {
  const std::string mnt = Path("ro");
  std::string report = RunInChild(ChildSetup::kPrivateMounts, [&](ChildChecks& c) {
    // A failed mount ends the body with a failed check. Going on would run the steps against the
    // ordinary disk and test nothing.
    if (!MountTmpfs(mnt, "size=64k")) return c.Expect(false, "mount tmpfs");
    // Both files have to be written before the remount, since nothing can be created on the disk
    // afterwards.
    WriteFile(mnt + "/a.txt", "old final");
    WriteFile(mnt + "/a.txt.partial", "stale partial");
    if (!Mount("none", mnt, nullptr, MS_REMOUNT | MS_RDONLY, nullptr)) {
      return c.Expect(false, "remount read-only");
    }
    c.Expect(!createPartialFile(mnt + "/a.txt.partial").ok(), "the first way should fail");
    Logged log;
    auto r = openPartialFileFallbacks(mnt + "/a.txt", mnt + "/a.txt.partial", log.fn());
    c.Expect(!r.ok(), "fallbacks should fail");
    if (!r.ok()) {
      c.ExpectEq(r.error().message(),
                 "cannot create file " + mnt + "/a.txt.partial (all strategies failed)", "error");
    }
    c.Expect(log.lines.empty(), "no log line");
    c.ExpectEq(ReadFile(mnt + "/a.txt"), "old final", "final file");
    c.ExpectEq(ReadFile(mnt + "/a.txt.partial"), "stale partial", "partial file");
  });
  EXPECT_CHILD_OK(report);
}

// --- fuseRename ----------------------------------------------------------------------------

TEST_F(WriteFallbacksTest, RenameReplacesTheTargetAtomically) {
  WriteFile(Path("a.partial"), "new");
  WriteFile(Path("a"), "old");
  struct stat before {};
  ASSERT_EQ(stat(Path("a.partial").c_str(), &before), 0);
  RecordedSleeps s;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(fuseRename(Path("a.partial"), Path("a"), s.fn()));
  struct stat after {};
  ASSERT_EQ(stat(Path("a").c_str(), &after), 0);
  // A rename within one file system keeps the inode number, while a copy into the old target would
  // show the target's own inode.
  EXPECT_EQ(after.st_ino, before.st_ino);  // moved, not copied
  EXPECT_EQ(ReadFile(Path("a")), "new");
  EXPECT_FALSE(fs::exists(Path("a.partial")));
  EXPECT_TRUE(s.sleeps.empty());
}

TEST_F(WriteFallbacksTest, RenameRemovesAnEmptyFolderInTheWayAndRetriesAfterAPause) {
  WriteFile(Path("a.partial"), "new");
  // A file cannot be renamed over a folder, so the first attempt fails. An empty folder can be
  // removed, which clears the way for the second.
  fs::create_directory(Path("a"));
  RecordedSleeps s;
  ASSERT_FALSE(fuseRename(Path("a.partial"), Path("a"), s.fn()));
  EXPECT_EQ(s.sleeps, std::vector<milliseconds>{milliseconds(50)});
  EXPECT_EQ(ReadFile(Path("a")), "new");
  EXPECT_FALSE(fs::exists(Path("a.partial")));
}

TEST_F(WriteFallbacksTest, RenameOntoATargetThatCannotBeRemovedCopiesIntoIt) {
  // A bind-mounted target refuses rename and unlink (busy) but can be opened for writing.
  std::string report = RunInChild(ChildSetup::kPrivateMounts, [&](ChildChecks& c) {
    // The old content is longer than the new on purpose: overwriting without truncation would
    // leave "new old old".
    WriteFile(Path("backing"), "old old old");
    // A bind mount of a file needs an existing file to be mounted on.
    WriteFile(Path("a"), "");
    WriteFile(Path("a.partial"), "new");
    if (!Mount(Path("backing"), Path("a"), nullptr, MS_BIND, nullptr)) {
      return c.Expect(false, "bind mount");
    }
    RecordedSleeps s;
    Error err = fuseRename(Path("a.partial"), Path("a"), s.fn());
    c.ExpectEq(err.message(), "", "error");
    c.ExpectEq(ReadFile(Path("a")), "new", "target");
    c.Expect(!fs::exists(Path("a.partial")), "source removed");
    c.Expect(s.sleeps.empty(), "no pause when the target cannot be removed");
  });
  EXPECT_CHILD_OK(report);
  // The mount made both names refer to one file, so the copy into "a" must show up in the backing
  // file.
  EXPECT_EQ(ReadFile(Path("backing")), "new");
}

// rename(2) cannot move a file between file systems, so the retry after the pause fails too and
// only the copy can deliver the data.
TEST_F(WriteFallbacksTest, RenameAcrossDisksFallsBackToCopyAfterTheRetry) {
  const std::string other = Path("other-disk");
  std::string report = RunInChild(ChildSetup::kPrivateMounts, [&](ChildChecks& c) {
    if (!MountTmpfs(other, "size=64k")) return c.Expect(false, "mount tmpfs");
    WriteFile(other + "/a.partial", "new");
    WriteFile(Path("a"), "old old old");
    RecordedSleeps s;
    Error err = fuseRename(other + "/a.partial", Path("a"), s.fn());
    c.ExpectEq(err.message(), "", "error");
    c.Expect(s.sleeps == std::vector<milliseconds>{milliseconds(50)}, "one 50 ms pause");
    c.Expect(!fs::exists(other + "/a.partial"), "source removed");
  });
  EXPECT_CHILD_OK(report);
  EXPECT_EQ(ReadFile(Path("a")), "new");
}

TEST_F(WriteFallbacksTest, RenameWithoutASourceKeepsTheTarget) {
  WriteFile(Path("a"), "old");
  RecordedSleeps s;
  Error err = fuseRename(Path("a.partial"), Path("a"), s.fn());
  // The message comes from the copy step, which shows that the rename had already been given up.
  // The old target must survive, because there is no new content to put in its place.
  EXPECT_EQ(err.message(),
            "copy-replace open src: open " + Path("a.partial") + ": no such file or directory");
  EXPECT_EQ(ReadFile(Path("a")), "old");
}

// --- fuseCopyReplace -----------------------------------------------------------------------

TEST_F(WriteFallbacksTest, CopyReplaceOverwritesOrCreatesTheTarget) {
  for (bool targetExists : {true, false}) {
    SCOPED_TRACE(targetExists);
    // A successful copy removes its source, so each round needs a new one.
    WriteFile(Path("src"), "new");
    fs::remove(Path("dst"));
    // 25 bytes replaced by 3: any leftover tail would show that the target was not truncated.
    if (targetExists) WriteFile(Path("dst"), "a much longer old content");
    ASSERT_FALSE(fuseCopyReplace(Path("src"), Path("dst")));
    EXPECT_EQ(ReadFile(Path("dst")), "new");
    EXPECT_FALSE(fs::exists(Path("src")));
  }
}

TEST_F(WriteFallbacksTest, CopyReplaceReportsWhereItFailed) {
  WriteFile(Path("src"), "new");
  EXPECT_EQ(fuseCopyReplace(Path("nosrc"), Path("dst")).message(),
            "copy-replace open src: open " + Path("nosrc") + ": no such file or directory");
  EXPECT_EQ(fuseCopyReplace(Path("src"), Path("gone/dst")).message(),
            "copy-replace open dst: open " + Path("gone/dst") + ": no such file or directory");
  // Neither failure may cost the source, which is the only copy of the data at that point.
  EXPECT_EQ(ReadFile(Path("src")), "new");
}

TEST_F(WriteFallbacksTest, CopyReplaceOntoAFullDiskFailsAndKeepsTheSource) {
  const std::string full = Path("full");
  // 64 KiB is sixteen times the 4 KiB disk mounted below, so the copy cannot fit.
  const std::string big(64 * 1024, 'b');
  WriteFile(Path("src"), big);
  std::string report = RunInChild(ChildSetup::kPrivateMounts, [&](ChildChecks& c) {
    if (!MountTmpfs(full, "size=4k")) return c.Expect(false, "mount tmpfs");
    Error err = fuseCopyReplace(Path("src"), full + "/dst");
    c.ExpectEq(err.message(), "copy-replace write: write " + full + "/dst: no space left on device",
               "error");
    // An existing target is not cut before the room for the copy is there.
    fs::remove(full + "/dst");
    // The disk is so small that a partly written dst could take all of its room, which is why it
    // is removed before this file is written.
    WriteFile(full + "/old", "old content");
    err = fuseCopyReplace(Path("src"), full + "/old");
    c.ExpectEq(err.message(), "copy-replace write: write " + full + "/old: no space left on device",
               "error over an existing target");
    c.ExpectEq(ReadFile(full + "/old"), "old content", "existing target");
  });
  EXPECT_CHILD_OK(report);
  EXPECT_EQ(ReadFile(Path("src")), big);
}

// --- fuseWriteFile -------------------------------------------------------------------------

TEST_F(WriteFallbacksTest, WriteFileReplacesAnExistingFileAndSetsItsMode) {
  for (const std::string data : {"", "fresh"}) {
    SCOPED_TRACE(data);
    // Longer than either replacement, so a missing truncation would show: "fresh" would become
    // "freshous content".
    WriteFile(Path("f"), "previous content");
    // Set explicitly so the umask has no say. The mode given to open(2) applies only to a newly
    // created file, so reaching 0600 on this existing one takes a separate mode change.
    fs::permissions(Path("f"), fs::perms(0644));
    RecordedSleeps s;
    ASSERT_FALSE(fuseWriteFile(Path("f"), data.data(), data.size(), 0600, s.fn()));
    EXPECT_EQ(ReadFile(Path("f")), data);
    EXPECT_EQ(ModeOf(Path("f")), 0600u);
    EXPECT_TRUE(s.sleeps.empty());
  }
}

TEST_F(WriteFallbacksTest, WriteFileCreatesAMissingFile) {
  RecordedSleeps s;
  ASSERT_FALSE(fuseWriteFile(Path("f"), "abc", 3, 0644, s.fn()));
  EXPECT_EQ(ReadFile(Path("f")), "abc");
  EXPECT_TRUE(s.sleeps.empty());
}

TEST_F(WriteFallbacksTest, WriteFileRetriesTheCreationOnceAfterAPause) {
  RecordedSleeps s;
  // The folder appears only during the pause, so the first attempt must fail and the second can
  // succeed.
  s.during = [&] { fs::create_directory(Path("late")); };
  ASSERT_FALSE(fuseWriteFile(Path("late/f"), "abc", 3, 0644, s.fn()));
  EXPECT_EQ(s.sleeps, std::vector<milliseconds>{milliseconds(50)});
  EXPECT_EQ(ReadFile(Path("late/f")), "abc");

  s.sleeps.clear();
  // Clears the hook so the folder stays missing. A single recorded pause then shows that the
  // function gives up after one retry.
  s.during = nullptr;
  EXPECT_EQ(fuseWriteFile(Path("gone/f"), "abc", 3, 0644, s.fn()).message(),
            "open " + Path("gone/f") + ": no such file or directory");
  EXPECT_EQ(s.sleeps, std::vector<milliseconds>{milliseconds(50)});
}

TEST_F(WriteFallbacksTest, WriteFileRealPauseBeforeTheRetry) {
  auto start = std::chrono::steady_clock::now();
  // No pause callback is passed, so the built-in one really sleeps. Only a lower bound is checked,
  // since a busy machine may take longer.
  EXPECT_TRUE(fuseWriteFile(Path("gone/f"), "abc", 3, 0644));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50));
}

TEST_F(WriteFallbacksTest, WriteFileOntoAFullDiskKeepsTheOldMode) {
  const std::string full = Path("full");
  const std::string big(64 * 1024, 'b');
  std::string report = RunInChild(ChildSetup::kPrivateMounts, [&](ChildChecks& c) {
    if (!MountTmpfs(full, "size=4k")) return c.Expect(false, "mount tmpfs");
    WriteFile(full + "/f", "old");
    chmod((full + "/f").c_str(), 0644);
    Error err = fuseWriteFile(full + "/f", big.data(), big.size(), 0600);
    c.ExpectEq(err.message(), "write " + full + "/f: no space left on device", "error");
    // The requested 0600 must not be applied when the content could not be written, so the file
    // still has the 0644 set above.
    c.Expect(ModeOf(full + "/f") == 0644, "mode unchanged");
  });
  EXPECT_CHILD_OK(report);
}

}  // namespace
}  // namespace drovelin
