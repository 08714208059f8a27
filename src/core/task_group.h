// Detached tasks that an object owns (a discovery service, a listener, a connector): the owner
// can wait for all of them to end, also from inside one of them, and never frees memory a task
// still touches.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace drovelin {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Starts fn on a thread of its own. False when the group already runs `limit` tasks.
  bool Spawn(std::function<void()> fn, size_t limit = SIZE_MAX) {
    std::unique_lock lock(mu_);
    if (running_ >= limit) return false;
    ++running_;
    lock.unlock();
    std::thread([this, fn = std::move(fn)] {
      {
        std::lock_guard l(mu_);
        members_.insert(std::this_thread::get_id());
      }
      fn();
      std::lock_guard l(mu_);
      members_.erase(std::this_thread::get_id());
      --running_;
      cv_.notify_all();  // under the lock: the waiter cannot free us before we let go
    }).detach();
    return true;
  }

  // Waits until every task has ended (all others, when called from inside a task).
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      size_t self = members_.count(std::this_thread::get_id());
      return running_ <= self;
    });
  }

  size_t running() const {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  mutable std::mutex mu_;  // guards running_ and members_
  std::condition_variable cv_;
  size_t running_ = 0;
  std::multiset<std::thread::id> members_;
};

}  // namespace drovelin
