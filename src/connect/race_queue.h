// The meeting point of parallel connection attempts: each attempt delivers one outcome, the
// waiting side takes them in arrival order, and once a winner is chosen every connection that
// still arrives is closed at once instead of holding a socket or a relay room.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "connect/conn_type.h"
#include "core/channel.h"

namespace drovelin {

using RaceOutcome = Result<UnifiedConnPtr>;

class RaceQueue {
 public:
  // Room for one outcome per attempt, so Deliver never blocks.
  explicit RaceQueue(size_t attempts) : ch_(attempts) {}

  void Deliver(RaceOutcome outcome) {
    UnifiedConnPtr conn = outcome.ok() ? *outcome : nullptr;
    std::lock_guard lock(mu_);
    if (finished_ || !ch_.TrySend(std::move(outcome))) {
      if (conn) conn->Close();
    }
  }

  // The next outcome, or nullopt when `ctx` ends or `deadline` passes first.
  std::optional<RaceOutcome> Next(const ContextPtr& ctx, TimePoint deadline = kNoDeadline) {
    return ch_.RecvUntil(ctx, deadline);
  }

  // Takes outcomes until the first connection wins, `race` ends (its error) or all `attempts`
  // have failed (the most recent error); then cancels the race and finishes the queue.
  RaceOutcome FirstWinner(const ContextPtr& race, const CancelFunc& cancel, size_t attempts) {
    std::optional<RaceOutcome> result;
    Error last;
    for (size_t got = 0; got < attempts; ++got) {
      auto outcome = Next(race);
      if (outcome && outcome->ok()) {
        result = std::move(*outcome);
        break;
      }
      if (!outcome || race->Done()) {
        result = RaceOutcome(race->Err());
        break;
      }
      last = outcome->error();
    }
    cancel();
    Finish();
    if (result) return std::move(*result);
    return last;
  }

  // Ends the race: connections queued but not taken, and those delivered later, are closed.
  void Finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    while (auto left = ch_.TryRecv()) {
      if (left->ok() && **left) (**left)->Close();
    }
  }

 private:
  std::mutex mu_;  // guards finished_, so no connection slips in after Finish
  bool finished_ = false;
  Channel<RaceOutcome> ch_;
};

using RaceQueuePtr = std::shared_ptr<RaceQueue>;

}  // namespace drovelin
