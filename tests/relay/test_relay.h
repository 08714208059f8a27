// An in-process drovelin-relay on loopback for tests, with its log lines captured.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/strings.h"
#include "core/tcp.h"
#include "relayd/server.h"

namespace drovelin::testing {

// Runs the server's Serve loop on a thread of its own for as long as the object lives. The log
// callback and that thread both hold `this`, so the object must stay where it was built.
class TestRelay {
 public:
  explicit TestRelay(relayd::RelayOptions opts = {}) {
    // Replaces the caller's listen address and, below, its log callback; other options pass
    // through.
    opts.listen = "127.0.0.1:0";
    opts.log = [this](const std::string& line) {
      // The relay logs from its own threads while a test may be calling Lines.
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
    auto s = relayd::RelayServer::Listen(opts);
    EXPECT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(s.value());
    serve_ = std::jthread([this] { server_->Serve(); });
  }
  ~TestRelay() {
    // Stop has to come before the join, since Serve keeps the thread busy until then, and both
    // before server_ is destroyed.
    server_->Stop();
    serve_.join();
  }
  std::string addr() const { return server_->Addr(); }
  int port() const { return server_->Port(); }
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
    // Returns false if the relay is still busy when the limit runs out.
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
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// The drovelin-relay program in a child process; stderr goes to `log_path`.
class RelayProcess {
 public:
  RelayProcess(std::vector<std::string> args, const std::string& log_path) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child applies these in the order they are added: the pipe becomes its standard output,
    // then the unused read end is closed and the log is opened, emptied, as standard error.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), DROVELIN_RELAY_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, DROVELIN_RELAY_BIN, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its copy of the write end, or reads would never see end of file after
    // the child exits.
    close(out[1]);
    out_ = fdopen(out[0], "r");
  }
  ~RelayProcess() {
    // A child that has already exited keeps its pid until waitpid collects it, so the signal
    // cannot reach another process.
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    fclose(out_);
  }
  // The first line on standard output: "listening on ADDR".
  std::string FirstLine() {
    // Each call takes the next line, up to 255 characters, and blocks until there is one; end of
    // file gives "".
    char line[256] = {};
    if (!fgets(line, sizeof line, out_)) return "";
    std::string s(line);
    if (HasSuffix(s, "\n")) s.pop_back();
    return s;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace drovelin::testing
