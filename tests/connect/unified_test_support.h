// Helpers of the listener and connector tests: the real drovelin-relay program on loopback,
// a certificate per end, and thread-safe recorders of log lines and status reports.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "connect/conn_type.h"
#include "core/log.h"
#include "crypto/certificate.h"

namespace drovelin::testing {

// The relay program built next to the test binary, started on 127.0.0.1 with a chosen port.
class RelayProcess {
 public:
  explicit RelayProcess(const std::string& password = "") {
    namespace fs = std::filesystem;
    fs::path bin = fs::read_symlink("/proc/self/exe").parent_path() / "drovelin-relay";
    std::vector<std::string> args = {bin.string(), "--listen", "127.0.0.1:0"};
    if (!password.empty()) {
      pwfile_ = (fs::temp_directory_path() /
                 ("race-relay-pw-" + std::to_string(getpid()) + "-" + std::to_string(counter()++)))
                    .string();
      FILE* f = std::fopen(pwfile_.c_str(), "w");
      std::fputs(password.c_str(), f);
      std::fclose(f);
      args.push_back("--password-file");
      args.push_back(pwfile_);
    }
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    char line[256] = {};
    if (in && std::fgets(line, sizeof line, in)) {
      std::string text = line;
      const std::string head = "listening on ";
      if (text.rfind(head, 0) == 0) addr_ = text.substr(head.size(), text.find('\n') - head.size());
    }
    if (in) std::fclose(in);
    EXPECT_FALSE(addr_.empty()) << "drovelin-relay did not start (is it built? " << bin << ")";
  }
  ~RelayProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!pwfile_.empty()) std::remove(pwfile_.c_str());
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  const std::string& addr() const { return addr_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  std::string addr_;
  std::string pwfile_;
};

// One real certificate per device; generated once per process.
inline const Certificate& CertA() {
  static Certificate c = *GenerateCertificate();
  return c;
}
inline const Certificate& CertB() {
  static Certificate c = *GenerateCertificate();
  return c;
}
inline DeviceID IdOf(const Certificate& c) {
  return *DeviceIDFromCert(c);
}

class Recorder {
 public:
  TextCallback Log() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
  }
  ConnectionStatusCallback Status() {
    return [this](const ConnectionStatus& s) {
      std::lock_guard lock(mu_);
      status_.push_back(s);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<ConnectionStatus> Statuses() const {
    std::lock_guard lock(mu_);
    return status_;
  }
  // Lines in the order they came, keeping only those that start with one of `prefixes`.
  std::vector<std::string> LinesStarting(const std::vector<std::string>& prefixes) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      for (const auto& p : prefixes) {
        if (l.rfind(p, 0) == 0) {
          out.push_back(l);
          break;
        }
      }
    }
    return out;
  }

 private:
  mutable std::mutex mu_;  // guards lines_ and status_
  std::vector<std::string> lines_;
  std::vector<ConnectionStatus> status_;
};

}  // namespace drovelin::testing
