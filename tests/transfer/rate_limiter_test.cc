/*
 * Checks the token-bucket arithmetic of the rate limiter: how acknowledged byte totals become a
 * rate, how that rate refills the bucket, and how long a send waits when the bucket is short.
 * Nearly all tests inject a hand-driven clock, so elapsed time is exact and a wait costs no real
 * time; the last one sleeps on the real clock. Tests usually drain the 2 MiB starting bucket
 * first, since a full one would hide any refill. The clock is then moved and WaitToSend called,
 * because the bucket is refilled there and a snapshot taken before that call still shows the old
 * level.
 */
#include "transfer/rate_limiter.h"

#include <gtest/gtest.h>

#include <vector>

namespace drovelin {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Clock = AdaptiveRateLimiter::Clock;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * 1024;

// A limiter on a hand-driven clock; its sleeps advance the clock and are recorded.
struct FakeTime {
  Clock::time_point now{std::chrono::hours(1)};
  std::vector<nanoseconds> sleeps;

  // Both callbacks capture `this`, so the FakeTime must outlive the limiter and stay at the same
  // address.
  AdaptiveRateLimiter Make() {
    return AdaptiveRateLimiter([this] { return now; },
                               [this](nanoseconds d) {
                                 sleeps.push_back(d);
                                 now += d;
                               });
  }
};

TEST(RateLimiterTest, FreshLimiterStartsEmptyOfMeasurementsWithAFullBucket) {
  FakeTime t;
  auto lim = t.Make();
  auto s = lim.Snapshot();
  EXPECT_EQ(s.measuredRate, 0);
  EXPECT_EQ(s.smoothedRate, 0);
  EXPECT_EQ(s.tokenBucket, 2097152.0);
  // Both marks start at creation time, so the first ack can already be measured against it.
  EXPECT_EQ(s.lastAckTime, t.now);
  EXPECT_EQ(s.lastSendTime, t.now);
  EXPECT_EQ(s.maxRate, 0);
  EXPECT_NE(NewAdaptiveRateLimiter(), nullptr);
}

TEST(RateLimiterTest, FirstTwoMiBGoOutWithoutSleeping) {
  FakeTime t;
  auto lim = t.Make();
  // Eight sends of 256 KiB use exactly 2 MiB while the clock stands still, so the next single byte
  // has to wait.
  for (int i = 0; i < 8; i++) lim.WaitToSend(256 * kKiB);
  EXPECT_TRUE(t.sleeps.empty());
  EXPECT_EQ(lim.Snapshot().tokenBucket, 0);
  lim.WaitToSend(1);
  EXPECT_EQ(t.sleeps.size(), 1u);
}

TEST(RateLimiterTest, WithoutAcksTheBucketFillsAtOneMiBPerSecond) {
  FakeTime t;
  auto lim = t.Make();
  lim.WaitToSend(2 * kMiB);
  t.now += milliseconds(500);
  // A send of zero bytes refills the bucket without spending from it.
  lim.WaitToSend(0);
  EXPECT_DOUBLE_EQ(lim.Snapshot().tokenBucket, 524288.0);
  t.now += std::chrono::seconds(10);
  lim.WaitToSend(0);
  EXPECT_EQ(lim.Snapshot().tokenBucket, 2097152.0);  // never above the burst size
  EXPECT_TRUE(t.sleeps.empty());
}

TEST(RateLimiterTest, AcksMeasureAndSmoothTheRate) {
  FakeTime t;
  auto lim = t.Make();
  lim.RecordAck(10 * kMiB);  // within 1 ms of creation: no measurement
  EXPECT_EQ(lim.GetMeasuredRate(), 0);
  EXPECT_EQ(lim.GetCurrentRate(), 0);

  t.now += std::chrono::seconds(2);
  // The early ack still set the byte mark, so this is (20 - 10) MiB over 2 s = 5 MiB/s; the first
  // measurement becomes the smoothed rate unchanged.
  lim.RecordAck(20 * kMiB);
  EXPECT_DOUBLE_EQ(lim.GetMeasuredRate(), 5242880.0);
  EXPECT_DOUBLE_EQ(lim.GetCurrentRate(), 5242880.0);

  t.now += std::chrono::seconds(1);
  lim.RecordAck(22 * kMiB);
  EXPECT_DOUBLE_EQ(lim.GetMeasuredRate(), 2097152.0);
  // 0.7 x 5,242,880 + 0.3 x 2,097,152: the old smoothed rate keeps the larger weight.
  EXPECT_DOUBLE_EQ(lim.GetCurrentRate(), 4299161.6);
  auto s = lim.Snapshot();
  EXPECT_EQ(s.lastAckBytes, 22 * kMiB);
  EXPECT_EQ(s.totalAckBytes, 22 * kMiB);
}

TEST(RateLimiterTest, AckTooSoonOrNotGrownChangesNoRateButMovesTheMark) {
  FakeTime t;
  auto lim = t.Make();
  t.now += std::chrono::seconds(1);
  lim.RecordAck(4 * kMiB);
  ASSERT_DOUBLE_EQ(lim.GetCurrentRate(), 4194304.0);

  struct Case {
    nanoseconds after;
    int64_t bytes;
  };
  // The cases build on each other: exactly 1 ms is still too soon, then half of that, then an
  // equal total, then a smaller one. The marks follow even the smaller total.
  for (Case c :
       {Case{milliseconds(1), 8 * kMiB}, Case{nanoseconds(500'000), 9 * kMiB},
        Case{std::chrono::seconds(3), 9 * kMiB}, Case{std::chrono::seconds(1), 2 * kMiB}}) {
    t.now += c.after;
    lim.RecordAck(c.bytes);
    auto s = lim.Snapshot();
    EXPECT_DOUBLE_EQ(s.measuredRate, 4194304.0);
    EXPECT_DOUBLE_EQ(s.smoothedRate, 4194304.0);
    EXPECT_EQ(s.lastAckTime, t.now);
    EXPECT_EQ(s.lastAckBytes, c.bytes);
    EXPECT_EQ(s.totalAckBytes, c.bytes);
  }
}

TEST(RateLimiterTest, SlowMeasuredRateIsRaisedToTheFloor) {
  FakeTime t;
  auto lim = t.Make();
  t.now += std::chrono::seconds(1);
  lim.RecordAck(500000);
  ASSERT_DOUBLE_EQ(lim.GetCurrentRate(), 500000.0);
  lim.WaitToSend(2 * kMiB);
  t.now += milliseconds(100);
  // At the measured 500,000 B/s only 50,000 bytes would have come in and this send would sleep;
  // the 1 MiB/s floor gives 104,857.6.
  lim.WaitToSend(100000);
  EXPECT_NEAR(lim.Snapshot().tokenBucket, 104857.6 - 100000, 1e-6);
  EXPECT_TRUE(t.sleeps.empty());
}

TEST(RateLimiterTest, FastMeasuredRateFillsFasterAndMaxRateCapsIt) {
  FakeTime t;
  auto lim = t.Make();
  t.now += std::chrono::seconds(1);
  lim.RecordAck(8 * kMiB);
  lim.WaitToSend(2 * kMiB);
  t.now += milliseconds(100);
  lim.WaitToSend(0);
  EXPECT_NEAR(lim.Snapshot().tokenBucket, 838860.8, 1e-6);

  lim.SetMaxRate(2 * kMiB);
  EXPECT_EQ(lim.Snapshot().maxRate, 2.0 * kMiB);
  // Leaves 0.8 of the 838,860.8 bytes, which is the remainder added to the capped refill below.
  lim.WaitToSend(838860);
  t.now += milliseconds(100);
  lim.WaitToSend(0);
  EXPECT_NEAR(lim.Snapshot().tokenBucket, 209715.2 + 0.8, 1e-6);
}

TEST(RateLimiterTest, SleepIsCappedAtOneHundredMilliseconds) {
  FakeTime t;
  auto lim = t.Make();
  lim.WaitToSend(2 * kMiB);
  auto before = t.now;
  lim.WaitToSend(256 * kKiB);  // needs 250 ms at the floor rate
  ASSERT_EQ(t.sleeps.size(), 1u);
  EXPECT_EQ(t.sleeps[0], milliseconds(100));
  auto s = lim.Snapshot();
  EXPECT_EQ(s.tokenBucket, 0);  // the deficit is forgiven
  EXPECT_EQ(s.lastSendTime, before + milliseconds(100));
}

TEST(RateLimiterTest, WaitIsTheMissingBytesAtTheRateAndSettleCountsEarlierTimeTwice) {
  FakeTime t;
  auto lim = t.Make();
  lim.WaitToSend(2 * kMiB);
  t.now += milliseconds(50);   // refills 52,428.8 bytes
  lim.WaitToSend(128 * kKiB);  // 78,643.2 bytes missing: 75 ms at 1 MiB/s
  ASSERT_EQ(t.sleeps.size(), 1u);
  EXPECT_NEAR(static_cast<double>(t.sleeps[0].count()), 75e6, 1);
  // Settle counts the 50 ms before the refill again: 1 MiB/s x 125 ms + 52,428.8 - 131,072.
  EXPECT_NEAR(lim.Snapshot().tokenBucket, 52428.8, 1e-3);
}

TEST(RateLimiterTest, RealClockSleepsTheCappedWait) {
  auto lim = NewAdaptiveRateLimiter();
  lim->WaitToSend(2 * kMiB);
  auto start = Clock::now();
  lim->WaitToSend(kMiB);
  auto took = Clock::now() - start;
  // Only a lower bound, as a busy machine may oversleep. The missing 1 MiB would take about a
  // second at the floor rate, so the cap is what ends the wait.
  EXPECT_GE(took, milliseconds(95));
  EXPECT_EQ(lim->Snapshot().tokenBucket, 0);
}

}  // namespace
}  // namespace drovelin
