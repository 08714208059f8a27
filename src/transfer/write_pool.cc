/*
 * Runs rounds of numbered jobs on threads that live as long as the pool. Start publishes the
 * function and count under the lock and bumps the generation; a woken worker joins the round,
 * takes numbers from the atomic counter until they run out, then leaves. Wait returns once no
 * worker is inside and the counter has reached the count.
 */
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

void WritePool::Start(size_t count, std::function<void(size_t)> fn) {
  Wait();
  std::unique_lock lock(mu_);
  fn_ = std::move(fn);
  count_ = count;
  // With a count of 0 this reset alone satisfies Wait.
  next_.store(0);
  if (count == 0) return;
  ++generation_;
  // Wake only as many writers as there are jobs.
  if (count >= threads_.size()) {
    work_cv_.notify_all();
  } else {
    for (size_t i = 0; i < count; ++i) work_cv_.notify_one();
  }
}

void WritePool::Wait() {
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return active_ == 0 && next_.load() >= count_; });
}

void WritePool::Work() {
  uint64_t seen = 0;
  std::unique_lock lock(mu_);
  while (true) {
    work_cv_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    const std::function<void(size_t)>* fn = &fn_;
    const size_t count = count_;
    ++active_;
    lock.unlock();
    for (size_t i; (i = next_.fetch_add(1)) < count;) (*fn)(i);
    lock.lock();
    if (--active_ == 0) done_cv_.notify_one();
  }
}

}  // namespace drovelin
