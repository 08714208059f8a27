/*
 * Checks that a Waker can end a PollOne on a silent socket, that Drain makes it quiet again, and
 * that errno values turn into fixed phrases. One waker and one socket serve the whole first test,
 * so each Drain has to come before the next timed poll.
 */
#include "platform/waker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/error.h"
#include "core/tcp.h"

namespace drovelin {
namespace {

// A bound UDP socket nobody sends to: only the waker can end a wait on it.
platform::Socket QuietSocket() {
  platform::Socket s = platform::OpenSocket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port stays zero, so the system picks a free one and parallel runs don't collide.
  EXPECT_EQ(platform::Bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return s;
}

TEST(PlatformWaker, EndsABlockedWaitFromAnotherThreadAndDrains) {
  platform::Waker waker;
  ASSERT_NE(waker.handle(), platform::kNoSocket);
  platform::Socket quiet = QuietSocket();
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    waker.Wake();
  });
  // There is no deadline, so a lost wake would hang here instead of failing.
  EXPECT_EQ(PollOne(quiet, POLLIN, waker.handle(), kNoDeadline), POLLNVAL);  // woken
  other.join();

  waker.Drain();
  EXPECT_EQ(PollOne(quiet, POLLIN, waker.handle(), Clock::now() + std::chrono::milliseconds(20)), 0)
      << "a drained waker still wakes";
  // Wakes don't add up: the single Drain below clears both, and the 20 ms poll then times out with
  // 0.
  waker.Wake();
  waker.Wake();
  EXPECT_EQ(PollOne(quiet, POLLIN, waker.handle(), kNoDeadline), POLLNVAL);
  waker.Drain();
  EXPECT_EQ(PollOne(quiet, POLLIN, waker.handle(), Clock::now() + std::chrono::milliseconds(20)),
            0);
  platform::CloseSocket(quiet);
}

TEST(PlatformSocket, ErrorTextsMatchTheDiagnostics) {
  // The connection diagnostics classify errors by these lower-case phrases.
  struct Case {
    int errnum;
    const char* text;
  } cases[] = {
      {ECONNRESET, "connection reset by peer"},
      {EPIPE, "broken pipe"},
      {ECONNREFUSED, "connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(Error::FromErrno(c.errnum).message(), c.text) << c.errnum;
}

}  // namespace
}  // namespace drovelin
