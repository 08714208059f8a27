// The relay's counters as a monitoring agent reads them: over HTTP from the program's --metrics
// address, while real clients pair, copy and get refused.
#include "relayd/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/strings.h"
#include "relay/client.h"
#include "relay/fake_relay.h"
#include "relay/test_relay.h"
#include "support/temp_dir.h"

namespace drovelin {
namespace {

using testing::Recv;
using testing::Send;

// Sends one raw request and gathers everything the server writes until a read fails, so the server
// has to close the connection to end the reply; the 10 second deadline bounds the wait. A failed
// dial comes back as the error text in angle brackets, which no check for an HTTP status line can
// mistake for a reply.
std::string HttpRequest(const std::string& addr, const std::string& request) {
  auto c = DialTcp(Background(), addr, seconds(5));
  if (!c.ok()) return "<" + c.error().message() + ">";
  (*c)->SetDeadline(After(seconds(10)));
  (void)(*c)->Write(request.data(), request.size());
  std::string reply;
  char buf[4096];
  while (true) {
    auto n = (*c)->Read(buf, sizeof buf);
    // End of stream and a passed deadline both end the loop, and what arrived before then is still
    // returned.
    if (!n.ok()) break;
    reply.append(buf, *n);
  }
  return reply;
}

// "name{labels} value" lines of a scrape, by name with labels.
std::map<std::string, uint64_t> Scrape(const std::string& addr) {
  std::string reply = HttpRequest(addr, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  std::map<std::string, uint64_t> out;
  size_t body = reply.find("\r\n\r\n");
  // An empty map stands for a failed scrape, which is why callers check for it before they trust
  // single values.
  if (!HasPrefix(reply, "HTTP/1.0 200 OK\r\n") || body == std::string::npos) return out;
  for (const auto& line : Split(reply.substr(body + 4), '\n')) {
    // The split is at the last space, so the labels stay in the key: a line ending in
    // {reason="auth"} 0 gives the name with its braces as key and 0 as value.
    size_t space = line.rfind(' ');
    if (line.empty() || line[0] == '#' || space == std::string::npos) continue;
    out[line.substr(0, space)] = std::stoull(line.substr(space + 1));
  }
  return out;
}

// Counters catch up with what a client saw a moment later; waits until `name` reaches `want`.
uint64_t AwaitMetric(const std::string& addr, const std::string& name, uint64_t want) {
  TimePoint end = After(seconds(10));
  uint64_t got = 0;
  while (Clock::now() < end) {
    // A name that is missing from the scrape reads as 0 here.
    got = Scrape(addr)[name];
    if (got == want) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  // After 10 seconds the last value seen is returned, so the caller's EXPECT_EQ fails and prints
  // it.
  return got;
}

// Builds the key in the exact form Scrape stores it, braces and quotes included.
std::string Refusals(const char* reason) {
  return Sprintf("drovelin_relay_refusals_total{reason=\"%s\"}", reason);
}

class RelayMetricsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // FirstLine returns the next unread line on each call, and the relay address is printed before
    // the metrics address. Both ports are chosen by the system, so these lines are the only way to
    // learn them.
    std::string relay_line = proc_.FirstLine();
    std::string metrics_line = proc_.FirstLine();
    ASSERT_TRUE(HasPrefix(relay_line, "listening on ")) << relay_line;
    ASSERT_TRUE(HasPrefix(metrics_line, "metrics on 127.0.0.1:")) << metrics_line;
    relay_ = relay_line.substr(strlen("listening on "));
    metrics_ = metrics_line.substr(strlen("metrics on "));
  }
  // Joins a room with a raw frame and checks the first answer, which may be a refusal; the
  // connection is handed back still open.
  TcpConnPtr Join(const std::string& room, const std::string& want_answer) {
    auto c = DialTcp(Background(), relay_, seconds(5));
    EXPECT_TRUE(c.ok());
    (*c)->SetDeadline(After(seconds(20)));
    Send(**c, "room:" + room);
    EXPECT_EQ(Recv(**c), want_answer) << room;
    return *c;
  }

  // Declared before proc_, whose log lies in this directory: members are destroyed in reverse
  // order, so the process has ended before the directory object goes.
  testing::TempDir dir_;
  testing::RelayProcess proc_{{"--listen", "127.0.0.1:0", "--metrics", "127.0.0.1:0"},
                              (dir_ / "log").string()};
  std::string relay_, metrics_;
};

TEST_F(RelayMetricsProgram, CountsRoomsPairsBytesAndRefusalsByReason) {
  auto m = Scrape(metrics_);
  // Checked first, since an empty map would otherwise show up only as missing names further down.
  ASSERT_FALSE(m.empty());
  for (auto* name : {"drovelin_relay_rooms_waiting", "drovelin_relay_pairs_active",
                     "drovelin_relay_bytes_forwarded_total"}) {
    EXPECT_EQ(m.count(name), 1u) << name;
    EXPECT_EQ(m[name], 0u) << name;
  }

  // This client never gets a partner and stays to the end, so it accounts for one waiting room in
  // every later check.
  auto lone = Join("lone", "ok");
  auto a = Join("pair", "ok");
  // Two clients wait now, one in each room. When b joins, its room turns into a pair and the gauge
  // falls back to 1.
  EXPECT_EQ(AwaitMetric(metrics_, "drovelin_relay_rooms_waiting", 2), 2u);
  auto b = Join("pair", "ok");
  EXPECT_EQ(Recv(*b), "paired");
  EXPECT_EQ(Recv(*a), "paired");
  EXPECT_EQ(AwaitMetric(metrics_, "drovelin_relay_rooms_waiting", 1), 1u);
  EXPECT_EQ(AwaitMetric(metrics_, "drovelin_relay_pairs_active", 1), 1u);

  // Bytes of a live pair count at once, both directions.
  std::string one_way(100'000, 'x'), other_way(2'345, 'y');
  ASSERT_FALSE(a->Write(one_way.data(), one_way.size()));
  ASSERT_FALSE(b->Write(other_way.data(), other_way.size()));
  std::string got(one_way.size(), '\0');
  ASSERT_FALSE(ReadFull(*b, got.data(), got.size()));
  got.resize(other_way.size());
  ASSERT_FALSE(ReadFull(*a, got.data(), got.size()));
  // 100,000 + 2,345 = 102,345. The match is exact, so the relay's own frames such as "ok" and
  // "paired" must not be counted.
  const uint64_t total = one_way.size() + other_way.size();
  EXPECT_EQ(AwaitMetric(metrics_, "drovelin_relay_bytes_forwarded_total", total), total);

  // The pair is still open here, which makes this the third client in its room.
  Join("pair", "error:room full");
  Join("bad name", "error:invalid room name");
  auto not_a_room = DialTcp(Background(), relay_, seconds(5));
  ASSERT_TRUE(not_a_room.ok());
  Send(**not_a_room, "hello");
  EXPECT_EQ(Recv(**not_a_room), "error:expected room frame");
  EXPECT_EQ(AwaitMetric(metrics_, Refusals("room_full"), 1), 1u);
  // The room name with a blank and the "hello" frame are both counted under this one reason, hence
  // 2.
  EXPECT_EQ(AwaitMetric(metrics_, Refusals("protocol"), 2), 2u);

  // A pair that ended keeps its bytes in the total and leaves the gauges.
  IgnoreError(a->Close(), "test teardown");
  IgnoreError(b->Close(), "test teardown");
  // Waiting for the gauge to drop comes first, so the single scrape below already sees the ended
  // pair.
  EXPECT_EQ(AwaitMetric(metrics_, "drovelin_relay_pairs_active", 0), 0u);
  m = Scrape(metrics_);
  EXPECT_EQ(m["drovelin_relay_bytes_forwarded_total"], total);
  EXPECT_EQ(m["drovelin_relay_pairs_total"], 1u);
  EXPECT_EQ(m["drovelin_relay_rooms_waiting"], 1u);
  EXPECT_EQ(m[Refusals("auth")], 0u);
}

TEST_F(RelayMetricsProgram, AnswersOnlyGetAndSurvivesBrokenRequests) {
  EXPECT_TRUE(HasPrefix(HttpRequest(metrics_, "POST / HTTP/1.0\r\n\r\n"), "HTTP/1.0 405"));
  // The server is expected to hang up without any answer, which HttpRequest returns as an empty
  // string.
  EXPECT_EQ(HttpRequest(metrics_, std::string(20'000, 'G')), "");  // a head without an end
  auto silent = DialTcp(Background(), metrics_, seconds(5));
  ASSERT_TRUE(silent.ok());
  IgnoreError((*silent)->Close(), "test teardown");
  // A full scrape after the three bad connections shows that the endpoint still serves.
  EXPECT_FALSE(Scrape(metrics_).empty());
}

// The counters tell who uses the relay: only a loopback address serves them unless the operator
// says otherwise.
TEST(RelayMetricsAddress, LoopbackOnlyUnlessAnyAddressIsAllowed) {
  testing::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    const char* want_prefix;  // of the second output line; "" when the program refuses
  } cases[] = {
      {{"--metrics", "127.0.0.1:0"}, "metrics on 127.0.0.1:"},
      {{"--metrics", "[::1]:0"}, "metrics on [::1]:"},
      {{"--metrics", "localhost:0"}, "metrics on "},
      {{"--metrics", "0.0.0.0:0"}, ""},
      {{"--metrics", ":0"}, ""},
      {{"--metrics", "[::]:0"}, ""},
      {{"--metrics", "0.0.0.0:0", "--metrics-any-address"}, "metrics on 0.0.0.0:"},
  };
  for (auto& c : cases) {
    // With the two listen arguments in front, args[3] is the metrics address, which the failure
    // messages print.
    c.args.insert(c.args.begin(), {"--listen", "127.0.0.1:0"});
    std::string log = (dir / "log").string();
    testing::RelayProcess proc(c.args, log);
    // When the program refuses, its output ends without a line and both calls return "".
    std::string first = proc.FirstLine();
    std::string second = proc.FirstLine();
    if (*c.want_prefix == '\0') {
      EXPECT_EQ(first, "") << c.args[3];
      // The reason goes to standard error and so to the log. RelayProcess truncates that file at
      // each start, so text from an earlier case cannot satisfy this check.
      EXPECT_NE(testing::ReadFile(dir / "log").find("not a loopback address"), std::string::npos)
          << c.args[3];
    } else {
      EXPECT_TRUE(HasPrefix(first, "listening on ")) << c.args[3];
      EXPECT_TRUE(HasPrefix(second, c.want_prefix)) << c.args[3] << ": " << second;
    }
  }
}

}  // namespace
}  // namespace drovelin
