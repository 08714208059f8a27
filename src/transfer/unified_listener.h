// The sender's side of connection set-up: waits on the direct TLS listener, announces the
// pairing code on the LAN and joins one relay room per configured relay, all at once; the first
// connection whose TLS handshake completes wins.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/task_group.h"
#include "crypto/certificate.h"
#include "discovery/local_discovery.h"
#include "protocol/device_id.h"
#include "transfer/conn_type.h"
#include "transfer/direct.h"
#include "transfer/race_queue.h"
#include "transfer/session_callbacks.h"

namespace drovelin {

// An invited device must have been heard from again within this pause.
inline constexpr Duration kInviteRecheckPause = milliseconds(500);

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
  // Races the direct listener and the relays once.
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
  void log(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void directTask(const ContextPtr& ctx, const RaceQueuePtr& queue);
  void relayTask(const ContextPtr& ctx, const std::string& relay_addr, const RaceQueuePtr& queue);

  Certificate cert;
  ::drovelin::DeviceID deviceID;
  std::shared_ptr<DirectListener> directListener;
  std::shared_ptr<::drovelin::LocalDiscovery> localDiscovery;  // guarded by mu_
  std::vector<std::string> relayAddrs;
  std::string code;  // guarded by mu_
  std::vector<std::string> extraSubnets;
  ConnectionStatusCallback onStatus;
  TextCallback onLog;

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
