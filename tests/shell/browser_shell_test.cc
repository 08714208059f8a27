/*
 * Drives a BrowserShell over real HTTP on the loopback address and checks who may call it, what
 * its event stream replays and how uploads are staged. A fixture starts a fresh shell for each
 * test with a small handler standing for the program, so a request goes from httplib through the
 * shell to that handler and comes back as JSON. The tab tests also hold event streams open on
 * threads of their own, because a tab has to be connected before it can control anything. Events
 * emitted on the shell are then looked for in the text those streams have gathered.
 */
#include "shell/browser/browser_shell.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace drovelin {
namespace {

class BrowserShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error err = shell_.Start(
        [this](const std::string& method, const nlohmann::json& args) -> Result<nlohmann::json> {
          // Counted before the method is looked at, so an unchanged calls_ proves that a request
          // was turned away before it got to the handler.
          ++calls_;
          if (method == "Echo") return args;
          // Null is a success without a value; the tab tests need only the ok flag of these two.
          if (method == "StartSend" || method == "Cancel") return nlohmann::json(nullptr);
          return Errorf("unknown method %s", method.c_str());
        });
    // A fatal failure in SetUp keeps the test body from running, so no test talks to a shell that
    // did not start.
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // The port is asked for at each call, so this works only after Start has succeeded.
  httplib::Client Client() { return httplib::Client("127.0.0.1", shell_.Port()); }
  httplib::Headers WithToken() { return {{"X-Drovelin-Token", shell_.Token()}}; }

  BrowserShell shell_;
  // Atomic because the handler runs on a server thread while the test's own thread is blocked in
  // its request and reads the count later.
  std::atomic<int> calls_{0};
};

TEST_F(BrowserShellTest, CallsRoundTripWithTheToken) {
  auto cli = Client();
  auto res =
      cli.Post("/call", WithToken(), R"({"method":"Echo","args":[1,"two"]})", "application/json");
  // The result is empty when no response came at all, so this has to hold before res is
  // dereferenced.
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  auto body = nlohmann::json::parse(res->body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["result"], nlohmann::json::parse(R"([1,"two"])"));

  // An error from the handler travels in the body: ok turns false and error holds the message
  // unchanged.
  res = cli.Post("/call", WithToken(), R"({"method":"Nope","args":[]})", "application/json");
  ASSERT_TRUE(res);
  body = nlohmann::json::parse(res->body);
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["error"], "unknown method Nope");
}

TEST_F(BrowserShellTest, RefusesMissingTokenAndForeignHost) {
  auto cli = Client();
  // Each case leaves just one reason for the refusal. The foreign host comes with the right token,
  // so only its Host header can be at fault, and the last case has the right token in a cookie,
  // which is not enough for a call.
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
    // Calls are posted and pages are fetched, so the path also picks the verb.
    auto res =
        std::string(c.path) == "/call"
            ? cli.Post(c.path, c.headers, R"({"method":"Echo","args":[]})", "application/json")
            : cli.Get(c.path, c.headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 403) << c.name;
  }
  // A 403 alone would not show that the handler stayed untouched.
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(BrowserShellTest, PageCarriesTheBridgeAndSetsTheCookie) {
  auto cli = Client();
  // The token goes in the query here because opening an address in a browser cannot add a header.
  auto res = cli.Get(("/?token=" + shell_.Token()).c_str());
  ASSERT_TRUE(res);
  if (res->status == 404) GTEST_SKIP() << "page not built in";
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("/drovelin-bridge.js"), std::string::npos);
  EXPECT_NE(res->get_header_value("Set-Cookie").find("HttpOnly"), std::string::npos);
}

TEST_F(BrowserShellTest, EventsReachSubscribers) {
  // Only the reader thread touches this string until join; the loop below looks at the atomic flag
  // instead.
  std::string received;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    auto cli = Client();
    cli.Get("/events", WithToken(), [&](const char* data, size_t len) {
      received.append(data, len);
      if (received.find("transferResult") != std::string::npos) {
        done = true;
        // Returning false ends the endless Get, which lets the thread finish and join return.
        return false;
      }
      return true;
    });
  });
  // An event emitted before the reader has connected may not reach it, so the same one is sent
  // again every 10 ms, up to 200 times or about two seconds.
  for (int i = 0; i < 200 && !done; ++i) {
    shell_.Emit("transferResult", {{"success", true}});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reader.join();
  ASSERT_TRUE(done.load());
  // nlohmann::json writes object keys in alphabetical order, so data comes before name in the
  // line.
  EXPECT_NE(received.find(R"(data: {"data":{"success":true},"name":"transferResult"})"),
            std::string::npos)
      << received;
}

// One event stream, read on a thread of its own until closed.
class EventStream {
 public:
  EventStream(int port, httplib::Headers headers, const std::string& path)
      : cli_("127.0.0.1", port) {
    // Headers and path are captured by value because the thread goes on after the constructor's
    // arguments are gone.
    thread_ = std::thread([this, headers, path] {
      cli_.Get(path.c_str(), headers, [this](const char* data, size_t len) {
        std::lock_guard lock(mu_);
        text_.append(data, len);
        cv_.notify_all();
        return !closing_;
      });
    });
  }
  // The thread uses the other members, so it must be joined before they are destroyed.
  ~EventStream() { Close(); }
  // May be called more than once: after the first join the thread is no longer joinable. The lock
  // is given up before stop and join, since the receiver takes the same mutex for each chunk and a
  // join under the lock could wait for ever.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cli_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Whether `needle` arrives; the deadline only keeps a broken build from hanging.
  bool WaitFor(const std::string& needle) {
    // The search covers all text since the stream opened, so an event that came before this call
    // counts too.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return text_.find(needle) != std::string::npos; });
  }
  // Returns a copy made under the lock, so the caller can search it while the stream keeps
  // growing.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool Has(const std::string& needle) { return Text().find(needle) != std::string::npos; }

 private:
  httplib::Client cli_;
  std::mutex mu_;  // guards text_ and closing_
  std::condition_variable cv_;
  std::string text_;
  bool closing_ = false;
  std::thread thread_;
};

class BrowserShellTabsTest : public BrowserShellTest {
 protected:
  httplib::Headers Tab(const std::string& tab) {
    return {{"X-Drovelin-Token", shell_.Token()}, {"X-Drovelin-Tab", tab}};
  }
  // The method is pasted into the JSON text unescaped, so it must be a plain name. The status code
  // is not looked at: a refusal is expected to have a JSON body as well. Null means that no
  // response came.
  nlohmann::json CallAs(const std::string& tab, const std::string& method) {
    auto res = Client().Post("/call", Tab(tab), R"({"method":")" + method + R"(","args":["1"]})",
                             "application/json");
    if (!res) return nullptr;
    return nlohmann::json::parse(res->body);
  }
  std::unique_ptr<EventStream> Open(const std::string& tab, httplib::Headers extra = {}) {
    httplib::Headers headers = WithToken();
    // Headers is a multimap, so extra entries are added beside the token and replace nothing.
    headers.insert(extra.begin(), extra.end());
    return std::make_unique<EventStream>(shell_.Port(), headers, "/events?tab=" + tab);
  }
};

// Fragments of the events that tell a tab its role, with keys in the alphabetical order
// nlohmann::json writes. Vacant is true only when nobody holds control, so a watching tab can tell
// a taken seat from a free one.
constexpr const char* kControlling = R"("data":{"controlling":true,"vacant":false})";
constexpr const char* kWatching = R"("data":{"controlling":false,"vacant":false})";
constexpr const char* kVacant = R"("data":{"controlling":false,"vacant":true})";

TEST_F(BrowserShellTabsTest, OneTabControlsTheOthersWatchUntilTheSeatIsFree) {
  auto first = Open("first");
  // The first tab must hold the seat before the second connects, or either of them could get it.
  ASSERT_TRUE(first->WaitFor(kControlling));
  auto second = Open("second");
  ASSERT_TRUE(second->WaitFor(kWatching));

  // The watching tab may read, but neither start nor cancel anything.
  int before = calls_.load();
  for (const char* method : {"Cancel", "StartSend", "Echo"}) {
    auto answer = CallAs("second", method);
    EXPECT_EQ(answer["ok"], false) << method;
    EXPECT_NE(answer["error"].get<std::string>().find("another tab controls"), std::string::npos);
  }
  EXPECT_EQ(calls_.load(), before);
  // This error comes from the handler, so the shell lets a watching tab make this call and refuses
  // only some methods.
  EXPECT_EQ(CallAs("second", "FormatSize")["error"], "unknown method FormatSize");
  // The shell answers TakeControl itself; the handler would have called it an unknown method.
  EXPECT_EQ(CallAs("second", "TakeControl")["result"], false);
  EXPECT_EQ(CallAs("first", "Echo")["ok"], true);

  // Once the controlling tab is gone, the seat is free and the watching tab can take it.
  first->Close();
  // The server notices a closed stream only when writing to it fails.
  for (int i = 0; i < 1000 && !second->Has(kVacant); ++i) {
    // Every ping is one more write that can fail on the closed stream; 1000 rounds of 20 ms allow
    // about twenty seconds.
    shell_.Emit("ping", i);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(second->WaitFor(kVacant));
  EXPECT_EQ(CallAs("second", "TakeControl")["result"], true);
  EXPECT_EQ(CallAs("second", "Echo")["ok"], true);
  // The roles have changed over: the old controller is now the one refused.
  EXPECT_EQ(CallAs("first", "Echo")["ok"], false);
}

TEST_F(BrowserShellTabsTest, AReconnectingPageSeesTheRunningFlow) {
  auto controller = Open("tab");
  ASSERT_TRUE(controller->WaitFor(kControlling));
  // Sent outside a flow, so the replay below must leave it out.
  shell_.Emit("deviceFound", "before any flow");
  ASSERT_EQ(CallAs("tab", "StartSend")["ok"], true);
  shell_.Emit("connectionInfo", {{"code", "123456"}});
  for (int i = 1; i <= 3; ++i) shell_.Emit("progress", {{"totalBytes", i}});
  shell_.Emit("log", "last line");
  // Once the last event has arrived, the controller's text holds all earlier ones too, which the
  // id search further down relies on.
  ASSERT_TRUE(controller->WaitFor("last line"));

  // A reloaded page: the flow from its start, with only the latest progress.
  auto reloaded = Open("tab");
  ASSERT_TRUE(reloaded->WaitFor("last line"));
  std::string text = reloaded->Text();
  // The handler returned only null for StartSend, so this event was added by the shell.
  size_t started = text.find(R"("data":{"mode":"send"},"name":"flowStarted")");
  size_t code = text.find("123456");
  size_t progress = text.find(R"({"totalBytes":3})");
  ASSERT_NE(started, std::string::npos) << text;
  EXPECT_LT(started, code);
  EXPECT_LT(code, progress);
  EXPECT_EQ(text.find(R"({"totalBytes":1})"), std::string::npos) << text;
  EXPECT_EQ(text.find("before any flow"), std::string::npos) << text;

  // A stream that reconnects by itself names the last event it saw and gets only newer ones.
  std::string all = controller->Text();
  // An event's id line stands before its data, so the search goes backwards from the data of
  // progress 2 to the nearest id.
  size_t id_at = all.rfind("id: ", all.find(R"({"totalBytes":2})"));
  // Skips the four characters of "id: " and stops before the line end: with id_at 100 and the
  // newline at 106, it takes two characters from 104.
  std::string last_id = all.substr(id_at + 4, all.find('\n', id_at) - id_at - 4);
  // Progress 3 and the last line are newer than that id, while flowStarted is older and must not
  // come again.
  auto resumed = Open("tab", {{"Last-Event-ID", last_id}});
  ASSERT_TRUE(resumed->WaitFor("last line"));
  EXPECT_EQ(resumed->Text().find("flowStarted"), std::string::npos) << resumed->Text();
  EXPECT_NE(resumed->Text().find(R"({"totalBytes":3})"), std::string::npos);

  // Back home, a fresh page starts from nothing.
  ASSERT_EQ(CallAs("tab", "Cancel")["ok"], true);
  ASSERT_TRUE(controller->WaitFor("flowReset"));
  auto later = Open("tab");
  ASSERT_TRUE(later->WaitFor(kControlling));
  // Emitted after the stream opened, so once the marker is there, anything replayed would already
  // stand before it.
  shell_.Emit("marker", 1);
  ASSERT_TRUE(later->WaitFor("marker"));
  EXPECT_EQ(later->Text().find("flowStarted"), std::string::npos) << later->Text();
}

// A shell with small upload bounds, its own from a fresh start.
class BrowserShellUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shell_
                    .Start([](const std::string&, const nlohmann::json&) -> Result<nlohmann::json> {
                      return nlohmann::json(nullptr);
                    })
                    .ok());
  }
  nlohmann::json Upload(const std::string& name, const std::string& body) {
    httplib::Client cli("127.0.0.1", shell_.Port());
    httplib::Params params{{"name", name}};
    // The name is percent-encoded, so slashes, dots and the tab reach the server as part of the
    // name and do not change the request path.
    std::string path = "/upload?" + httplib::detail::params_to_query_str(params);
    auto res = cli.Post(path.c_str(), {{"X-Drovelin-Token", shell_.Token()}}, body,
                        "application/octet-stream");
    // A refused upload is expected to answer 200 with ok false. Null stands for other failures,
    // and its absent ok equals neither true nor false, so the checks fail.
    if (!res || res->status != 200) return nullptr;
    return nlohmann::json::parse(res->body);
  }
  // Gives "" for a file that cannot be opened, so use it where the expected content is not empty.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Small enough for one test to reach both bounds, each while the other still has room.
  BrowserShell shell_{UploadLimits{.max_files = 4, .max_bytes = 16}};
};

TEST_F(BrowserShellUploadTest, DroppedFilesAreStagedWithinBoundsAndClearedAfterTheSend) {
  auto a = Upload("same name.txt", "first");
  auto b = Upload("same name.txt", "second");
  ASSERT_EQ(a["ok"], true) << a;
  ASSERT_EQ(b["ok"], true) << b;
  std::string pa = a["result"], pb = b["result"];
  std::filesystem::path staging = shell_.StagingFolder();
  EXPECT_NE(pa, pb);
  for (const std::string& p : {pa, pb}) {
    EXPECT_EQ(std::filesystem::path(p).filename(), "same name.txt");
    // A staged path is the staging folder, then one subfolder, then the name, hence two steps up.
    EXPECT_EQ(std::filesystem::path(p).parent_path().parent_path(), staging);
  }
  // Files of different names share a folder, so they arrive side by side.
  auto other = Upload("other.txt", "");
  // An empty file adds no bytes but does take one of the four places.
  ASSERT_EQ(other["ok"], true) << other;
  EXPECT_EQ(std::filesystem::path(other["result"].get<std::string>()).parent_path(),
            std::filesystem::path(pa).parent_path());
  EXPECT_EQ(Read(pa), "first");
  EXPECT_EQ(Read(pb), "second");

  // 11 bytes staged; 6 more go over the 16-byte bound and leave nothing behind.
  auto big = Upload("big.bin", "123456");
  EXPECT_EQ(big["ok"], false) << big;
  EXPECT_NE(big["error"].get<std::string>().find("too large"), std::string::npos) << big;
  for (const char* bad : {"", ".", "..", "../escape", "a/b", "tab\there"}) {
    auto r = Upload(bad, "x");
    EXPECT_EQ(r["ok"], false) << bad;
  }
  // The fourth file fits only if the refused uploads above used up no place; it brings the total
  // to 12 bytes.
  EXPECT_EQ(Upload("fourth", "x")["ok"], true);
  // One more byte would make 13 of 16, so only the count can refuse this one.
  auto fifth = Upload("fifth", "x");  // over the count
  EXPECT_EQ(fifth["ok"], false) << fifth;
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(staging)) {
    if (e.is_regular_file()) ++files;
  }
  EXPECT_EQ(files, 4u);
  // A name joined straight onto the staging folder would have put the file here.
  EXPECT_FALSE(std::filesystem::exists(staging.parent_path() / "escape"));

  // The folder is checked right after Emit returns, so clearing must be done within that call and
  // not later on another thread.
  shell_.Emit("transferResult", {{"success", true}});
  EXPECT_FALSE(std::filesystem::exists(staging));
  // The counts go with the folder: the ten bytes uploaded next would otherwise make 12 + 10 = 22,
  // over the bound of 16, and be a fifth file.
  EXPECT_TRUE(shell_.StagingFolder().empty());
  // The bounds start afresh for the next send.
  EXPECT_EQ(Upload("next", "0123456789")["ok"], true);
}

}  // namespace
}  // namespace drovelin
