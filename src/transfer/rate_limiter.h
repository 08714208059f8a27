// Paces the sender's file data on relay connections: a token bucket whose fill rate follows
// the throughput the receiver acknowledges, smoothed and never below a floor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace drovelin {

class AdaptiveRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;
  using SleepFunc = std::function<void(std::chrono::nanoseconds)>;

  static constexpr double kBurstSize = 2 * 1024 * 1024;  // bucket capacity, starts full
  static constexpr double kMinRate = 1024 * 1024;        // fill-rate floor, bytes/s
  static constexpr double kSmoothingFactor = 0.3;        // weight of a new measurement
  static constexpr std::chrono::nanoseconds kMaxWait{100'000'000};
  static constexpr double kMinAckInterval = 0.001;  // seconds; closer acks measure nothing

  // Real clock and real sleep.
  AdaptiveRateLimiter();
  // Injected clock and sleep, so tests can check the arithmetic without waiting.
  AdaptiveRateLimiter(NowFunc now, SleepFunc sleep);

  // Blocks until n bytes may be sent (at most kMaxWait), then charges them to the bucket.
  void WaitToSend(int64_t n);
  // Feeds the receiver's acknowledged session byte count.
  void RecordAck(int64_t bytesReceived);

  double GetCurrentRate();
  double GetMeasuredRate();
  void SetMaxRate(double rate);

  // A copy of the fields, for display and tests.
  struct State {
    double measuredRate;
    double smoothedRate;
    Clock::time_point lastAckTime;
    int64_t lastAckBytes;
    int64_t totalAckBytes;
    Clock::time_point lastSendTime;
    double tokenBucket;
    double maxRate;
  };
  State Snapshot();

 private:
  double EffectiveRateLocked() const;

  NowFunc now_;
  SleepFunc sleep_;

  std::mutex mu;  // guards every field below
  double measuredRate = 0;
  double smoothedRate = 0;
  Clock::time_point lastAckTime;
  int64_t lastAckBytes = 0;
  int64_t totalAckBytes = 0;
  Clock::time_point lastSendTime;
  double tokenBucket = kBurstSize;
  double smoothingFactor = kSmoothingFactor;
  double minRate = kMinRate;
  double maxRate = 0;
  double burstSize = kBurstSize;
};

std::shared_ptr<AdaptiveRateLimiter> NewAdaptiveRateLimiter();

}  // namespace drovelin
