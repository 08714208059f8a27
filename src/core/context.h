// Cancellation and deadlines that flow from a parent to its children, in the shape of Go's
// context package. Blocking code either polls Done()/Wait() or registers OnCancel to wake up
// (for example by closing a socket).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/error.h"

namespace drovelin {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline constexpr TimePoint kNoDeadline{};
inline TimePoint After(Duration d) {
  return Clock::now() + d;
}

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // True once cancelled or past the deadline.
  bool Done() const;
  // ok while not done; then "context canceled" or "context deadline exceeded".
  Error Err() const;
  // Waits until done or until `d` has passed; true when done.
  bool WaitFor(Duration d) const;
  void Wait() const;
  // Sleeps for `d` unless the context ends first; returns Err().
  Error Sleep(Duration d) const;
  std::optional<TimePoint> Deadline() const { return deadline_; }

  // Runs `fn` once when the context ends (at once, on this thread, if it already has).
  // `fn` must not block for long: it runs on the cancelling thread.
  uint64_t OnCancel(std::function<void()> fn);
  void RemoveOnCancel(uint64_t id);

  // Internal: ends the context with `err`.
  void Cancel(const Error& err);

 private:
  friend ContextPtr Background();
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr&, TimePoint);
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr&);
  Context() = default;
  void CheckDeadline() const;

  mutable std::mutex mu_;  // guards err_, callbacks_ and the callback bookkeeping below
  mutable std::condition_variable cv_;
  Error err_;
  std::optional<TimePoint> deadline_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t next_id_ = 1;
  std::weak_ptr<Context> parent_;
  uint64_t parent_registration_ = 0;
  bool never_ends_ = false;
  uint64_t running_callback_ = 0;
  std::thread::id running_thread_;
};

// The root context: never cancelled, no deadline.
ContextPtr Background();
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, TimePoint deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout);

// Registers fn with OnCancel for the lifetime of this object.
class CancelHook {
 public:
  CancelHook(ContextPtr ctx, std::function<void()> fn)
      : ctx_(std::move(ctx)), id_(ctx_ ? ctx_->OnCancel(std::move(fn)) : 0) {}
  ~CancelHook() {
    if (ctx_) ctx_->RemoveOnCancel(id_);
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  ContextPtr ctx_;
  uint64_t id_;
};

}  // namespace drovelin
