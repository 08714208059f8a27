// The receiver's side of connection set-up: a typed address first, then a LAN search for the
// sender of the pairing code, with the relays joining after a head start; the first TLS
// connection wins.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connect/code_proof.h"
#include "connect/conn_type.h"
#include "connect/race_queue.h"
#include "core/context.h"
#include "core/log.h"
#include "core/task_group.h"
#include "crypto/certificate.h"
#include "discovery/local_discovery.h"
#include "protocol/device_id.h"

namespace drovelin {

inline constexpr Duration kDirectAddrTimeout = seconds(5);
inline constexpr Duration kLanTaskTimeout = seconds(7);
inline constexpr Duration kSenderSearchTimeout = seconds(10);
inline constexpr Duration kLanDialTimeout = seconds(30);
// The LAN search gets this long on its own before the relays are tried as well.
inline constexpr Duration kRelayHeadStart = seconds(2);

// Outcome of dialling every address of a device at once.
struct DialAllOutcome {
  UnifiedConnPtr conn;  // the winner, if any
  Error last;           // the most recent failure
  Error ended;          // set when the limit or the caller's context ended the wait first
};

class UnifiedConnector {
 public:
  UnifiedConnector(Certificate cert, ::drovelin::DeviceID id, std::vector<std::string> relays,
                   std::string code, std::string direct_addr, std::vector<std::string> subnets,
                   std::string alias, ConnectionStatusCallback on_status,
                   TextCallback on_discovery_log);
  // Waits for attempts still running; each group was told to stop when its wait returned.
  ~UnifiedConnector();
  UnifiedConnector(const UnifiedConnector&) = delete;
  UnifiedConnector& operator=(const UnifiedConnector&) = delete;

  // Refuse a sender that did not prove the pairing code (older programs included).
  void SetRequireCodeProof(bool on) { requireCodeProof = on; }
  // The whole sequence: typed address, then LAN, then the relays as well. A wrong code (or a
  // strict-mode refusal) on any way ends it at once: the same code cannot do better elsewhere.
  Result<UnifiedConnPtr> Connect(const ContextPtr& ctx);
  Result<UnifiedConnPtr> ConnectByDirectAddr(const ContextPtr& ctx);
  Result<UnifiedConnPtr> ConnectByLocalDiscovery(const ContextPtr& ctx);
  // All addresses at once; the first handshake with the device `fingerprint` names wins. A
  // peer with another ID (or any peer, when `fingerprint` is empty) is dropped with
  // "device ID mismatch".
  Result<UnifiedConnPtr> tryDirectConnect(const ContextPtr& ctx,
                                          const std::vector<std::string>& addrs,
                                          const std::string& fingerprint);
  Result<UnifiedConnPtr> tryDirectConnectWithTimeout(const ContextPtr& ctx,
                                                     const std::vector<std::string>& addrs,
                                                     Duration limit,
                                                     const std::string& fingerprint);
  Result<UnifiedConnPtr> connectByAnyRelay(const ContextPtr& ctx);
  Result<UnifiedConnPtr> connectByOneRelay(const ContextPtr& ctx, const std::string& relay_addr);

  // The parallel dials under `limit`; `report` sends a "direct" status per attempt.
  DialAllOutcome dialAll(const ContextPtr& ctx, const std::vector<std::string>& addrs,
                         Duration limit, const std::string& fingerprint, bool report);

  // Stops the discovery service of the last search, if any. Always succeeds.
  Error Close();
  std::shared_ptr<::drovelin::LocalDiscovery> LocalDiscovery() const;

 private:
  void log(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void reportStatus(const ConnectionStatus& status) const;
  void lanTask(const ContextPtr& race, const RaceQueuePtr& queue);
  void relayTask(const ContextPtr& race, const RaceQueuePtr& queue);
  void dialOne(const ContextPtr& ctx, const std::string& addr, int index, int total,
               const std::string& fingerprint, bool report, const RaceQueuePtr& queue);

  CodeProofPolicy policy() const { return CodeProofPolicy{code, requireCodeProof}; }

  Certificate cert;
  ::drovelin::DeviceID deviceID;
  std::vector<std::string> relayAddrs;
  std::string code;
  bool requireCodeProof = false;
  std::string directAddr;
  std::string alias;
  std::vector<std::string> extraSubnets;
  std::shared_ptr<::drovelin::LocalDiscovery> localDiscovery;  // guarded by mu_
  ConnectionStatusCallback onStatus;
  TextCallback onDiscoveryLog;

  mutable std::mutex mu_;  // guards localDiscovery
  TaskGroup tasks_;
};

using UnifiedConnectorPtr = std::shared_ptr<UnifiedConnector>;

Result<UnifiedConnectorPtr> NewUnifiedConnector(
    const Certificate& cert, std::vector<std::string> relay_addrs, std::string code,
    std::string direct_addr, std::vector<std::string> extra_subnets, std::string alias,
    ConnectionStatusCallback on_status, TextCallback on_discovery_log);

}  // namespace drovelin
