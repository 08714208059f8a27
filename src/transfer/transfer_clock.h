// The time a transfer spent moving file content: from the first content byte to the end of
// the session. The scan, the wait for the peer and the handshake stay out of the speed shown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/context.h"

namespace drovelin {

class TransferClock {
 public:
  // The first call starts the clock; later ones change nothing.
  void ContentMoved() {
    int64_t none = 0;
    first_.compare_exchange_strong(none, Now());
  }
  void SessionEnded() { end_.store(Now()); }
  // Milliseconds from the first content byte to the end; 0 when no content moved.
  int64_t Millis() const {
    int64_t first = first_.load(), end = end_.load();
    if (first == 0 || end < first) return 0;
    return (end - first) / 1'000'000;
  }

 private:
  // Nanoseconds on the steady clock, never 0 once set.
  static int64_t Now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
    return ns.count() | 1;
  }

  std::atomic<int64_t> first_{0};
  std::atomic<int64_t> end_{0};
};

}  // namespace drovelin
