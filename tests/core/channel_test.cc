/*
 * Checks a bounded queue shared by threads: refusal when full, draining after close, and the ways
 * a blocked receive ends.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace drovelin {
namespace {

TEST(Channel, BoundedSendAndCloseDrains) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  ch.Close();
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  // Values queued before Close still come out in order; nullopt follows once they are gone.
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Channel, RecvWakesOnValueTimeoutAndCancel) {
  Channel<int> ch(1);
  std::jthread producer([&] {
    std::this_thread::sleep_for(milliseconds(20));
    ch.Send(42);
  });
  EXPECT_EQ(ch.Recv(), 42);
  EXPECT_EQ(ch.RecvFor(milliseconds(20)), std::nullopt);

  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(milliseconds(20));
    c();
  });
  auto start = Clock::now();
  // Nothing is queued, so only the cancel can end this wait.
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  EXPECT_LT(Clock::now() - start, seconds(5));
}

}  // namespace
}  // namespace drovelin
