// The progress rule both flows share: at most one report every 100 ms, except that the last
// report of every file always goes out.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/context.h"

namespace drovelin {

class ProgressThrottle {
 public:
  static constexpr Duration kPeriod = std::chrono::milliseconds(100);

  // True when the report should be emitted; then `file_done` is clamped to `file_size`.
  bool Admit(int64_t& file_done, int64_t file_size, TimePoint now = Clock::now()) {
    std::lock_guard lock(mu_);
    bool file_finished = file_size > 0 && file_done >= file_size;
    if (!file_finished && last_ != TimePoint{} && now - last_ < kPeriod) return false;
    last_ = now;
    if (file_size > 0 && file_done > file_size) file_done = file_size;
    return true;
  }

 private:
  std::mutex mu_;  // guards last_
  TimePoint last_{};
};

}  // namespace drovelin
