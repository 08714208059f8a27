// Many pairs through one relay at once: every pair gets exactly its partner's bytes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>
#include <vector>

#include "relay/client.h"
#include "relay/test_relay.h"

namespace drovelin {
namespace {

constexpr int kPairs = 200;
constexpr size_t kBytesEachWay = 256 * 1024;

// Bytes that name their pair and side at every position, so any mix-up shows.
std::vector<uint8_t> Pattern(int pair, int side) {
  std::vector<uint8_t> v(kBytesEachWay);
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<uint8_t>((pair * 2 + side) * 31 + i * 7 + (i >> 9));
  }
  return v;
}

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

// One side of one pair: join, send own bytes, expect exactly the partner's.
bool RunSide(const std::string& relay, int pair, int side) {
  auto conn = Connect(Background(), relay, RoomName("pair-" + std::to_string(pair)), "");
  if (!conn.ok()) {
    ADD_FAILURE() << "pair " << pair << ": " << conn.error().message();
    return false;
  }
  (*conn)->SetDeadline(After(seconds(60)));
  std::vector<uint8_t> mine = Pattern(pair, side);
  std::jthread writer([&] {
    EXPECT_TRUE((*conn)->Write(mine.data(), mine.size()).ok());
    EXPECT_FALSE((*conn)->CloseWrite());
  });
  std::vector<uint8_t> got(kBytesEachWay);
  bool ok = ReadFull(**conn, got.data(), got.size()).ok();
  char extra;
  auto end = (*conn)->Read(&extra, 1);
  ok = ok && !end.ok() && end.error().Is(ErrKind::kEof);
  ok = ok && got == Pattern(pair, 1 - side);
  writer.join();
  EXPECT_FALSE((*conn)->Close());
  return ok;
}

TEST(RelayLoad, TwoHundredPairsAtOnceWithoutCrossTalkOrLeaks) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 8192));
  setrlimit(RLIMIT_NOFILE, &lim);
  int fds_before = OpenDescriptors();
  {
    // Every client comes from 127.0.0.1 here, standing in for many hosts.
    relayd::RelayOptions opts;
    opts.join_burst = 4 * kPairs;
    opts.max_waiting_per_source = 4 * kPairs;
    testing::TestRelay relay(opts);
    std::atomic<int> good{0};
    {
      std::vector<std::jthread> sides;
      for (int p = 0; p < kPairs; ++p) {
        for (int side = 0; side < 2; ++side) {
          sides.emplace_back([&, p, side] {
            if (RunSide(relay.addr(), p, side)) ++good;
          });
        }
      }
    }
    EXPECT_EQ(good.load(), 2 * kPairs);
    EXPECT_TRUE(relay.WaitIdle());
    size_t paired_lines = 0;
    for (const auto& l : relay.Lines()) paired_lines += l.rfind("paired room ", 0) == 0;
    EXPECT_EQ(paired_lines, static_cast<size_t>(kPairs));
  }
  EXPECT_EQ(OpenDescriptors(), fds_before);
}

}  // namespace
}  // namespace drovelin
