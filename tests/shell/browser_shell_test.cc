#include "shell/browser/browser_shell.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

namespace drovelin {
namespace {

class BrowserShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error err = shell_.Start(
        [this](const std::string& method, const nlohmann::json& args) -> Result<nlohmann::json> {
          ++calls_;
          if (method == "Echo") return args;
          return Errorf("unknown method %s", method.c_str());
        });
    ASSERT_TRUE(err.ok()) << err.message();
  }

  httplib::Client Client() { return httplib::Client("127.0.0.1", shell_.Port()); }
  httplib::Headers WithToken() { return {{"X-Drovelin-Token", shell_.Token()}}; }

  BrowserShell shell_;
  std::atomic<int> calls_{0};
};

TEST_F(BrowserShellTest, CallsRoundTripWithTheToken) {
  auto cli = Client();
  auto res =
      cli.Post("/call", WithToken(), R"({"method":"Echo","args":[1,"two"]})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  auto body = nlohmann::json::parse(res->body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["result"], nlohmann::json::parse(R"([1,"two"])"));

  res = cli.Post("/call", WithToken(), R"({"method":"Nope","args":[]})", "application/json");
  ASSERT_TRUE(res);
  body = nlohmann::json::parse(res->body);
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["error"], "unknown method Nope");
}

TEST_F(BrowserShellTest, RefusesMissingTokenAndForeignHost) {
  auto cli = Client();
  struct Case {
    const char* name;
    httplib::Headers headers;
    const char* path;
  } cases[] = {
      {"no token", {}, "/"},
      {"wrong token", {{"X-Drovelin-Token", "0000"}}, "/"},
      {"foreign host", {{"X-Drovelin-Token", shell_.Token()}, {"Host", "evil.example:80"}}, "/"},
      {"token in cookie but not header for a call",
       {{"Cookie", "drovelin_token=" + shell_.Token()}},
       "/call"},
  };
  for (const auto& c : cases) {
    auto res =
        std::string(c.path) == "/call"
            ? cli.Post(c.path, c.headers, R"({"method":"Echo","args":[]})", "application/json")
            : cli.Get(c.path, c.headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 403) << c.name;
  }
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(BrowserShellTest, PageCarriesTheBridgeAndSetsTheCookie) {
  auto cli = Client();
  auto res = cli.Get(("/?token=" + shell_.Token()).c_str());
  ASSERT_TRUE(res);
  if (res->status == 404) GTEST_SKIP() << "page not built in";
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("/drovelin-bridge.js"), std::string::npos);
  EXPECT_NE(res->get_header_value("Set-Cookie").find("HttpOnly"), std::string::npos);
}

TEST_F(BrowserShellTest, EventsReachSubscribers) {
  std::string received;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    auto cli = Client();
    cli.Get("/events", WithToken(), [&](const char* data, size_t len) {
      received.append(data, len);
      if (received.find("transferResult") != std::string::npos) {
        done = true;
        return false;
      }
      return true;
    });
  });
  for (int i = 0; i < 200 && !done; ++i) {
    shell_.Emit("transferResult", {{"success", true}});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reader.join();
  ASSERT_TRUE(done.load());
  EXPECT_NE(received.find(R"(data: {"data":{"success":true},"name":"transferResult"})"),
            std::string::npos)
      << received;
}

}  // namespace
}  // namespace drovelin
