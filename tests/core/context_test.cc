#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace drovelin {
namespace {

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Background());
  // The child's own 30 s limit stays far off, so the "context canceled" text below must come from
  // the parent.
  auto [child, child_cancel] = WithTimeout(parent, seconds(30));
  std::atomic<int> calls{0};
  child->OnCancel([&] { ++calls; });
  EXPECT_FALSE(child->Done());
  EXPECT_TRUE(child->Err().ok());
  cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(child->Err().message(), "context canceled");
  EXPECT_EQ(calls.load(), 1);
  cancel();  // a second cancel changes nothing
  EXPECT_EQ(calls.load(), 1);
  // Registering after the end runs the callback at once.
  child->OnCancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, DeadlineFiresCallbacksWithoutPolling) {
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(50));
  std::atomic<bool> fired{false};
  ctx->OnCancel([&] { fired = true; });
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(fired.load());
  EXPECT_EQ(ctx->Err().message(), "context deadline exceeded");
  EXPECT_TRUE(ctx->Err().Is(ErrKind::kDeadline));
}

#ifndef _WIN32
// The tests fork children after earlier cases started the timer thread; a fork keeps no thread
// but the caller's. The child's deadlines must still fire, with a pending one left behind.
TEST(Context, DeadlinesFireInAForkedChild) {
  auto [pending, cancel] = WithTimeout(Background(), seconds(60));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(10);  // a child that hangs dies instead of holding the suite
    auto [ctx, c] = WithTimeout(Background(), milliseconds(50));
    std::atomic<bool> fired{false};
    ctx->OnCancel([&] { fired = true; });
    for (int i = 0; i < 300 && !fired; ++i) std::this_thread::sleep_for(milliseconds(10));
    _exit(fired ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_FALSE(pending->Done());
}
#endif

TEST(Context, ChildKeepsTheEarlierDeadline) {
  auto [parent, c1] = WithTimeout(Background(), milliseconds(30));
  auto [child, c2] = WithTimeout(parent, seconds(60));
  auto start = Clock::now();
  // The child asks for 60 s but ends with its parent after about 30 ms.
  child->Wait();
  EXPECT_LT(Clock::now() - start, seconds(5));
  EXPECT_EQ(child->Err().message(), "context deadline exceeded");
}

TEST(Context, RemovedCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Background());
  bool ran = false;
  uint64_t id = ctx->OnCancel([&] { ran = true; });
  ctx->RemoveOnCancel(id);
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, WaitForReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(milliseconds(20));
    c();
  });
  auto start = Clock::now();
  // True means the context ended during the wait; false, as for Background below, means the time
  // ran out first.
  EXPECT_TRUE(ctx->WaitFor(seconds(10)));
  EXPECT_LT(Clock::now() - start, seconds(5));
  EXPECT_FALSE(Background()->WaitFor(milliseconds(1)));
}

}  // namespace
}  // namespace drovelin
