// The receiver's writer queue, on a pipe that the test reads when it chooses: blocks wait there
// while a write cannot go on, within the queue's bound, and reach the disk in order; a failed
// write stops the rest, and no block from it on counts as stored.
#include "transfer/block_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace drovelin {
namespace {

using std::chrono::milliseconds;
constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

// A pipe (64 KiB of room): a write larger than that waits until the test reads.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int w() const { return fds_[1]; }

  // Up to `n` bytes, fewer only when the write end closed.
  std::string Read(size_t n) {
    std::string out;
    char buf[64 * kKiB];
    while (out.size() < n) {
      ssize_t got = read(fds_[0], buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  void CloseRead() { CloseFd(fds_[0]); }
  void CloseWrite() { CloseFd(fds_[1]); }

 private:
  static void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

AlignedBytes Block(size_t size, int index) {
  return AlignedBytes(size, static_cast<uint8_t>('a' + index));
}

// Waits up to 5 s for `counter` to reach `want`, then half a second more to see that it
// stays there.
size_t SettledCount(const std::atomic<size_t>& counter, size_t want) {
  for (int i = 0; i < 500 && counter.load() < want; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(500));
  return counter.load();
}

TEST(BlockStoreTest, BlocksQueueWhileAWriteWaitsWithinTheBoundAndArriveInOrder) {
  struct Case {
    size_t block;
    size_t taken_at_once;  // before the writer gets anything past the pipe
  };
  const Case cases[] = {
      {256 * kKiB, 4},  // the count bounds the queue
      {1 * kMiB, 4},    // exactly the bytes' bound
      {3 * kMiB, 1},    // a second would pass the bytes' bound
      {16 * kMiB, 1},   // the largest block a peer may send goes alone
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.block);
    Pipe pipe;
    WritePool writer(1);
    std::vector<size_t> after;  // the writer's thread only, read after Settle
    BlockStore store(&writer, pipe.w(), "pipe", false, [&](size_t n) { after.push_back(n); });
    const size_t blocks = k.taken_at_once + 1;
    std::atomic<size_t> taken{0};
    auto feeding = std::async(std::launch::async, [&] {
      for (size_t i = 0; i < blocks; ++i) {
        AlignedBytes b = Block(k.block, static_cast<int>(i));
        if (Error err = store.Store(b)) return err;
        ++taken;
      }
      return Error{};
    });
    EXPECT_EQ(SettledCount(taken, k.taken_at_once), k.taken_at_once);

    // The first block read: it counts as stored while the next still waits in the pipe.
    EXPECT_EQ(pipe.Read(k.block), std::string(k.block, 'a'));
    EXPECT_FALSE(store.WaitStored(1));
    EXPECT_EQ(store.Stored(), 1u);

    auto rest = std::async(std::launch::async, [&] { return pipe.Read(SIZE_MAX); });
    EXPECT_FALSE(feeding.get());
    EXPECT_FALSE(store.Settle());
    pipe.CloseWrite();
    std::string want;
    for (size_t i = 1; i < blocks; ++i) want += std::string(k.block, static_cast<char>('a' + i));
    EXPECT_TRUE(rest.get() == want) << "the blocks after the first arrived changed or reordered";
    EXPECT_EQ(store.Taken(), blocks);
    EXPECT_EQ(store.Stored(), blocks);
    EXPECT_EQ(after, std::vector<size_t>(blocks, k.block));
  }
}

TEST(BlockStoreTest, AFailedWriteStopsTheBlocksAfterItAndIsReported) {
  auto old_handler = std::signal(SIGPIPE, SIG_IGN);  // the closed pipe is EPIPE, as a disk's ENOSPC
  constexpr size_t kBlock = 128 * kKiB;
  Pipe pipe;
  WritePool writer(1);
  std::vector<size_t> after;
  BlockStore store(&writer, pipe.w(), "pipe", false, [&](size_t n) { after.push_back(n); });
  // All three wait in the queue (the first in the pipe); then the reader takes the first block
  // only, and goes.
  for (int i = 0; i < 3; ++i) {
    AlignedBytes b = Block(kBlock, i);
    ASSERT_FALSE(store.Store(b)) << "block " << i;
  }
  auto first = std::async(std::launch::async, [&] {
    std::string got = pipe.Read(kBlock);
    pipe.CloseRead();
    return got;
  });
  EXPECT_EQ(first.get(), std::string(kBlock, 'a'));
  EXPECT_FALSE(store.WaitStored(1)) << "the first block was stored";
  const Error second = store.WaitStored(2);
  EXPECT_TRUE(second) << "the second block never reached its reader";
  EXPECT_EQ(store.Settle().message(), second.message());
  AlignedBytes late = Block(kBlock, 3);
  EXPECT_EQ(store.Store(late).message(), second.message()) << "a block after the failure";
  EXPECT_EQ(store.Stored(), 1u);
  // The third block was never tried: one write that stored, one that failed.
  EXPECT_EQ(after, (std::vector<size_t>{kBlock, 0}));
  std::signal(SIGPIPE, old_handler);
}

}  // namespace
}  // namespace drovelin
