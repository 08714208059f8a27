// The sender's side of the acknowledgement rhythm: how far it runs ahead of the receiver, and
// its patience with a receiver that stops acknowledging (four attempts, three retry lines,
// then the time-out error). The sockets are real; only the waits are shortened.
#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.h"
#include "transfer/support/session_harness.h"

namespace drovelin::testing {
namespace {

// Passes everything through, but every read deadline becomes 50 ms from now.
class ShortReadDeadlines : public Conn {
 public:
  explicit ShortReadDeadlines(ConnPtr inner) : inner_(std::move(inner)) {}
  Result<size_t> Read(void* buf, size_t len) override { return inner_->Read(buf, len); }
  Error Write(const void* buf, size_t len) override { return inner_->Write(buf, len); }
  Error Close() override { return inner_->Close(); }
  void SetReadDeadline(TimePoint t) override {
    inner_->SetReadDeadline(t == kNoDeadline ? t : After(milliseconds(50)));
  }
  void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  ConnPtr inner_;
};

TEST(ChunkAck, SilentReceiverFailsAfterFourAttempts) {
  TempDir tmp;
  MakeFile(tmp / "big.bin", 3 << 20, 1);
  auto sender = NewSimpleSender({(tmp / "big.bin").string()}, nullptr, DummyCert());
  ASSERT_TRUE(sender.ok());
  LogSink log;
  (*sender)->SetLogCallback(log.Callback());
  (*sender)->connType = "relay";
  ConnPair p = LoopbackPair();
  std::jthread receiver([&] {
    // Answers the manifest and the offer, takes the data, never acknowledges it.
    BufReader r(*p.b);
    p.b->SetDeadline(After(seconds(20)));
    ASSERT_TRUE(ReadManifest(r).ok());
    ASSERT_FALSE(WriteManifestAck(*p.b, ManifestAck{}));
    uint8_t type = 0;
    ASSERT_FALSE(ReadFull(r, &type, 1));
    ASSERT_TRUE(readFileStartBody(r).ok());
    ASSERT_FALSE(WriteFileAck(*p.b, FileAck{kActionAccept, 0}));
    std::vector<uint8_t> data;
    while (ReadFileData(r, data).ok()) {
    }
  });
  Error err = (*sender)->transfer(std::make_shared<ShortReadDeadlines>(p.a));
  EXPECT_EQ(err.message(), "send file big.bin: waiting for chunk ack: i/o timeout");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(log.Has("  ⚠️ ChunkAck 超时，重试 " + std::to_string(i) + "/3"));
  }
  EXPECT_FALSE(log.Has("  ⚠️ ChunkAck 超时，重试 4/3"));
  IgnoreError(p.b->Close(), "end of test: this only frees the socket");
}

// A sender owed as many acknowledgements as its window allows sends nothing more until one
// arrives; an older peer's window is one. The acknowledgements still owed when the file ends
// are read before the answer to the next offer, which they come before.
TEST(ChunkAck, SenderRunsAheadOnlyAsFarAsItsWindow) {
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    int window;
    std::vector<int64_t> bursts;  // data the receiver gets between two of its acknowledgements
  } cases[] = {{kAckWindowOlderPeer, {kMiB, kMiB, kMiB, kMiB, kMiB, kMiB}},
               {kAckWindowProven, {4 * kMiB, kMiB, kMiB}}};
  TempDir tmp;
  MakeFile(tmp / "a.bin", 6 << 20, 1);
  MakeFile(tmp / "b.bin", 100 << 10, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    auto sender =
        NewSimpleSender({(tmp / "a.bin").string(), (tmp / "b.bin").string()}, nullptr, DummyCert());
    ASSERT_TRUE(sender.ok());
    (*sender)->connType = "relay";
    (*sender)->ackWindow = c.window;
    ConnPair p = LoopbackPair();
    std::vector<int64_t> bursts;
    int64_t acks_owed_at_offer = -1;
    std::jthread receiver([&] {
      BufReader r(*p.b);
      p.b->SetDeadline(After(seconds(20)));
      ASSERT_TRUE(ReadManifest(r).ok());
      ASSERT_FALSE(WriteManifestAck(*p.b, ManifestAck{}));
      int64_t data = 0, burst = 0, acks = 0;
      std::vector<uint8_t> body;
      for (int offers = 0;;) {
        // A quiet link means the sender waits for an acknowledgement.
        p.b->SetReadDeadline(After(milliseconds(500)));
        auto type = ReadU8(r);
        p.b->SetReadDeadline(After(seconds(20)));
        if (!type.ok()) {
          ASSERT_TRUE(type.error().Is(ErrKind::kTimeout)) << type.error().message();
          ASSERT_LT(acks, data / kMiB) << "the sender waits, but nothing is owed";
          bursts.push_back(burst);
          burst = 0;
          ASSERT_FALSE(WriteChunkAck(*p.b, ChunkAck{++acks * kMiB}));
        } else if (*type == kMsgFileStart) {
          ASSERT_TRUE(readFileStartBody(r).ok());
          if (offers++ == 1) {
            acks_owed_at_offer = data / kMiB - acks;
            for (; acks < data / kMiB;) ASSERT_FALSE(WriteChunkAck(*p.b, ChunkAck{++acks * kMiB}));
          }
          ASSERT_FALSE(WriteFileAck(*p.b, FileAck{offers == 1 ? kActionAccept : kActionSkip, 0}));
        } else if (*type == kMsgFileData) {
          auto n = ReadU32(r);
          ASSERT_TRUE(n.ok());
          body.resize(*n);
          ASSERT_FALSE(ReadFull(r, body.data(), body.size()));
          data += *n;
          burst += *n;
        } else if (*type == kMsgFileEnd) {
          ASSERT_TRUE(ReadFileEnd(r).ok());
        } else {
          ASSERT_EQ(*type, kMsgTransferComplete);
          ASSERT_TRUE(ReadTransferComplete(r).ok());
          ASSERT_FALSE(WriteTransferAck(*p.b, TransferAck{2, data}));
          return;
        }
      }
    });
    Error err = (*sender)->transfer(p.a);
    receiver.join();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(bursts, c.bursts);
    EXPECT_EQ(acks_owed_at_offer, c.window - 1);
    EXPECT_EQ((*sender)->FilesSent, 1);
    EXPECT_EQ((*sender)->FilesSkipped, 1);
    IgnoreError(p.b->Close(), "end of test: this only frees the socket");
  }
}

}  // namespace
}  // namespace drovelin::testing
