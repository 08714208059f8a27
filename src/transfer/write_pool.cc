#include "transfer/write_pool.h"

namespace drovelin {

WritePool::WritePool(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

WritePool::~WritePool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WritePool::Run(size_t count, const std::function<void(size_t)>& fn) {
  if (count == 0) return;
  std::unique_lock lock(mu_);
  fn_ = &fn;
  count_ = count;
  next_ = 0;
  finished_ = 0;
  ++generation_;
  work_cv_.notify_all();
  done_cv_.wait(lock, [&] { return finished_ == count_; });
  fn_ = nullptr;
}

void WritePool::Work() {
  std::unique_lock lock(mu_);
  uint64_t seen = 0;
  while (true) {
    work_cv_.wait(lock, [&] { return stopping_ || (generation_ != seen && next_ < count_); });
    if (stopping_) return;
    seen = generation_;
    while (next_ < count_) {
      size_t i = next_++;
      const auto* fn = fn_;
      lock.unlock();
      (*fn)(i);
      lock.lock();
      if (++finished_ == count_) done_cv_.notify_all();
    }
  }
}

}  // namespace drovelin
