// The sender's patience with a receiver that stops acknowledging: four attempts, three retry
// lines, then the time-out error. The socket is real; only the waits are shortened.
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

}  // namespace
}  // namespace drovelin::testing
