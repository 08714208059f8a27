// drovelin-relay: pairs two clients that ask for the same room and then copies bytes between
// them unchanged. Before pairing it speaks the relay frames; after "paired" it adds nothing.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "relayd/metrics.h"
#include "relayd/source_limits.h"

namespace drovelin::relayd {

inline constexpr const char* kDefaultListen = ":8080";
// Clients that have connected but are not paired yet (joining or waiting for a partner).
inline constexpr size_t kDefaultMaxWaiting = 1024;
// The share of those one source (IPv4 address, IPv6 /64) may hold, so it cannot lock out others.
inline constexpr size_t kDefaultMaxWaitingPerSource = 32;
// Room joins per source: a burst, then this many per second. A sweep of all million pairing
// codes from one source takes more than two days.
inline constexpr double kDefaultJoinRate = 5;
inline constexpr size_t kDefaultJoinBurst = 20;
// How long a client may wait alone in its room.
inline constexpr Duration kDefaultHoldTimeout = std::chrono::minutes(10);
// A paired connection with no traffic either way for this long is closed.
inline constexpr Duration kDefaultIdleTimeout = std::chrono::minutes(10);
// A waiting client gets a 0x01 byte this often, keeping NAT entries alive.
inline constexpr Duration kDefaultKeepAliveInterval = seconds(10);
// Time allowed for the "room:" and "auth:" frames.
inline constexpr Duration kDefaultFrameTimeout = seconds(30);
// Room names are short tokens (the program sends 32 hex characters).
inline constexpr size_t kMaxRoomNameLength = 128;

struct RelayOptions {
  std::string listen = kDefaultListen;
  std::string password;  // empty: no authentication
  size_t max_waiting = kDefaultMaxWaiting;
  size_t max_waiting_per_source = kDefaultMaxWaitingPerSource;
  double join_rate = kDefaultJoinRate;  // per second
  size_t join_burst = kDefaultJoinBurst;
  Duration hold_timeout = kDefaultHoldTimeout;
  Duration idle_timeout = kDefaultIdleTimeout;
  Duration keepalive_interval = kDefaultKeepAliveInterval;
  Duration frame_timeout = kDefaultFrameTimeout;
  // One line per pairing and per refusal; standard error when not set.
  std::function<void(const std::string&)> log;
};

struct RelayStats {
  size_t connections = 0;  // open client sockets
  size_t waiting = 0;      // clients not yet paired
  size_t pairs = 0;        // paired rooms still copying
  size_t threads = 0;      // client threads still running
  size_t sources = 0;      // sources the limits still remember
};

class RelayServer {
 public:
  static Result<std::unique_ptr<RelayServer>> Listen(RelayOptions options);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  int Port() const { return port_; }
  std::string Addr() const { return addr_; }
  // Accepts clients until Stop.
  void Serve();
  // Closes the listener and every client connection and waits for all client threads.
  void Stop();
  RelayStats Stats() const;
  RelayCounters Counters() const;

  struct Client;
  struct Room;

 private:
  RelayServer(int fd, RelayOptions options);
  void Log(const std::string& line);
  // Logs a refusal unless its source has had its share of log lines lately.
  // Counts every refusal by its kind.
  void LogRefusal(Refusal kind, const std::string& addr, const std::string& source,
                  const std::string& reason);
  // Answers a client refused before it got a thread, and closes it a little later.
  void RefuseOnArrival(Refusal kind, int fd, const std::string& addr, const std::string& source,
                       const std::string& reason, const std::string& answer);
  void CloseLingering(TimePoint now);
  void PruneSources();
  // Under mu_: the client stops counting as unpaired (once).
  void LeaveWaitingLocked(Client& c);
  void Refuse(Refusal kind, const std::shared_ptr<Client>& c, const std::string& reason,
              const std::string& answer);
  void HandleClient(std::shared_ptr<Client> c);
  Error Authenticate(const std::shared_ptr<Client>& c);
  void WaitForPartner(const std::shared_ptr<Client>& c, const std::string& room);
  void StartPair(const std::shared_ptr<Client>& waiter, const std::shared_ptr<Client>& joiner,
                 const std::string& room);
  void RunPump(const std::shared_ptr<Client>& c);
  void CloseClient(const std::shared_ptr<Client>& c);
  void ThreadDone();

  int listen_fd_;
  int wake_fd_;
  RelayOptions opts_;
  int port_ = 0;
  std::string addr_;

  mutable std::mutex mu_;  // guards the fields below and the state of every Client and Room
  std::condition_variable threads_cv_;
  bool stopping_ = false;
  std::set<std::shared_ptr<Client>> clients_;
  std::map<std::string, std::shared_ptr<Room>> rooms_;
  size_t waiting_ = 0;
  size_t pairs_ = 0;
  size_t threads_ = 0;
  uint64_t pairs_total_ = 0;
  std::array<uint64_t, static_cast<size_t>(Refusal::kCount)> refusals_{};
  // Bytes of pairs that have ended; live pairs are counted through their links.
  uint64_t bytes_done_ = 0;
  SourceTable sources_;
  // Serve's own: fds of refused clients and when to close them, oldest first.
  std::deque<std::pair<int, TimePoint>> lingering_;
  TimePoint next_prune_;
};

// Reads the password from a file, dropping one trailing line break.
Result<std::string> ReadPasswordFile(const std::string& path);

}  // namespace drovelin::relayd
