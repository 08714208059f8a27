// Small-file batches end to end: how runs form, the query, the batch and its callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/strings.h"
#include "platform/file.h"
#include "support/temp_dir.h"
#include "transfer/sender_session.h"
#include "transfer/support/session_harness.h"

namespace drovelin::testing {
namespace {

namespace fs = std::filesystem;

// Cuts a list of file sizes into runs by asking SmallFileRunLength again at the first file after
// each run, as a sender walking its list would. The result has one length per run, and the lengths
// add up to the number of files.
std::vector<size_t> RunLengths(const std::vector<int64_t>& sizes) {
  std::vector<FileEntry> entries;
  for (int64_t s : sizes) entries.push_back({"f", s, 0, 0644, false});
  // Pointers are taken in a second loop, once `entries` has its final size; a push_back in between
  // could move the entries and leave the earlier pointers dangling.
  std::vector<const FileEntry*> list;
  for (const auto& e : entries) list.push_back(&e);
  std::vector<size_t> runs;
  for (size_t k = 0; k < list.size();) {
    // A length of 0 or 1 means no batch starts here. Both count as one file, which also keeps `k`
    // moving when the answer is 0.
    size_t n = SmallFileRunLength(list, k);
    runs.push_back(n < 2 ? 1 : n);
    k += n < 2 ? 1 : n;
  }
  return runs;
}

TEST(BatchRuns, Shapes) {
  // The file count ends these runs: 500 files of 1,024 bytes are just 512,000 bytes, far below the
  // size at which the next case splits.
  EXPECT_EQ(RunLengths(std::vector<int64_t>(1000, 1024)), (std::vector<size_t>{500, 500}));
  // Here the bytes end the run: 64 files of 65,536 bytes make exactly 4 MiB, and the other 36 form
  // the second run.
  EXPECT_EQ(RunLengths(std::vector<int64_t>(100, 65536)), (std::vector<size_t>{64, 36}));
  // One byte above 65,536 makes a file too large for a batch. It ends the run before it and stands
  // alone, and a new run starts behind it.
  EXPECT_EQ(RunLengths({1024, 1024, 65537, 1024, 1024}), (std::vector<size_t>{2, 1, 2}));
  EXPECT_EQ(RunLengths({1024, 70000, 1024}), (std::vector<size_t>{1, 1, 1}));
  EXPECT_EQ(RunLengths({0, 0, 0}), (std::vector<size_t>{3}));
  // A file of exactly 65,536 bytes still counts as small.
  EXPECT_EQ(RunLengths({65536, 65536}), (std::vector<size_t>{2}));
}

// Holds one source tree, one output tree and the two ends of a session. Tests that must change
// files between the scan and the transfer build the ends themselves instead of calling Send.
class BatchTest : public ::testing::Test {
 protected:
  fs::path src() const { return tmp_ / "src"; }
  fs::path out() const { return tmp_ / "out"; }

  struct Seen {
    std::vector<std::string> labels;  // progress labels other than file paths
    std::vector<std::string> completed, skipped;
    std::vector<int> complete_index;
  };

  // Sends the folder src()/d and records the sender's callbacks.
  SessionErrors Send(Seen& seen, SimpleReceiver* receiver_out = nullptr,
                     const std::function<void(SimpleReceiver&)>& prepare = nullptr) {
    auto ends = NewSessionEnds(src() / "d", out());
    sender_ = ends.sender;
    receiver_ = ends.receiver;
    sender_->SetLogCallback(send_log_.Callback());
    receiver_->SetDiscoveryLogCallback(recv_log_.Callback());
    // The callbacks keep a reference to `seen` and stay set on sender_ after Send returns, so
    // `seen` must outlive the session. Labels that are plain file paths are dropped here, which
    // lets tests compare the whole list of batch and skip labels.
    sender_->SetProgressCallback(
        [&](int64_t, int64_t, int64_t, int64_t, int, int, const std::string& label) {
          if (label.starts_with("batch ") || label.starts_with("skipped ")) {
            seen.labels.push_back(label);
          }
        });
    sender_->SetFileCompleteCallback([&](const std::string& p, int64_t, int index, int) {
      seen.completed.push_back(p);
      seen.complete_index.push_back(index);
    });
    sender_->SetFileSkipCallback([&](const std::string& p, int64_t, int, int, const std::string&) {
      seen.skipped.push_back(p);
    });
    // Runs when both ends exist but nothing has been sent yet, the moment for a test to add
    // receiver callbacks.
    if (prepare) prepare(*receiver_);
    (void)receiver_out;
    return RunSession(*sender_, *receiver_);
  }

  // Members are destroyed in reverse order, so the fixture lets go of both ends before tmp_
  // removes the folder they worked in.
  TempDir tmp_;
  SimpleSenderPtr sender_;
  SimpleReceiverPtr receiver_;
  LogSink send_log_, recv_log_;
};

// Four padded digits make the order of names equal the order of numbers up to 9999, so f0000 is
// the first file of a sorted folder and f0500 opens the second run of 500.
std::string Name(int i) {
  return Sprintf("f%04d", i);
}

TEST_F(BatchTest, ThousandSmallFilesTravelAsTwoBatches) {
  // Each file gets its own content and its own time, so a mix-up between two entries of a batch
  // shows in the snapshots compared below.
  for (int i = 0; i < 1000; ++i) MakeFile(src() / "d" / Name(i), 1024, i, 0644, 1600000000 + i);
  Seen seen;
  std::vector<std::pair<std::string, int>> recv_batches;  // label, index
  int recv_completed = 0;
  auto errs = Send(seen, nullptr, [&](SimpleReceiver& r) {
    r.SetProgressCallback([&](int64_t done, int64_t, int64_t session, int64_t, int index, int,
                              const std::string& label) {
      // The entry is added before the checks, so size() already counts this batch: the session
      // total is 512,000 at the first call and 1,024,000 at the second.
      recv_batches.emplace_back(label, index);
      EXPECT_EQ(done, 512000);
      EXPECT_EQ(session, 512000 * static_cast<int64_t>(recv_batches.size()));
    });
    r.SetFileCompleteCallback([&](const std::string&, int64_t, int, int) { ++recv_completed; });
  });
  ASSERT_FALSE(errs.send) << errs.send.message();
  ASSERT_FALSE(errs.recv) << errs.recv.message();
  // The receiver reports one progress step per batch, with the number of the batch's last file as
  // index: 500, then 1000.
  EXPECT_EQ(recv_batches, (std::vector<std::pair<std::string, int>>{{"batch 500 files", 500},
                                                                    {"batch 500 files", 1000}}));
  EXPECT_EQ(recv_completed, 1000);
  EXPECT_EQ(seen.labels, (std::vector<std::string>{"batch 500 files", "batch 500 files"}));
  EXPECT_EQ(Snapshot(out() / "d"), Snapshot(src() / "d"));
  EXPECT_EQ(seen.completed.size(), 1000u);
  EXPECT_EQ(seen.complete_index.front(), 1);
  // The sender gives the files of a batch the number of the batch's first file, so the thousandth
  // file completes with 501 and not with 1000.
  EXPECT_EQ(seen.complete_index.back(), 501);
  EXPECT_EQ(sender_->FilesSent, 1000);
  EXPECT_EQ(receiver_->FilesReceived, 1000);
  EXPECT_EQ(receiver_->BytesReceived, 1024000);
  EXPECT_TRUE(recv_log_.Has("  [v8] SmallFileQuery: 500 文件, skip 0"));
  // One batch is 512,000 / 1,048,576 = 0.49 MB, and half of the 1,024,000 bytes to send, hence
  // 50.0%.
  EXPECT_TRUE(send_log_.Has(
      Sprintf("\r  [批量 500 文件, 跳过 0] ✅ %.2f MB | 总: 50.0%%", 512000 / 1048576.0)));
}

TEST_F(BatchTest, RunsSplitAtSizeAndAtLargeFiles) {
  // `labels` lists batches only. The large files, and the single small files between them in the
  // last case, travel outside a batch and leave no label, so that case expects an empty list.
  struct Case {
    std::vector<int64_t> sizes;
    std::vector<std::string> labels;
  } cases[] = {
      {std::vector<int64_t>(100, 65536), {"batch 64 files", "batch 36 files"}},
      {{1024, 1024, 65537, 1024, 1024}, {"batch 2 files", "batch 2 files"}},
      {{1024, 70000, 1024}, {}},
  };
  for (const Case& c : cases) {
    // Both trees start empty for each case; otherwise 95 of the first case's 100 files would be
    // sent along with the five of the second.
    fs::remove_all(src());
    fs::remove_all(out());
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      MakeFile(src() / "d" / Name(static_cast<int>(i)), static_cast<size_t>(c.sizes[i]),
               static_cast<int>(i));
    }
    Seen seen;
    auto errs = Send(seen);
    ASSERT_FALSE(errs.send) << errs.send.message();
    ASSERT_FALSE(errs.recv) << errs.recv.message();
    EXPECT_EQ(seen.labels, c.labels);
    EXPECT_EQ(Snapshot(out() / "d"), Snapshot(src() / "d"));
    EXPECT_EQ(sender_->FilesSent, static_cast<int64_t>(c.sizes.size()));
  }
}

TEST_F(BatchTest, EveryFilePresentSendsNoBatch) {
  for (int i = 0; i < 5; ++i) {
    MakeFile(src() / "d" / Name(i), 100, i);
    // The different seed shows whose content is there afterwards: Pattern(100, 50) in the first
    // file means that the receiver's copy was left alone.
    MakeFile(out() / "d" / Name(i), 100, 50 + i);  // same size, other content
  }
  Seen seen;
  auto errs = Send(seen);
  ASSERT_FALSE(errs.send) << errs.send.message();
  ASSERT_FALSE(errs.recv) << errs.recv.message();
  EXPECT_EQ(seen.labels, (std::vector<std::string>{"skipped 5 files"}));
  EXPECT_EQ(seen.skipped.size(), 5u);
  EXPECT_EQ(ReadFile(out() / "d" / Name(0)), Pattern(100, 50));
  // The receiver never logged a batch, so a query with nothing missing is not followed by an empty
  // one.
  EXPECT_FALSE(recv_log_.Has("  [v8] 收到 SmallFileBatch"));
  EXPECT_EQ(sender_->FilesSkipped, 5);
  EXPECT_EQ(sender_->BytesSkipped, 500);
  EXPECT_EQ(receiver_->FilesSkipped, 5);
}

#ifndef _WIN32  // counted through Linux's per-thread I/O counters
// Bytes this thread has read so far, sockets included.
int64_t ThreadReadBytes() {
  // Each line of this file is a key and a number. rchar counts the bytes returned by read calls
  // even when the page cache supplies them, which matters because the test has just written its
  // files. The result is -1 when the file or the key is not there.
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// Files the receiver already has are not read at all on a repeated send, and a send that finds
// only some of them present still delivers every other file whole.
TEST_F(BatchTest, FilesTheReceiverHasAreNotReadAgain) {
  struct Case {
    const char* what;
    int present;  // of 2,500 files of 1 KiB: five runs of 500
    int64_t max_read_between_runs;
  };
  // The limit of 64 KiB leaves room for the session's own traffic; -1 turns the check off.
  const Case cases[] = {
      {"repeated send, every file present", 2500, 64 << 10},
      {"the first run present, the rest missing", 500, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path from = tmp.path() / "d", to = tmp.path() / "out";
    for (int i = 0; i < 2500; ++i) {
      MakeFile(from / Name(i), 1024, i, 0644, 1600000000);
      // The receiver's copies equal the sender's, so the snapshots match whether a file was
      // skipped or sent again. The counters and the bytes read tell the two apart.
      if (i < c.present) MakeFile(to / "d" / Name(i), 1024, i, 0644, 1600000000);
    }
    auto s = NewSimpleSender({from.string()}, nullptr, DummyCert());
    ASSERT_TRUE(s.ok());
    auto r = NewSimpleReceiver(to.string(), DummyCert());
    ASSERT_TRUE(r.ok());
    // Read so far when the first and the fifth run are answered.
    int64_t first = -1, last = -1;
    (*s)->SetFileSkipCallback([&](const std::string& path, int64_t, int, int, const std::string&) {
      // f0000 opens the first run and f2000 the fifth. The counter belongs to the calling thread,
      // so the difference has a meaning only when both callbacks come on the same thread.
      if (path == "d/" + Name(0)) first = ThreadReadBytes();
      if (path == "d/" + Name(2000)) last = ThreadReadBytes();
    });
    auto errs = RunSession(**s, **r);
    ASSERT_FALSE(errs.send) << errs.send.message();
    ASSERT_FALSE(errs.recv) << errs.recv.message();
    EXPECT_EQ(Snapshot(to / "d"), Snapshot(from));
    EXPECT_EQ((*s)->FilesSkipped, c.present);
    EXPECT_EQ((*s)->FilesSent, 2500 - c.present);
    // With 500 files present, f2000 is sent and not skipped, so `last` stays -1 and there is
    // nothing to compare.
    if (c.max_read_between_runs >= 0) {
      ASSERT_GE(first, 0);
      ASSERT_GE(last, 0);
      EXPECT_LE(last - first, c.max_read_between_runs);  // four runs of 500 KiB if read
    }
  }
}

#endif

// One query over files of several folders: each is skipped only where a regular file of the
// announced size and time is at its path (through a link too), whichever folder it is in.
TEST_F(BatchTest, QueryOverSeveralFoldersSkipsExactlyTheFilesPresent) {
  constexpr int64_t kTime = 1600000000;
  // The near misses differ in one thing each: a/f1 is one second newer, b/g1 one byte shorter.
  // Keep the cases sorted by path, because want_skipped is filled in this order and compared with
  // a sorted list.
  struct Case {
    std::string path;
    bool skipped;
    std::function<void(const fs::path&)> at_receiver;  // what is at its final path beforehand
  } cases[] = {
      {"a/f0", true, [](const fs::path& p) { MakeFile(p, 100, 90, 0644, kTime); }},
      {"a/f1", false, [](const fs::path& p) { MakeFile(p, 100, 91, 0644, kTime + 1); }},
      {"a/f2", false, nullptr},
#ifndef _WIN32  // links are a POSIX case
      {"b/g0", true,
       [this](const fs::path& p) {
         // The target lies outside out()/d, so the path in question holds nothing but the link.
         MakeFile(out() / "elsewhere", 100, 92, 0644, kTime);
         fs::create_directories(p.parent_path());
         fs::create_symlink(out() / "elsewhere", p);
       }},
#endif
      {"b/g1", false, [](const fs::path& p) { MakeFile(p, 99, 93, 0644, kTime); }},
      {"c/h0", false, nullptr},  // its folder is not there at all
      {"e/i0", true, [](const fs::path& p) { MakeFile(p, 100, 94, 0644, kTime); }},
  };
  std::vector<std::string> want_skipped;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    MakeFile(src() / "d" / c.path, 100, static_cast<int>(i), 0644, kTime);
    if (c.at_receiver) c.at_receiver(out() / "d" / c.path);
    if (c.skipped) want_skipped.push_back("d/" + c.path);
  }
  Seen seen;
  auto errs = Send(seen);
  ASSERT_FALSE(errs.send) << errs.send.message();
  ASSERT_FALSE(errs.recv) << errs.recv.message();
  // Four files are missing with or without the link case: 7 - 3 on POSIX, 6 - 2 on Windows.
  EXPECT_EQ(seen.labels, (std::vector<std::string>{"batch 4 files"}));
  // Folders are scanned side by side, so their files may come in any order of folders.
  std::sort(seen.skipped.begin(), seen.skipped.end());
  EXPECT_EQ(seen.skipped, want_skipped);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    // A skipped file keeps the receiver's own content; a sent one has the sender's.
    const std::string content = ReadFile(out() / "d" / c.path);
    // The sender's seeds are the case numbers and the receiver's start at 90, so equal content
    // means that the file was sent.
    EXPECT_EQ(content == Pattern(100, static_cast<int>(i)), !c.skipped);
  }
#ifndef _WIN32
  // The link itself is still there; a file placed over it would have replaced it.
  EXPECT_TRUE(fs::is_symlink(out() / "d" / "b" / "g0"));
#endif
  EXPECT_EQ(receiver_->FilesSkipped, static_cast<int64_t>(want_skipped.size()));
}

TEST_F(BatchTest, FileDeletedAfterScanFailsAsThatFile) {
  for (int i = 0; i < 4; ++i) MakeFile(src() / "d" / Name(i), 100, i);
  auto s = NewSimpleSender({(src() / "d").string()}, nullptr, DummyCert());
  ASSERT_TRUE(s.ok());
  // The sender scanned its folder when it was made, so the file is already announced as one of
  // four when it disappears.
  fs::remove(src() / "d" / Name(2));
  auto r = NewSimpleReceiver(out().string(), DummyCert());
  ASSERT_TRUE(r.ok());
  (*s)->SetLogCallback(send_log_.Callback());
  auto errs = RunSession(**s, **r);
  EXPECT_EQ(errs.send.message(),
            "1 of 4 files not placed (first: d/f0002: deleted since the scan)");
  // The receiver learns that a file did not come, but not why; the reason appears in the sender's
  // message alone.
  EXPECT_EQ(errs.recv.message(), "1 of 4 files not placed (first: the sender did not send them)");
  std::string gone = (src() / "d" / Name(2)).string();
  EXPECT_TRUE(send_log_.Has("  ⚠️ 批量跳过: d/f0002 (open " + gone +
                            ": no such file or directory)"));
  EXPECT_TRUE(send_log_.Has("      d/f0002"));
  // An unreadable file counts as failed, not as skipped, which is kept for files the receiver
  // already has.
  EXPECT_EQ((*s)->FilesFailed, 1);
  EXPECT_EQ((*s)->FilesSkipped, 0);
  EXPECT_EQ((*s)->FilesSent, 3);
  EXPECT_EQ((*s)->BytesSent, 300);  // what actually left the sender
  EXPECT_FALSE(fs::exists(out() / "d" / Name(2)));
  EXPECT_EQ((*r)->FilesReceived, 3);
}

TEST_F(BatchTest, EmptyEntryCreatesEmptyFileWithTheSendersTime) {
  MakeFile(src() / "d" / "empty", 0, 0, 0600, 1400000000);
  // A second small file is needed to form a batch at all, since a run of one is sent outside it.
  MakeFile(src() / "d" / "one", 1, 1, 0644, 1400000001);
  Seen seen;
  auto errs = Send(seen);
  ASSERT_FALSE(errs.send) << errs.send.message();
  ASSERT_FALSE(errs.recv) << errs.recv.message();
  EXPECT_EQ(seen.labels, (std::vector<std::string>{"batch 2 files"}));
  platform::FileInfo st;
  ASSERT_EQ(platform::StatPath((out() / "d" / "empty").string(), st), 0);
  EXPECT_EQ(st.kind, platform::FileKind::kRegular);
  EXPECT_EQ(st.size, 0);
  EXPECT_EQ(st.mtime_sec, 1400000000);
#ifndef _WIN32
  EXPECT_EQ(st.mode & 0777, 0600u);  // Windows keeps no permission bits
#endif
}

TEST_F(BatchTest, ProtectedFileInBatchIsNotWrittenAndAcksStayInStep) {
  // 40 files of 60,000 bytes: 2.4 MB in one batch, so a relay session acknowledges it.
  for (int i = 0; i < 40; ++i) MakeFile(src() / "d" / Name(i), 60000, i);
  // At 3 MiB this file is far above the 65,536-byte limit for small files, so it travels as
  // ordinary data in the same session.
  MakeFile(src() / "d" / "big.bin", 3 << 20, 99);  // after the batch: data needs acks in step
  auto s2 = NewSimpleSender({(src() / "d").string()}, nullptr, DummyCert());
  ASSERT_TRUE(s2.ok());
  auto r = NewSimpleReceiver(out().string(), DummyCert());
  ASSERT_TRUE(r.ok());
  (*r)->protectedFiles = {ToLower((out() / "d" / Name(7)).string())};
  auto errs = RunSession(**s2, **r, "relay");
  ASSERT_FALSE(errs.send) << errs.send.message();
  // Leaving out a protected file is no error for either end: the session goes on, and its
  // neighbour f0008 arrives whole.
  ASSERT_FALSE(errs.recv) << errs.recv.message();
  EXPECT_FALSE(fs::exists(out() / "d" / Name(7)));
  EXPECT_EQ(ReadFile(out() / "d" / Name(8)), Pattern(60000, 8));
  EXPECT_EQ(ReadFile(out() / "d" / "big.bin"), Pattern(3 << 20, 99));
  EXPECT_EQ((*r)->FilesReceived, 41);  // the batch, the protected file taken, and big.bin
}

}  // namespace
}  // namespace drovelin::testing

namespace drovelin::testing {
namespace {

TEST_F(BatchTest, ClosingReportListsTwentyUnreadableFiles) {
  for (int i = 0; i < 30; ++i) MakeFile(src() / "d" / Name(i), 10, i);
  auto s = NewSimpleSender({(src() / "d").string()}, nullptr, DummyCert());
  ASSERT_TRUE(s.ok());
  // Removed after the scan, so all 30 files are announced and five can still be read.
  for (int i = 0; i < 25; ++i) fs::remove(src() / "d" / Name(i));
  auto r = NewSimpleReceiver(out().string(), DummyCert());
  ASSERT_TRUE(r.ok());
  (*s)->SetLogCallback(send_log_.Callback());
  auto errs = RunSession(**s, **r);
  // Deleted files were announced and never placed: both ends say so.
  EXPECT_EQ(errs.send.message(),
            "25 of 30 files not placed (first: d/f0000: deleted since the scan)");
  EXPECT_EQ(errs.recv.message(), "25 of 30 files not placed (first: the sender did not send them)");
  auto lines = send_log_.Lines();
  auto at =
      std::find(lines.begin(), lines.end(), "  ⚠️ 跳过 25 个文件 (无权限/已删除):");
  ASSERT_NE(at, lines.end());
  // The report closes the log: one heading, 20 names and one line for the other five make 22
  // lines. The assertion also keeps at[1] to at[21] within the list.
  ASSERT_EQ(lines.end() - at, 22);
  EXPECT_EQ(at[1], "      d/f0000");
  EXPECT_EQ(at[20], "      d/f0019");
  EXPECT_EQ(at[21], "      ... 还有 5 个");
  EXPECT_EQ((*s)->FilesFailed, 25);
  EXPECT_EQ((*s)->FilesSkipped, 0);
  EXPECT_EQ((*s)->FilesSent, 5);
}

// A small file that grew after the scan is sent as scanned: cut at its scanned size, still in
// the batch, and placed like the others.
TEST_F(BatchTest, FileGrownSinceTheScanIsCutAtItsScannedSize) {
  for (int i = 0; i < 3; ++i) MakeFile(src() / "d" / Name(i), 1024, i);
  auto s = NewSimpleSender({(src() / "d").string()}, nullptr, DummyCert());
  ASSERT_TRUE(s.ok());
  // The new size would be too large for a batch, but the run is formed from the 1,024 bytes seen
  // by the scan.
  MakeFile(src() / "d" / Name(1), 200000, 7);
  auto r = NewSimpleReceiver(out().string(), DummyCert());
  ASSERT_TRUE(r.ok());
  (*r)->SetDiscoveryLogCallback(recv_log_.Callback());
  auto errs = RunSession(**s, **r);
  ASSERT_FALSE(errs.send) << errs.send.message();
  ASSERT_FALSE(errs.recv) << errs.recv.message();
  EXPECT_TRUE(recv_log_.Has("  [v8] SmallFileQuery: 3 文件, skip 0"));
  EXPECT_EQ(ReadFile(out() / "d" / Name(0)), Pattern(1024, 0));
  // The bytes come from the new content, so the file is read when it is sent; just its length is
  // fixed by the scan.
  EXPECT_EQ(ReadFile(out() / "d" / Name(1)), Pattern(200000, 7).substr(0, 1024));
  EXPECT_EQ(ReadFile(out() / "d" / Name(2)), Pattern(1024, 2));
  EXPECT_EQ((*s)->FilesSent, 3);
  // Three times 1,024 bytes: the growth is not counted.
  EXPECT_EQ((*s)->BytesSent, 3072);
  EXPECT_EQ((*r)->FilesReceived, 3);
}

}  // namespace
}  // namespace drovelin::testing
