// The receiving end of one transfer session: answers the manifest, makes the folders, decides
// skip / resume / accept per file, writes into ".partial" files, checks each CRC-32 and only
// then gives a file its final name; small files arrive in checksummed batches.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connect/conn_type.h"
#include "core/context.h"
#include "core/log.h"
#include "crypto/certificate.h"
#include "protocol/messages.h"
#include "transfer/receiver_paths.h"
#include "transfer/transfer_clock.h"

namespace drovelin {

class LocalDiscovery;
class SessionConn;
class UnifiedConnector;
class SimpleReceiver;
using SimpleReceiverPtr = std::shared_ptr<SimpleReceiver>;

// `outputPath` is the save folder ("." when empty).
Result<SimpleReceiverPtr> NewSimpleReceiver(const std::string& outputPath, const Certificate& cert);

class SimpleReceiver {
 public:
  SimpleReceiver(Certificate cert, ::drovelin::DeviceID id, std::string output_path);
  SimpleReceiver(const SimpleReceiver&) = delete;
  SimpleReceiver& operator=(const SimpleReceiver&) = delete;

  void SetProgressCallback(ProgressCallback cb) { onProgress = std::move(cb); }
  void SetFileStartCallback(FileEventCallback cb) { onFileStart = std::move(cb); }
  void SetFileCompleteCallback(FileEventCallback cb) { onFileComplete = std::move(cb); }
  void SetFileSkipCallback(FileSkipCallback cb) { onFileSkip = std::move(cb); }
  void SetManifestCallback(std::function<void(int, int64_t)> cb) { onManifest = std::move(cb); }
  void SetPeerHostnameCallback(TextCallback cb) { onPeerHostname = std::move(cb); }
  void SetDiscoveryLogCallback(TextCallback cb) { onDiscoveryLog = std::move(cb); }
  // Set: every connection waits for this answer after its handshake, before the manifest is read.
  void SetVerifyCallback(VerifyCallback cb) { onVerify = std::move(cb); }
  void SetConnectionStatusCallback(ConnectionStatusCallback cb) {
    onConnectionStatus = std::move(cb);
  }
  void SetSkipSummaryCallback(
      std::function<void(int, int64_t, const std::vector<std::string>&)> cb) {
    onSkipSummary = std::move(cb);
  }
  void SetExtraSubnets(std::vector<std::string> subnets) { extraSubnets = std::move(subnets); }
  void SetAlias(std::string a) { alias = std::move(a); }
  // Strict mode: refuse a sender that did not prove the pairing code (older programs too).
  void SetRequireCodeProof(bool on) { requireCodeProof = on; }

  const ::drovelin::DeviceID& DeviceID() const { return deviceID; }
  const std::string& OutputPath() const { return outputPath; }
  const std::vector<std::string>& extra_subnets() const { return extraSubnets; }
  const std::string& Alias() const { return alias; }
  const Certificate& cert() const { return cert_; }
  const ConnectionStatusCallback& connection_status_callback() const { return onConnectionStatus; }
  // Lines of the connection steps go through the receiver's log as well.
  void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // Runs the whole session over `conn` once and closes it.
  Error receive(const ConnPtr& conn);
  int64_t chunkAckInterval() const;
  bool isProtectedFile(const std::string& path) const {
    return ::drovelin::isProtectedFile(protectedFiles, path);
  }

  void setActiveConn(ConnPtr conn);
  void clearActiveConn();
  // The relay connection and discovery machinery of the connector; Close stops each.
  void SetRelayConn(ConnPtr conn);
  void SetStopHooks(std::function<void()> stop_discovery, std::function<void()> stop_connector);
  // Safe from another task while receive runs. When the context was cancelled, the sender is
  // told first.
  Error Close();

  // Reaching the sender (receiver_connect.cc); each runs the session once connected.
  Error ConnectWithOptions(const ContextPtr& c, const std::string& code,
                           const std::vector<std::string>& relay_addrs,
                           const std::string& direct_addr);
  Error Connect(const ContextPtr& c, const std::string& code,
                const std::vector<std::string>& relay_addrs);
  // The older entry points: LAN only, LAN only with its own search, one relay.
  Error ConnectLocal(const ContextPtr& c, const std::string& code);
  Error ConnectByLocalCode(const ContextPtr& c, const std::string& code);
  Error ConnectToRelay(const ContextPtr& c, const std::string& relay_addr, const std::string& code);

  // Set by the connector before receive.
  ConnType connType;
  // ChunkAcks the sender may be owed (AckWindowFor). Above one, this end sends each once the
  // writer thread has stored its block: when a later block arrives and finds it stored, or at
  // once while none has.
  int ackWindow = kAckWindowOlderPeer;
  ContextPtr ctx;
  // Lower-case absolute paths that are never written; built at creation.
  ProtectedSet protectedFiles;

  // Read by the owner after receive has returned.
  int64_t FilesReceived = 0;
  int64_t FilesSkipped = 0;
  int64_t BytesReceived = 0;
  int64_t BytesSkipped = 0;
  // From the first content byte read to the sender's TransferComplete.
  int64_t TransferMillis() const { return clock_.Millis(); }

 private:
  class Session;
  friend class Session;

  TransferClock clock_;

  bool Cancelled() const { return ctx && ctx->Done(); }

  Certificate cert_;
  ::drovelin::DeviceID deviceID;
  std::string outputPath;
  std::vector<std::string> extraSubnets;
  std::string alias;
  bool requireCodeProof = false;

  void refreshStopHooks();
  std::shared_ptr<UnifiedConnector> adoptConnector(std::shared_ptr<UnifiedConnector> connector);

  std::mutex connMu;  // guards the connections, connector, discovery and stop hooks below
  ConnPtr activeConn;
  std::shared_ptr<SessionConn> sessionConn;  // while receive runs
  std::shared_ptr<UnifiedConnector> unifiedConnector;
  std::shared_ptr<LocalDiscovery> localDiscovery;
  ConnPtr relayConn;
  std::function<void()> stopDiscovery, stopConnector;

  ProgressCallback onProgress;
  FileEventCallback onFileStart, onFileComplete;
  FileSkipCallback onFileSkip;
  std::function<void(int, int64_t)> onManifest;
  TextCallback onPeerHostname, onDiscoveryLog;
  ConnectionStatusCallback onConnectionStatus;
  VerifyCallback onVerify;
  std::function<void(int, int64_t, const std::vector<std::string>&)> onSkipSummary;
};

}  // namespace drovelin
