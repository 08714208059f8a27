// The sender's file reading: blocks read on the session thread or ahead of it on a thread of
// their own, and whole sessions whose large file changes, resumes or is cancelled while its
// blocks are being read ahead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "core/file.h"
#include "protocol/crc32.h"
#include "support/temp_dir.h"
#include "transfer/block_reader.h"
#include "transfer/rate_limiter.h"
#include "transfer/support/session_harness.h"

namespace drovelin::testing {
namespace {

namespace fs = std::filesystem;

constexpr size_t kRoom = 5;

struct ReadOut {
  std::string data;
  std::vector<size_t> sizes;
  uint32_t last_crc = 0;
  int err = 0;
  bool room_kept = true;  // nothing was read into the room in front of the data
};

// Everything `reader` hands out until its last block, as the sender would send it.
ReadOut ReadAll(BlockReader& reader) {
  ReadOut out;
  while (BlockReader::Block* b = reader.Next()) {
    if (b->err != 0) out.err = b->err;
    const uint8_t* data = reader.Data(*b);
    out.data.append(reinterpret_cast<const char*>(data), b->size);
    out.sizes.push_back(b->size);
    out.last_crc = b->crc;
    out.room_kept = out.room_kept && b->buf.get() + kRoom == data;
    if (b->last) {
      EXPECT_EQ(reader.Next(), nullptr) << "a block after the last";
      break;
    }
  }
  return out;
}

TEST(BlockReaderTest, HandsOutExactlyTheBytesAskedForWithTheirChecksum) {
  constexpr size_t kBlock = 64 << 10;
  struct Case {
    const char* name;
    size_t file_size;
    int64_t skip;  // read from this position
    int64_t want;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"nothing wanted", 1000, 0, 0, {}},
      {"less than a block", 1000, 0, 1000, {1000}},
      {"one block exactly", kBlock, 0, kBlock, {kBlock}},
      {"one byte over a block", kBlock + 1, 0, kBlock + 1, {kBlock, 1}},
      {"more blocks than buffers",
       7 * kBlock + 9,
       0,
       7 * kBlock + 9,
       {kBlock, kBlock, kBlock, kBlock, kBlock, kBlock, kBlock, 9}},
      {"from an odd position",
       3 * kBlock,
       12345,
       3 * kBlock - 12345,
       {kBlock, kBlock, kBlock - 12345}},
      {"longer file: cut at want", 5 * kBlock, 0, kBlock + 10, {kBlock, 10}},
      {"shorter file: ends early", 2 * kBlock + 7, 0, 4 * kBlock, {kBlock, kBlock, 7}},
      {"shorter at a block's end: an empty last block",
       2 * kBlock,
       0,
       3 * kBlock,
       {kBlock, kBlock, 0}},
  };
  TempDir tmp;
  BlockReader reader(kBlock, kRoom);  // one reader for every case, as a session keeps it
  for (const Case& c : cases) {
    for (bool ahead : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (ahead ? ", read ahead" : ", in line"));
      const std::string content = Pattern(c.file_size, 7);
      WriteFile(tmp / "f", content);
      File f(::open((tmp / "f").c_str(), O_RDONLY));
      ASSERT_TRUE(f.valid());
      ASSERT_EQ(::lseek(f.fd(), c.skip, SEEK_SET), c.skip);
      reader.Start(f.fd(), c.want, kBlock, ahead);
      ReadOut out = ReadAll(reader);
      reader.Stop();
      const std::string expect =
          content.substr(static_cast<size_t>(c.skip), static_cast<size_t>(c.want));
      EXPECT_EQ(out.sizes, c.sizes);
      EXPECT_TRUE(out.data == expect) << "content differs";
      EXPECT_EQ(out.last_crc, Crc32Update(0, expect.data(), expect.size()));
      EXPECT_EQ(out.err, 0);
      EXPECT_TRUE(out.room_kept);
    }
  }
}

TEST(BlockReaderTest, ReadErrorEndsWithItsReason) {
  TempDir tmp;
  fs::create_directory(tmp / "dir");
  File dir(::open((tmp / "dir").c_str(), O_RDONLY));
  ASSERT_TRUE(dir.valid());
  BlockReader reader(1 << 20, kRoom);
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "read ahead" : "in line");
    reader.Start(dir.fd(), 8 << 20, 1 << 20, ahead);
    ReadOut out = ReadAll(reader);
    EXPECT_EQ(out.err, EISDIR);
    EXPECT_EQ(out.sizes, std::vector<size_t>{0});
  }
}

// A reader stopped (or started again) in the middle of a file lets go of it at once.
TEST(BlockReaderTest, StopsInTheMiddleOfAFile) {
  TempDir tmp;
  const std::string a = Pattern(40 << 20, 1), b = Pattern(3 << 20, 2);
  WriteFile(tmp / "a", a);
  WriteFile(tmp / "b", b);
  BlockReader reader(1 << 20, kRoom);
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "started on the next file" : "stopped");
    File fa(::open((tmp / "a").c_str(), O_RDONLY));
    reader.Start(fa.fd(), static_cast<int64_t>(a.size()), 1 << 20, true);
    BlockReader::Block* first = reader.Next();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(std::string(reinterpret_cast<char*>(reader.Data(*first)), first->size) ==
                a.substr(0, 1 << 20));
    if (!restart) {
      reader.Stop();
      continue;
    }
    File fb(::open((tmp / "b").c_str(), O_RDONLY));
    reader.Start(fb.fd(), static_cast<int64_t>(b.size()), 1 << 20, true);
    ReadOut out = ReadAll(reader);
    EXPECT_TRUE(out.data == b) << "the second file's content differs";
    EXPECT_EQ(out.last_crc, Crc32Update(0, b.data(), b.size()));
  }
}

constexpr size_t kBig = 24 << 20;  // read ahead in either block size
constexpr size_t kSide = 3 << 20;

struct Conn {
  const char* type;
  bool paced;  // 256 KiB blocks under the rate limiter, as relay connections send
};
constexpr Conn kConns[] = {{"LAN", false}, {"relay", true}};

class ReadAheadSessionTest : public ::testing::Test {
 protected:
  fs::path src() const { return tmp_ / "src"; }
  fs::path out() const { return tmp_ / "out"; }

  void Fresh() {
    fs::remove_all(src());
    fs::remove_all(out());
    MakeFile(src() / "d" / "a", kSide, 'a');
    MakeFile(src() / "d" / "b", kBig, 'b');
    MakeFile(src() / "d" / "c", kSide, 'c');
  }

  // Scans src()/d and runs one session; `on_b` runs on the sender's thread at each progress
  // report of d/b with the bytes of it sent so far.
  SessionErrors Send(const Conn& conn, const std::function<void(int64_t)>& on_b,
                     ContextPtr ctx = nullptr) {
    auto s = NewSimpleSender({(src() / "d").string()}, nullptr, DummyCert());
    EXPECT_TRUE(s.ok());
    auto r = NewSimpleReceiver(out().string(), DummyCert());
    EXPECT_TRUE(r.ok());
    sender_ = *s;
    receiver_ = *r;
    if (conn.paced) sender_->rateLimiter = NewAdaptiveRateLimiter();
    if (ctx) sender_->ctx = std::move(ctx);
    sender_->SetProgressCallback(
        [on_b](int64_t done, int64_t, int64_t, int64_t, int, int, const std::string& path) {
          if (on_b && path == "d/b") on_b(done);
        });
    return RunSession(*sender_, *receiver_, conn.type);
  }

  TempDir tmp_;
  SimpleSenderPtr sender_;
  SimpleReceiverPtr receiver_;
};

// While d/b is being sent it changes; at most a few blocks were read before the change, so
// the send ends exactly where the file now ends, and the files around it still arrive.
TEST_F(ReadAheadSessionTest, FileChangesWhileItsBlocksAreReadAhead) {
  constexpr int64_t kCut = (6 << 20) + 1000;
  const std::string grown = Pattern(kBig + 4321, 'b' + 1);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string send_error, recv_error;  // empty: success
    std::optional<std::string> b_placed;
  };
  const Case cases[] = {
      {"shrinks in the middle of a block", [](const fs::path& b) { fs::resize_file(b, kCut); },
       "1 of 3 files not placed (first: d/b: shorter than when scanned (6292456 of 25165824 "
       "bytes))",
       "1 of 3 files not placed (first: d/b: received 6292456 of 25165824 bytes)", std::nullopt},
      {"grows: cut at the scanned size",
       [&](const fs::path& b) {
         std::FILE* f = std::fopen(b.c_str(), "ab");
         ASSERT_NE(f, nullptr);
         std::fputs("more", f);
         std::fclose(f);
       },
       "", "", Pattern(kBig, 'b')},
  };
  for (const Conn& conn : kConns) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(conn.type) + ": " + c.name);
      Fresh();
      bool changed = false;
      auto errs = Send(conn, [&](int64_t done) {
        if (changed || done < (1 << 20)) return;
        changed = true;
        c.change(src() / "d" / "b");
      });
      EXPECT_TRUE(changed);
      if (c.send_error.empty()) {
        EXPECT_FALSE(errs.send) << errs.send.message();
        EXPECT_FALSE(errs.recv) << errs.recv.message();
      } else {
        EXPECT_NE(errs.send.message().find(c.send_error), std::string::npos) << errs.send.message();
        EXPECT_EQ(errs.recv.message(), c.recv_error);
      }
      EXPECT_TRUE(ReadFile(out() / "d" / "a") == Pattern(kSide, 'a'));
      EXPECT_TRUE(ReadFile(out() / "d" / "c") == Pattern(kSide, 'c'));
      if (c.b_placed) {
        EXPECT_TRUE(ReadFile(out() / "d" / "b") == *c.b_placed) << "d/b differs";
      } else {
        EXPECT_FALSE(fs::exists(out() / "d" / "b"));
      }
    }
  }
}

// A resume from a position inside a block: the rest is read ahead from there, and the
// receiver's checksum of the rest accepts it.
TEST_F(ReadAheadSessionTest, ResumesFromAnOddOffset) {
  constexpr size_t kHave = (5 << 20) + 12345;
  for (const Conn& conn : kConns) {
    SCOPED_TRACE(conn.type);
    Fresh();
    WriteFile(out() / "d" / "b.partial", Pattern(kBig, 'b').substr(0, kHave));
    timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (out() / "d" / "b.partial").c_str(), times, 0), 0);
    auto errs = Send(conn, nullptr);
    ASSERT_FALSE(errs.send) << errs.send.message();
    ASSERT_FALSE(errs.recv) << errs.recv.message();
    EXPECT_TRUE(ReadFile(out() / "d" / "b") == Pattern(kBig, 'b')) << "d/b differs";
    EXPECT_EQ(sender_->BytesSent, static_cast<int64_t>(2 * kSide + kBig - kHave));
  }
}

// Cancelled and closed from another thread in the middle of d/b: the session ends (the reader
// thread does not hold it up) and nothing of d/b is placed.
TEST_F(ReadAheadSessionTest, CancelInTheMiddleOfALargeFile) {
  for (const Conn& conn : kConns) {
    SCOPED_TRACE(conn.type);
    Fresh();
    auto [ctx, cancel] = WithCancel(Background());
    std::jthread canceller;
    auto errs = Send(
        conn,
        [&, cancel = cancel](int64_t done) {
          if (canceller.joinable() || done < (4 << 20)) return;
          canceller = std::jthread([cancel, snd = sender_] {
            cancel();
            IgnoreError(snd->Close(), "the cancelled send reports through its result");
          });
        },
        ctx);
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(errs.send);
    EXPECT_TRUE(errs.recv.Is(ErrKind::kPeerCancelled)) << errs.recv.message();
    EXPECT_TRUE(ReadFile(out() / "d" / "a") == Pattern(kSide, 'a'));
    EXPECT_FALSE(fs::exists(out() / "d" / "b"));
    EXPECT_EQ(sender_->FilesSent, 1);
  }
}

}  // namespace
}  // namespace drovelin::testing
