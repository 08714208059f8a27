/*
 * Every ending, whether asked for, inherited or timed out, goes through Context::Cancel, which
 * stores the first error, wakes waiters and runs the registered callbacks. A child hangs on its
 * parent through one such callback, so cancelling a parent walks down the tree on the cancelling
 * thread. Deadlines reach Cancel in two ways: a shared timer thread, and the check that Done and
 * Err make themselves. The timer and the parent's callback hold only weak pointers, so neither
 * keeps a context alive.
 */
#include "core/context.h"

#include <thread>
#ifndef _WIN32
#include <pthread.h>
#endif
#include <vector>

namespace drovelin {
namespace {

// One thread fires every context deadline, so OnCancel callbacks run even when nobody polls.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() { return *Current(); }

  void Add(TimePoint when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    if (!running_) {
      std::thread([this] { Run(); }).detach();
      running_ = true;
    }
    queue_.emplace(when, std::move(ctx));
    // The new entry may be due before the one the thread sleeps on; waking it makes it look at the
    // front of the queue again.
    cv_.notify_one();
  }

 private:
  DeadlineTimer() = default;

  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<Context> weak = std::move(first->second);
      queue_.erase(first);
      // Cancel runs callbacks, and one that creates a context with a deadline calls Add, which
      // needs this lock.
      lock.unlock();
      if (auto ctx = weak.lock()) ctx->Cancel(Error::DeadlineExceeded());
      lock.lock();
    }
  }

  // The process's timer; it lives until exit, never joined.
  static DeadlineTimer*& Current() {
    static DeadlineTimer* timer = First();
    return timer;
  }

  static DeadlineTimer* First() {
#ifndef _WIN32
    // A forked child has no timer thread and may find the lock held by it: it gets a timer of
    // its own, and the parent's deadlines stay behind with the old one.
    pthread_atfork(nullptr, nullptr, [] { Current() = new DeadlineTimer(); });
#endif
    return new DeadlineTimer();
  }

  std::mutex mu_;         // guards running_ and queue_
  bool running_ = false;  // the thread starts with the first deadline
  std::condition_variable cv_;
  std::multimap<TimePoint, std::weak_ptr<Context>> queue_;
};

}  // namespace

Context::~Context() {
  if (auto parent = parent_.lock()) parent->RemoveOnCancel(parent_registration_);
}

// Lets a poll see a passed deadline even if the timer thread is late. Call it without mu_, since
// Cancel takes that lock.
void Context::CheckDeadline() const {
  if (deadline_ && Clock::now() >= *deadline_) {
    const_cast<Context*>(this)->Cancel(Error::DeadlineExceeded());
  }
}

bool Context::Done() const {
  CheckDeadline();
  std::lock_guard lock(mu_);
  return !err_.ok();
}

Error Context::Err() const {
  CheckDeadline();
  std::lock_guard lock(mu_);
  return err_;
}

bool Context::WaitFor(Duration d) const {
  TimePoint until = Clock::now() + d;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [this] { return !err_.ok(); });
  }
  return Done();
}

void Context::Wait() const {
  if (deadline_) {
    while (!WaitFor(*deadline_ - Clock::now() + milliseconds(1))) {
    }
    return;
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !err_.ok(); });
}

Error Context::Sleep(Duration d) const {
  WaitFor(d);
  return Err();
}

uint64_t Context::OnCancel(std::function<void()> fn) {
  // 0 means nothing is registered, and RemoveOnCancel ignores it; real ids start at 1.
  if (never_ends_) return 0;
  CheckDeadline();
  std::unique_lock lock(mu_);
  if (!err_.ok()) {
    lock.unlock();
    fn();
    return 0;
  }
  uint64_t id = next_id_++;
  callbacks_.emplace(id, std::move(fn));
  return id;
}

void Context::RemoveOnCancel(uint64_t id) {
  if (id == 0) return;
  std::unique_lock lock(mu_);
  callbacks_.erase(id);
  // A callback that is running right now may still use what its owner is about to free.
  if (running_thread_ != std::this_thread::get_id()) {
    // The cancelling thread itself skips this wait: a callback that drops the last reference to a
    // child gets here through ~Context and would wait for itself forever.
    cv_.wait(lock, [&] { return running_callback_ != id; });
  }
}

void Context::Cancel(const Error& err) {
  std::unique_lock lock(mu_);
  if (!err_.ok() || never_ends_) return;
  err_ = err;
  cv_.notify_all();
  running_thread_ = std::this_thread::get_id();
  while (!callbacks_.empty()) {
    auto first = callbacks_.begin();
    std::function<void()> fn = std::move(first->second);
    running_callback_ = first->first;
    // Taken out before it runs, so it runs once. The lock is open during the call and other
    // callbacks may be removed meanwhile, hence the fresh begin() each round.
    callbacks_.erase(first);
    lock.unlock();
    fn();
    lock.lock();
    running_callback_ = 0;
    cv_.notify_all();
  }
  running_thread_ = {};
}

ContextPtr Background() {
  static ContextPtr root = [] {
    ContextPtr ctx(new Context());
    ctx->never_ends_ = true;
    return ctx;
  }();
  return root;
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  ContextPtr ctx(new Context());
  ctx->deadline_ = parent->deadline_;
  ctx->parent_ = parent;
  std::weak_ptr<Context> weak = ctx;
  std::weak_ptr<Context> weak_parent = parent;
  // If the parent has already ended, this runs at once and the child is returned cancelled, with
  // the parent's error.
  ctx->parent_registration_ = parent->OnCancel([weak, weak_parent] {
    auto child = weak.lock();
    auto p = weak_parent.lock();
    if (child && p) child->Cancel(p->Err());
  });
  if (ctx->deadline_) DeadlineTimer::Get().Add(*ctx->deadline_, weak);
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->Cancel(Error::Canceled());
          }};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, TimePoint deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  // A child can only shorten the inherited deadline: with 5 s left on the parent, asking for 10 s
  // keeps 5 s. Asking for 2 s queues a second entry, and the 5 s one later finds the context ended
  // or gone.
  if (!ctx->deadline_ || deadline < *ctx->deadline_) {
    ctx->deadline_ = deadline;
    DeadlineTimer::Get().Add(deadline, ctx);
  }
  return {ctx, cancel};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace drovelin
