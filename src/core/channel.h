// A bounded queue between threads, closed by the producer side, in the shape of a Go channel.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace drovelin {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 1) : s_(std::make_shared<State>()) {
    s_->cap = capacity ? capacity : 1;
  }

  // Blocks while full. False when the channel is closed (the value is dropped).
  bool Send(T v) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->closed || s_->q.size() < s_->cap; });
    if (s_->closed) return false;
    s_->q.push_back(std::move(v));
    s_->cv.notify_all();
    return true;
  }

  // Never blocks. False when full or closed.
  bool TrySend(T v) {
    std::lock_guard lock(s_->mu);
    if (s_->closed || s_->q.size() >= s_->cap) return false;
    s_->q.push_back(std::move(v));
    s_->cv.notify_all();
    return true;
  }

  // Blocks until a value arrives; nullopt once closed and drained.
  std::optional<T> Recv() { return RecvUntil(nullptr, kNoDeadline); }
  std::optional<T> TryRecv() {
    std::lock_guard lock(s_->mu);
    return PopLocked();
  }
  // nullopt on timeout, or when closed and drained.
  std::optional<T> RecvFor(Duration d) { return RecvUntil(nullptr, Clock::now() + d); }
  // nullopt when `ctx` ends, or when closed and drained.
  std::optional<T> Recv(const ContextPtr& ctx) { return RecvUntil(ctx, kNoDeadline); }

  std::optional<T> RecvUntil(const ContextPtr& ctx, TimePoint deadline) {
    std::weak_ptr<State> weak = s_;
    CancelHook hook(ctx, [weak] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        s->cv.notify_all();
      }
    });
    std::unique_lock lock(s_->mu);
    auto ready = [&] { return !s_->q.empty() || s_->closed || (ctx && ctx->Done()); };
    if (deadline == kNoDeadline) {
      s_->cv.wait(lock, ready);
    } else {
      s_->cv.wait_until(lock, deadline, ready);
    }
    if (ctx && ctx->Done() && s_->q.empty()) return std::nullopt;
    return PopLocked();
  }

  void Close() {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }
  size_t size() const {
    std::lock_guard lock(s_->mu);
    return s_->q.size();
  }

 private:
  struct State {
    std::mutex mu;  // guards q and closed
    std::condition_variable cv;
    std::deque<T> q;
    size_t cap = 1;
    bool closed = false;
  };

  std::optional<T> PopLocked() {
    if (s_->q.empty()) return std::nullopt;
    T v = std::move(s_->q.front());
    s_->q.pop_front();
    s_->cv.notify_all();
    return v;
  }

  std::shared_ptr<State> s_;
};

}  // namespace drovelin
