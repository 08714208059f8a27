/*
 * Exercises the platform layer's file calls, and at the end its random source, against real files
 * in a temporary folder that each file test makes for itself. Results are mostly checked by a
 * second route: bytes written through a descriptor are read back with the test helpers, and a held
 * folder's entries are compared with a look by path. Checks that need mounts or changed
 * credentials run in a forked child through RunInChild, which hands back a text report for the
 * parent to judge. Calls that a system may lack lead to a skip or a shorter test, and Linux-only
 * checks sit under `#ifndef _WIN32`.
 */
#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/random.h"
#ifndef _WIN32
#include <grp.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "support/child_process.h"
#endif
#include "support/temp_dir.h"

namespace drovelin {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Bytes a text-mode file would change: CR LF pairs, a lone LF, a lone CR and Ctrl-Z.
const std::string kTricky = std::string(
    "a\r\nb\nc\rd\x1a"
    "e\0f\r\n",
    13);

std::string ReadAll(int fd) {
  std::string out;
  char buf[7];  // small, so reads end inside CR LF pairs
  // Zero means end of file and ends the loop. A negative result counts as true here, so it has to
  // be caught inside the loop before it is cast to a size.
  while (ssize_t n = platform::ReadFile(fd, buf, sizeof buf)) {
    // The text takes the place of the contents, so the caller's comparison fails and shows why.
    if (n < 0) return "read failed";
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(PlatformFile, BytesPassUnchangedBothWays) {
  TempDir dir;
  const std::string path = (dir / "bin").string();
  int fd = platform::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(platform::WriteFile(fd, kTricky.data(), kTricky.size()),
            static_cast<ssize_t>(kTricky.size()));
  // Sync and close are asserted as well, since an error held back from the write can first show up
  // there.
  ASSERT_EQ(platform::SyncFile(fd), 0);
  ASSERT_EQ(platform::CloseFile(fd), 0);
  EXPECT_EQ(ReadFile(dir / "bin"), kTricky);  // as another program sees it

  fd = platform::OpenFile(path, O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadAll(fd), kTricky);
  platform::FileInfo info;
  ASSERT_EQ(platform::StatFile(fd, info), 0);
  EXPECT_EQ(info.kind, platform::FileKind::kRegular);
  EXPECT_EQ(info.size, static_cast<int64_t>(kTricky.size()));
  // Offset 3 skips 'a', CR and LF, so the next byte is 'b'. If CR LF were stored or counted as one
  // byte, another byte would come back.
  ASSERT_EQ(platform::SeekFile(fd, 3), 0);
  char c = 0;
  ASSERT_EQ(platform::ReadFile(fd, &c, 1), 1);
  EXPECT_EQ(c, 'b');
  platform::CloseFile(fd);
}

TEST(PlatformFile, AppendTruncateAndExclusiveCreate) {
  TempDir dir;
  const std::string path = (dir / "f").string();
  WriteFile(dir / "f", "12345");
  // Neither O_CREAT nor O_TRUNC is given: the file must exist already and keep its five bytes,
  // with the new two placed after them.
  int fd = platform::OpenFile(path, O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(platform::WriteFile(fd, "\r\n", 2), 2);
  platform::CloseFile(fd);
  EXPECT_EQ(ReadFile(dir / "f"), "12345\r\n");

  fd = platform::OpenFile(path, O_RDWR);
  ASSERT_GE(fd, 0);
  // The file holds 7 bytes by now ("12345" and CR LF), so cutting it to 2 leaves "12".
  ASSERT_EQ(platform::TruncateFile(fd, 2), 0);
  platform::CloseFile(fd);
  EXPECT_EQ(ReadFile(dir / "f"), "12");

  // Cleared so that the EEXIST seen below must come from this open and not from an earlier call.
  errno = 0;
  EXPECT_LT(platform::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL), 0);
  EXPECT_EQ(errno, EEXIST);
  // Here the parent folder is missing, not just the file. The errno it leaves is also what the
  // message check below turns into text.
  EXPECT_LT(platform::OpenFile((dir / "missing" / "x").string(), O_RDONLY), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Error::FromErrno(errno).message(), "no such file or directory");
}

TEST(PlatformFile, ReplaceKeepsOneFileUnderTheFinalName) {
  TempDir dir;
  WriteFile(dir / "final", "old contents");
  WriteFile(dir / "final.partial", "new");
  ASSERT_EQ(platform::RenameReplacing((dir / "final.partial").string(), (dir / "final").string()),
            0);
  EXPECT_EQ(ReadFile(dir / "final"), "new");
  platform::FileInfo info;
  // The old name must be gone: a replace that copied the contents would pass the check above but
  // leave the partial file behind.
  EXPECT_NE(platform::StatPath((dir / "final.partial").string(), info), 0);
  EXPECT_EQ(errno, ENOENT);
}

#ifndef _WIN32
// Pages of the file's first `len` bytes held in memory; -1 where that cannot be told.
int ResidentPages(int fd, size_t len) {
  // Mapping the file does not read it in, so the count is not raised by the measuring itself.
  void* map = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return -1;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounded up to whole pages, as mincore fills one byte per page: with 4096-byte pages, 8192
  // bytes need 2 entries and 8193 need 3.
  std::vector<unsigned char> in((len + page - 1) / page);
  const int r = mincore(map, len, in.data());
  // Unmapped before the result is looked at, so the failure path leaves no mapping behind.
  munmap(map, len);
  if (r != 0) return -1;
  // Only the lowest bit of each byte says that the page is resident; the other bits have no
  // defined meaning and are masked off.
  return static_cast<int>(
      std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
}
#endif

// Released pages leave memory once they are on the disk; pages not written yet are written,
// never dropped.
TEST(PlatformFile, ReleasedCacheKeepsTheData) {
  TempDir dir;
  constexpr size_t kSize = 4 << 20;
  std::string data(kSize, '\0');
  // i * 7 alone repeats every 256 bytes, which would make all pages alike. Adding the page number
  // sets neighbours apart: page 0 starts with 0, page 1 with 1. A page lost or put in the wrong
  // place nearby then shows in the comparison.
  for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  struct Case {
    const char* what;
    bool synced;
  };
  const Case cases[] = {{"not yet on the disk", false}, {"on the disk", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case's description doubles as its file name, so the two cases never share a file or its
    // cached pages.
    const std::string path = (dir / c.what).string();
    const int fd = platform::OpenFile(path, O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(platform::WriteFile(fd, data.data(), kSize), static_cast<ssize_t>(kSize));
    if (c.synced) {
      ASSERT_EQ(platform::SyncFile(fd), 0);
    }
    // Called in both cases. For the unsynced file the pages may still be dirty, and the comparison
    // at the end of the loop shows that none of them was lost.
    platform::ReleaseCache(fd, 0, kSize);
#ifndef _WIN32
    struct statfs fs {};
    // On tmpfs and ramfs the page cache is the file's only storage, so its pages cannot leave
    // memory and the count below would never reach 0.
    const bool memory_fs =
        fstatfs(fd, &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
    // The count is asserted just for the synced file, because dirty pages may stay until they are
    // written. A ResidentPages result of -1 fails the check too.
    if (c.synced && !memory_fs) {
      EXPECT_EQ(ResidentPages(fd, kSize), 0);
    }
#endif
    ASSERT_EQ(platform::CloseFile(fd), 0);
    // Compared with == inside EXPECT_TRUE, so that a mismatch does not print two 4 MiB strings.
    EXPECT_TRUE(ReadFile(path) == data) << "contents changed";
  }
}

#ifndef _WIN32
// Two pages written into `folder`, directly where `takes`, then part of a page.
void WriteDirectThenPart(testing::ChildChecks& c, const std::string& folder, bool takes) {
  constexpr size_t kPage = 4096;
  // Direct writes need a buffer aligned to the disk's blocks, which plain malloc does not promise.
  // aligned_alloc also wants a size that is a multiple of the alignment, as 2 * kPage is.
  auto* block = static_cast<char*>(std::aligned_alloc(kPage, 2 * kPage));
  std::memset(block, 'd', 2 * kPage);
  const std::string path = folder + "/f";
  const int fd = platform::OpenFile(path, O_RDWR | O_CREAT | O_TRUNC);
  // This runs in a forked child, where a gtest failure would be lost with the process. Failures
  // are gathered in `c` and travel back in the report, each led by the folder so the two disks can
  // be told apart.
  c.Expect(fd >= 0, folder + ": open");
  c.Expect(platform::StartDirectWrites(fd) == takes, folder + ": direct writes taken");
  c.Expect(platform::WriteFile(fd, block, 2 * kPage) == 2 * kPage, folder + ": whole pages");
  if (takes) {
    // The file was just created, so any resident page would have come from this write having gone
    // through the cache.
    c.Expect(ResidentPages(fd, 2 * kPage) == 0, folder + ": nothing left in the cache");
    errno = 0;
    // 100 bytes are no whole number of disk blocks, which a direct write refuses with EINVAL. The
    // refusal must write nothing and leave the position alone, as the content check below relies
    // on that.
    c.Expect(platform::WriteFile(fd, block, 100) < 0 && errno == EINVAL,
             folder + ": part of a page refused");
  }
  // Called also where direct writes were never taken, so stopping them must do no harm there.
  // After it the same 100 bytes go through as an ordinary write.
  platform::StopDirectWrites(fd);
  c.Expect(platform::WriteFile(fd, block, 100) == 100, folder + ": part of a page");
  c.Expect(platform::CloseFile(fd) == 0, folder + ": close");
  // 2 * 4096 + 100 = 8292 bytes on both disks, whichever way the whole pages were written.
  c.Expect(ReadFile(path) == std::string(2 * kPage + 100, 'd'), folder + ": content");
  std::free(block);
}

// On a local disk that takes them, direct writes leave the page cache alone and refuse part of
// a page until they are stopped; on a disk that does not (tmpfs) nothing changes.
TEST(PlatformFile, DirectWritesOnlyWhereTheDiskTakesThem) {
  TempDir dir;
  const std::string ext4 = (dir / "ext4").string(), memory = (dir / "tmpfs").string();
  // Runs in a child with its own mount namespace, so the mounts made here never show in the parent
  // and vanish with the child.
  auto body = [&](testing::ChildChecks& c) {
    if (!testing::MountExt4Image((dir / "ext4.img").string(), ext4, 16 << 20)) {
      // Uses the same SKIP prefix that RunInChild writes when its own setup fails.
      c.failures = "SKIP: no ext4 disk here (needs mkfs.ext4 and a loop device)";
      return;
    }
    if (!testing::MountTmpfs(memory, "size=1m")) return c.Expect(false, "mount tmpfs");
    WriteDirectThenPart(c, ext4, true);
    WriteDirectThenPart(c, memory, false);
    // With flags 0 the unmount fails as busy while a file on the disk is open, so this also shows
    // that the descriptor was really closed.
    c.Expect(umount2(ext4.c_str(), 0) == 0, "unmount the ext4 disk");
  };
  EXPECT_CHILD_OK(testing::RunInChild(testing::ChildSetup::kPrivateMounts, body));
}
#endif

// Filled first, then named: the folder never shows a half-written file, and a taken name is
// refused rather than replaced. Where the system has no unnamed files the open fails and
// callers fall back to a temporary name.
TEST(PlatformFile, UnnamedFileAppearsOnlyOnceNamed) {
  TempDir dir;
  int fd = platform::OpenUnnamedFile(dir.str(), 0644);
  if (fd < 0) {
    GTEST_SKIP() << "no unnamed files on this system: " << Error::FromErrno(errno).message();
  }
  ASSERT_EQ(platform::WriteFile(fd, "whole", 5), 5);
  std::vector<std::string> names;
  // Listed before "taken" is written, so the folder must look empty although the unnamed file
  // already holds its data.
  ASSERT_TRUE(platform::ListDir(dir.str(), names));
  EXPECT_TRUE(names.empty());

  WriteFile(dir / "taken", "kept");
  // The refused link must leave the descriptor usable, since the same one is linked to "final"
  // next.
  EXPECT_NE(platform::LinkUnnamedFile(fd, (dir / "taken").string()), 0);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(platform::LinkUnnamedFile(fd, (dir / "final").string()), 0);
  ASSERT_EQ(platform::CloseFile(fd), 0);
  EXPECT_EQ(ReadFile(dir / "final"), "whole");
  EXPECT_EQ(ReadFile(dir / "taken"), "kept");
}

// A held folder takes new entries wherever it has been moved, and none once it is gone. Where
// folders cannot be held (Windows) callers use the path-based calls.
TEST(PlatformFile, HeldFolderTakesEntriesWhereverItIs) {
  TempDir dir;
  ASSERT_EQ(platform::MakeDir((dir / "a").string(), 0755), 0);
  const int folder = platform::OpenFolder((dir / "a").string());
  if (folder < 0) {
    EXPECT_EQ(errno, EOPNOTSUPP);
    GTEST_SKIP() << "folders are not held on this system";
  }
  // Moved after it was opened: the path "a" no longer leads anywhere, so the calls below can
  // succeed just through the descriptor.
  ASSERT_EQ(platform::RenameReplacing((dir / "a").string(), (dir / "b").string()), 0);
  int fd = platform::OpenFileAt(folder, "named", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(platform::WriteFile(fd, "n", 1), 1);
  platform::CloseFile(fd);
  EXPECT_EQ(ReadFile(dir / "b" / "named"), "n");
  fd = platform::OpenFileAt(folder, "named", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadAll(fd), "n");
  platform::CloseFile(fd);

  // Unnamed files are optional even where folders can be held, so this part is passed over when
  // the open fails.
  fd = platform::OpenUnnamedFileAt(folder, 0644);
  if (fd >= 0) {
    ASSERT_EQ(platform::WriteFile(fd, "whole", 5), 5);
    std::vector<std::string> names;
    ASSERT_TRUE(platform::ListDir((dir / "b").string(), names));
    // The unnamed file already has its data, yet the listing shows just the entry made earlier.
    EXPECT_EQ(names, std::vector<std::string>{"named"});
    EXPECT_NE(platform::LinkUnnamedFileAt(fd, folder, "named"), 0);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(platform::LinkUnnamedFileAt(fd, folder, "final"), 0);
    platform::CloseFile(fd);
    EXPECT_EQ(ReadFile(dir / "b" / "final"), "whole");
    EXPECT_EQ(ReadFile(dir / "b" / "named"), "n");
    // Has to go before the folder is removed below, as RemoveDir refuses a folder with entries.
    ASSERT_EQ(platform::RemoveFile((dir / "b" / "final").string()), 0);
  }

  ASSERT_EQ(platform::RemoveFile((dir / "b" / "named").string()), 0);
  // The folder goes while `folder` still holds it. The descriptor stays open, but new entries,
  // named or unnamed, must now be refused.
  ASSERT_EQ(platform::RemoveDir((dir / "b").string()), 0);
  EXPECT_LT(platform::OpenFileAt(folder, "late", O_WRONLY | O_CREAT), 0);
  EXPECT_LT(platform::OpenUnnamedFileAt(folder, 0644), 0);
  platform::CloseFile(folder);

  WriteFile(dir / "file", "x");
  // An existing file is told apart from a missing path: ENOTDIR here, ENOENT below.
  EXPECT_LT(platform::OpenFolder((dir / "file").string()), 0);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_LT(platform::OpenFolder((dir / "missing").string()), 0);
  EXPECT_EQ(errno, ENOENT);
}

#ifndef _WIN32
// An entry of a held folder is looked at as by its path: links are followed, a missing name
// fails, and the entry is found where the folder is now.
TEST(PlatformFile, HeldFolderStatsItsEntriesFollowingLinks) {
  TempDir dir;
  WriteFile(dir / "a" / "file", "four");
  ASSERT_EQ(platform::MakeDir((dir / "a" / "sub").string(), 0755), 0);
  // The link targets are relative, so they resolve beside the link and still work after "a"
  // becomes "b". Absolute targets through "a" would all break at the rename.
  ASSERT_EQ(symlink("file", (dir / "a" / "to_file").c_str()), 0);
  ASSERT_EQ(symlink("sub", (dir / "a" / "to_sub").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "a" / "broken").c_str()), 0);
  const int folder = platform::OpenFolder((dir / "a").string());
  ASSERT_GE(folder, 0);
  ASSERT_EQ(platform::RenameReplacing((dir / "a").string(), (dir / "b").string()), 0);

  struct Case {
    const char* name;
    int errnum;  // 0: found
    platform::FileKind kind;
  };
  // "broken" exists as a link but its target does not, so following it gives ENOENT just like
  // "missing". "file/below" treats a regular file as a folder and gives ENOTDIR.
  const Case cases[] = {
      {"file", 0, platform::FileKind::kRegular},
      {"to_file", 0, platform::FileKind::kRegular},
      {"sub", 0, platform::FileKind::kDirectory},
      {"to_sub", 0, platform::FileKind::kDirectory},
      {"broken", ENOENT, platform::FileKind::kNone},
      {"missing", ENOENT, platform::FileKind::kNone},
      {"file/below", ENOTDIR, platform::FileKind::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FileInfo at;
    errno = 0;
    const int rc = platform::StatAt(folder, c.name, at);
    if (c.errnum != 0) {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(errno, c.errnum);
      continue;
    }
    ASSERT_EQ(rc, 0);
    platform::FileInfo by_path;
    ASSERT_EQ(platform::StatPath((dir / "b" / c.name).string(), by_path), 0);
    // The kind is checked against the table, the rest against StatPath. An equal inode shows that
    // both looks reached the same file, so "to_file" reports the target and not the link.
    EXPECT_EQ(at.kind, c.kind);
    EXPECT_EQ(at.inode, by_path.inode);
    EXPECT_EQ(at.size, by_path.size);
    EXPECT_EQ(at.mtime_sec, by_path.mtime_sec);
    EXPECT_EQ(at.mode, by_path.mode);
  }
  platform::CloseFile(folder);
}

// Naming an unnamed file works for an unprivileged process, and for one whose credentials
// changed after the file was opened (which newer kernels refuse to name by the descriptor
// alone); a taken name stays refused either way.
TEST(PlatformFile, UnnamedFileIsNamedWithoutPrivileges) {
  TempDir dir;
  // Tried once in the parent, so that a system without unnamed files skips here and does not show
  // up as failed checks in the children.
  const int probe = platform::OpenUnnamedFile(dir.str(), 0644);
  if (probe < 0) GTEST_SKIP() << "no unnamed files here: " << Error::FromErrno(errno).message();
  platform::CloseFile(probe);
  ASSERT_EQ(chmod(dir.str().c_str(), 0777), 0);
  struct Case {
    const char* what;
    testing::ChildSetup setup;
    // When set, the child opens the files with its first credentials and becomes nobody before
    // naming them.
    bool drop_after_open;
  };
  const Case cases[] = {
      {"opened by nobody", testing::ChildSetup::kNobody, false},
      {"opened by root, named by nobody", testing::ChildSetup::kPrivateMounts, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder_path = (dir / ("f" + std::to_string(n++))).string();
    ASSERT_EQ(platform::MakeDir(folder_path, 0777), 0);
    // The umask can take bits from the mode given to MakeDir, for instance 0777 under 022 becomes
    // 0755. chmod ignores it, so nobody can add names here.
    ASSERT_EQ(chmod(folder_path.c_str(), 0777), 0);
    WriteFile(folder_path + "/taken", "kept");
    const std::string report = testing::RunInChild(c.setup, [&](testing::ChildChecks& checks) {
      const int folder = platform::OpenFolder(folder_path);
      // Both files are opened before any drop of credentials. Just the first gets data, which lets
      // the parent tell later which file got which name.
      const int first = platform::OpenUnnamedFileAt(folder, 0666);
      const int second = platform::OpenUnnamedFileAt(folder, 0666);
      checks.Expect(folder >= 0 && first >= 0 && second >= 0, "open");
      // fchmod is not subject to the umask, so both files really have mode 0666 when they are
      // named.
      checks.Expect(fchmod(first, 0666) == 0 && fchmod(second, 0666) == 0, "fchmod");
      checks.Expect(platform::WriteFile(first, "whole", 5) == 5, "write");
      if (c.drop_after_open) {
        // The user id goes last: once the process is no longer root it may not change its groups
        // any more.
        checks.Expect(setgroups(0, nullptr) == 0 && setgid(testing::kNobody) == 0 &&
                          setuid(testing::kNobody) == 0,
                      "drop to nobody");
      }
      for (const int fd : {second, first}) {  // the failure first: it must not set anything
        errno = 0;
        checks.Expect(platform::LinkUnnamedFileAt(fd, folder, "taken") != 0 && errno == EEXIST,
                      "taken name: " + Error::FromErrno(errno).message());
      }
      checks.Expect(platform::LinkUnnamedFileAt(first, folder, "named") == 0,
                    "named: " + Error::FromErrno(errno).message());
      checks.Expect(platform::LinkUnnamedFileAt(second, folder, "also") == 0,
                    "also named: " + Error::FromErrno(errno).message());
      errno = 0;
      // "named" now belongs to the first file, so a name taken by another unnamed file is refused
      // like one that existed from the start.
      checks.Expect(platform::LinkUnnamedFileAt(second, folder, "named") != 0 && errno == EEXIST,
                    "taken by the first: " + Error::FromErrno(errno).message());
    });
    EXPECT_CHILD_OK(report);
    EXPECT_EQ(ReadFile(folder_path + "/named"), "whole");
    // Nothing was written to the second file, so an empty result shows that "also" did not get the
    // first file's data.
    EXPECT_EQ(ReadFile(folder_path + "/also"), "");
    EXPECT_EQ(ReadFile(folder_path + "/taken"), "kept");
  }
}

// The umask decides the modes of files created in a folder without a default ACL.
TEST(PlatformFile, ReadsTheUmaskWithoutChangingIt) {
  TempDir dir;
  const int folder = platform::OpenFolder(dir.str());
  ASSERT_GE(folder, 0);
  EXPECT_TRUE(platform::FolderAppliesUmask(folder));
  platform::CloseFile(folder);
  // umask reports the old value just by setting a new one, so this call both saves the mask and
  // changes it.
  const mode_t saved = umask(022);
  for (const mode_t mask : {022, 077, 0, 0777, 027}) {
    umask(mask);
    EXPECT_EQ(platform::ReadUmask(), mask);
    // Sets the mask already in force and returns the one before it, so a match proves that
    // ReadUmask left it alone. The list includes both ends, 0 and 0777.
    EXPECT_EQ(umask(mask), mask);
  }
  // The mask belongs to the whole process, so a leftover one would change the modes of files made
  // by later tests.
  umask(saved);
}
#endif

TEST(PlatformFile, FoldersTimesAndListing) {
  TempDir dir;
  const std::string sub = (dir / "sub").string();
  ASSERT_EQ(platform::MakeDir(sub, 0755), 0);
  EXPECT_NE(platform::MakeDir(sub, 0755), 0);
  EXPECT_EQ(errno, EEXIST);
  WriteFile(dir / "sub" / "a", "1");
  WriteFile(dir / "sub" / "b", "2");

  constexpr int64_t kTime = 1700000000;  // whole seconds survive every file system we write to
  ASSERT_EQ(platform::SetModTimePath((dir / "sub" / "a").string(), kTime), 0);
  platform::FileInfo info;
  ASSERT_EQ(platform::StatPath((dir / "sub" / "a").string(), info), 0);
  EXPECT_EQ(info.mtime_sec, kTime);
  int fd = platform::OpenFile((dir / "sub" / "b").string(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Seven seconds later than the time set by path, so the two ways of setting it cannot be
  // mistaken for each other.
  ASSERT_EQ(platform::SetModTime(fd, kTime + 7), 0);
  platform::CloseFile(fd);
  ASSERT_EQ(platform::StatPath((dir / "sub" / "b").string(), info), 0);
  EXPECT_EQ(info.mtime_sec, kTime + 7);
  ASSERT_EQ(platform::StatPath(sub, info), 0);
  EXPECT_EQ(info.kind, platform::FileKind::kDirectory);

  std::vector<std::string> names;
  ASSERT_TRUE(platform::ListDir(sub, names));
  // A folder is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  names.clear();
  // With "b" as the third argument, "a" is left out of the listing.
  ASSERT_TRUE(platform::ListDir(sub, names, "b"));
  EXPECT_EQ(names, std::vector<std::string>{"b"});

  EXPECT_NE(platform::RemoveDir(sub), 0);  // not empty
  ASSERT_EQ(platform::RemoveFile((dir / "sub" / "a").string()), 0);
  ASSERT_EQ(platform::RemoveFile((dir / "sub" / "b").string()), 0);
  EXPECT_EQ(platform::RemoveDir(sub), 0);
}

// What a listing tells about an entry is what a look of its own tells: the scan takes it in
// place of an open per file where the system lists sizes and times (Windows).
TEST(PlatformFile, ListingAgreesWithALookOfItsOwn) {
  TempDir dir;
  WriteFile(dir / "five", "12345");
  WriteFile(dir / "empty", "");
  WriteFile(dir / "read-only", "r");
  ASSERT_EQ(platform::SetModTimePath((dir / "five").string(), 1700000000), 0);
  ASSERT_EQ(chmod((dir / "read-only").string().c_str(), S_IRUSR), 0);
  ASSERT_EQ(platform::MakeDir((dir / "sub").string(), 0755), 0);

  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(platform::ListDirEntries(dir.str(), entries));
  std::vector<std::string> names;
  for (const platform::DirEntry& e : entries) {
    // Noted before the skip below, so that an entry the listing did not describe still counts in
    // the check of names at the end.
    names.push_back(e.name);
    platform::FileInfo own;
    ASSERT_EQ(platform::StatPath((dir / e.name).string(), own), 0) << e.name;
    // kNone means that the listing gave a name without details. Elsewhere any entry may come like
    // that and is not compared; on Windows just folders may.
    if (e.info.kind == platform::FileKind::kNone) {
#ifdef _WIN32
      EXPECT_EQ(own.kind, platform::FileKind::kDirectory) << e.name << " was not described";
#endif
      continue;
    }
    EXPECT_EQ(e.info.kind, own.kind) << e.name;
    EXPECT_EQ(e.info.size, own.size) << e.name;
    EXPECT_EQ(e.info.mtime_sec, own.mtime_sec) << e.name;
    EXPECT_EQ(e.info.mtime_nsec, own.mtime_nsec) << e.name;
    EXPECT_EQ(e.info.mode, own.mode) << e.name;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"empty", "five", "read-only", "sub"}));
  ASSERT_EQ(chmod((dir / "read-only").string().c_str(), S_IRUSR | S_IWUSR), 0);  // removable
}

TEST(PlatformFile, NonAsciiNamesRoundTrip) {
  TempDir dir;
  const std::string name = "gr\xc3\xbc\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac.txt";  // "grüß 日本.txt"
  const std::string path = dir.str() + "/" + name;
  int fd = platform::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_GE(fd, 0);
  platform::CloseFile(fd);
  std::vector<std::string> names;
  ASSERT_TRUE(platform::ListDir(dir.str(), names));
  // The listing must give back the same UTF-8 bytes: a name converted through another encoding or
  // normalized would differ.
  EXPECT_EQ(names, std::vector<std::string>{name});
}

// Names a folder blind to case takes for one hash alike; other names, broken UTF-8 included,
// are told apart.
TEST(PlatformFile, CaseBlindHashFoldsWhatSuchAFolderFolds) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Folding has to reach folder parts as well as the last name, and letters beyond ASCII. "ab"
  // against "a/b" shows that the separator counts. Off Windows, dots and spaces at the end of each
  // part are ignored, so "dir. /x" matches "dir/x", while lone bytes such as C4 and E4 are not
  // valid UTF-8 and are not folded as letters.
  const Case cases[] = {
      {"d/Read.me", "d/READ.ME", true},
      {"Sub/x", "sub/X", true},
      {"\xC3\x84rger", "\xC3\xA4rger", true},  // "Ärger", "ärger"
      {"\xCE\xA3", "\xCF\x83", true},          // capital and small sigma
      {"a/b", "a/c", false},
      {"ab", "a/b", false},
#ifndef _WIN32  // there the safe names have no trailing dots, and no name is broken UTF-8
      {"dots.", "dots", true},
      {"dir. /x", "dir/x", true},
      {"a./b", "a/b.c", false},
      {"\xC4", "\xE4", false},
      {"\xC3", "\xC3\x84", false},
#endif
  };
  for (const Case& c : cases) {
    // Compares whether the hashes are equal, so the rows marked false also require that these
    // names do not collide.
    EXPECT_EQ(platform::CaseBlindHash(c.a) == platform::CaseBlindHash(c.b), c.same)
        << c.a << " and " << c.b;
  }
}

TEST(PlatformRandom, FillsAndDiffers) {
  // Both start as zeros, so a source that reports success without filling them leaves them equal
  // and fails below.
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(platform::SecureRandom(a, sizeof a));
  ASSERT_TRUE(platform::SecureRandom(b, sizeof b));
  // Two 32-byte draws match by chance once in 2^256, so equal buffers mean a broken source.
  EXPECT_FALSE(std::equal(std::begin(a), std::end(a), std::begin(b)));
}

}  // namespace
}  // namespace drovelin
