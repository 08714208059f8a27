// An in-process drovelin-relay on loopback for tests, with its log lines captured.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tcp.h"
#include "relayd/server.h"

namespace drovelin::testing {

class TestRelay {
 public:
  explicit TestRelay(relayd::RelayOptions opts = {}) {
    opts.listen = "127.0.0.1:0";
    opts.log = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
    auto s = relayd::RelayServer::Listen(opts);
    EXPECT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(s.value());
    serve_ = std::jthread([this] { server_->Serve(); });
  }
  ~TestRelay() {
    server_->Stop();
    serve_.join();
  }
  std::string addr() const { return server_->Addr(); }
  relayd::RelayServer& server() { return *server_; }
  TcpConnPtr Dial() {
    auto c = DialTcp(Background(), addr(), seconds(5));
    EXPECT_TRUE(c.ok());
    (*c)->SetDeadline(After(seconds(20)));
    return *c;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits until every client connection and thread of the relay is gone.
  bool WaitIdle(Duration limit = seconds(10)) {
    TimePoint end = After(limit);
    while (Clock::now() < end) {
      auto s = server_->Stats();
      if (s.connections == 0 && s.threads == 0 && s.waiting == 0 && s.pairs == 0) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

 private:
  std::unique_ptr<relayd::RelayServer> server_;
  std::jthread serve_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace drovelin::testing
