// Stores the blocks of one received file, with a writer thread when there is one: blocks
// queue there while the caller reads and checks the next ones, so a slow write does not hold
// up the link unless the queue is full. Blocks are numbered from 1 in the order taken. The
// first error stops all further writes and is reported by the next Store, WaitStored or
// Settle.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/aligned_bytes.h"
#include "core/error.h"
#include "transfer/write_pool.h"

namespace drovelin {

class BlockStore {
 public:
  // Called after every write attempt with the bytes stored (0 after a failure).
  using AfterWrite = std::function<void(size_t)>;

  // What may wait for the writer: a few blocks up to kQueueBytes of buffer, or a single block
  // of any size, so a peer's large blocks cost no more memory than one in flight.
  static constexpr size_t kQueueBlocks = 4;
  static constexpr size_t kQueueBytes = 4 << 20;

  // With `direct`, the file takes direct writes (platform::StartDirectWrites). Without a
  // writer every block is written on the caller's thread.
  BlockStore(WritePool* writer, int fd, std::string path, bool direct, AfterWrite after);
  ~BlockStore();
  BlockStore(const BlockStore&) = delete;
  BlockStore& operator=(const BlockStore&) = delete;

  // Takes the contents of `block` (leaving it a spare buffer to read the next block into);
  // waits while the queue is full.
  Error Store(AlignedBytes& block);

  // Stores `block` on this thread once everything before it is stored: the caller waits for
  // all of it anyway, and a hand-over to the writer would only add two thread switches.
  // What follows the write (the partial file's stamp, a write-back step that can take a
  // millisecond) goes to the writer, so that the acknowledgement the caller sends next, and
  // with it the sender, does not wait for it.
  Error StoreNow(const AlignedBytes& block);

  // Everything taken so far is stored (or failed).
  Error Settle();

  uint64_t Taken() const { return taken_; }
  uint64_t Stored();

  // Block `n` and those before it are stored; an error when one of them failed.
  Error WaitStored(uint64_t n);

 private:
  bool HasRoomFor(const AlignedBytes& block) const;
  AlignedBytes TakeSpare();
  void KeepSpare(AlignedBytes block);
  void Drain();
  void Write(const AlignedBytes& block);
  void MarkStored();
  bool Put(const AlignedBytes& block);
  Error WriteDirect(const AlignedBytes& block);
  void StopDirect();
  void After(size_t stored);

  WritePool* writer_;
  int fd_;
  std::string path_;
  bool direct_;
  AfterWrite after_;
  std::mutex mu_;  // guards the queue, the spares, stored_, draining_ and err_ while a round runs
  std::condition_variable progress_;  // a block left the queue or failed
  std::deque<AlignedBytes> queue_;    // taken and not yet written, oldest first
  size_t queued_bytes_ = 0;           // the buffers' capacity, which is what they hold
  std::vector<AlignedBytes> spares_;
  size_t spare_bytes_ = 0;
  bool draining_ = false;  // a writer's round runs, and will take what is queued
  uint64_t taken_ = 0;     // only the caller's thread counts these
  uint64_t stored_ = 0;
  Error err_;
};

}  // namespace drovelin
