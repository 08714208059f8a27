// The sending end of one transfer session: manifest, one offer per file with skip and resume,
// data in blocks with a running CRC-32 and acknowledgements at the connection's rhythm, and
// batches of small files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connect/conn_type.h"
#include "core/context.h"
#include "core/io.h"
#include "core/log.h"
#include "crypto/certificate.h"
#include "protocol/messages.h"
#include "transfer/rate_limiter.h"
#include "transfer/scan.h"
#include "transfer/transfer_clock.h"

namespace drovelin {

class DirectListener;
class SessionConn;
class LocalDiscovery;
class UnifiedListener;
class SimpleSender;
using SimpleSenderPtr = std::shared_ptr<SimpleSender>;

// Scans `paths` (files and folders) into a ready sender; the entries are relative to the
// parent folder of the first path.
Result<SimpleSenderPtr> NewSimpleSender(const std::vector<std::string>& paths,
                                        const ScanProgressCallback& progress,
                                        const Certificate& cert);

class SimpleSender {
 public:
  SimpleSender(Certificate cert, DeviceID id, std::string base_path, std::vector<FileEntry> files,
               int64_t total_size);
  SimpleSender(const SimpleSender&) = delete;
  SimpleSender& operator=(const SimpleSender&) = delete;

  void SetProgressCallback(ProgressCallback cb) { onProgress = std::move(cb); }
  void SetFileStartCallback(FileEventCallback cb) { onFileStart = std::move(cb); }
  void SetFileCompleteCallback(FileEventCallback cb) { onFileComplete = std::move(cb); }
  void SetFileSkipCallback(FileSkipCallback cb) { onFileSkip = std::move(cb); }
  void SetConnectionStatusCallback(ConnectionStatusCallback cb) {
    onConnectionStatus = std::move(cb);
  }
  void SetPeerHostnameCallback(TextCallback cb) { onPeerHostname = std::move(cb); }
  void SetLogCallback(TextCallback cb) { onLog = std::move(cb); }
  void SetWaitingConfirmCallback(std::function<void(const std::string&, int64_t)> cb) {
    onWaitingConfirm = std::move(cb);
  }
  // Set: every connection waits for this answer after its handshake, before the manifest.
  void SetVerifyCallback(VerifyCallback cb) { onVerify = std::move(cb); }
  void SetExtraSubnets(std::vector<std::string> subnets) { extraSubnets = std::move(subnets); }
  // Batching of small files is on by default; off sends every file the ordinary way (for
  // measurements and peers that do not batch).
  void SetSmallFileBatching(bool on) { batching_ = on; }
  // Strict mode: only a receiver that proved the pairing code gets the files; an older
  // program that speaks "bep/1.0" alone is refused. Set before StartUnifiedListener.
  void SetRequireCodeProof(bool on) { requireCodeProof = on; }

  const ::drovelin::DeviceID& DeviceID() const { return deviceID; }
  int64_t TotalSize() const { return totalSize; }
  int FileCount() const;
  const std::vector<FileEntry>& Files() const { return files; }
  const std::string& BasePath() const { return basePath; }
  const std::vector<std::string>& SkippedFilePaths() const { return skippedFilePaths; }

  // Runs the whole session over `conn` once and closes it. Called on the task that made the
  // connection, after setActiveConn.
  Error transfer(const ConnPtr& conn);

  void setActiveConn(ConnPtr conn);
  void clearActiveConn();
  // The connection machinery of the listener side; Close stops each that is set.
  void SetStopHooks(std::function<void()> stop_discovery, std::function<void()> close_direct,
                    std::function<void()> close_unified);
  // Safe from another task while transfer runs: the blocked read or write fails at once. When
  // the context was cancelled, the receiver is told first.
  Error Close();

  // Meeting the receiver (sender_connect.cc). Returns the direct port.
  Result<int> StartUnifiedListener(const std::vector<std::string>& relay_addrs,
                                   const std::string& code);
  std::shared_ptr<::drovelin::UnifiedListener> UnifiedListener() const;
  // Waits on a listener made elsewhere (one without LAN announcing, say) instead.
  void UseUnifiedListener(std::shared_ptr<::drovelin::UnifiedListener> listener);
  std::string LocalCode() const;
  // Waits for the receiver on every way at once, then runs the session.
  Error WaitForReceiver(const ContextPtr& wait_ctx);
  // The older pair: the direct listener and one relay.
  Result<int> StartDirectListener();
  Error WaitForReceiverWithRelay(const ContextPtr& wait_ctx, const std::string& relay_addr,
                                 const std::string& code);

  // Set by the connection step before transfer.
  ConnType connType;
  int ackWindow = kAckWindowOlderPeer;  // ChunkAcks the receiver may owe (AckWindowFor)
  std::shared_ptr<AdaptiveRateLimiter> rateLimiter;
  ContextPtr ctx;

  // Read by the owner after transfer has returned.
  int64_t FilesSent = 0;
  int64_t FilesSkipped = 0;
  int64_t FilesFailed = 0;  // could not be sent as scanned: deleted, unreadable, shorter
  int64_t BytesSent = 0;    // content bytes that left this end
  int64_t BytesSkipped = 0;
  // From the first content byte written to the receiver's final acknowledgement.
  int64_t TransferMillis() const { return clock_.Millis(); }

  struct FailedFile {
    std::string path;
    std::string reason;
  };
  const std::vector<FailedFile>& FailedFiles() const { return failedFiles; }

  const Certificate& cert() const { return cert_; }
  const std::vector<std::string>& extra_subnets() const { return extraSubnets; }
  const ConnectionStatusCallback& connection_status_callback() const { return onConnectionStatus; }

 private:
  class Session;
  friend class Session;
  friend Result<SimpleSenderPtr> NewSimpleSender(const std::vector<std::string>& paths,
                                                 const ScanProgressCallback& progress,
                                                 const Certificate& cert);

  void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  bool Cancelled() const { return ctx && ctx->Done(); }

  Certificate cert_;
  ::drovelin::DeviceID deviceID;
  std::string basePath;
  // Top-level names of picks outside basePath, with the folder each one is in.
  std::map<std::string, std::string> outsideRoots;
  std::vector<FileEntry> files;
  int64_t totalSize = 0;
  std::vector<std::string> extraSubnets;

  void refreshStopHooks();

  mutable std::mutex connMu;  // guards the connection, listeners and stop hooks below
  ConnPtr activeConn;
  std::shared_ptr<SessionConn> sessionConn;  // while transfer runs
  std::shared_ptr<::drovelin::UnifiedListener> unifiedListener;
  std::shared_ptr<DirectListener> directListener;
  std::shared_ptr<LocalDiscovery> localDiscovery;
  std::function<void()> stopDiscovery, closeDirectListener, closeUnifiedListener;

  ProgressCallback onProgress;
  FileEventCallback onFileStart, onFileComplete;
  FileSkipCallback onFileSkip;
  ConnectionStatusCallback onConnectionStatus;
  TextCallback onPeerHostname, onLog;
  std::function<void(const std::string&, int64_t)> onWaitingConfirm;
  VerifyCallback onVerify;

  std::vector<std::string> skippedFilePaths;
  std::vector<FailedFile> failedFiles;
  TransferClock clock_;
  bool receiverAnswered = false;  // a valid ManifestAck arrived
  bool userDeclined = false;      // our user said the verification codes differ
  bool batching_ = true;
  bool requireCodeProof = false;
};

}  // namespace drovelin
