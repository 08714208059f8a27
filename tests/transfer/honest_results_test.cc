// Whole sessions that must end truthfully: sources that changed after the scan, a cancel on
// either side, a receiver that fails and says why, and bytes counted as they were sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "support/temp_dir.h"
#include "transfer/session_conn.h"
#include "transfer/support/session_harness.h"

namespace drovelin::testing {
namespace {

namespace fs = std::filesystem;

constexpr size_t kLarge = 3 << 20;  // goes the per-file way
constexpr size_t kSmall = 1000;     // goes in a batch

class HonestResultsTest : public ::testing::Test {
 protected:
  fs::path src() const { return tmp_ / "src"; }
  fs::path out() const { return tmp_ / "out"; }

  // Scans src()/d, lets `change` alter it, then runs the session.
  SessionErrors Send(const std::function<void()>& change, const std::string& type = "LAN") {
    auto ends = NewSessionEnds(src() / "d", out());
    sender_ = ends.sender;
    receiver_ = ends.receiver;
    if (change) change();
    return RunSession(*sender_, *receiver_, type);
  }

  TempDir tmp_;
  SimpleSenderPtr sender_;
  SimpleReceiverPtr receiver_;
};

bool HasText(const Error& err, const std::string& part) {
  return err.message().find(part) != std::string::npos;
}

TEST_F(HonestResultsTest, SourceChangedAfterTheScan) {
  struct Case {
    const char* name;
    size_t size;
    std::function<void(const fs::path& b)> change;
    std::string send_error, recv_error;   // empty: success
    std::optional<std::string> b_placed;  // content of d/b at the end; nullopt: not there
  };
  const std::string grown = Pattern(kLarge + 777, 9);
  const Case cases[] = {
      {"large file shrinks", kLarge, [](const fs::path& b) { fs::resize_file(b, 1 << 20); },
       "1 of 3 files not placed (first: d/b: shorter than when scanned (1048576 of 3145728 "
       "bytes))",
       "1 of 3 files not placed (first: d/b: received 1048576 of 3145728 bytes)", std::nullopt},
      {"small file shrinks", kSmall, [](const fs::path& b) { fs::resize_file(b, 100); },
       "1 of 3 files not placed (first: d/b: shorter than when scanned (100 of 1000 bytes))",
       "1 of 3 files not placed (first: d/b: received 100 of 1000 bytes)", std::nullopt},
      {"large file grows: cut at the scanned size", kLarge,
       [&](const fs::path& b) { WriteFile(b, grown); }, "", "", grown.substr(0, kLarge)},
      {"large file becomes unreadable", kLarge,
       [](const fs::path& b) {
         fs::remove(b);
         fs::create_directory(b);
       },
#ifdef _WIN32
       "1 of 3 files not placed (first: d/b: open ",  // Windows opens no folder as a file
#else
       "1 of 3 files not placed (first: d/b: read ",
#endif
       "1 of 3 files not placed (first: d/b: "
       "received 0 of 3145728 bytes)",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.path() / "src");
    fs::remove_all(tmp_.path() / "out");
    for (const char* n : {"a", "b", "c"}) MakeFile(src() / "d" / n, c.size, n[0]);
    auto errs = Send([&] { c.change(src() / "d" / "b"); });
    if (c.send_error.empty()) {
      EXPECT_FALSE(errs.send) << errs.send.message();
    } else {
      EXPECT_TRUE(HasText(errs.send, c.send_error)) << errs.send.message();
    }
    if (c.recv_error.empty()) {
      EXPECT_FALSE(errs.recv) << errs.recv.message();
    } else {
      EXPECT_EQ(errs.recv.message(), c.recv_error);
    }
    // The other files arrive whatever happened to b.
    EXPECT_EQ(ReadFile(out() / "d" / "a"), Pattern(c.size, 'a'));
    EXPECT_EQ(ReadFile(out() / "d" / "c"), Pattern(c.size, 'c'));
    if (c.b_placed) {
      EXPECT_EQ(ReadFile(out() / "d" / "b"), *c.b_placed);
    } else {
      EXPECT_FALSE(fs::is_regular_file(out() / "d" / "b"));
    }
    EXPECT_EQ(sender_->FilesFailed, c.b_placed ? 0 : 1);
  }
}

// The side that cancels tells the other before it closes; only that counts as a peer cancel.
TEST_F(HonestResultsTest, CancelOnEitherSideIsToldToTheOther) {
  for (bool sender_cancels : {true, false}) {
    SCOPED_TRACE(sender_cancels ? "sender cancels" : "receiver cancels");
    fs::remove_all(tmp_.path() / "out");
    MakeFile(src() / "d" / "big.bin", 32 << 20, 5);
    auto s = NewSimpleSender({(src() / "d").string()}, nullptr, DummyCert());
    ASSERT_TRUE(s.ok());
    auto r = NewSimpleReceiver(out().string(), DummyCert());
    ASSERT_TRUE(r.ok());
    auto [ctx, cancel] = WithCancel(Background());
    std::jthread canceller;
    // As the window's Cancel does: cancel the context, then close from another task.
    auto cancel_once = [&, cancel = cancel](auto close) {
      if (canceller.joinable()) return;
      canceller = std::jthread([cancel, close] {
        cancel();
        close();
      });
    };
    if (sender_cancels) {
      (*s)->ctx = ctx;
      (*s)->SetProgressCallback(
          [&](int64_t done, int64_t, int64_t, int64_t, int, int, const std::string&) {
            if (done >= (4 << 20))
              cancel_once([snd = *s] {
                IgnoreError(snd->Close(), "the cancelled send reports through its result");
              });
          });
    } else {
      (*r)->ctx = ctx;
      (*r)->SetProgressCallback(
          [&](int64_t done, int64_t, int64_t, int64_t, int, int, const std::string&) {
            if (done >= (4 << 20))
              cancel_once([rcv = *r] {
                IgnoreError(rcv->Close(), "the cancelled receive reports through its result");
              });
          });
    }
    auto errs = RunSession(**s, **r, "relay");
    if (canceller.joinable()) canceller.join();
    const Error& told = sender_cancels ? errs.recv : errs.send;
    const Error& own = sender_cancels ? errs.send : errs.recv;
    EXPECT_TRUE(told.Is(ErrKind::kPeerCancelled)) << told.message();
    EXPECT_TRUE(HasText(told, sender_cancels ? "sender cancelled" : "receiver cancelled"))
        << told.message();
    EXPECT_TRUE(own) << "the cancelling side ends with an error too";
    EXPECT_FALSE(own.Is(ErrKind::kPeerCancelled)) << own.message();
    EXPECT_FALSE(fs::exists(out() / "d" / "big.bin"));
  }
}

// A receiver that cannot place a file tells the sender why, which the sender shows instead of
// a lost connection, even while the sender is in the middle of streaming data.
TEST_F(HonestResultsTest, ReceiverFailureReasonReachesTheSender) {
  MakeFile(src() / "d" / "x.bin", 40 << 20, 3);
  WriteFile(out() / "d", "a file where the folder should be");
  auto errs = Send(nullptr);
  ASSERT_TRUE(errs.recv);
  EXPECT_TRUE(HasText(errs.recv, "receive file d/x.bin: mkdir ")) << errs.recv.message();
  EXPECT_TRUE(errs.send.Is(ErrKind::kPeerError)) << errs.send.message();
  EXPECT_TRUE(HasText(errs.send, "receiver error: " + errs.recv.message())) << errs.send.message();
}

// After a resume the sender counts the bytes that actually left it.
TEST_F(HonestResultsTest, ResumedSenderCountsBytesActuallySent) {
  MakeFile(src() / "d" / "big.bin", kLarge, 4);
  // A partial file of the same source, as an interrupted earlier session leaves it.
  MakeStamped(out() / "d" / "big.bin.partial", Pattern(kLarge, 4).substr(0, 1 << 20), 1600000000,
              0);
  auto errs = Send(nullptr);
  ASSERT_FALSE(errs.send) << errs.send.message();
  ASSERT_FALSE(errs.recv) << errs.recv.message();
  EXPECT_EQ(ReadFile(out() / "d" / "big.bin"), Pattern(kLarge, 4));
  EXPECT_EQ(sender_->BytesSent, static_cast<int64_t>(kLarge - (1 << 20)));
  EXPECT_EQ(receiver_->BytesReceived, static_cast<int64_t>(kLarge - (1 << 20)));
}

}  // namespace
}  // namespace drovelin::testing
