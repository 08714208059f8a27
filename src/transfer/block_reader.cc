/*
 * Hands out a file's content block by block, read either inside Next on the caller's thread or by
 * a thread that runs ahead. In the second case the buffers circulate: through free_ to the reader,
 * through full_ to Next, and back to free_ at the following Next. While that thread runs, left_,
 * crc_ and ended_ belong to it, so Next goes by the channels alone. Stop gathers the buffers in
 * pool_, where the next file finds them again.
 */
#include "transfer/block_reader.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/file.h"
#include "protocol/crc32.h"

namespace drovelin {

BlockReader::BlockReader(size_t max_block, size_t room) : max_block_(max_block), room_(room) {}

void BlockReader::Start(int fd, int64_t want, size_t block, bool ahead) {
  Stop();
  fd_ = fd;
  left_ = want;
  block_ = std::min(block, max_block_);
  crc_ = 0;
  ended_ = want <= 0;
  ahead_ = ahead && !ended_;
  if (!ahead_) return;
  free_ = Channel<BlockPtr>(kBuffers);
  full_ = Channel<BlockPtr>(kBuffers);
  for (size_t i = 0; i < kBuffers; ++i) free_.TrySend(TakeBuffer());
  reader_ = std::thread(&BlockReader::ReadAhead, this);
}

BlockReader::Block* BlockReader::Next() {
  if (!ahead_) {
    if (ended_) return nullptr;
    if (!current_) current_ = TakeBuffer();
    Fill(*current_);
    return current_.get();
  }
  // The block sent last is free again; the reader may already be done with the file.
  if (current_) free_.TrySend(std::move(current_));
  auto b = full_.Recv();
  if (!b) return nullptr;
  current_ = std::move(*b);
  return current_.get();
}

void BlockReader::Stop() {
  if (reader_.joinable()) {
    // The reader may be waiting on either channel, so both are closed before the join. Only after
    // the join may this thread touch the reader's buffers and fields.
    free_.Close();
    full_.Close();
    reader_.join();
  }
  if (current_) pool_.push_back(std::move(current_));
  if (!ahead_) return;
  ahead_ = false;
  for (auto* ch : {&full_, &free_}) {
    while (auto b = ch->TryRecv()) pool_.push_back(std::move(*b));
  }
}

BlockReader::BlockPtr BlockReader::TakeBuffer() {
  if (!pool_.empty()) {
    BlockPtr b = std::move(pool_.back());
    pool_.pop_back();
    return b;
  }
  auto b = std::make_unique<Block>();
  b->buf = std::make_unique_for_overwrite<uint8_t[]>(room_ + max_block_);
  return b;
}

void BlockReader::Fill(Block& b) {
  const size_t ask = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block_), left_));
  const ssize_t n = ReadUpTo(fd_, Data(b), ask);
  b.err = n < 0 ? errno : 0;
  b.size = n < 0 ? 0 : static_cast<size_t>(n);
  crc_ = Crc32Update(crc_, Data(b), b.size);
  b.crc = crc_;
  left_ -= static_cast<int64_t>(b.size);
  // With 100 bytes wanted in blocks of 40, the reads ask for 40, 40 and 20, and the third brings
  // left_ to 0. A failed read has size 0, less than was asked, and so is last too.
  b.last = b.size < ask || left_ == 0;
  ended_ = b.last;
}

void BlockReader::ReadAhead() {
  while (!ended_) {
    auto b = free_.Recv();
    if (!b) break;
    Fill(**b);
    if (!full_.Send(std::move(*b))) break;
  }
  full_.Close();
}

}  // namespace drovelin
