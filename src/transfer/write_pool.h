// A fixed set of writer threads that a receiver reuses for every batch: one call hands out
// job numbers to the threads and returns when all jobs are done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace drovelin {

class WritePool {
 public:
  explicit WritePool(size_t threads);
  ~WritePool();
  WritePool(const WritePool&) = delete;
  WritePool& operator=(const WritePool&) = delete;

  // Calls fn(0) ... fn(count - 1), at most `threads` at once, and waits for all of them.
  void Run(size_t count, std::function<void(size_t)> fn) {
    Start(count, std::move(fn));
    Wait();
  }
  // Starts a round and returns at once; Wait ends it. One round at a time: Start waits for
  // the round before it.
  void Start(size_t count, std::function<void(size_t)> fn);
  void Wait();
  size_t size() const { return threads_.size(); }

 private:
  void Work();

  std::mutex mu_;  // guards fn_, count_, generation_, stopping_ and active_
  std::condition_variable work_cv_, done_cv_;
  std::function<void(size_t)> fn_;  // replaced only between rounds
  size_t count_ = 0;
  uint64_t generation_ = 0;
  bool stopping_ = false;
  size_t active_ = 0;  // writers inside the current round
  // Job numbers are handed out without the lock; a round ends when every job was taken and
  // every writer that joined it has left.
  std::atomic<size_t> next_{0};
  std::vector<std::thread> threads_;
};

}  // namespace drovelin
