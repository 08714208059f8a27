#include "transfer/block_store.h"

#include <utility>

#include "core/file.h"
#include "platform/file.h"

namespace drovelin {

BlockStore::BlockStore(WritePool* writer, int fd, std::string path, bool direct, AfterWrite after)
    : writer_(writer), fd_(fd), path_(std::move(path)), direct_(direct), after_(std::move(after)) {}

BlockStore::~BlockStore() {
  if (writer_) writer_->Wait();  // the descriptor and the buffers outlive the writes
}

Error BlockStore::Store(AlignedBytes& block) {
  ++taken_;
  if (!writer_) {
    Write(block);
    return err_;
  }
  std::unique_lock lock(mu_);
  progress_.wait(lock, [&] { return err_ || HasRoomFor(block); });
  if (err_) return err_;
  queued_bytes_ += block.capacity();
  queue_.push_back(std::move(block));
  block = TakeSpare();
  if (draining_) return {};
  draining_ = true;
  lock.unlock();
  writer_->Start(1, [this](size_t) { Drain(); });
  return {};
}

Error BlockStore::StoreNow(const AlignedBytes& block) {
  if (Error err = Settle()) return err;
  ++taken_;
  Put(block);
  const size_t stored = err_ ? 0 : block.size();
  if (!err_) MarkStored();
  if (writer_) {
    writer_->Start(1, [this, stored](size_t) { After(stored); });
  } else {
    After(stored);
  }
  return err_;
}

Error BlockStore::Settle() {
  if (writer_) writer_->Wait();
  return err_;
}

uint64_t BlockStore::Stored() {
  std::lock_guard lock(mu_);
  return stored_;
}

Error BlockStore::WaitStored(uint64_t n) {
  std::unique_lock lock(mu_);
  progress_.wait(lock, [&] { return stored_ >= n || err_; });
  return stored_ >= n ? Error{} : err_;
}

bool BlockStore::HasRoomFor(const AlignedBytes& block) const {
  return queue_.empty() ||
         (queue_.size() < kQueueBlocks && queued_bytes_ + block.capacity() <= kQueueBytes);
}

AlignedBytes BlockStore::TakeSpare() {
  if (spares_.empty()) return {};
  AlignedBytes spare = std::move(spares_.back());
  spares_.pop_back();
  spare_bytes_ -= spare.capacity();
  return spare;
}

// Keeps a written block's buffer for a later block; the spares stay within kQueueBytes, apart
// from one buffer of any size.
void BlockStore::KeepSpare(AlignedBytes block) {
  if (!spares_.empty() && spare_bytes_ + block.capacity() > kQueueBytes) return;
  spare_bytes_ += block.capacity();
  spares_.push_back(std::move(block));
}

// The writer's round: writes the queue in order until it is empty. The block being written
// stays at the queue's front, where the caller does not touch it.
void BlockStore::Drain() {
  std::unique_lock lock(mu_);
  while (!queue_.empty()) {
    const AlignedBytes& front = queue_.front();
    lock.unlock();
    Write(front);
    lock.lock();
    queued_bytes_ -= front.capacity();
    KeepSpare(std::move(queue_.front()));
    queue_.pop_front();
    progress_.notify_one();
  }
  draining_ = false;
}

void BlockStore::Write(const AlignedBytes& block) {
  if (!Put(block)) return;
  After(err_ ? 0 : block.size());
  if (!err_) MarkStored();
}

void BlockStore::MarkStored() {
  std::lock_guard lock(mu_);
  ++stored_;
  progress_.notify_one();
}

// Writes `block` unless an earlier write failed; false when it was not tried.
bool BlockStore::Put(const AlignedBytes& block) {
  if (err_) return false;
  // A block of part of a page (a file's last, or any of a peer that cuts its own) ends the
  // direct writes: the file's end is no longer on a page boundary.
  if (direct_ && block.size() % kPageAlign != 0) StopDirect();
  Error err = direct_ ? WriteDirect(block) : WriteAll(fd_, block.data(), block.size(), path_);
  std::lock_guard lock(mu_);  // Store and WaitStored read it while this thread writes
  err_ = std::move(err);
  if (err_) progress_.notify_one();
  return true;
}

// What the disk does not take directly in one write (it may refuse, or take part of the
// block) goes on through the cache from where the file now ends.
Error BlockStore::WriteDirect(const AlignedBytes& block) {
  const ssize_t n = platform::WriteFile(fd_, block.data(), block.size());
  if (n == static_cast<ssize_t>(block.size())) return {};
  StopDirect();
  const size_t done = n > 0 ? static_cast<size_t>(n) : 0;
  return WriteAll(fd_, block.data() + done, block.size() - done, path_);
}

void BlockStore::StopDirect() {
  platform::StopDirectWrites(fd_);
  direct_ = false;
}

void BlockStore::After(size_t stored) {
  if (after_) after_(stored);
}

}  // namespace drovelin
