// Real loopback sockets and real folders for whole-session tests.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/conn.h"
#include "crypto/certificate.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"

namespace drovelin::testing {

// Two ends of one TCP connection on 127.0.0.1.
struct ConnPair {
  ConnPtr a, b;
};
ConnPair LoopbackPair();
// The same with TLS over it, handshake done: `a` is the client, `b` the server.
ConnPair TlsLoopbackPair();

// A certificate whose chain holds one arbitrary blob: enough for a device ID.
Certificate DummyCert();

// Collects log lines of one session end, safe from any thread.
class LogSink {
 public:
  TextCallback Callback();
  std::vector<std::string> Lines() const;
  bool Has(const std::string& line) const;
  bool HasContaining(const std::string& part) const;

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// The two ends of a session that sends `folder` and saves under `save`; an end that could not
// be made fails the test and is null.
struct SessionEnds {
  SimpleSenderPtr sender;
  SimpleReceiverPtr receiver;
};
SessionEnds NewSessionEnds(const std::filesystem::path& folder, const std::filesystem::path& save);

struct SessionErrors {
  Error send, recv;
};
// Runs sender.transfer and receiver.receive over a fresh TLS loopback connection, both with
// connection type `type`. `wrap_recv`, when set, wraps the receiver's end of the connection.
SessionErrors RunSession(SimpleSender& sender, SimpleReceiver& receiver,
                         const std::string& type = "LAN",
                         const std::function<ConnPtr(ConnPtr)>& wrap_recv = nullptr);

// Runs `script` as the sending end against receiver.receive; returns the receiver's error.
Error RunScripted(SimpleReceiver& receiver, const std::function<void(Conn&, Reader&)>& script,
                  const std::string& type = "LAN");

// A file with `size` bytes of a pattern that depends on `seed`.
void MakeFile(const std::filesystem::path& p, size_t size, int seed = 1, uint32_t mode = 0644,
              int64_t mtime = 1600000000);
std::string Pattern(size_t size, int seed);
// A file with `content` whose modification time is `sec` seconds and `nsec` nanoseconds.
void MakeStamped(const std::filesystem::path& p, const std::string& content, int64_t sec,
                 long nsec = 0);
int64_t MtimeOf(const std::filesystem::path& p);
// The mode this system shows for a writable file made with `mode`: Windows keeps no permission
// bits and shows 0644 for every file that can be written.
uint32_t ShownMode(uint32_t mode);

struct Meta {
  bool dir = false;
  std::string content;
  uint32_t mode = 0;
  int64_t mtime = 0;
  bool operator==(const Meta&) const = default;
};
// Every entry under `root`, by relative path.
std::map<std::string, Meta> Snapshot(const std::filesystem::path& root,
                                     bool with_dir_times = false);

}  // namespace drovelin::testing
