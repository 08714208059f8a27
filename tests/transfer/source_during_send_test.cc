// Whole sessions whose large file changes, resumes from inside a block or is cancelled while
// it is being sent, over connections that send 1 MiB blocks and paced 256 KiB blocks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "support/temp_dir.h"
#include "transfer/rate_limiter.h"
#include "transfer/support/session_harness.h"

namespace drovelin::testing {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBig = 24 << 20;  // many blocks of either size
constexpr size_t kSide = 3 << 20;

struct Conn {
  const char* type;
  bool paced;  // 256 KiB blocks under the rate limiter, as relay connections send
};
constexpr Conn kConns[] = {{"LAN", false}, {"relay", true}};

class SourceDuringSendTest : public ::testing::Test {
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
    auto ends = NewSessionEnds(src() / "d", out());
    sender_ = ends.sender;
    receiver_ = ends.receiver;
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

// While d/b is being sent it changes: the send ends exactly where the file now ends (or at
// the scanned size), and the files around it still arrive.
TEST_F(SourceDuringSendTest, FileChangesWhileItIsSent) {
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
      // After d/a's 3 MiB, 13 MiB into d/b is 16 MiB into the session: an acknowledgement is
      // due there at either block size, and the block read while it is awaited is the empty end
      // of the file.
      {"shrinks to where an acknowledgement is due",
       [](const fs::path& b) { fs::resize_file(b, 13 << 20); },
       "1 of 3 files not placed (first: d/b: shorter than when scanned (13631488 of 25165824 "
       "bytes))",
       "1 of 3 files not placed (first: d/b: received 13631488 of 25165824 bytes)", std::nullopt},
      {"grows: cut at the scanned size",
       [&](const fs::path& b) { std::ofstream(b, std::ios::binary | std::ios::app) << "more"; }, "",
       "", Pattern(kBig, 'b')},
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

// A resume from a position inside a block: the rest is read from there, and the receiver's
// checksum of the rest accepts it.
TEST_F(SourceDuringSendTest, ResumesFromAnOddOffset) {
  constexpr size_t kHave = (5 << 20) + 12345;
  for (const Conn& conn : kConns) {
    SCOPED_TRACE(conn.type);
    Fresh();
    MakeStamped(out() / "d" / "b.partial", Pattern(kBig, 'b').substr(0, kHave), 1600000000, 0);
    auto errs = Send(conn, nullptr);
    ASSERT_FALSE(errs.send) << errs.send.message();
    ASSERT_FALSE(errs.recv) << errs.recv.message();
    EXPECT_TRUE(ReadFile(out() / "d" / "b") == Pattern(kBig, 'b')) << "d/b differs";
    EXPECT_EQ(sender_->BytesSent, static_cast<int64_t>(2 * kSide + kBig - kHave));
  }
}

// Cancelled and closed from another thread in the middle of d/b: the session ends and nothing
// of d/b is placed.
TEST_F(SourceDuringSendTest, CancelInTheMiddleOfALargeFile) {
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
