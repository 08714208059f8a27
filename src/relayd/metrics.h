// Counters of a running relay, served as plain text (the Prometheus text format) to a
// monitoring agent on a local address.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/tcp.h"

namespace drovelin::relayd {

// Why the relay turned a client away; each has its own counter.
enum class Refusal {
  kSourceBusy,  // its source already holds its share of waiting places
  kServerBusy,  // every waiting place is taken
  kProtocol,    // no valid room frame
  kJoinRate,    // its source joins rooms too fast
  kAuth,        // missing or wrong password
  kRoomFull,    // the room already has its pair
  kNoPartner,   // waited alone longer than the hold time
  kCount,
};
const char* RefusalName(Refusal r);

struct RelayCounters {
  size_t rooms_waiting = 0;  // rooms with one client waiting for its partner
  size_t clients_waiting = 0;
  size_t pairs_active = 0;
  uint64_t pairs_total = 0;
  uint64_t bytes_forwarded = 0;
  std::array<uint64_t, static_cast<size_t>(Refusal::kCount)> refusals{};
};

std::string RenderMetrics(const RelayCounters& c);

// True when every address `host` names is a loopback address.
bool IsLoopbackHost(const std::string& host);

// Answers every HTTP GET with the current counters. Each request is read and answered within a
// short time limit, one at a time: a stuck client delays the next scrape, it cannot hold a thread.
class MetricsServer {
 public:
  // Refuses an address that is not loopback unless `any_address`: the counters tell about the
  // relay's users, so reaching them from outside must be a deliberate choice.
  static Result<std::unique_ptr<MetricsServer>> Listen(const std::string& addr, bool any_address,
                                                       std::function<RelayCounters()> counters);
  std::string Addr() const { return listener_->Addr(); }
  // Answers requests until Stop.
  void Serve();
  void Stop() { IgnoreError(listener_->Close(), "stopping: nothing waits on the result"); }

 private:
  MetricsServer(std::unique_ptr<TcpListener> l, std::function<RelayCounters()> counters)
      : listener_(std::move(l)), counters_(std::move(counters)) {}
  void Answer(TcpConn& conn);
  std::unique_ptr<TcpListener> listener_;
  std::function<RelayCounters()> counters_;
};

}  // namespace drovelin::relayd
