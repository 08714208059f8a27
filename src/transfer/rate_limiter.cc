/*
 * Limits sending with a token bucket counted in bytes. RecordAck turns the growth of the
 * acknowledged count into a smoothed rate; WaitToSend refills the bucket at that rate, after the
 * floor and cap are applied, and takes each block's bytes out of it. Both work on the same fields
 * under one mutex.
 */
#include "transfer/rate_limiter.h"

#include <thread>
#include <utility>

namespace drovelin {

namespace {

// Whole seconds plus the remaining nanoseconds, so long spans keep their precision.
double Seconds(AdaptiveRateLimiter::Clock::duration d) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  auto whole = duration_cast<std::chrono::seconds>(d);
  auto rest = duration_cast<nanoseconds>(d - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(rest.count()) / 1e9;
}

}  // namespace

AdaptiveRateLimiter::AdaptiveRateLimiter()
    : AdaptiveRateLimiter([] { return Clock::now(); },
                          [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }) {}

AdaptiveRateLimiter::AdaptiveRateLimiter(NowFunc now, SleepFunc sleep)
    : now_(std::move(now)), sleep_(std::move(sleep)) {
  // Both spans are measured from construction, so the first refill and the first ack have a
  // sensible start.
  lastAckTime = now_();
  lastSendTime = lastAckTime;
}

// The caller holds mu. Before the first measurement smoothedRate is 0 and the floor applies. The
// cap comes after the floor, so a positive maxRate below minRate wins. The result is above 0,
// which the division in WaitToSend needs.
double AdaptiveRateLimiter::EffectiveRateLocked() const {
  double r = smoothedRate;
  if (r < minRate) r = minRate;
  if (maxRate > 0 && r > maxRate) r = maxRate;
  if (r <= 0) r = minRate;
  return r;
}

void AdaptiveRateLimiter::WaitToSend(int64_t n) {
  std::unique_lock lock(mu);
  const double r = EffectiveRateLocked();
  const double need = static_cast<double>(n);
  auto now = now_();
  tokenBucket += r * Seconds(now - lastSendTime);
  if (tokenBucket > burstSize) tokenBucket = burstSize;
  if (tokenBucket >= need) {
    tokenBucket -= need;
    lastSendTime = now;
    return;
  }

  // 1,000,000 bytes short at 20,000,000 bytes/s is a wait of 50 ms; at the floor of 1,048,576
  // bytes/s it would be about 954 ms and is cut to 100 ms.
  auto wait = std::chrono::nanoseconds(static_cast<int64_t>((need - tokenBucket) / r * 1e9));
  if (wait > kMaxWait) wait = kMaxWait;
  // Sleeping without the lock lets acks come in meanwhile. A rate they change takes effect at the
  // next call, as r is kept for the settling below.
  lock.unlock();
  sleep_(wait);
  lock.lock();

  // Settle from lastSendTime, which the refill above did not advance: the time before the
  // refill counts twice, so a block that had to wait leaves the bucket a little fuller. A
  // deficit left after the capped sleep is forgiven.
  now = now_();
  tokenBucket = r * Seconds(now - lastSendTime) + tokenBucket - need;
  if (tokenBucket < 0) tokenBucket = 0;
  lastSendTime = now;
}

void AdaptiveRateLimiter::RecordAck(int64_t bytesReceived) {
  std::lock_guard lock(mu);
  auto now = now_();
  double elapsed = Seconds(now - lastAckTime);
  int64_t delta = bytesReceived - lastAckBytes;
  if (elapsed > kMinAckInterval && delta > 0) {
    double rate = static_cast<double>(delta) / elapsed;
    // The first measurement is taken whole, as averaging it with the initial 0 would start far too
    // low.
    if (smoothedRate == 0) {
      smoothedRate = rate;
    } else {
      // With 2,000,000 so far and a new 4,000,000, this gives 0.3 * 4,000,000 + 0.7 * 2,000,000 =
      // 2,600,000.
      smoothedRate = smoothingFactor * rate + (1 - smoothingFactor) * smoothedRate;
    }
    measuredRate = rate;
  }
  // The reference moves with every ack, even one that measured nothing, so the next rate covers
  // only the span since the latest ack.
  lastAckTime = now;
  lastAckBytes = bytesReceived;
  totalAckBytes = bytesReceived;
}

double AdaptiveRateLimiter::GetCurrentRate() {
  std::lock_guard lock(mu);
  return smoothedRate;
}

double AdaptiveRateLimiter::GetMeasuredRate() {
  std::lock_guard lock(mu);
  return measuredRate;
}

void AdaptiveRateLimiter::SetMaxRate(double rate) {
  std::lock_guard lock(mu);
  // Zero or a negative rate means no cap.
  maxRate = rate;
}

AdaptiveRateLimiter::State AdaptiveRateLimiter::Snapshot() {
  std::lock_guard lock(mu);
  return {measuredRate,  smoothedRate, lastAckTime, lastAckBytes,
          totalAckBytes, lastSendTime, tokenBucket, maxRate};
}

std::shared_ptr<AdaptiveRateLimiter> NewAdaptiveRateLimiter() {
  return std::make_shared<AdaptiveRateLimiter>();
}

}  // namespace drovelin
