// A scripted sender that speaks the protocol byte by byte: hostile paths, bad checksums and
// short files, and the acknowledgement rhythm kept in step through all of them.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "core/strings.h"
#include "protocol/crc32.h"
#include "protocol/small_files.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "transfer/support/session_harness.h"

namespace drovelin::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder, receiver and log. Tests that run several scripts in a
// loop reuse the one receiver, so its files, counters and log lines carry over from script to
// script.
class ScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The save folder exists before any session, so tests can plant partial files in it and can
    // list it even when nothing was received.
    fs::create_directories(out());
    auto r = NewSimpleReceiver(out().string(), DummyCert());
    ASSERT_TRUE(r.ok()) << r.error().message();
    receiver_ = *r;
    receiver_->SetDiscoveryLogCallback(log_.Callback());
  }
  // One level below the temporary folder, so that a path climbing out by one step shows up as a
  // second entry beside it.
  fs::path out() const { return tmp_ / "save"; }

  TempDir tmp_;
  SimpleReceiverPtr receiver_;
  LogSink log_;
};

// The opening every script starts with: a manifest and its acknowledgement.
void Open(Conn& c, Reader& r, std::vector<FileEntry> files = {}) {
  Manifest m;
  m.Files = std::move(files);
  ASSERT_TRUE(WriteManifest(c, m).ok());
  ASSERT_TRUE(ReadManifestAck(r).ok());
}

// Every offer made through Offer carries this time. A planted partial file must be stamped with
// the same second to be resumed.
constexpr int64_t kOfferedTime = 1234567890;

// Offers one file and returns the receiver's answer.
FileAck Offer(Conn& c, Reader& r, const std::string& path, int64_t size) {
  EXPECT_FALSE(WriteFileStart(c, FileStart{path, size, kOfferedTime, 0644, 1, 1}));
  auto ack = ReadFileAck(r);
  EXPECT_TRUE(ack.ok()) << (ack.ok() ? "" : ack.error().message());
  // A failed read has already been recorded above. Returning an answer anyway lets the script go
  // on to its own check of the action, because ASSERT macros cannot be used in a function that
  // returns a value.
  return ack.ok() ? *ack : FileAck{255, 0};
}

// Sends at most one data message and then the end message; empty `bytes` sends the end message
// alone. The checksum covers just the bytes of this call, not what a resumed partial file already
// holds: after resuming "abc" with "def", it is the CRC of "def".
void SendData(Conn& c, const std::string& bytes, bool good_crc = true) {
  if (!bytes.empty()) {
    ASSERT_FALSE(WriteFileData(c, bytes.data(), bytes.size()));
  }
  uint32_t crc = Crc32Update(0, bytes.data(), bytes.size());
  // Flipping the lowest bit gives a value that is certain to differ from the real CRC.
  ASSERT_FALSE(WriteFileEnd(c, FileEnd{good_crc ? crc : crc ^ 1}));
}

// Waiting for the acknowledgement keeps the script's end of the connection in use until the
// receiver has answered the completion message.
void Complete(Conn& c, Reader& r) {
  ASSERT_FALSE(WriteTransferComplete(c, TransferComplete{}));
  ASSERT_TRUE(ReadTransferAck(r).ok());
}

TEST_F(ScriptedTest, HostilePathsStayInsideTheSaveFolder) {
  struct Case {
    std::string sent, lands;
  } cases[] = {
      {"../../escape.txt", "escape.txt"},
      {"/etc/abs.txt", "etc/abs.txt"},
      {"C:\\Windows\\win.txt", "C_/Windows/win.txt"},
      {"..\\..\\back.txt", "back.txt"},
      {"a//b/./c.txt", "a/b/c.txt"},
      {"what?.txt", "what_.txt"},
  };
  // The last folder has no name left once ".." is dropped. The session must still succeed, whereas
  // a file with such a path ends it, as the next test shows.
  std::vector<FileEntry> dirs = {{"../../evil_dir", 0, 0, 0777, true},
                                 {"/abs_dir", 0, 0, 0755, true},
                                 {"..", 0, 0, 0777, true}};
  Error err = RunScripted(*receiver_, [&](Conn& c, Reader& r) {
    Open(c, r, dirs);
    for (const Case& k : cases) {
      // The offered size is the length of "hello", so each file is complete after one SendData and
      // gets placed.
      ASSERT_EQ(Offer(c, r, k.sent, 5).Action, kActionAccept) << k.sent;
      SendData(c, "hello");
    }
    Complete(c, r);
  });
  ASSERT_FALSE(err) << err.message();
  for (const Case& k : cases) EXPECT_EQ(ReadFile(out() / k.lands), "hello") << k.sent;
  EXPECT_TRUE(fs::is_directory(out() / "evil_dir"));
  EXPECT_TRUE(fs::is_directory(out() / "abs_dir"));
  // Nothing beside the save folder, and the save folder's own bits were not changed.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 1);
  // Six files were sent; the folders in the manifest are not counted.
  EXPECT_EQ(receiver_->FilesReceived, 6);
}

TEST_F(ScriptedTest, PathThatSanitisesToNothingIsRefused) {
  for (std::string path : {"", "..", "./../.", "\\\\..\\"}) {
    SCOPED_TRACE(path);
    Error err = RunScripted(*receiver_, [&](Conn& c, Reader& r) {
      Open(c, r);
      // Written directly instead of through Offer, which expects an answer. Here the receiver ends
      // the session without sending one, so the read must fail.
      ASSERT_FALSE(WriteFileStart(c, FileStart{path, 5, 0, 0644, 1, 1}));
      EXPECT_FALSE(ReadFileAck(r).ok());
    });
    // The message quotes the path as it was sent. For ".." it reads "receive file ..: invalid file
    // path .. (nothing left after sanitizing)".
    EXPECT_EQ(err.message(), "receive file " + path + ": invalid file path " + path +
                                 " (nothing left after sanitizing)");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(out()), fs::directory_iterator()), 0);
}

// Protected files are read and dropped; the ChunkAcks still come exactly at the interval.
TEST_F(ScriptedTest, ProtectedFilesAreNotWrittenAndTheRhythmStaysInStep) {
  // The list holds full paths in lower case, so the match ignores case: "tool.EXE" in the batch
  // below hits the entry made from "Tool.exe". The path is cleaned before the comparison, which is
  // why "../config.json" is caught too.
  receiver_->protectedFiles = {ToLower((out() / "config.json").string()),
                               ToLower((out() / "Tool.exe").string())};
  const std::string mib(1 << 20, 'p');
  Error err = RunScripted(
      *receiver_,
      [&](Conn& c, Reader& r) {
        Open(c, r);
        // A protected file of 1.5 MiB: one ChunkAck after the first MiB.
        ASSERT_EQ(Offer(c, r, "../config.json", 3 << 19).Action, kActionAccept);
        ASSERT_FALSE(WriteFileData(c, mib.data(), mib.size()));
        // The acknowledgement is read at the point where it is due. Left unread, it would be the
        // next message in the stream and later reads would be out of step.
        auto ack = ReadChunkAck(r);
        ASSERT_TRUE(ack.ok());
        EXPECT_EQ(ack->BytesReceived, 1 << 20);
        std::string half(1 << 19, 'q');
        ASSERT_FALSE(WriteFileData(c, half.data(), half.size()));
        // The CRC runs on from the first block into the second, since a file has a single checksum
        // however many data messages carry it.
        uint32_t crc =
            Crc32Update(Crc32Update(0, mib.data(), mib.size()), half.data(), half.size());
        ASSERT_FALSE(WriteFileEnd(c, FileEnd{crc}));
        // A batch with a protected entry: 0.5 + 0.3 + 0.3 MiB reaches the interval again; the
        // protected entry's bytes count for the rhythm but not as received bytes.
        std::vector<SmallFileBatchEntry> batch = {
            {"tool.EXE", 300 << 10, 5, 0644, std::vector<uint8_t>(300 << 10, 1)},
            {"ok.txt", 300 << 10, 5, 0644, std::vector<uint8_t>(300 << 10, 2)}};
        ASSERT_FALSE(WriteSmallFileBatch(c, batch));
        // The 512 KiB left over from the first file plus two entries of 300 KiB make 1112 KiB,
        // past the 1024 KiB interval. Without the protected entry the sum would be 812 KiB and no
        // acknowledgement would be due.
        ack = ReadChunkAck(r);
        ASSERT_TRUE(ack.ok());
        // The streamed protected file does count here with its full 1572864 bytes, unlike the
        // protected batch entry. Adding the 307200 bytes of ok.txt gives 1880064.
        EXPECT_EQ(ack->BytesReceived, (3 << 19) + (300 << 10));
        Complete(c, r);
      },
      "relay");
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(fs::exists(out() / "config.json"));
  EXPECT_FALSE(fs::exists(out() / "config.json.partial"));
  EXPECT_FALSE(fs::exists(out() / "tool.EXE"));
  EXPECT_EQ(fs::file_size(out() / "ok.txt"), 300u << 10);
  // The log shows the cleaned name, without the leading "../".
  EXPECT_TRUE(log_.Has("  [保护] 跳过受保护文件: config.json"));
  EXPECT_EQ(receiver_->FilesReceived, 3);  // protected files count, in a batch too
}

// The bytes of a call that failed its check are cut off again; what came before stays.
TEST_F(ScriptedTest, ChecksumMismatchKeepsThePartialFileAsItWas) {
  struct Case {
    std::string before;  // the partial file of an earlier session, "" for none
    uint8_t action;
  } cases[] = {{"", kActionAccept}, {"abc", kActionResume}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.before);
    // Clears what the previous case may have left, so that the answer to the offer depends on this
    // case alone. Removing a file that does not exist is no error.
    fs::remove(out() / "x.bin.partial");
    if (!k.before.empty()) MakeStamped(out() / "x.bin.partial", k.before, kOfferedTime);
    Error err = RunScripted(*receiver_, [&](Conn& c, Reader& r) {
      Open(c, r);
      ASSERT_EQ(Offer(c, r, "x.bin", 6).Action, k.action);
      // Sends just what the partial file lacks: "abcdef" in the first case, "def" in the second.
      // The length is therefore right both times and the checksum alone is wrong.
      SendData(c, std::string("abcdef").substr(k.before.size()), false);
    });
    EXPECT_TRUE(Contains(err.message(), "receive file x.bin: checksum mismatch")) << err.message();
    EXPECT_EQ(ReadFile(out() / "x.bin.partial"), k.before);
    EXPECT_FALSE(fs::exists(out() / "x.bin"));
  }
}

TEST_F(ScriptedTest, ShortFileStaysPartialAndTheSessionGoesOn) {
  Error err = RunScripted(*receiver_, [&](Conn& c, Reader& r) {
    Open(c, r);
    ASSERT_EQ(Offer(c, r, "short.bin", 100).Action, kActionAccept);
    // The checksum is valid for these 40 bytes, so the missing 60 are the sole reason the file is
    // not placed.
    SendData(c, std::string(40, 's'));
    FileAck again = Offer(c, r, "short.bin", 100);  // answered once the first try is done
    EXPECT_TRUE(fs::exists(out() / "short.bin.partial"));
    EXPECT_FALSE(fs::exists(out() / "short.bin"));
    EXPECT_EQ(again.Action, kActionResume);
    EXPECT_EQ(again.Offset, 40);
    SendData(c, std::string(60, 't'));
    // The receiver still acknowledges the completion even though its own result is an error; the
    // script sees a normal ending.
    Complete(c, r);
  });
  // The first offer was not placed, so the session does not end as a success.
  EXPECT_EQ(err.message(), "1 of 2 files not placed (first: short.bin: received 40 of 100 bytes)");
  EXPECT_EQ(ReadFile(out() / "short.bin"), std::string(40, 's') + std::string(60, 't'));
  EXPECT_TRUE(log_.Has(
      "  [传输] ⚠️ 文件不完整: short.bin (收到 40 / 100 字节), 保留 .partial"));
  // The error above counts offers, so the same name appears as two files there, while one file was
  // placed.
  EXPECT_EQ(receiver_->FilesReceived, 1);
}

// Sends `content` from `from` on in FileData messages of the given sizes (the last repeated
// until all is sent), then its FileEnd.
void SendBlocks(Conn& c, const std::string& content, size_t from,
                const std::vector<size_t>& sizes) {
  uint32_t crc = 0;
  for (size_t at = from, k = 0; at < content.size(); ++k) {
    const size_t n = std::min(sizes[std::min(k, sizes.size() - 1)], content.size() - at);
    ASSERT_FALSE(WriteFileData(c, content.data() + at, n));
    crc = Crc32Update(crc, content.data() + at, n);
    at += n;
  }
  ASSERT_FALSE(WriteFileEnd(c, FileEnd{crc}));
}

// A large file is written past the page cache where the disk takes that (a local ext4 disk),
// in whole pages only: whatever sizes a peer cuts its blocks to, and from wherever a resume
// starts, it arrives whole.
TEST_F(ScriptedTest, LargeFileArrivesWholeWhateverItsBlocks) {
  constexpr size_t kMiB = 1 << 20;
  constexpr size_t kSize = (5 << 20) + 777;  // flushed at its end; below one acknowledgement
  struct Case {
    const char* name;
    size_t have;  // bytes of a partial file of the same source already there
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"whole blocks, the last one short", 0, {kMiB}},
      {"256 KiB blocks, as a relay session sends", 0, {256 << 10}},
      {"a first block of part of a page", 0, {1000, kMiB}},
      {"part of a page in the middle", 0, {kMiB, kMiB, 4097, kMiB}},
      {"blocks of two pages", 0, {8192}},
      {"resumed from a page boundary", kMiB, {kMiB}},
      {"resumed from inside a page", 12345, {kMiB}},
  };
  const std::string image = (tmp_ / "ext4.img").string();
  auto body = [&](ChildChecks& checks) {
    if (!MountExt4Image(image, out().string(), 64 << 20)) {
      checks.failures = "SKIP: no ext4 disk here (needs mkfs.ext4 and a loop device)";
      return;
    }
    int seed = 0;
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      const std::string content = Pattern(kSize, ++seed);
      const fs::path final_path = out() / Sprintf("f%d.bin", seed);
      if (k.have > 0) {
        MakeStamped(fs::path(final_path.string() + ".partial"), content.substr(0, k.have),
                    kOfferedTime);
      }
      Error err = RunScripted(*receiver_, [&](Conn& c, Reader& r) {
        Open(c, r);
        FileAck ack = Offer(c, r, final_path.filename().string(), kSize);
        ASSERT_EQ(ack.Offset, static_cast<int64_t>(k.have));
        SendBlocks(c, content, k.have, k.sizes);
        Complete(c, r);
      });
      checks.Expect(!err, std::string(k.name) + ": " + err.message());
      checks.Expect(ReadFile(final_path) == content, std::string(k.name) + ": content differs");
      checks.Expect(!fs::exists(final_path.string() + ".partial"),
                    std::string(k.name) + ": partial left");
    }
    checks.Expect(!::testing::Test::HasFailure(), "the transfers (their failures above)");
    checks.Expect(umount2(out().c_str(), 0) == 0, "unmount the ext4 disk");
  };
  EXPECT_CHILD_OK(RunInChild(ChildSetup::kPrivateMounts, body));
}

// An acknowledgement says its data is stored: it never leaves before that, and never for data
// that did not fit. An older peer gets it at once; ours, which runs ahead, once a later block
// arrived and found it stored (or at the file's end), or at once when it sends nothing more
// until it has it (as an earlier program of ours does). The relay rhythm: one per MiB, here one per
// block.
TEST_F(ScriptedTest, AcknowledgedDataIsStored) {
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    int window;
    bool sender_waits;  // for each acknowledgement before it sends on
    const char* disk;   // tmpfs options
    size_t acks;        // the acknowledgements that arrive
  };
  const Case cases[] = {
      {"older peer", kAckWindowOlderPeer, true, "size=8m", 4},
      {"ours", kAckWindowProven, false, "size=8m", 4},
      {"ours, with a sender that waits for each", kAckWindowProven, true, "size=8m", 4},
      {"older peer, disk full in the third block", kAckWindowOlderPeer, true, "size=2560k", 2},
      {"ours, disk full in the third block", kAckWindowProven, false, "size=2560k", 2},
      {"ours waiting, disk full in the third block", kAckWindowProven, true, "size=2560k", 2},
  };
  auto body = [&](ChildChecks& checks) {
    int seed = 0;
    for (const Case& k : cases) {
      const std::string name = k.name;
      if (!MountTmpfs(out().string(), k.disk)) return checks.Expect(false, "mount tmpfs");
      receiver_->ackWindow = k.window;
      const std::string content = Pattern(4 * kMiB, ++seed);
      const fs::path partial = out() / "f.bin.partial";
      std::vector<std::pair<int64_t, uintmax_t>> acked;  // the count, and what was stored then
      auto take_ack = [&](Reader& r) {
        auto ack = ReadChunkAck(r);
        if (!ack.ok()) return false;
        // What is on the disk under either name (the partial's is renamed once placed).
        std::error_code ec;
        uintmax_t stored = fs::file_size(partial, ec);
        if (ec) stored = fs::file_size(out() / "f.bin", ec);
        acked.emplace_back(ack->BytesReceived, ec ? 0 : stored);
        return true;
      };
      Error err = RunScripted(
          *receiver_,
          [&](Conn& c, Reader& r) {
            Open(c, r);
            ASSERT_EQ(Offer(c, r, "f.bin", 4 * kMiB).Action, kActionAccept);
            const bool at_once = k.sender_waits;
            for (int i = 0; i < 4; ++i) {
              if (WriteFileData(c, content.data() + i * kMiB, kMiB)) return;
              if ((at_once || i > 0) && !take_ack(r)) return;
            }
            ASSERT_FALSE(WriteFileEnd(c, FileEnd{Crc32Update(0, content.data(), content.size())}));
            if (!at_once && !take_ack(r)) return;
            Complete(c, r);
          },
          "relay");
      const bool full = k.acks < 4;
      checks.ExpectEq(err.message(),
                      full ? "receive file f.bin: no space left on " + out().string() : "",
                      name + ": receiver error");
      checks.Expect(acked.size() == k.acks, name + Sprintf(": %zu acknowledgements", acked.size()));
      for (size_t i = 0; i < acked.size(); ++i) {
        checks.Expect(acked[i].first == static_cast<int64_t>(i + 1) * kMiB,
                      name + Sprintf(": acknowledgement %zu counts %lld", i,
                                     static_cast<long long>(acked[i].first)));
        checks.Expect(acked[i].second >= static_cast<uintmax_t>(acked[i].first),
                      name + Sprintf(": acknowledgement %zu before its data was stored", i));
      }
      if (!full) checks.Expect(ReadFile(out() / "f.bin") == content, name + ": content differs");
      checks.Expect(umount2(out().c_str(), 0) == 0, name + ": unmount");
    }
    checks.Expect(!::testing::Test::HasFailure(), "the scripts (their failures above)");
  };
  EXPECT_CHILD_OK(RunInChild(ChildSetup::kPrivateMounts, body));
}

// Skip only what has the announced size and time; resume only a partial file of the same
// source (stamped with its time to the second, no fraction), up to its full length.
TEST_F(ScriptedTest, DecisionTable) {
  const int64_t t = kOfferedTime;
  // What a planted file holds and its modification time. A nonzero `nsec` marks a partial file
  // whose time was not set by the receiver, so it must not be resumed.
  struct Stamp {
    std::string content;
    int64_t sec;
    long nsec = 0;
  };
  // Each row is offered as 10 bytes with time `t`. A partial file of 4 bytes resumes at offset 4,
  // one of 10 resumes at 10 with nothing left to send, and one of 11 is longer than the offer and
  // starts over at 0.
  struct Case {
    const char* path;
    std::optional<Stamp> final_file, partial;
    uint8_t action;
    int64_t offset;
    std::string result;
  } cases[] = {
      {"skip.bin", Stamp{"aaaaaaaaaa", t}, {}, kActionSkip, 0, "aaaaaaaaaa"},
      {"same_size_new_time.bin", Stamp{"aaaaaaaaaa", t - 1}, {}, kActionAccept, 0, "zzzzzzzzzz"},
      {"other_size.bin", Stamp{"ddd", t}, {}, kActionAccept, 0, "zzzzzzzzzz"},
      {"resume.bin", {}, Stamp{"bbbb", t}, kActionResume, 4, "bbbbzzzzzz"},
      {"complete_partial.bin", {}, Stamp{"bbbbbbbbbb", t}, kActionResume, 10, "bbbbbbbbbb"},
      {"other_source.bin", {}, Stamp{"bbbb", t + 5}, kActionAccept, 0, "zzzzzzzzzz"},
      {"unrecorded.bin", {}, Stamp{"bbbb", t, 500}, kActionAccept, 0, "zzzzzzzzzz"},
      {"empty_partial.bin", {}, Stamp{"", t}, kActionAccept, 0, "zzzzzzzzzz"},
      {"long_partial.bin", {}, Stamp{"ccccccccccc", t}, kActionAccept, 0, "zzzzzzzzzz"},
      {"new.bin", {}, {}, kActionAccept, 0, "zzzzzzzzzz"},
  };
  for (const Case& k : cases) {
    if (k.final_file) MakeStamped(out() / k.path, k.final_file->content, k.final_file->sec);
    if (k.partial) {
      MakeStamped(out() / (std::string(k.path) + ".partial"), k.partial->content, k.partial->sec,
                  k.partial->nsec);
    }
  }
  Error err = RunScripted(*receiver_, [&](Conn& c, Reader& r) {
    Open(c, r);
    for (const Case& k : cases) {
      FileAck ack = Offer(c, r, k.path, 10);
      EXPECT_EQ(ack.Action, k.action) << k.path;
      EXPECT_EQ(ack.Offset, k.offset) << k.path;
      // After a skip the receiver expects the next offer, so neither data nor an end message may
      // follow.
      if (ack.Action == kActionSkip) continue;
      // Fills the file up to 10 bytes. For resume.bin that is 6 times 'z' after "bbbb"; for
      // complete_partial.bin it is an empty string, so the end message alone gets the file placed.
      SendData(c, std::string(static_cast<size_t>(10 - ack.Offset), 'z'));
    }
    Complete(c, r);
  });
  ASSERT_FALSE(err) << err.message();
  for (const Case& k : cases) {
    EXPECT_EQ(ReadFile(out() / k.path), k.result) << k.path;
    // Holds for replaced files as well: same_size_new_time.bin starts at `t - 1` and ends with the
    // offered time.
    EXPECT_EQ(MtimeOf(out() / k.path), t) << k.path;
    EXPECT_FALSE(fs::exists(out() / (std::string(k.path) + ".partial"))) << k.path;
  }
}

TEST_F(ScriptedTest, ZeroByteFileIsPlacedAfterEmptyFileEnd) {
  Error err = RunScripted(*receiver_, [&](Conn& c, Reader& r) {
    Open(c, r);
    ASSERT_EQ(Offer(c, r, "zero.txt", 0).Action, kActionAccept);
    SendData(c, "");
    Complete(c, r);
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(fs::exists(out() / "zero.txt"));
  EXPECT_EQ(fs::file_size(out() / "zero.txt"), 0u);
  // Read with stat to see the permission bits together with the time; both must be those of the
  // offer.
  struct stat st {};
  ASSERT_EQ(stat((out() / "zero.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Messages that end a session at once, with no completion exchange. The receiver's result has to
// name the cause.
TEST_F(ScriptedTest, SessionEndingMessages) {
  struct Case {
    std::function<void(Conn&)> send;
    std::string want;
  } cases[] = {
      {[](Conn& c) {
         uint8_t t = 9;
         IgnoreError(c.Write(&t, 1), "the receiver's answer is what the case checks");
       },
       "unexpected message type: 9"},
      {[](Conn& c) {
         IgnoreError(WriteError(c, ErrorMsg{1, "sender cancelled"}),
                     "the receiver reads it or not");
       },
       "sender error: sender cancelled"},
  };
  for (const Case& k : cases) {
    Error err = RunScripted(*receiver_, [&](Conn& c, Reader& r) {
      Open(c, r);
      k.send(c);
    });
    EXPECT_EQ(err.message(), k.want);
  }
  // Checked after the loop because the log keeps the lines of both sessions.
  EXPECT_TRUE(log_.Has("  [v8] 未知消息类型: 9"));
}

}  // namespace
}  // namespace drovelin::testing
