// Whole sessions between a real sender and a real receiver over loopback TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "core/strings.h"
#include "support/temp_dir.h"
#include "transfer/rate_limiter.h"
#include "transfer/support/session_harness.h"
#ifdef __linux__
#include "support/connected_sockets.h"
#endif

namespace drovelin::testing {
namespace {

namespace fs = std::filesystem;

// Each test here writes files under src, scans them with a real sender, and runs one or more
// sessions into out through RunSession, which returns the error of each end. It then compares the
// files on disk, the counters, the log lines and the two errors. The order matters: source files
// must exist before Sender() is called, because that call scans them, and callbacks, contexts and
// the rate limiter are set before RunSession. Tests that need a file to vanish or a cancel at a
// certain moment do it from a callback inside the running session.
class SessionTest : public ::testing::Test {
 protected:
  fs::path src() const { return tmp_ / "src"; }
  fs::path out() const { return tmp_ / "out"; }

  // Records a failed scan and returns null instead of stopping, because gtest's ASSERT macros only
  // work in functions returning void. Callers therefore check both pointers with ASSERT_TRUE
  // before using them.
  SimpleSenderPtr Sender(const std::vector<std::string>& paths) {
    auto s = NewSimpleSender(paths, nullptr, DummyCert());
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (!s.ok()) return nullptr;
    (*s)->SetLogCallback(send_log_.Callback());
    return *s;
  }
  SimpleReceiverPtr Receiver() {
    auto r = NewSimpleReceiver(out().string(), DummyCert());
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return nullptr;
    (*r)->SetDiscoveryLogCallback(recv_log_.Callback());
    return *r;
  }

  TempDir tmp_;
  // Both sinks live as long as the test, so sessions run in a loop log into the same pair.
  LogSink send_log_, recv_log_;
};

TEST_F(SessionTest, TreeArrivesIdenticalWithTimesAndModes) {
  fs::path tree = src() / "tree";
  // The size is no multiple of 1 MiB, so the file ends in a short block. The two files in "deeper"
  // lie on either side of a limit: 65536 bytes is exactly 64 KiB and 65537 is one more.
  MakeFile(tree / "big.bin", (3 << 20) + 12345, 1, 0644, 1500000000);
  MakeFile(tree / "run.sh", 70000, 2, 0755, 1500000100);
  MakeFile(tree / "empty.txt", 0, 3, 0600, 1500000200);
  MakeFile(tree / "sub" / "a.txt", 100, 4, 0644, 1500000300);
  MakeFile(tree / "sub" / "b.txt", 2000, 5, 0600, 1500000400);
  MakeFile(tree / "sub" / "deeper" / "c.txt", 65536, 6, 0644, 1500000500);
  MakeFile(tree / "sub" / "deeper" / "d.bin", 65537, 7, 0644, 1500000600);
  // No file leads to these folders, so they can only arrive through entries of their own.
  fs::create_directories(tree / "empty_dir" / "nested_empty");
  fs::permissions(tree / "empty_dir", static_cast<fs::perms>(0700));
  auto sender = Sender({tree.string()});
  auto receiver = Receiver();
  ASSERT_TRUE(sender && receiver);
  // Folders do not count: tree, sub, deeper, empty_dir and nested_empty are entries of the scan
  // too, but only the seven regular files are in this figure.
  EXPECT_EQ(sender->FileCount(), 7);

  std::vector<std::string> completed;
  receiver->SetFileCompleteCallback(
      [&](const std::string& p, int64_t, int, int) { completed.push_back(p); });
  auto errs = RunSession(*sender, *receiver);
  ASSERT_FALSE(errs.send) << errs.send.message();
  ASSERT_FALSE(errs.recv) << errs.recv.message();

  EXPECT_EQ(Snapshot(out() / "tree"), Snapshot(tree));
  EXPECT_EQ(sender->FilesSent, 7);
  EXPECT_EQ(receiver->FilesReceived, 7);
  EXPECT_EQ(sender->BytesSent, sender->TotalSize());
  EXPECT_EQ(receiver->BytesReceived, sender->TotalSize());
  EXPECT_EQ(completed.size(), 7u);
  // The figure is in units of 1048576 bytes with two decimals: the seven files add up to 3361246
  // bytes, which prints as "3.21 MB".
  EXPECT_TRUE(
      send_log_.Has("\n\n  ✅ 传输完成: 7 文件, " +
                    Sprintf("%.2f MB", static_cast<double>(sender->TotalSize()) / 1048576)));
  // The snapshots above cover only out/tree. This walk takes in the whole output folder, so a
  // temporary file left beside the tree is noticed as well.
  for (const auto& e : fs::recursive_directory_iterator(out())) {
    EXPECT_FALSE(e.path().string().ends_with(".partial")) << e.path();
  }
}

// A file already there is kept only when its size and its time both match; a changed file of
// equal length is replaced.
TEST_F(SessionTest, SkipsOnlyFilesOfEqualSizeAndTime) {
  struct Case {
    int64_t have_time;
    bool skipped;
  } cases[] = {{1500000000, true}, {1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.have_time);
    // Both folders are emptied for each case, or the second would start with what the first one
    // left in out.
    fs::remove_all(src());
    fs::remove_all(out());
    MakeFile(src() / "same.bin", 200000, 1, 0644, 1500000000);
    // Seed 9 against the source's seed 1 shows what happened: after a skip the old bytes are still
    // there, and after a transfer they have become the source's.
    MakeFile(out() / "same.bin", 200000, 9, 0644, c.have_time);  // same size, other bytes
    auto sender = Sender({(src() / "same.bin").string()});
    auto receiver = Receiver();
    ASSERT_TRUE(sender && receiver);
    // Stays empty unless the skip callback runs, which is what the case with the differing time
    // expects.
    std::string reason;
    sender->SetFileSkipCallback(
        [&](const std::string&, int64_t, int, int, const std::string& r) { reason = r; });
    auto errs = RunSession(*sender, *receiver);
    ASSERT_FALSE(errs.send) << errs.send.message();
    ASSERT_FALSE(errs.recv) << errs.recv.message();
    EXPECT_EQ(ReadFile(out() / "same.bin"), Pattern(200000, c.skipped ? 9 : 1));
    EXPECT_EQ(reason, c.skipped ? "exists" : "");
    EXPECT_EQ(receiver->FilesSkipped, c.skipped ? 1 : 0);
    EXPECT_EQ(receiver->BytesSkipped, c.skipped ? 200000 : 0);
    EXPECT_TRUE(recv_log_.Has(
        Sprintf("  [v8] FileStart same.bin → %s (size=200000)", c.skipped ? "Skip" : "Accept")));
  }
}

TEST_F(SessionTest, ResumesFromPartialFile) {
  const size_t size = (5 << 20) + 777;
  const size_t have = (2 << 20) + 5;
  MakeFile(src() / "r.bin", size, 3, 0640, 1555555555);
  // The partial file is a true prefix of the source, made from the same seed, so the finished file
  // can only match if the sender goes on at exactly byte 2097157.
  MakeStamped(out() / "r.bin.partial", Pattern(size, 3).substr(0, have), 1555555555);
  auto sender = Sender({(src() / "r.bin").string()});
  auto receiver = Receiver();
  ASSERT_TRUE(sender && receiver);
  std::vector<int64_t> file_done;
  receiver->SetProgressCallback([&](int64_t done, int64_t, int64_t, int64_t, int, int,
                                    const std::string&) { file_done.push_back(done); });
  auto errs = RunSession(*sender, *receiver);
  ASSERT_FALSE(errs.send) << errs.send.message();
  ASSERT_FALSE(errs.recv) << errs.recv.message();
  // Comparing the whole of out, not just r.bin, also shows that the partial file is gone once the
  // final one is in place.
  EXPECT_EQ(Snapshot(out()), Snapshot(src()));
  // Only the rest travels: 5243657 - 2097157 = 3146500 bytes, on both ends.
  EXPECT_EQ(receiver->BytesReceived, static_cast<int64_t>(size - have));
  EXPECT_EQ(sender->BytesSent, static_cast<int64_t>(size - have));  // what left the sender
  ASSERT_FALSE(file_done.empty());
  // Progress counts from the start of the file, not from the resume point, so the last report is
  // the full 5243657 although fewer bytes arrived.
  EXPECT_EQ(file_done.back(), static_cast<int64_t>(size));
  // 2097157 bytes is a hair over 2 MiB, so the sender logs "2.00 MB" and the receiver, with one
  // decimal, "2.0 MB".
  EXPECT_TRUE(send_log_.Has(Sprintf("  [传输] 续传 r.bin (从 %.2f MB)", have / 1048576.0)));
  EXPECT_TRUE(recv_log_.Has(Sprintf("\n  ⏩ 续传 %.1f MB", have / 1048576.0)));
}

// The acknowledgement rhythm: LAN one per 16 MiB, relay one per 1 MiB (256 KiB blocks when
// paced, as for an older peer); the same between two ends of ours, which run ahead.
// The receiver's end, counting the ChunkAcks it writes (each message is one write) and noting
// what the sender had reported when the first one left.
class AckCounter : public Conn {
 public:
  AckCounter(ConnPtr inner, const std::atomic<int64_t>& reported)
      : inner_(std::move(inner)), reported_(reported) {}
  Result<size_t> Read(void* buf, size_t len) override { return inner_->Read(buf, len); }
  Error Write(const void* buf, size_t len) override {
    // The first byte of a write is taken as the message type, which holds only while a message is
    // never split over several writes or joined with another. The length check keeps an empty
    // write from being read.
    if (len > 0 && static_cast<const uint8_t*>(buf)[0] == kMsgChunkAck) {
      // The sample is taken before the write is passed on, so the sender cannot have seen this
      // acknowledgement yet, and whatever it had reported by then did not depend on it.
      if (acks++ == 0) reported_before_first_ack = reported_.load();
    }
    return inner_->Write(buf, len);
  }
  Error Close() override { return inner_->Close(); }
  void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

  int acks = 0;
  // Stays -1 if no acknowledgement is written, which fails the check for a figure above zero.
  int64_t reported_before_first_ack = -1;

 private:
  ConnPtr inner_;
  // A reference to the test's own variable, which has to outlive this object. It is atomic because
  // the sender's callback stores it while the receiver's writes load it.
  const std::atomic<int64_t>& reported_;
};

TEST_F(SessionTest, ChunkAckCountFollowsConnectionTypeAndProgressFollowsWrites) {
  MakeFile(src() / "forty.bin", 40 << 20, 4);
  struct Case {
    const char* type;
    bool paced;
    int window;
    int acks;
    int blocks;  // data writes: 1 MiB each, 256 KiB when paced
  } cases[] = {{"LAN", false, kAckWindowOlderPeer, 2, 40},
               {"relay", true, kAckWindowOlderPeer, 40, 160},
               {"LAN", false, kAckWindowProven, 2, 40},
               {"relay", false, kAckWindowProven, 40, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + Sprintf(", window %d", c.window));
    fs::remove_all(out());
    auto sender = Sender({(src() / "forty.bin").string()});
    auto receiver = Receiver();
    ASSERT_TRUE(sender && receiver);
    if (c.paced) sender->rateLimiter = NewAdaptiveRateLimiter();
    sender->ackWindow = receiver->ackWindow = c.window;
    int progress_calls = 0;
    std::atomic<int64_t> reported{0};
    sender->SetProgressCallback(
        [&](int64_t, int64_t, int64_t session_done, int64_t, int, int, const std::string&) {
          ++progress_calls;
          reported.store(session_done);
        });
    std::shared_ptr<AckCounter> counter;
    auto errs = RunSession(*sender, *receiver, c.type, [&](ConnPtr inner) {
      counter = std::make_shared<AckCounter>(std::move(inner), reported);
      return counter;
    });
    ASSERT_FALSE(errs.send) << errs.send.message();
    ASSERT_FALSE(errs.recv) << errs.recv.message();
    EXPECT_EQ(counter->acks, c.acks);
    // One progress call per data write, plus one at the end of the file: the figure moves
    // between acknowledgements, and was already under way before the first one.
    EXPECT_EQ(progress_calls, c.blocks + 1);
    EXPECT_GT(counter->reported_before_first_ack, 0);
    EXPECT_EQ(fs::file_size(out() / "forty.bin"), 40u << 20);
  }
}

#ifdef __linux__
// A session is a dialogue of small messages: held back by Nagle's algorithm, each answer
// would wait for the peer's delayed acknowledgement.
TEST_F(SessionTest, BothEndsSendSmallMessagesAtOnce) {
  MakeFile(src() / "a.txt", 10, 1);
  auto sender = Sender({(src() / "a.txt").string()});
  auto receiver = Receiver();
  ASSERT_TRUE(sender && receiver);
  std::vector<int> seen;
  sender->SetFileStartCallback(
      [&](const std::string&, int64_t, int, int) { seen = NoDelayOfConnectedSockets(); });
  auto errs = RunSession(*sender, *receiver);
  ASSERT_FALSE(errs.send) << errs.send.message();
  ASSERT_FALSE(errs.recv) << errs.recv.message();
  EXPECT_EQ(seen, (std::vector<int>{1, 1}));
}
#endif

TEST_F(SessionTest, SenderCancelReachesReceiver) {
  MakeFile(src() / "big.bin", 8 << 20, 5);
  auto sender = Sender({(src() / "big.bin").string()});
  auto receiver = Receiver();
  ASSERT_TRUE(sender && receiver);
  auto [ctx, cancel] = WithCancel(Background());
  sender->ctx = ctx;
  // The init-capture gives the callback its own copy of the cancel function from the structured
  // binding. The cancel comes with the first report, when most of the 8 MiB is still to be sent.
  sender->SetProgressCallback([&, cancel = cancel](int64_t, int64_t, int64_t, int64_t, int, int,
                                                   const std::string&) { cancel(); });
  auto errs = RunSession(*sender, *receiver, "relay");
  // Each end words it from its own side: the one that cancelled names its context, the other names
  // its peer.
  EXPECT_EQ(errs.send.message(), "send file big.bin: context canceled");
  EXPECT_EQ(errs.recv.message(), "receive file big.bin: sender cancelled");
  EXPECT_FALSE(fs::exists(out() / "big.bin"));
  // What had arrived is kept under the partial name, the same name a later resume starts from.
  EXPECT_TRUE(fs::exists(out() / "big.bin.partial"));
}

TEST_F(SessionTest, ReceiverCancelReachesSender) {
  MakeFile(src() / "a.bin", 100000, 1);
  MakeFile(src() / "b.bin", 100000, 2);
  auto sender = Sender({(src() / "a.bin").string(), (src() / "b.bin").string()});
  auto receiver = Receiver();
  ASSERT_TRUE(sender && receiver);
  auto [ctx, cancel] = WithCancel(Background());
  receiver->ctx = ctx;
  // Fires once a.bin is complete, so the cancel falls between two files: a.bin stays placed, the
  // receiver's error names no file, and the sender learns of it while waiting for the answer to
  // b.bin.
  receiver->SetFileCompleteCallback(
      [cancel = cancel](const std::string&, int64_t, int, int) { cancel(); });
  auto errs = RunSession(*sender, *receiver);
  EXPECT_EQ(errs.recv.message(), "context canceled");
  EXPECT_EQ(errs.send.message(), "read file ack b.bin: receiver cancelled");
  EXPECT_TRUE(fs::exists(out() / "a.bin"));
  EXPECT_FALSE(fs::exists(out() / "b.bin"));
}

TEST_F(SessionTest, FileDeletedAfterScanFailsTheTransferAndIsReported) {
  MakeFile(src() / "keep.bin", 100000, 1);
  MakeFile(src() / "gone.bin", 100000, 2);
  // The file to be lost is picked first, so that keep.bin arriving proves the session goes on
  // after the failure.
  auto sender = Sender({(src() / "gone.bin").string(), (src() / "keep.bin").string()});
  auto receiver = Receiver();
  ASSERT_TRUE(sender && receiver);
  // Has to come after Sender(): a path missing at scan time makes the scan itself fail, and there
  // would be no session.
  fs::remove(src() / "gone.bin");
  auto errs = RunSession(*sender, *receiver);
  EXPECT_EQ(errs.send.message(),
            "1 of 2 files not placed (first: gone.bin: deleted since the scan)");
  // The receiver cannot name the file, since it was never offered; it only sees that one of the
  // two announced files did not come.
  EXPECT_EQ(errs.recv.message(), "1 of 2 files not placed (first: the sender did not send them)");
  EXPECT_TRUE(send_log_.Has("\n  ⚠️ 跳过已删除的文件: gone.bin"));
  EXPECT_TRUE(send_log_.Has("  ⚠️ 跳过 1 个文件 (无权限/已删除):"));
  EXPECT_TRUE(send_log_.Has("      gone.bin"));
  // A deleted file counts as failed, not as skipped, and so the session ends with an error.
  EXPECT_EQ(sender->FilesFailed, 1);
  EXPECT_EQ(sender->FilesSkipped, 0);
  EXPECT_EQ(sender->FilesSent, 1);
  EXPECT_EQ(sender->BytesSent, 100000);
  EXPECT_EQ(receiver->FilesReceived, 1);
  EXPECT_FALSE(fs::exists(out() / "gone.bin"));
}

// The source vanishes after the receiver accepted it: an empty FileEnd arrives, the receiver
// does not place a short file, and the old final file stays untouched.
TEST_F(SessionTest, UnopenableFileLeavesOldFinalFileInPlace) {
  MakeFile(src() / "v.bin", 100000, 1);
  MakeFile(src() / "w.bin", 100000, 2);
  MakeFile(out() / "v.bin", 10, 7);  // an older, different version
  auto sender = Sender({(src() / "v.bin").string(), (src() / "w.bin").string()});
  auto receiver = Receiver();
  ASSERT_TRUE(sender && receiver);
  sender->SetFileStartCallback([&](const std::string& p, int64_t, int, int) {
    if (p == "v.bin") fs::remove(src() / "v.bin");
  });
  auto errs = RunSession(*sender, *receiver);
  const std::string open_error =
      "open " + (src() / "v.bin").string() + ": no such file or directory";
  EXPECT_EQ(errs.send.message(), "1 of 2 files not placed (first: v.bin: " + open_error + ")");
  // The ends report different reasons for the same file: the sender knows why the open failed, the
  // receiver only how many bytes it got.
  EXPECT_EQ(errs.recv.message(),
            "1 of 2 files not placed (first: v.bin: received 0 of 100000 bytes)");
  EXPECT_TRUE(send_log_.Has("  ⚠️ 跳过无法访问的文件: v.bin (" + open_error + ")"));
  EXPECT_EQ(sender->FilesSent, 1);
  EXPECT_EQ(sender->FilesFailed, 1);
  EXPECT_EQ(ReadFile(out() / "v.bin"), Pattern(10, 7));
  // A partial file without a single byte is of no use for a resume and is removed, unlike one that
  // holds data after a cancel.
  EXPECT_FALSE(fs::exists(out() / "v.bin.partial"));
  EXPECT_EQ(ReadFile(out() / "w.bin"), Pattern(100000, 2));
  EXPECT_EQ(receiver->FilesReceived, 1);
  EXPECT_TRUE(recv_log_.Has(
      "  [传输] ⚠️ 文件不完整: v.bin (收到 0 / 100000 字节), 已删除空的 "
      ".partial"));
}

TEST_F(SessionTest, ResumeThatCannotAppendFailsOnlyThatFile) {
  MakeFile(src() / "f.bin", 200000, 1, 0644, 1500000000);
  MakeFile(src() / "g.bin", 200000, 2);
  MakeStamped(out() / "f.bin.partial", Pattern(200000, 1).substr(0, 1000), 1500000000);
  auto sender = Sender({(src() / "f.bin").string(), (src() / "g.bin").string()});
  auto receiver = Receiver();
  ASSERT_TRUE(sender && receiver);
  // After the resume was offered, a folder takes the partial file's place: the bytes that
  // follow cannot be appended.
  receiver->SetFileStartCallback([&](const std::string& p, int64_t, int, int) {
    if (p != "f.bin") return;
    fs::remove(out() / "f.bin.partial");
    // The file inside keeps the folder from being empty, so a plain remove cannot clear it away,
    // and its content is checked at the end.
    WriteFile(out() / "f.bin.partial" / "x", "x");
  });
  auto errs = RunSession(*sender, *receiver);
  // Both ends fail, and the sender shows the receiver's reason. Windows refuses to open a
  // folder as a file with "access denied".
#ifdef _WIN32
  const std::string why = "permission denied";
#else
  const std::string why = "is a directory";
#endif
  // The slash is joined by hand to match the message; a path object would put a backslash there on
  // Windows.
  const std::string reason =
      "f.bin: open partial file for resume: open " + out().string() + "/f.bin.partial: " + why;
  EXPECT_EQ(errs.recv.message(), "1 of 2 files not placed (first: " + reason + ")");
  EXPECT_EQ(errs.send.message(), "1 of 2 files not placed (first: " + reason + ")");
  EXPECT_TRUE(recv_log_.Has("  [传输] ⚠️ 无法续传 " + reason));
  // The failed resume does not fall back to sending the file from its start: f.bin is simply not
  // placed, and g.bin still arrives.
  EXPECT_FALSE(fs::exists(out() / "f.bin"));
  EXPECT_EQ(ReadFile(out() / "f.bin.partial" / "x"), "x");
  EXPECT_EQ(ReadFile(out() / "g.bin"), Pattern(200000, 2));
  EXPECT_EQ(receiver->FilesReceived, 1);
}

TEST_F(SessionTest, OnlyFoldersMeansNoFilesAndACompleteSession) {
  fs::create_directories(src() / "d" / "e" / "f");
  auto sender = Sender({(src() / "d").string()});
  auto receiver = Receiver();
  ASSERT_TRUE(sender && receiver);
  auto errs = RunSession(*sender, *receiver);
  ASSERT_FALSE(errs.send) << errs.send.message();
  ASSERT_FALSE(errs.recv) << errs.recv.message();
  EXPECT_TRUE(fs::is_directory(out() / "d" / "e" / "f"));
  // The three nested folders are created at the receiver without counting as sent files, and a
  // session with no files is no error.
  EXPECT_EQ(sender->FilesSent, 0);
}

TEST_F(SessionTest, CloseFromAnotherThreadEndsBothSides) {
  MakeFile(src() / "big.bin", 8 << 20, 5);
  auto sender = Sender({(src() / "big.bin").string()});
  auto receiver = Receiver();
  ASSERT_TRUE(sender && receiver);
  std::atomic<bool> closed = false;
  receiver->SetProgressCallback(
      [&](int64_t, int64_t, int64_t, int64_t, int, int, const std::string&) {
        // The exchange lets only the first report close the sender. The callback joins the thread
        // at once, so Close has returned before the receiver goes on.
        if (!closed.exchange(true))
          std::jthread([&] {
            IgnoreError(sender->Close(), "the cancelled send reports through its result");
          }).join();
      });
  auto errs = RunSession(*sender, *receiver, "relay");
  EXPECT_TRUE(errs.send);
  EXPECT_TRUE(errs.recv);
  // Only part of the message is compared, because the step the sender is in when its connection
  // closes, and with it the text around this reason, can vary.
  EXPECT_TRUE(Contains(errs.send.message(), "use of closed network connection"))
      << errs.send.message();
}

}  // namespace
}  // namespace drovelin::testing
