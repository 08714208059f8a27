/*
 * Runs the debug log sender against a real HTTP server on the loopback interface and checks what
 * arrives. A Collector stores every request with its arrival time under a mutex and wakes WaitFor,
 * so tests start the sender on the collector's port, log something, wait for a number of records
 * and then compare their JSON. The sender is shared by the whole process, which is why the fixture
 * stops it after each test.
 */
#include "app/debuglog.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace drovelin {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

struct Received {
  std::string content_type;
  std::string body;
  // Steady clock, so the gap between two arrivals can be measured even if the system time is
  // changed.
  std::chrono::steady_clock::time_point at;
};

// A debug collector on a free loopback port that keeps what it is sent. `hold_first` keeps the
// first request open until Release, as a collector that does not answer.
class Collector {
 public:
  explicit Collector(bool hold_first = false) : hold_first_(hold_first) {
    server_.Post("/log", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on server threads. A unique_lock is needed because the wait below must give
      // up the mutex, or Release, WaitFor and later requests would block.
      std::unique_lock lock(mu_);
      // Stored before the hold, so WaitFor(1) can see a request that is still unanswered.
      records_.push_back({req.get_header_value("Content-Type"), req.body, Clock::now()});
      cv_.notify_all();
      // The size is tested under the same lock as the push, so one request at most is held. The 10
      // s limit ends the hold even without Release.
      if (hold_first_ && records_.size() == 1) {
        cv_.wait_for(lock, 10s, [this] { return released_; });
      }
      res.status = 204;
    });
    // Binding before the thread starts makes the port known to the tests at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Collector() {
    // Must come first: a handler still being held would delay the server's shutdown. The join then
    // ends the thread before the members it uses are destroyed.
    Release();
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until `n` records have arrived (at most 10 s) and returns what arrived.
  std::vector<Received> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // After a timeout the result is simply shorter, so callers check its size. WaitFor(0) returns
    // the present records without waiting.
    cv_.wait_for(lock, 10s, [&] { return records_.size() >= n; });
    return records_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool hold_first_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;  // guards records_ and released_
  std::condition_variable cv_;
  std::vector<Received> records_;
  bool released_ = false;
};

// Uses the sender's own conversion, so the bounds are rounded in the same way as the "t" values
// they are compared with.
int64_t NowMillis() {
  return debuglog::UnixMillis(std::chrono::system_clock::now());
}

class DebugLogTest : public ::testing::Test {
 protected:
  void TearDown() override { debuglog::Stop(); }
};

// Six calls give four records: texts with "progress" or "Progress" are left out, but "PROGRESS"
// passes. The wanted rows follow the order of the calls, so delivery order is checked too.
TEST_F(DebugLogTest, RecordsReachTheCollector) {
  Collector collector;
  int64_t before = NowMillis();
  ASSERT_TRUE(debuglog::StartWithPort("desk-1", "127.0.0.1", collector.port()).ok());
  EXPECT_TRUE(debuglog::Started());
  debuglog::Log("GUI 启动");
  debuglog::Log("upload progress 5%");  // left out
  debuglog::Log("Progress: 7 files");   // left out
  debuglog::Log("PROGRESS in capitals");
  debuglog::Event("complete", R"({"sent":3,"skipped":0,"bytes":1024,"ms":50})");
  debuglog::Status(R"({"phase":"connected"})");

  auto got = collector.WaitFor(4);
  int64_t after = NowMillis();
  ASSERT_EQ(got.size(), 4u);
  struct Want {
    const char* level;
    const char* message;
    const char* kind;
  } want[] = {
      {"INFO", "GUI 启动", "log"},
      {"INFO", "PROGRESS in capitals", "log"},
      {"EVENT", R"(complete: {"sent":3,"skipped":0,"bytes":1024,"ms":50})", "event"},
      {"STATUS", R"({"phase":"connected"})", "status"},
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].content_type, "application/json");
    Json rec = Json::parse(got[i].body);
    // ordered_json keeps the keys as they were sent, which lets the test fix their order on the
    // wire.
    std::vector<std::string> keys;
    for (const auto& [k, v] : rec.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"d", "t", "l", "m", "k"})) << got[i].body;
    EXPECT_EQ(rec["d"], "desk-1");
    EXPECT_GE(rec["t"].get<int64_t>(), before);
    EXPECT_LE(rec["t"].get<int64_t>(), after);
    EXPECT_EQ(rec["l"], want[i].level);
    EXPECT_EQ(rec["m"], want[i].message);
    EXPECT_EQ(rec["k"], want[i].kind);
  }
}

// A second start reports success but changes neither the device name nor the target.
TEST_F(DebugLogTest, SecondStartKeepsTheFirst) {
  Collector first, second;
  ASSERT_TRUE(debuglog::StartWithPort("first", "127.0.0.1", first.port()).ok());
  ASSERT_TRUE(debuglog::StartWithPort("second", "127.0.0.1", second.port()).ok());
  debuglog::Log("hello");
  auto got = first.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Json::parse(got[0].body)["d"], "first");
}

TEST_F(DebugLogTest, OffWithoutCollectorAndAfterStop) {
  debuglog::Log("before start");  // nothing to do
  // An empty collector address is no error; it leaves logging off, and a later start still works.
  ASSERT_TRUE(debuglog::Start("desk", "").ok());
  EXPECT_FALSE(debuglog::Started());
  debuglog::Log("nowhere");

  Collector collector;
  ASSERT_TRUE(debuglog::StartWithPort("desk", "127.0.0.1", collector.port()).ok());
  debuglog::Log("one");
  ASSERT_EQ(collector.WaitFor(1).size(), 1u);
  debuglog::Stop();
  EXPECT_FALSE(debuglog::Started());
  debuglog::Log("two");
  debuglog::Event("x", "y");
  // Gives a record sent by mistake time to arrive before the count is read.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(collector.WaitFor(0).size(), 1u);
}

TEST_F(DebugLogTest, StuckCollectorDropsPastTheQueueAndTimesOut) {
  Collector collector(/*hold_first=*/true);
  ASSERT_TRUE(debuglog::StartWithPort("desk", "127.0.0.1", collector.port()).ok());
  debuglog::Log("m0");
  // m0 must be in flight before the queue is filled; if it were still queued, it would take one of
  // the 1000 places.
  ASSERT_EQ(collector.WaitFor(1).size(), 1u);
  // One record in flight, then room for exactly 1000 more: the 1002nd outstanding one is dropped.
  for (int i = 1; i <= 1001; ++i) debuglog::Log("m" + std::to_string(i));

  auto got = collector.WaitFor(2);
  ASSERT_GE(got.size(), 2u);
  auto waited = got[1].at - got[0].at;
  // The collector stamps the first request a little after the client begins it, so the bound lies
  // slightly below 2 s.
  EXPECT_GE(waited, 1900ms) << "the stuck post is given up after 2 s";
  EXPECT_LT(waited, 5s);
  collector.Release();

  got = collector.WaitFor(1001);
  // m0 in flight plus m1 to m1000 from the queue make 1001. The newest record is the one dropped,
  // so the numbers have no gap.
  ASSERT_EQ(got.size(), 1001u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(Json::parse(got[i].body)["m"], "m" + std::to_string(i));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(collector.WaitFor(0).size(), 1001u) << "m1001 was dropped";
}

TEST(DebugLog, WireValues) {
  using namespace std::chrono;
  // The 250 ms must survive, which shows that the time is not cut to whole seconds.
  system_clock::time_point t{milliseconds(1704067200250)};  // 2024-01-01 00:00:00.250 UTC
  EXPECT_EQ(debuglog::UnixMillis(t), 1704067200250);
  EXPECT_EQ(debuglog::CollectorURL("192.0.2.7"), "http://192.0.2.7:61000/log");
  debuglog::LogEntry e{"pc", 1704067200250, "EVENT", "code: {\"code\":\"012345\"}", "event"};
  EXPECT_EQ(
      debuglog::EncodeEntry(e),
      R"({"d":"pc","t":1704067200250,"l":"EVENT","m":"code: {\"code\":\"012345\"}","k":"event"})");
}

}  // namespace
}  // namespace drovelin
