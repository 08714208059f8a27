#include "core/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "support/child_process.h"
#endif

namespace drovelin {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The names in a folder, so a test sees that no temporary file stayed behind.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PathError, NamesTheCallAndPathAndKeepsTheKind) {
  struct Case {
    const char* op;
    int errnum;
  } cases[] = {{"open", ENOENT}, {"write", ENOSPC}, {"mkdir", ENOTDIR}, {"read", ECONNRESET}};
  for (const auto& c : cases) {
    Error plain = Error::FromErrno(c.errnum);
    Error err = PathError(c.op, "/x/y z", c.errnum);
    EXPECT_EQ(err.message(), std::string(c.op) + " /x/y z: " + plain.message()) << c.op;
    EXPECT_EQ(err.kind(), plain.kind()) << c.op;
  }
}

TEST(File, OwnsItsDescriptorOnce) {
  TempDir dir;
  const std::string path = (dir / "f").string();
  auto opened = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  File a = std::move(*opened);
  ASSERT_TRUE(a.valid());
  File b = std::move(a);
  EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): moved-from state is defined
  EXPECT_FALSE(a.Close());
  ASSERT_FALSE(WriteAll(b.fd(), "abc", 3, path));
  EXPECT_FALSE(b.Close());
  EXPECT_FALSE(b.valid());
  EXPECT_FALSE(b.Close());  // a second close is a no-op, never a close of a reused number
  EXPECT_EQ(ReadFile(dir / "f"), "abc");

  // Released, the descriptor outlives its File.
  auto again = OpenFile(path, O_WRONLY | O_APPEND);
  ASSERT_TRUE(again.ok());
  int fd = -1;
  {
    File owner = std::move(*again);
    fd = owner.Release();
  }
  ASSERT_FALSE(WriteAll(fd, "de", 2));
  EXPECT_EQ(platform::CloseFile(fd), 0);
  EXPECT_EQ(ReadFile(dir / "f"), "abcde");
}

TEST(File, OpenFailureNamesThePath) {
  TempDir dir;
  const std::string path = (dir / "gone" / "f").string();
  auto f = OpenFile(path, O_RDONLY);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "open " + path + ": no such file or directory");
}

TEST(ReadWholeFile, ReadsEverySizeWhole) {
  TempDir dir;
  // Around the size of one read step, where an off-by-one would drop or repeat bytes.
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{300000}}) {
    const std::string content = Pattern(size);
    WriteFile(dir / "f", content);
    auto got = ReadWholeFile((dir / "f").string());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got == content, true) << size;
  }
}

TEST(ReadWholeFile, FailuresNameTheCallAndPath) {
  TempDir dir;
  const std::string missing = (dir / "missing").string();
  EXPECT_EQ(ReadWholeFile(missing).error().message(),
            "open " + missing + ": no such file or directory");
#ifndef _WIN32
  // A folder opens but cannot be read.
  EXPECT_EQ(ReadWholeFile(dir.str()).error().message(), "read " + dir.str() + ": is a directory");
#endif
}

TEST(SplitFolderEntry, KeepsRootsWhole) {
  struct Case {
    std::string path, folder, name;
  } cases[] = {
      {"/a/b/c.txt", "/a/b", "c.txt"},
      {"/c.txt", "/", "c.txt"},
      {"c.txt", "", "c.txt"},
      {"/a/b/", "/a/b", ""},
#ifdef _WIN32
      {"C:\\d\\e.txt", "C:\\d", "e.txt"},
      {"C:\\e.txt", "C:\\", "e.txt"},
      {"C:/d/e.txt", "C:/d", "e.txt"},
#else
      {"/a/b\\c.txt", "/a", "b\\c.txt"},
#endif
  };
  for (const Case& c : cases) {
    FolderEntry got = SplitFolderEntry(c.path);
    EXPECT_EQ(got.folder, c.folder) << c.path;
    EXPECT_EQ(got.name, c.name) << c.path;
  }
}

// One held folder answers for paths in many folders, in any order, as the path-based calls
// would: it moves to each path's folder, and a folder that cannot be held leaves the path.
TEST(HeldFolder, AnswersAsThePathsDo) {
  TempDir dir;
  WriteFile(dir / "a" / "x", "ax");
  WriteFile(dir / "a" / "y", "ayy");
  WriteFile(dir / "b" / "x", "bx");
  WriteFile(dir / "file", "f");
  struct Case {
    std::string rel;
    std::string content;  // empty: the path does not open
  } cases[] = {
      {"a/x", "ax"},  {"a/y", "ayy"}, {"b/x", "bx"},  {"a/x", "ax"},  {"a/none", ""},
      {"gone/x", ""}, {"gone/y", ""}, {"a/y", "ayy"}, {"file/x", ""}, {"file", "f"},
  };
  HeldFolder stats, opens;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string path = (dir / c.rel).string();
    platform::FileInfo held, by_path;
    const int rc = stats.Stat(path, held);
    ASSERT_EQ(rc, platform::StatPath(path, by_path));
    if (rc == 0) {
      EXPECT_EQ(held.kind, by_path.kind);
      EXPECT_EQ(held.inode, by_path.inode);
      EXPECT_EQ(held.size, by_path.size);
    }
    File f(opens.Open(path, O_RDONLY));
    ASSERT_EQ(f.valid(), !c.content.empty());
    if (!f.valid()) continue;
    std::string got(16, '\0');
    const ssize_t n = ReadUpTo(f.fd(), got.data(), got.size());
    ASSERT_GE(n, 0);
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, c.content);
  }
}

TEST(MakeDirs, CreatesWhatIsMissingAndNamesThePartThatFails) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  fs::create_directories(dir / "have" / "some");
  const std::string file = (dir / "file").string();
  struct Case {
    std::string path;
    std::string want_error;  // "" when it succeeds
  } cases[] = {
      {(dir / "a" / "b" / "c").string(), ""},
      {(dir / "have" / "some").string(), ""},
      {(dir / "have" / "some" / "more").string(), ""},
      {(dir / "one").string(), ""},
      {file, "mkdir " + file + ": not a directory"},
      {(dir / "file" / "x" / "y").string(), "mkdir " + file + ": not a directory"},
  };
  for (const auto& c : cases) {
    Error err = MakeDirs(c.path, 0755);
    EXPECT_EQ(err.message(), c.want_error) << c.path;
    if (c.want_error.empty()) {
      EXPECT_TRUE(fs::is_directory(c.path)) << c.path;
    }
  }
  EXPECT_FALSE(fs::exists(dir / "file" / "x"));
}

TEST(MakeDirs, ManyThreadsMakingTheSameTreeAllSucceed) {
  TempDir dir;
  constexpr int kThreads = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string path =
            (dir / std::to_string(i) / "a" / "b" / std::to_string(t % 2)).string();
        if (MakeDirs(path, 0755)) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(fs::is_directory(dir / "19" / "a" / "b" / "1"));
}

TEST(ReplaceFileAtomically, WritesOrReplacesTheWholeFile) {
  TempDir dir;
  const std::string path = (dir / "f.txt").string();
  for (const std::string& content : {std::string("first"), Pattern(200000), std::string()}) {
    ASSERT_FALSE(ReplaceFileAtomically(path, content, 0644));
    EXPECT_EQ(ReadFile(path) == content, true) << content.size();
  }
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f.txt"});
}

TEST(ReplaceFileAtomically, FailuresKeepTheOldFileAndLeaveNoTemporary) {
  TempDir dir;
  const std::string missing = (dir / "gone" / "f").string();
  EXPECT_EQ(ReplaceFileAtomically(missing, "x", 0644).message(),
            "open " + missing + ": no such file or directory");

  // A folder under the name cannot be replaced by a file.
  fs::create_directory(dir / "folder");
  WriteFile(dir / "folder" / "inside", "kept");
  const std::string folder = (dir / "folder").string();
  Error err = ReplaceFileAtomically(folder, "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("write " + folder + ": ", 0), 0u) << err.message();
  EXPECT_EQ(ReadFile(dir / "folder" / "inside"), "kept");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"folder"});
}

#ifndef _WIN32

using testing::ChildChecks;
using testing::ChildSetup;
using testing::MountTmpfs;
using testing::RunInChild;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

TEST(ReplaceFileAtomically, GivesExactBitsAndReplacesAPlantedLink) {
  TempDir dir;
  WriteFile(dir / "target", "not to be touched");
  const std::string path = (dir / "f").string();
  ASSERT_EQ(symlink((dir / "target").c_str(), path.c_str()), 0);
  const mode_t old_mask = umask(077);
  Error err = ReplaceFileAtomically(path, "new", 0644);
  umask(old_mask);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(S_ISREG(ModeOf(path)));
  EXPECT_EQ(ModeOf(path) & 07777, 0644u);
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(ReadFile(dir / "target"), "not to be touched");
}

// A disk that fills up in the middle of the data: the old file stays whole and the partly
// written temporary file is gone.
TEST(ReplaceFileAtomically, FullDiskKeepsTheOldFile) {
  TempDir dir;
  const std::string mnt = (dir / "small").string();
  std::string report = RunInChild(ChildSetup::kPrivateMounts, [&](ChildChecks& c) {
    if (!MountTmpfs(mnt, "size=64k")) return c.Expect(false, "mount tmpfs");
    const std::string path = mnt + "/f";
    WriteFile(path, "old");
    Error err = ReplaceFileAtomically(path, Pattern(200000), 0644);
    c.ExpectEq(err.message(), "write " + path + ": no space left on device", "error");
    c.ExpectEq(ReadFile(path), "old", "old file");
    c.Expect(Names(mnt) == std::vector<std::string>{"f"}, "no temporary file left");
  });
  EXPECT_CHILD_OK(report);
}

TEST(WriteAll, FullDiskNamesThePath) {
  TempDir dir;
  const std::string mnt = (dir / "small").string();
  std::string report = RunInChild(ChildSetup::kPrivateMounts, [&](ChildChecks& c) {
    if (!MountTmpfs(mnt, "size=64k")) return c.Expect(false, "mount tmpfs");
    const std::string path = mnt + "/f";
    auto f = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!f.ok()) return c.Expect(false, f.error().message());
    const std::string data = Pattern(200000);
    c.ExpectEq(WriteAll(f->fd(), data.data(), data.size(), path).message(),
               "write " + path + ": no space left on device", "error");
    // Everything that fitted is there: the short writes before the full disk went on.
    c.Expect(fs::file_size(path) >= 32 * 1024, "the data that fitted");
  });
  EXPECT_CHILD_OK(report);
}

TEST(MakeDirs, ReadOnlyDiskNamesTheFolderThatCannotBeMade) {
  TempDir dir;
  const std::string mnt = (dir / "ro").string();
  std::string report = RunInChild(ChildSetup::kPrivateMounts, [&](ChildChecks& c) {
    if (!MountTmpfs(mnt, "size=64k")) return c.Expect(false, "mount tmpfs");
    if (MakeDirs(mnt + "/have", 0755)) return c.Expect(false, "mkdir before remount");
    if (!testing::Mount("none", mnt, nullptr, MS_REMOUNT | MS_RDONLY, nullptr)) {
      return c.Expect(false, "remount read-only");
    }
    c.ExpectEq(MakeDirs(mnt + "/have/x/y", 0755).message(),
               "mkdir " + mnt + "/have/x: read-only file system", "error");
    c.Expect(!MakeDirs(mnt + "/have", 0755), "an existing folder is fine");
  });
  EXPECT_CHILD_OK(report);
}

// Signals that interrupt a blocked read or write: the data still arrives whole.
std::atomic<int> signals_seen{0};
void CountSignal(int) {
  signals_seen++;
}

class Interrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction sa {};
    sa.sa_handler = CountSignal;
    sa.sa_flags = 0;  // no SA_RESTART: blocked calls fail with EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_), 0);
    ASSERT_EQ(pipe(fds_), 0);
  }
  void TearDown() override {
    sigaction(SIGUSR1, &old_, nullptr);
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  // Interrupts `t` until it has taken a few signals, so at least one finds it blocked, or
  // until it has given up.
  static void Interrupt(pthread_t t, const std::atomic<bool>& done) {
    const int start = signals_seen.load();
    while (signals_seen.load() < start + 5 && !done) {
      pthread_kill(t, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  struct sigaction old_ {};
  int fds_[2] = {-1, -1};
};

TEST_F(Interrupted, ReadUpToFillsTheBuffer) {
  const std::string data = Pattern(100000);
  std::string got(data.size(), '\0');
  ssize_t n = -2;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    n = ReadUpTo(fds_[0], got.data(), got.size());
    done = true;
  });
  Interrupt(reader.native_handle(), done);
  if (done) {  // gave up before any data came: feeding it now would block
    reader.join();
    FAIL() << "ReadUpTo returned " << n << " before the data came";
  }
  // In pieces, so the reader sees partial reads too.
  for (size_t at = 0; at < data.size(); at += 7000) {
    ASSERT_FALSE(WriteAll(fds_[1], data.data() + at, std::min<size_t>(7000, data.size() - at)));
  }
  reader.join();
  EXPECT_EQ(n, static_cast<ssize_t>(data.size()));
  EXPECT_EQ(got == data, true);

  // At the end of the input it returns what there was.
  ASSERT_FALSE(WriteAll(fds_[1], "xyz", 3));
  close(fds_[1]);
  fds_[1] = -1;
  char buf[10];
  EXPECT_EQ(ReadUpTo(fds_[0], buf, sizeof buf), 3);
}

TEST_F(Interrupted, WriteAllWritesEverything) {
  // Far more than a pipe holds, so the writer blocks and is cut short by the signals.
  const std::string data = Pattern(1 << 20);
  Error err;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    err = WriteAll(fds_[1], data.data(), data.size(), "pipe");
    done = true;
    close(fds_[1]);  // a reader waiting for the rest learns that nothing more comes
    fds_[1] = -1;
  });
  Interrupt(writer.native_handle(), done);
  std::string got(data.size(), '\0');
  EXPECT_EQ(ReadUpTo(fds_[0], got.data(), got.size()), static_cast<ssize_t>(data.size()));
  writer.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(got == data, true);
}

#endif

}  // namespace
}  // namespace drovelin
