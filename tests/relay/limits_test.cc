// The relay's per-source limits: what one source is counted as, how its joins and waiting
// clients are limited, and that a source over its limits leaves the others unharmed. Clients
// come from different loopback addresses (127.0.0.2, 127.0.0.3, ...), bound before connecting.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "core/strings.h"
#include "platform/elevation.h"
#include "relay/client.h"
#include "relay/fake_relay.h"
#include "relay/test_relay.h"
#include "relayd/source_limits.h"

namespace drovelin {
namespace {

using relayd::SourceKey;
using relayd::SourceLimits;
using relayd::SourceTable;
using testing::Recv;
using testing::Send;
using testing::TestRelay;

// The refusals as they travel in the frame. Tests that go through Connect expect the same words
// behind "relay error: " instead of "error:".
const std::string kJoinRefusal = "error:too many room joins from your address, try again later";
const std::string kWaitRefusal = "error:too many waiting clients from your address";

std::string KeyOf(const std::string& ip) {
  sockaddr_storage ss{};
  if (inet_pton(AF_INET, ip.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    ss.ss_family = AF_INET;
  } else if (inet_pton(AF_INET6, ip.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) ==
             1) {
    ss.ss_family = AF_INET6;
  }
  return SourceKey(reinterpret_cast<sockaddr*>(&ss));
}

TEST(RelaySourceKey, IPv4AddressOrIPv6Slash64) {
  // An IPv6 source is its first 64 bits: ...:1:2::1 and ...:1:2:aaaa:bbbb:cccc:dddd share one key,
  // ...:1:3::1 has another, and ::1 becomes "::/64". An IPv4 source is the full address.
  struct Case {
    const char* ip;
    const char* want;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // IPv4 arriving on the dual-stack socket
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyOf(c.ip), c.want) << c.ip;
}

TEST(RelaySourceTable, JoinsComeFromABucketThatRefillsAtTheRate) {
  // In order: four waiting places, two joins per second, a burst of three.
  SourceTable t(SourceLimits{4, 2.0, 3.0});
  // The table is told the time with each call, so the test moves the clock by arithmetic and never
  // sleeps.
  TimePoint t0 = Clock::now();
  int admitted = 0;
  for (int i = 0; i < 10; ++i) admitted += t.TryJoin("a", t0);
  EXPECT_EQ(admitted, 3);  // the burst
  EXPECT_TRUE(t.TryJoin("b", t0)) << "another source has its own allowance";
  // The bucket is empty at t0. After 400 ms it has regained 0.8 of a join, too little; at 500 ms
  // it reaches 1.0, which the next line spends.
  EXPECT_FALSE(t.TryJoin("a", t0 + milliseconds(400)));
  EXPECT_TRUE(t.TryJoin("a", t0 + milliseconds(500)));  // two per second
  // Over a long sweep the admitted joins follow the rate, not the attempts.
  admitted = 0;
  // Starts with the bucket just emptied. Ten seconds at two per second bring 20 joins, however
  // often it is asked (1001 times here). The last one falls due exactly at 10'500, so the bound
  // has to be inclusive.
  for (int ms = 500; ms <= 10'500; ms += 10) admitted += t.TryJoin("a", t0 + milliseconds(ms));
  EXPECT_EQ(admitted, 20);
}

TEST(RelaySourceTable, WaitingShareAndRefusalLogLinesPerSource) {
  SourceTable t(SourceLimits{2, 1.0, 1.0});
  TimePoint t0 = Clock::now();
  EXPECT_TRUE(t.TryAddWaiting("a", t0));
  EXPECT_TRUE(t.TryAddWaiting("a", t0));
  EXPECT_FALSE(t.TryAddWaiting("a", t0));
  EXPECT_TRUE(t.TryAddWaiting("b", t0));
  // Gives back one place of the two, and the next attempt takes it again.
  t.RemoveWaiting("a");
  EXPECT_TRUE(t.TryAddWaiting("a", t0));

  size_t logged = 0, unlogged = 0, reported = 0;
  // All 100 refusals fall in the same instant: five get a log line and the other 95 are kept as a
  // count, handed over with the next line ten seconds later.
  for (int i = 0; i < 100; ++i) logged += t.LogRefusal("c", t0, &unlogged);
  EXPECT_EQ(logged, 5u);
  EXPECT_TRUE(t.LogRefusal("c", t0 + seconds(10), &reported));
  EXPECT_EQ(reported, 95u) << "the next line counts the refusals left out";

  // Sources with nothing to remember are forgotten; left-out refusals are handed back.
  t.RemoveWaiting("a");
  // "a" still held two places, so it takes two calls. A source with clients waiting would have
  // something to remember.
  t.RemoveWaiting("a");
  t.RemoveWaiting("b");
  // These come at the same moment as the line logged above, and none gets a line of its own. Prune
  // must return them as a count of 3, or they would vanish with the entry.
  for (int i = 0; i < 3; ++i) t.LogRefusal("c", t0 + seconds(10), &unlogged);
  auto left = t.Prune(t0 + seconds(3600));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].source, "c");
  EXPECT_EQ(left[0].count, 3u);
  EXPECT_EQ(t.size(), 0u);
}

// A TCP connection to the relay from the loopback address `source`.
TcpConnPtr DialFrom(const std::string& source, const TestRelay& relay) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(relay.port()));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << source;
  auto conn = std::make_shared<TcpConn>(fd);
  // A relay that never answers then makes Recv return an error text, which fails the comparison
  // instead of hanging the test.
  conn->SetDeadline(After(seconds(20)));
  return conn;
}

// Returns the first answer alone; "paired" has to be read from the kept connection. Without `kept`
// the last reference goes on return, so pass it when the client must stay in its room.
std::string JoinFrom(const std::string& source, TestRelay& relay, const std::string& room,
                     TcpConnPtr* kept = nullptr) {
  TcpConnPtr c = DialFrom(source, relay);
  Send(*c, "room:" + room);
  std::string answer = Recv(*c);
  if (kept) *kept = c;
  return answer;
}

size_t CountLines(TestRelay& relay, const std::string& part) {
  size_t n = 0;
  for (const auto& l : relay.Lines()) n += Contains(l, part);
  return n;
}

TEST(RelayLimits, ASweepingSourceIsHeldToItsRateWhileAnotherSourceStillPairs) {
  relayd::RelayOptions opts;
  opts.join_rate = 0.01;  // slow enough that no token comes back during the test
  opts.join_burst = 5;
  TestRelay relay(opts);
  ASSERT_EQ(relay.addr().substr(0, 10), "127.0.0.1:");

  constexpr int kSweep = 60;
  int admitted = 0, refused = 0;
  for (int i = 0; i < kSweep; ++i) {
    // A different room each time, 000000 to 000059, so that no two attempts can pair and the join
    // limit is what decides.
    std::string answer = JoinFrom("127.0.0.2", relay, RoomName(Sprintf("%06d", i)));
    if (answer == "ok") ++admitted;
    if (answer == kJoinRefusal) ++refused;
  }
  // The burst is five; a sixth is tolerated in case a token comes back during a slow run.
  EXPECT_GE(admitted, 5);
  EXPECT_LE(admitted, 6);
  // An answer that is neither "ok" nor the join refusal, such as a dropped connection, raises
  // neither counter and breaks this sum.
  EXPECT_EQ(admitted + refused, kSweep);

  // Another source joins and pairs as if nothing had happened.
  TcpConnPtr a, b;
  EXPECT_EQ(JoinFrom("127.0.0.3", relay, RoomName("424242"), &a), "ok");
  EXPECT_EQ(JoinFrom("127.0.0.3", relay, RoomName("424242"), &b), "ok");
  EXPECT_EQ(Recv(*b), "paired");
  EXPECT_EQ(Recv(*a), "paired");

  // The refusals are logged with their source, but not one line each.
  EXPECT_GE(CountLines(relay, "refused 127.0.0.2:"), 1u);
  // At least 54 refusals must shrink to no more than six lines.
  EXPECT_LE(CountLines(relay, "refused 127.0.0.2:"), 6u);
  EXPECT_GE(CountLines(relay, "too many room joins from this source"), 1u);
  EXPECT_EQ(CountLines(relay, "refused 127.0.0.3"), 0u);
}

TEST(RelayLimits, TheClientHearsWhyItWasRefused) {
  // Each row makes one limit tight and leaves the other loose, so the first client uses up exactly
  // the limit under test: one join in the first row, one waiting place in the second.
  struct Case {
    const char* name;
    double join_rate;
    size_t join_burst;
    size_t max_waiting_per_source;
    std::string want;
  } cases[] = {
      {"joins", 0.01, 1, 8, "relay error: too many room joins from your address, try again later"},
      {"waiting", 5, 20, 1, "relay error: too many waiting clients from your address"},
  };
  for (const auto& c : cases) {
    relayd::RelayOptions opts;
    opts.join_rate = c.join_rate;
    opts.join_burst = c.join_burst;
    opts.max_waiting_per_source = c.max_waiting_per_source;
    TestRelay relay(opts);
    TcpConnPtr first;
    EXPECT_EQ(JoinFrom("127.0.0.1", relay, RoomName("111111"), &first), "ok") << c.name;
    auto second = Connect(Background(), relay.addr(), RoomName("222222"), "");
    ASSERT_FALSE(second.ok()) << c.name;
    EXPECT_EQ(second.error().message(), c.want) << c.name;
  }
}

TEST(RelayLimits, OneSourceCannotTakeTheWaitingPlacesOfOthers) {
  relayd::RelayOptions opts;
  opts.max_waiting = 4;
  opts.max_waiting_per_source = 2;
  TestRelay relay(opts);
  TcpConnPtr held[2];
  EXPECT_EQ(JoinFrom("127.0.0.2", relay, "room-1", &held[0]), "ok");
  EXPECT_EQ(JoinFrom("127.0.0.2", relay, "room-2", &held[1]), "ok");
  // Its next clients are refused at once and hold no place.
  for (int i = 0; i < 5; ++i) {
    // Nothing is sent here: the refusal arrives on connecting, before the client has named a room.
    TcpConnPtr more = DialFrom("127.0.0.2", relay);
    EXPECT_EQ(Recv(*more), kWaitRefusal);
  }
  EXPECT_EQ(relay.server().Stats().waiting, 2u);

  // Two other sources wait and pair while the first still holds its share.
  TcpConnPtr b, c;
  EXPECT_EQ(JoinFrom("127.0.0.3", relay, "room-bc", &b), "ok");
  EXPECT_EQ(JoinFrom("127.0.0.4", relay, "room-bc", &c), "ok");
  EXPECT_EQ(Recv(*c), "paired");
  EXPECT_EQ(Recv(*b), "paired");

  // The global limit still holds once the sources together reach it.
  TcpConnPtr d, e;
  // The earlier pair has left the waiting list, so the two held clients, d and e make exactly
  // four. The next client comes from a fresh source, which means the total turns it away and not
  // its own share.
  EXPECT_EQ(JoinFrom("127.0.0.3", relay, "room-d", &d), "ok");
  EXPECT_EQ(JoinFrom("127.0.0.4", relay, "room-e", &e), "ok");
  TcpConnPtr f = DialFrom("127.0.0.5", relay);
  EXPECT_EQ(Recv(*f), "error:server busy");
  EXPECT_GE(CountLines(relay, "refused 127.0.0.2:"), 1u);
}

TEST(RelayLimits, AThirdClientFromAnySourceIsRefusedFromAFullRoom) {
  TestRelay relay;
  TcpConnPtr a, b, c;
  EXPECT_EQ(JoinFrom("127.0.0.2", relay, "room", &a), "ok");
  EXPECT_EQ(JoinFrom("127.0.0.3", relay, "room", &b), "ok");
  EXPECT_EQ(Recv(*b), "paired");
  EXPECT_EQ(JoinFrom("127.0.0.4", relay, "room", &c), "error:room full");
  // The refused third client must not have disturbed the pair. One raw byte from a has to reach b,
  // which has already read its "paired" frame, so the byte is the next thing on its stream.
  testing::SendRaw(*a, "x");
  EXPECT_EQ(Recv(*a), "paired");
  char got = 0;
  EXPECT_TRUE(ReadFull(*b, &got, 1).ok());
  EXPECT_EQ(got, 'x');
}

TEST(RelayProgram, HelpListsTheLimits) {
  std::string help;
  auto status = platform::RunHidden({DROVELIN_RELAY_BIN, "--help"}, &help);
  EXPECT_TRUE(status.ok() && *status == 0) << help;
  // The space after "--max-waiting" matters: without it, the longer "--max-waiting-per-source"
  // would satisfy the search too.
  for (const char* flag : {"--max-waiting ", "--max-waiting-per-source", "--join-rate",
                           "--join-burst", "--hold-timeout", "--idle-timeout"}) {
    EXPECT_NE(help.find(flag), std::string::npos) << flag;
  }
  EXPECT_NE(help.find("(default 32)"), std::string::npos) << help;
}

}  // namespace
}  // namespace drovelin
