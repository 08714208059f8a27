// Where received files land and what stays on disk when something fails: replacing existing
// files through both paths, names too long for a ".partial", resuming only the same source, and
// a full disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/strings.h"
#ifndef _WIN32
#include <sys/mount.h>

#include "support/child_process.h"
#endif
#include "support/temp_dir.h"
#include "transfer/receiver_paths.h"
#include "transfer/support/session_harness.h"

namespace drovelin::testing {
namespace {

namespace fs = std::filesystem;

// Names of files in `dir` (recursively) that end with one of the temporary suffixes.
std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".partial") || name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

class PlacementTest : public ::testing::Test {
 protected:
  fs::path src() const { return tmp_ / "src"; }
  fs::path out() const { return tmp_ / "out"; }

  // One session sending `paths` (relative to src()) into out(); `cancel_at_progress` makes
  // the sender cancel at its first progress report.
  SessionErrors Send(const std::vector<std::string>& paths, bool cancel_at_progress = false) {
    std::vector<std::string> full;
    for (const auto& p : paths) full.push_back((src() / p).string());
    auto s = NewSimpleSender(full, nullptr, DummyCert());
    auto r = NewSimpleReceiver(out().string(), DummyCert());
    EXPECT_TRUE(s.ok() && r.ok());
    sender_ = *s;
    receiver_ = *r;
    recv_log_ = std::make_unique<LogSink>();
    receiver_->SetDiscoveryLogCallback(recv_log_->Callback());
    if (cancel_at_progress) {
      auto [ctx, cancel] = WithCancel(Background());
      sender_->ctx = ctx;
      sender_->SetProgressCallback([cancel = cancel](int64_t, int64_t, int64_t, int64_t, int, int,
                                                     const std::string&) { cancel(); });
    }
    sender_->ackWindow = receiver_->ackWindow = ack_window_;
    // The relay rhythm acknowledges every MiB, so a cancel comes after the first one.
    fs::create_directories(out());
    return RunSession(*sender_, *receiver_, "relay");
  }
  bool Resumed() const { return recv_log_->HasContaining("⏩ 续传"); }

  TempDir tmp_;
  int ack_window_ = kAckWindowOlderPeer;  // of both ends
  SimpleSenderPtr sender_;
  SimpleReceiverPtr receiver_;
  std::unique_ptr<LogSink> recv_log_;
};

// Existing files are replaced through the batch and the streamed path, with the sender's mode
// (not what the umask leaves) and time, so sending again skips all of them.
TEST_F(PlacementTest, ReplacesExistingFilesThroughBothPathsAndSkipsThemNextTime) {
  const std::string long_name(250, 'L');
  const std::string names[] = {"a.txt", "b.sh", long_name + "1", long_name + "2"};
  for (int i = 0; i < 4; ++i) {
    MakeFile(src() / "d" / names[i], 1000, i, i % 2 ? 0777 : 0666, 1600000000 + i);
    MakeFile(out() / "d" / names[i], 10, 50 + i, 0600, 1000);
  }
  MakeFile(src() / "big.bin", (3 << 20) + 5, 7, 0640, 1600000100);
  MakeFile(src() / (long_name + ".bin"), 200000, 8, 0644, 1600000200);
  MakeFile(out() / "big.bin", 10, 57, 0600, 1000);
  MakeFile(out() / (long_name + ".bin"), 10, 58, 0600, 1000);

  const std::vector<std::string> paths = {"d", "big.bin", long_name + ".bin"};
  auto errs = Send(paths);
  ASSERT_FALSE(errs.send) << errs.send.message();
  ASSERT_FALSE(errs.recv) << errs.recv.message();
  EXPECT_EQ(Snapshot(out()), Snapshot(src()));
  EXPECT_EQ(receiver_->FilesReceived, 6);
  EXPECT_TRUE(Leftovers(out()).empty());

  errs = Send(paths);
  ASSERT_FALSE(errs.send) << errs.send.message();
  ASSERT_FALSE(errs.recv) << errs.recv.message();
  EXPECT_EQ(receiver_->FilesSkipped, 6);
  EXPECT_EQ(receiver_->FilesReceived, 0);
}

// An interrupted file is resumed only when its source is still the same; whatever happened in
// between, the placed file is the source's current content.
TEST_F(PlacementTest, ResumesOnlyTheSameSource) {
  const std::string long_name(250, 'x');
  struct Case {
    const char* what;
    std::string name;
    std::function<void(const fs::path&)> between;  // what happens to the source meanwhile
    bool resumed;
  } cases[] = {
      {"unchanged", "f.bin", [](const fs::path&) {}, true},
      {"unchanged, long name", long_name, [](const fs::path&) {}, true},
      {"edited, same size", "f.bin",
       [](const fs::path& p) { MakeFile(p, 3 << 20, 2, 0644, 1600000050); }, false},
      {"grown", "f.bin", [](const fs::path& p) { MakeFile(p, (3 << 20) + 9, 1, 0644, 1600000060); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(src());
    fs::remove_all(out());
    MakeFile(src() / c.name, 3 << 20, 1, 0644, 1600000000);
    MakeFile(out() / c.name, 10, 9);  // an older version, kept until the new one is whole

    auto errs = Send({c.name}, true);
    ASSERT_TRUE(errs.recv);
    EXPECT_EQ(ReadFile(out() / c.name), Pattern(10, 9));
    auto left = Leftovers(out());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_LE(left[0].size(), 255u);
    EXPECT_EQ(left[0], fs::path(PartialPathFor((out() / c.name).string())).filename());

    c.between(src() / c.name);
    errs = Send({c.name});
    ASSERT_FALSE(errs.send) << errs.send.message();
    ASSERT_FALSE(errs.recv) << errs.recv.message();
    EXPECT_EQ(Resumed(), c.resumed);
    EXPECT_EQ(Snapshot(out()), Snapshot(src()));
  }
}

// A partial file that holds the whole file (stopped before its rename) is placed without
// receiving its bytes again.
TEST_F(PlacementTest, CompletePartialIsPlacedWithoutSendingAgain) {
  MakeFile(src() / "f.bin", 300000, 1, 0644, 1600000000);
  MakeStamped(out() / "f.bin.partial", Pattern(300000, 1), 1600000000);
  auto errs = Send({"f.bin"});
  ASSERT_FALSE(errs.send) << errs.send.message();
  ASSERT_FALSE(errs.recv) << errs.recv.message();
  EXPECT_TRUE(recv_log_->Has("  [v8] FileStart f.bin → Resume (size=300000)"));
  EXPECT_EQ(receiver_->BytesReceived, 0);
  EXPECT_EQ(receiver_->FilesReceived, 1);
  EXPECT_EQ(Snapshot(out()), Snapshot(src()));
}

#ifndef _WIN32  // a full disk is a tmpfs mounted in a child
// A full disk: neither path loses an existing file, the batch leaves no temporary files, the
// streamed file keeps its partial, and once there is room again the same transfer completes,
// resuming the partial. A large streamed file is written while its next block arrives, so its
// write error comes in later than the block that caused it; it must end the file just the same.
// On a local ext4 disk it is written past the page cache, where the disk fills up the same.
// Between two ends of ours, which acknowledge a block once the writer stored it, as well.
TEST_F(PlacementTest, FullDiskLosesNothingAndResumesLater) {
  struct Case {
    const char* name;
    size_t big_size;
    const char* disk;  // a tmpfs's options, or nullptr for an ext4 disk
    int window = kAckWindowOlderPeer;
  };
  for (const Case& k :
       {Case{"one block", 600000, "size=1m"},
        Case{"blocks stored while the next arrives", 6 << 20, "size=16m"},
        Case{"blocks written past the page cache", 6 << 20, nullptr},
        Case{"our ends: blocks stored while the next arrives", 6 << 20, "size=16m",
             kAckWindowProven},
        Case{"our ends: blocks written past the page cache", 6 << 20, nullptr, kAckWindowProven}}) {
    SCOPED_TRACE(k.name);
    ack_window_ = k.window;
    fs::remove_all(src());
    for (int i = 0; i < 2; ++i) {
      MakeFile(src() / "d" / Sprintf("s%d", i), 60000, i, 0644, 1600000000);
    }
    MakeFile(src() / "big.bin", k.big_size, 5, 0644, 1600000000);
    const std::string image = (tmp_ / "ext4.img").string();
    std::string report = RunInChild(ChildSetup::kPrivateMounts, [&](ChildChecks& c) {
      if (!k.disk && !MountExt4Image(image, out().string(), 32 << 20)) {
        c.failures = "SKIP: no ext4 disk here (needs mkfs.ext4 and a loop device)";
        return;
      }
      if (k.disk && !MountTmpfs(out().string(), k.disk)) return c.Expect(false, "mount tmpfs");
      MakeFile(out() / "d" / "s0", 100, 50, 0644, 1000);
      MakeFile(out() / "big.bin", 100000, 51, 0644, 1000);
      // Fill the disk but for 16 KiB.
      {
        std::string chunk(4096, 'f');
        FILE* f = fopen((out() / "filler").c_str(), "w");
        while (fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && fflush(f) == 0) {
        }
        fclose(f);
        fs::resize_file(out() / "filler", fs::file_size(out() / "filler") - (16 << 10));
      }
      auto errs = Send({"d", "big.bin"});
      c.ExpectEq(errs.recv.message(), "receive file big.bin: no space left on " + out().string(),
                 "receiver error");
      c.Expect(
          recv_log_->Has("  [批量] ⚠️ 写入失败 d/s0: no space left on " + out().string()),
          "batch file failure logged");
      c.Expect(ReadFile(out() / "d" / "s0") == Pattern(100, 50), "old batch file kept");
      c.Expect(ReadFile(out() / "big.bin") == Pattern(100000, 51), "old streamed file kept");
      c.Expect(!fs::exists(out() / "d" / "s1"), "no file without its content");
      auto left = Leftovers(out());
      c.Expect(left == std::vector<std::string>{"big.bin.partial"}, "only the partial stays");
      // A tmpfs takes part of a block in its last 16 KiB; the ext4 disk takes nothing there,
      // through the page cache or past it, so that file starts again from 0.
      const bool part_fits = k.disk != nullptr;
      c.Expect((fs::file_size(out() / "big.bin.partial") > 0) == part_fits,
               "partial holds what fit");

      fs::remove(out() / "filler");
      errs = Send({"d", "big.bin"});
      c.ExpectEq(errs.recv.message(), "", "receiver error with room");
      c.Expect(Resumed() == part_fits, "resumed what fit");
      c.Expect(Snapshot(out() / "d") == Snapshot(src() / "d"), "batch files placed");
      c.Expect(ReadFile(out() / "big.bin") == Pattern(k.big_size, 5), "streamed file placed");
      c.Expect(Leftovers(out()).empty(), "nothing left over");
      if (!k.disk) c.Expect(umount2(out().c_str(), 0) == 0, "unmount the ext4 disk");
    });
    EXPECT_CHILD_OK(report);
  }
}

// A FUSE disk that passes everything to a folder of the machine's but fails every flush of
// written data, as a dying disk or a lost network share does.
constexpr const char* kFailingFlushDisk = R"py(
import errno, os, sys
from fusepy import FUSE, FuseOSError, Operations

class FailingFlush(Operations):
    """Passes every call to a backing folder, but a flush of written data fails."""
    def __init__(self, root):
        self.root = root
    def _p(self, path):
        return os.path.join(self.root, path.lstrip("/"))
    def getattr(self, path, fh=None):
        st = os.lstat(self._p(path))
        return {k: getattr(st, k) for k in ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size",
                                              "st_atime", "st_mtime", "st_ctime")}
    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._p(path))
    def mkdir(self, path, mode):
        os.mkdir(self._p(path), mode)
    def rmdir(self, path):
        os.rmdir(self._p(path))
    def unlink(self, path):
        os.unlink(self._p(path))
    def rename(self, old, new):
        os.rename(self._p(old), self._p(new))
    def chmod(self, path, mode):
        os.chmod(self._p(path), mode)
    def utimens(self, path, times=None):
        os.utime(self._p(path), times)
    def truncate(self, path, length, fh=None):
        os.truncate(self._p(path), length)
    def statfs(self, path):
        st = os.statvfs(self._p(path))
        return {k: getattr(st, k) for k in ("f_bavail", "f_bfree", "f_blocks", "f_bsize",
                                              "f_favail", "f_ffree", "f_files", "f_frsize",
                                              "f_namemax")}
    def create(self, path, mode, fi=None):
        return os.open(self._p(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
    def open(self, path, flags):
        return os.open(self._p(path), flags & ~os.O_CREAT)
    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)
    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)
    def flush(self, path, fh):
        return 0
    def release(self, path, fh):
        os.close(fh)
    def fsync(self, path, datasync, fh):
        raise FuseOSError(errno.EIO)

if __name__ == "__main__":
    FUSE(FailingFlush(sys.argv[1]), sys.argv[2], foreground=True, nothreads=True)
)py";

// The failing disk over `backing` at `dir`, served by a Python process that ends when `dir`
// is unmounted; false where there is no FUSE or no fusepy (python3-fusepy).
bool MountFailingFlushDisk(const fs::path& script, const fs::path& backing, const fs::path& dir) {
  fs::create_directories(backing);
  fs::create_directories(dir);
  std::ofstream(script) << kFailingFlushDisk;
  const std::string serve = "/usr/bin/python3 '" + script.string() + "' '" + backing.string() +
                            "' '" + dir.string() + "' >/dev/null 2>&1 &";
  if (std::system("/usr/bin/python3 -c 'import fusepy' 2>/dev/null") != 0 ||
      std::system(serve.c_str()) != 0) {
    return false;
  }
  for (int i = 0; i < 100; ++i) {
    struct stat a {
    }, b{};
    if (stat(dir.c_str(), &a) == 0 && stat(dir.parent_path().c_str(), &b) == 0 &&
        a.st_dev != b.st_dev) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A file whose flush fails is not on the disk for sure: it is not placed, its partial stays,
// and neither end reports the transfer a success.
TEST_F(PlacementTest, FileWhoseFlushFailsIsNotPlaced) {
  MakeFile(src() / "big.bin", 6 << 20, 5, 0644, 1600000000);
  std::string report = RunInChild(ChildSetup::kPrivateMounts, [&](ChildChecks& c) {
    if (!MountFailingFlushDisk(tmp_ / "failing_flush.py", tmp_ / "backing", out())) {
      c.failures = "SKIP: no FUSE disk here (needs /dev/fuse and python3-fusepy)";
      return;
    }
    auto errs = Send({"big.bin"});
    c.ExpectEq(errs.recv.message(),
               "receive file big.bin: flush " + (out() / "big.bin.partial").string() +
                   ": input/output error",
               "receiver error");
    c.Expect(!errs.send.ok(), "the sender reports a failure");
    c.Expect(!fs::exists(out() / "big.bin"), "not placed");
    c.Expect(fs::exists(out() / "big.bin.partial"), "partial kept");
    c.Expect(umount2(out().c_str(), 0) == 0, "unmount the FUSE disk");
  });
  EXPECT_CHILD_OK(report);
}
#endif

}  // namespace
}  // namespace drovelin::testing
