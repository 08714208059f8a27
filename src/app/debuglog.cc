/*
 * Ships log records to a collector, each in its own HTTP POST, without making the logging caller
 * wait for the network. Log, Event and Status all go through send, which adds the device and time
 * and offers the record to the queue of the current Session. A detached thread running sendLoop
 * takes records out in order and posts them. Start creates a new Session for each run and Stop
 * only signals the old one, so a thread still finishing cannot disturb a later run.
 */
#include "app/debuglog.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <thread>

#include "core/channel.h"
#include "core/context.h"
#include "core/strings.h"
#include "core/tcp.h"

namespace drovelin::debuglog {
namespace {

// Doubles in DrainResponse as the mark for "length not known yet".
constexpr size_t kMaxResponseBytes = 64 * 1024;

// One run of the facility: the collector, the queue and the stop signal of its thread.
struct Session {
  // Owned jointly by State and the sending thread, so it stays valid for the thread after Stop has
  // dropped the other reference.
  std::string host;
  int port = 0;
  Channel<LogEntry> queue{kQueueCapacity};
  ContextPtr stop;
  CancelFunc signal_stop;
};

struct State {
  std::shared_mutex mu;  // guards started, device and session
  bool started = false;
  std::string device;
  std::shared_ptr<Session> session;
};

State& state() {
  static State* s = new State;  // lives to the end of the process; the sender may outlast main
  return *s;
}

// Reads the collector's answer to its end (headers plus a Content-Length body, or up to the
// close); its content does not matter.
void DrainResponse(Conn& conn) {
  std::string got;
  char buf[4096];
  size_t want = kMaxResponseBytes;
  while (got.size() < want) {
    auto n = conn.Read(buf, sizeof buf);
    if (!n.ok()) return;
    got.append(buf, *n);
    size_t end = got.find("\r\n\r\n");
    // Once the headers have given a length, later rounds only count bytes.
    if (end == std::string::npos || want != kMaxResponseBytes) continue;
    std::string head = ToLower(got.substr(0, end));
    size_t at = head.find("\r\ncontent-length:");
    if (at != std::string::npos) {
      // Skips the 4 bytes of the blank line, then adds the body length; 17 is the length of the
      // searched text. With `end` at 80 and "Content-Length: 2", reading stops at 86 bytes.
      want = end + 4 + std::strtoull(head.c_str() + at + 17, nullptr, 10);
    }
  }
}

// One POST, bounded as a whole by kPostTimeout. The outcome is not examined.
void Post(const Session& s, const std::string& body) {
  // Taken before dialling, so connecting uses up the same two seconds: a dial of 0.5 s leaves 1.5
  // s for the exchange.
  TimePoint deadline = After(kPostTimeout);
  std::string hostport = s.host + ":" + std::to_string(s.port);
  auto conn = DialTcp(nullptr, hostport, kPostTimeout);
  if (!conn.ok()) return;
  (*conn)->SetDeadline(deadline);
  std::string request =
      "POST /log HTTP/1.1\r\nHost: " + hostport +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  if (!(*conn)->Write(request.data(), request.size())) DrainResponse(**conn);
  IgnoreError((*conn)->Close(), "the record was sent or dropped; log delivery is best effort");
}

void sendLoop(std::shared_ptr<Session> s) {
  while (!s->stop->Done()) {
    auto entry = s->queue.Recv(s->stop);
    // Stop may be signalled during the wait; a record received at that moment is dropped.
    if (!entry || s->stop->Done()) return;
    Post(*s, EncodeEntry(*entry));
  }
}

void send(LogEntry entry) {
  std::shared_ptr<Session> session;
  {
    // The shared lock lets several threads log at once. The copied pointer keeps the session alive
    // if Stop runs before the record is queued.
    std::shared_lock lock(state().mu);
    if (!state().started) return;
    entry.Device = state().device;
    session = state().session;
  }
  // Stamped on logging, so time spent in the queue does not shift it.
  entry.Timestamp = UnixMillis(std::chrono::system_clock::now());
  session->queue.TrySend(std::move(entry));  // full: dropped
}

}  // namespace

std::string EncodeEntry(const LogEntry& e) {
  nlohmann::ordered_json j;
  j["d"] = e.Device;
  j["t"] = e.Timestamp;
  j["l"] = e.Level;
  j["m"] = e.Message;
  j["k"] = e.Kind;
  // Log text may hold bytes that are not valid UTF-8. By default dump would throw on them; here
  // they become replacement characters.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string CollectorURL(const std::string& collector, int port) {
  return Sprintf("http://%s:%d/log", collector.c_str(), port);
}

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Error Start(const std::string& device, const std::string& collector) {
  return StartWithPort(device, collector, kCollectorPort);
}

Error StartWithPort(const std::string& device, const std::string& collector, int port) {
  std::unique_lock lock(state().mu);
  if (state().started) return {};
  state().device = device;
  // The device name is stored but nothing is started, so a later Start with a collector still
  // works.
  if (collector.empty()) return {};
  auto s = std::make_shared<Session>();
  s->host = collector;
  s->port = port;
  // Must be set before the thread starts, as sendLoop reads `stop` at once.
  std::tie(s->stop, s->signal_stop) = WithCancel(Background());
  std::thread(sendLoop, s).detach();
  state().session = std::move(s);
  state().started = true;
  return {};
}

// Does not wait for the thread: a POST under way may still finish after this returns.
void Stop() {
  std::unique_lock lock(state().mu);
  if (!state().started) return;
  state().started = false;
  state().session->signal_stop();
  state().session.reset();
}

bool Started() {
  std::shared_lock lock(state().mu);
  return state().started;
}

void Log(const std::string& message) {
  // Other spellings such as "PROGRESS" pass, and Event and Status are not filtered.
  if (Contains(message, "progress") || Contains(message, "Progress")) return;
  send({"", 0, "INFO", message, "log"});
}

void Event(const std::string& name, const std::string& detail) {
  send({"", 0, "EVENT", name + ": " + detail, "event"});
}

void Status(const std::string& message) {
  send({"", 0, "STATUS", message, "status"});
}

}  // namespace drovelin::debuglog
