/*
 * Runs the receiving side of a transfer over a connection that is already made. receive() confirms
 * the verification code if asked to, wraps the connection in a SessionConn and lets Session::Run
 * read the manifest, acknowledge it and hand each message to its handler until the sender
 * completes or something fails. Close() shares the connection pointers with receive() under
 * connMu, so it can act on a running session. A second thread creates the manifest's folders
 * meanwhile and is joined before the final acknowledgement.
 */
#include "transfer/receiver.h"

#include <cstdarg>
#include <exception>

#include "connect/connect_util.h"
#include "connect/tcp_tuning.h"
#include "core/file.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/sys.h"
#include "platform/file.h"
#include "transfer/receiver_session.h"
#include "transfer/scan.h"
#include "transfer/session_conn.h"

namespace drovelin {

// An empty `outputPath` means the current folder. The path is made absolute here, so a later
// change of the working directory does not move the save folder.
Result<SimpleReceiverPtr> NewSimpleReceiver(const std::string& outputPath,
                                            const Certificate& cert) {
  auto id = DeviceIDFromCert(cert);
  if (!id.ok()) return Wrap("get device ID", id.error());
  auto abs = AbsPath(outputPath.empty() ? "." : outputPath);
  if (!abs.ok()) return Wrap("get absolute path", abs.error());
  return std::make_shared<SimpleReceiver>(cert, *id, *abs);
}

SimpleReceiver::SimpleReceiver(Certificate cert, ::drovelin::DeviceID id, std::string output_path)
    : protectedFiles(buildProtectedFiles()),
      cert_(std::move(cert)),
      deviceID(id),
      outputPath(std::move(output_path)) {}

int64_t SimpleReceiver::chunkAckInterval() const {
  // The member hides the free function of the same name, so the call needs its full qualification.
  return ::drovelin::chunkAckInterval(connType);
}

void SimpleReceiver::log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = VSprintf(fmt, ap);
  va_end(ap);
  // The finished line goes in as an argument, not as the format: a "%" in a file name or peer
  // message would otherwise be read as a conversion.
  EmitLog(onDiscoveryLog, "%s", line.c_str());
}

void SimpleReceiver::setActiveConn(ConnPtr conn) {
  std::lock_guard lock(connMu);
  activeConn = std::move(conn);
}

void SimpleReceiver::clearActiveConn() {
  std::lock_guard lock(connMu);
  activeConn.reset();
}

void SimpleReceiver::SetRelayConn(ConnPtr conn) {
  std::lock_guard lock(connMu);
  relayConn = std::move(conn);
}

// Close calls both hooks on every call, as it copies them and leaves them set, so they must bear
// being run more than once.
void SimpleReceiver::SetStopHooks(std::function<void()> stop_discovery,
                                  std::function<void()> stop_connector) {
  std::lock_guard lock(connMu);
  stopDiscovery = std::move(stop_discovery);
  stopConnector = std::move(stop_connector);
}

Error SimpleReceiver::Close() {
  ConnPtr conn, relay;
  std::shared_ptr<SessionConn> session;
  std::function<void()> discovery, connector;
  {
    // Only the pointers and hooks are taken under connMu; the closing happens after it is
    // released, because receive needs the same lock to clear sessionConn while it winds down.
    // activeConn is moved out, so a second Close does not close it again.
    std::lock_guard lock(connMu);
    conn = std::move(activeConn);
    activeConn.reset();
    session = sessionConn;
    relay = relayConn;
    discovery = stopDiscovery;
    connector = stopConnector;
  }
  // A cancel reaches the sender before the connection goes.
  if (session && Cancelled()) session->Notify(kErrorCodeCancelled, "receiver cancelled");
  if (session) {
    IgnoreError(session->Close(), "stopping: the session's own result is already settled");
  }
  if (conn) IgnoreError(conn->Close(), "stopping: the session's own result is already settled");
  if (discovery) discovery();
  if (relay) IgnoreError(relay->Close(), "stopping: the session's own result is already settled");
  if (connector) connector();
  return {};
}

namespace {

// Errors that came from the sender or the connection: telling the sender about them is of
// no use.
bool FromThePeer(const Error& err) {
  switch (err.kind()) {
    case ErrKind::kEof:
    case ErrKind::kUnexpectedEof:
    case ErrKind::kReset:
    case ErrKind::kClosed:
    case ErrKind::kTimeout:
    case ErrKind::kPeerCancelled:
    case ErrKind::kPeerError:
      return true;
    // Any other kind, such as a local write failure, counts as ours, and so does a kind added
    // later: the sender is told about it.
    default:
      return false;
  }
}

}  // namespace

Error SimpleReceiver::receive(const ConnPtr& raw) {
  if (onVerify) {
    if (Error err = ConfirmVerificationCode(onVerify, raw)) return err;
  }
  auto conn = std::make_shared<SessionConn>(raw);
  {
    std::lock_guard lock(connMu);
    sessionConn = conn;
  }
  Error err;
  {
    // The inner scope destroys the session before the connection is closed. If Run ended early,
    // this also waits for the folder thread, which uses the session and does not watch for a stop
    // request.
    Session session(*this, conn);
    err = session.Run();
  }
  // Tested before `err`, since a cancel often surfaces as an error too and the sender should then
  // see a cancel, not a failure.
  if (Cancelled()) {
    conn->Notify(kErrorCodeCancelled, "receiver cancelled");
  } else if (err && !FromThePeer(err)) {
    // The sender shows our reason instead of a lost connection.
    conn->NotifyAndLinger(kErrorCodeFailed, "receiver error: " + err.message());
  }
  {
    std::lock_guard lock(connMu);
    sessionConn.reset();
  }
  IgnoreError(conn->Close(), "the session's result is already settled");
  return err;
}

// ---- folders and times ----

void SetFileTimes(const std::string& path, int64_t mtime) {
  platform::SetModTimePath(path, mtime);
}

// ---- the session ----

SimpleReceiver::Session::Session(SimpleReceiver& r, const std::shared_ptr<SessionConn>& conn)
    : r_(r),
      conn_(conn),
      reader_(*conn),
      interval_(r.chunkAckInterval()),
      umask_(platform::ReadUmask()) {}

SimpleReceiver::Session::~Session() = default;

// Asked once a transfer brings files: the folder is made here, as its first file would make it.
bool SimpleReceiver::Session::SaveFolderIgnoresCase() const {
  // A transfer with no files, only folders or nothing, leaves the save folder uncreated here and
  // needs no case check.
  if (announced_ == 0) return false;
  const std::string folder = toLongPath(r_.outputPath);
  IgnoreError(MakeDirs(folder, 0755), "placing each file in it fails and says why");
  return platform::FolderIgnoresCase(folder);
}

Error SimpleReceiver::Session::Run() {
  OptimizeTCPConn(conn_->inner());  // the socket under the session wrapper
  r_.log("  [传输] 正在接收文件列表，请稍候...");
  conn_->SetReadDeadline(After(kManifestReadTimeout));
  auto manifest = ReadManifest(reader_);
  if (!manifest.ok()) return Wrap("read manifest", manifest.error());
  total_ = manifest->TotalFiles;
  session_total_ = manifest->TotalSize;
  r_.log("  [传输] 收到文件列表: %d 个文件, %.2f MB", total_,
         static_cast<double>(session_total_) / kMiB);
  if (!manifest->Hostname.empty() && r_.onPeerHostname) r_.onPeerHostname(manifest->Hostname);
  if (r_.onManifest) r_.onManifest(total_, session_total_);
  // Folders do not count: 3 files and 2 folders give 3. The next line depends on this sum twice,
  // as the table's limit and inside SaveFolderIgnoresCase.
  for (const FileEntry& e : manifest->Files) announced_ += e.IsDir ? 0 : 1;
  claimed_ = ClaimedPaths(static_cast<size_t>(announced_), SaveFolderIgnoresCase());

  ManifestAck ack;
  ack.Hostname = GetLocalHostname();
  conn_->SetWriteDeadline(After(kStepTimeout));
  if (Error err = WriteManifestAck(*conn_, ack)) return Wrap("send manifest ack", err);
  r_.log("  [传输] 等待接收文件...");
  StartDirectoryTask(manifest->Files);
  manifest->Files = {};  // the folders went to their task; the list is not needed any more

  session_bytes_ = 0;
  block_counter_ = 0;
  while (true) {
    if (r_.Cancelled()) return r_.ctx->Err();
    // Renewed for each message, so it limits the wait for the next one and not the length of the
    // transfer.
    conn_->SetReadDeadline(After(kStepTimeout));
    auto type = ReadU8(reader_);
    if (!type.ok()) return Wrap("read message type", type.error());
    // Only queries and further batches may overlap the writing of a batch.
    if (*type != kMsgSmallFileQuery && *type != kMsgSmallFileBatch) FinishPendingBatch();
    Error err;
    switch (*type) {
      case kMsgFileStart:
        err = HandleFileStart();
        break;
      case kMsgTransferComplete:
        return HandleTransferComplete();
      case kMsgError: {
        auto msg = ReadError(reader_);
        if (!msg.ok()) return Wrap("read error", msg.error());
        return PeerError(*msg, "sender error: ");
      }
      case kMsgSmallFileQuery:
        err = HandleSmallFileQuery();
        break;
      case kMsgSmallFileBatch:
        err = HandleSmallFileBatch();
        break;
      default:
        r_.log("  [v8] 未知消息类型: %d", *type);
        // Only the type byte has been read and nothing tells how long the message is, so it cannot
        // be skipped and the session ends.
        return Errorf("unexpected message type: %d", *type);
    }
    if (err) return err;
  }
}

// Copies out the paths and permissions it needs, so the caller may drop the manifest's list while
// the thread still runs. Folders whose path is refused are left out without a log line.
void SimpleReceiver::Session::StartDirectoryTask(const std::vector<FileEntry>& files) {
  std::vector<std::pair<std::string, uint32_t>> dirs;
  for (const FileEntry& e : files) {
    if (!e.IsDir) continue;
    // A folder that sanitises to nothing would be the save folder itself: left alone.
    auto path = FinalPathFor(r_.outputPath, e.Path);
    if (path.ok()) dirs.emplace_back(std::move(*path), e.Permissions);
  }
  if (dirs.empty()) return;
  dir_task_ = std::jthread([this, dirs = std::move(dirs)] {
    try {
      for (const auto& [path, perm] : dirs) {
        // The owner bits are always added so that files can be placed inside: 0555 becomes 0755,
        // and 0 becomes 0700. A failure is logged and the next folder is tried.
        if (Error err = MakeDirs(toLongPath(path), static_cast<int>((perm & 0777) | 0700))) {
          r_.log("  [传输] 目录创建失败: %s", err.message().c_str());
        }
      }
    } catch (const std::exception& e) {
      r_.log("  [传输] 目录创建 panic: %s", e.what());
    }
  });
}

Error SimpleReceiver::Session::HandleTransferComplete() {
  // Every folder has been attempted before the sender gets its acknowledgement.
  if (dir_task_.joinable()) dir_task_.join();
  auto done = ReadTransferComplete(reader_);
  if (!done.ok()) return Wrap("read transfer complete", done.error());
  r_.clock_.SessionEnded();
  TransferAck ack;
  // Skipped files count as received for the sender, while BytesReceived is passed on as counted.
  ack.FilesReceived = static_cast<int32_t>(r_.FilesSkipped + r_.FilesReceived);
  ack.BytesReceived = r_.BytesReceived;
  conn_->SetWriteDeadline(After(kStepTimeout));
  if (Error err = WriteTransferAck(*conn_, ack)) return Wrap("send transfer ack", err);
  r_.log("\n\n  ✅ 传输完成: %d 文件, %.2f MB", ack.FilesReceived,
         static_cast<double>(ack.BytesReceived) / kMiB);
  // Success only when every announced file was placed or skipped; files the sender never
  // offered count as well.
  const int64_t handled = r_.FilesReceived + r_.FilesSkipped;
  // With 10 announced, 7 received, 1 skipped and 1 refused, this is max(1, 10 - 8) = 2: the
  // refused file and one never offered. If the sender brings more than it announced, the
  // difference can be negative, and not_placed_ still keeps a refused file from passing as
  // success.
  const int64_t missing = std::max(not_placed_, announced_ - handled);
  if (missing <= 0) return {};
  std::string first =
      not_placed_ > 0 ? first_not_placed_ : std::string("the sender did not send them");
  // The sender learns the first reason right after the acknowledgement.
  conn_->NotifyAndLinger(kErrorCodeFailed, first);
  return Errorf("%lld of %lld files not placed (first: %s)", static_cast<long long>(missing),
                static_cast<long long>(std::max(announced_, handled + not_placed_)), first.c_str());
}

void SimpleReceiver::Session::NotPlaced(const std::string& path, const std::string& reason) {
  // Each call counts, but only the first reason is kept, for the final error and the notice to the
  // sender.
  if (not_placed_++ == 0) first_not_placed_ = path + ": " + reason;
}

}  // namespace drovelin
