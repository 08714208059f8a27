// The sender's side of connection set-up: waits on the direct TLS listener, announces the
// pairing code on the LAN and joins one relay room per configured relay, all at once; the first
// connection whose TLS handshake completes wins.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connect/conn_type.h"
#include "connect/direct.h"
#include "connect/race_queue.h"
#include "core/context.h"
#include "core/log.h"
#include "core/task_group.h"
#include "crypto/certificate.h"
#include "discovery/local_discovery.h"
#include "protocol/device_id.h"

namespace drovelin {

// An invited device must have been heard from again within this pause.
inline constexpr Duration kInviteRecheckPause = milliseconds(500);
// Handshakes (with their proofs) of direct connections run in parallel, at most this many at
// once, so a few silent clients cannot hold up the real receiver; more wait in the backlog.
inline constexpr size_t kMaxConcurrentHandshakes = 16;
// A relay room is joined again after a peer failed there, after this pause.
inline constexpr Duration kRelayRejoinPause = seconds(1);

class UnifiedListener {
 public:
  UnifiedListener(Certificate cert, ::drovelin::DeviceID id, std::unique_ptr<DirectListener> direct,
                  std::vector<std::string> relays, std::string code,
                  std::vector<std::string> extra_subnets, ConnectionStatusCallback on_status,
                  TextCallback on_log);
  // Waits for the tasks of an earlier Accept, which were told to stop when it returned.
  ~UnifiedListener();
  UnifiedListener(const UnifiedListener&) = delete;
  UnifiedListener& operator=(const UnifiedListener&) = delete;

  // Announces the code (and the direct port) on the LAN. The service stays attached even when
  // starting it failed.
  Error StartLocalDiscovery();
  // Refuse every connection that did not prove the pairing code (older peers included).
  void SetRequireCodeProof(bool on) { requireCodeProof = on; }
  // Races the direct listener and the relays until one connection passes the handshake and
  // the code proof. A peer that fails either is dropped and the wait goes on; after
  // kMaxFailedProofs failed proofs the wait ends with "too many wrong pairing attempts".
  Result<UnifiedConnPtr> Accept(const ContextPtr& ctx);
  // Invites a device that discovery has listed to receive from us.
  Error SendInvite(const DiscoveredDevice& device);
  // The "tcp://ip:port" addresses discovery announces for the direct port.
  std::vector<std::string> GetDirectAddresses() const;

  int Port() const { return directListener->Port(); }
  ::drovelin::DeviceID DeviceID() const { return deviceID; }
  std::shared_ptr<::drovelin::LocalDiscovery> LocalDiscovery() const;
  // The pairing code (the one discovery generated when none was given).
  std::string Code() const;

  DevicePtr GetDevice(const std::string& fingerprint) const;
  void SetDeviceFoundCallback(::drovelin::LocalDiscovery::DeviceCallback fn);
  void SetDeviceLostCallback(::drovelin::LocalDiscovery::DeviceCallback fn);

  // Stops discovery, then closes the direct listener and returns that close's error.
  Error Close();

 private:
  struct Wait;
  void log(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void directTask(const std::shared_ptr<Wait>& wait);
  void serveDirect(const std::shared_ptr<Wait>& wait, const TcpConnPtr& tcp,
                   const TlsConfigPtr& tls);
  void relayTask(const std::shared_ptr<Wait>& wait, const std::string& relay_addr);
  // A peer that failed its handshake or proof: logged, counted when it was a wrong code.
  void peerFailed(const std::shared_ptr<Wait>& wait, const std::string& from, const Error& err);

  Certificate cert;
  ::drovelin::DeviceID deviceID;
  std::shared_ptr<DirectListener> directListener;
  std::shared_ptr<::drovelin::LocalDiscovery> localDiscovery;  // guarded by mu_
  std::vector<std::string> relayAddrs;
  std::string code;  // guarded by mu_
  std::vector<std::string> extraSubnets;
  ConnectionStatusCallback onStatus;
  TextCallback onLog;
  bool requireCodeProof = false;

  mutable std::mutex mu_;  // guards localDiscovery and code
  // Waiting tasks; each Accept ends its own race before it returns.
  TaskGroup tasks_;
};

using UnifiedListenerPtr = std::shared_ptr<UnifiedListener>;

// The callbacks are copied in; ones set on the owner later do not reach the listener.
Result<UnifiedListenerPtr> NewUnifiedListener(const Certificate& cert,
                                              std::vector<std::string> relay_addrs,
                                              std::string code,
                                              std::vector<std::string> extra_subnets,
                                              ConnectionStatusCallback on_status,
                                              TextCallback on_log);

}  // namespace drovelin
