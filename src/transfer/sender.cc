#include "transfer/sender.h"

#include <cerrno>
#include <cstdarg>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>

#include "connect/connect_util.h"
#include "connect/tcp_tuning.h"
#include "core/file.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/sys.h"
#include "platform/file.h"
#include "protocol/crc32.h"
#include "transfer/local_path.h"
#include "transfer/sender_session.h"
#include "transfer/session_conn.h"

namespace drovelin {
namespace {

constexpr size_t kBlockSize = 1 << 20;
constexpr size_t kPacedBlockSize = 256 << 10;
constexpr size_t kFileDataHeader = 5;
// File data is read into a buffer that starts on a 64-byte boundary. On AMD Zen the kernel's
// copy out of the page cache runs at a quarter of its speed into a destination a few bytes past
// such a boundary (1.5 against 7 GB/s here), and the header in front of the data put it there.
constexpr size_t kDataAlign = 64;
// Room for the header and for any start address the allocator hands out.
constexpr size_t kBlockBuffer = kFileDataHeader + kDataAlign + kBlockSize;
// Blocks read ahead while the link waits for an acknowledgement: what one interval of a relay
// session needs, and 4 MiB of a direct one, whose wait is the time the receiver takes to empty
// the socket buffers.
constexpr size_t kReadAheadBlocks = 4;
constexpr Duration kChunkAckTimeout = seconds(60);
constexpr int kChunkAckAttempts = 4;
constexpr size_t kMaxReportedSkips = 20;

// Write deadline of one data block: 2 s per whole 51,200 bytes, at least the step limit.
Duration BlockWriteTimeout(size_t bytes) {
  return std::max<Duration>(kStepTimeout, seconds(2 * static_cast<int64_t>(bytes / 51200)));
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// One picked path, with the folder its entries are named against.
struct Pick {
  std::string abs;
  std::string base;
};

// The name a pick's entries begin with when named against `base`: its first path part, or
// ".." when the pick is outside that folder.
std::string TopName(const std::string& abs, const std::string& base) {
  fs::path rel = PathFromUtf8(abs).lexically_relative(PathFromUtf8(base));
  return rel.empty() ? ".." : Utf8Of(*rel.begin());
}

}  // namespace

Result<SimpleSenderPtr> NewSimpleSender(const std::vector<std::string>& paths,
                                        const ScanProgressCallback& progress,
                                        const Certificate& cert) {
  auto id = DeviceIDFromCert(cert);
  if (!id.ok()) return Wrap("get device ID", id.error());
  if (paths.empty()) return Errorf("no paths provided");
  std::vector<Pick> picks;
  for (const auto& path : paths) {
    auto abs = AbsPath(path);
    if (!abs.ok()) return Wrapf(abs.error(), "get absolute path for %s", path.c_str());
    platform::FileInfo st;
    if (platform::StatPath(toLongPath(*abs), st) != 0) {
      return Wrapf(PathError("stat", *abs, errno), "stat path %s", path.c_str());
    }
    picks.push_back({*abs, ""});
  }
  const std::string base = Utf8Of(PathFromUtf8(picks[0].abs).parent_path());
  // A pick outside the first pick's folder (a text saved to the temp folder, a file from
  // another folder) goes by its own name instead of a "../" path, which the receiver would
  // turn into folders named after the sender's tree. Unless that name is taken by another pick.
  std::map<std::string, int> names;
  for (auto& pick : picks) {
    std::string top = TopName(pick.abs, base);
    if (top == "..") top = Utf8Of(PathFromUtf8(pick.abs).filename());
    ++names[top];
  }
  std::map<std::string, std::string> outside;
  for (auto& pick : picks) {
    pick.base = base;
    if (TopName(pick.abs, base) != "..") continue;
    std::string name = Utf8Of(PathFromUtf8(pick.abs).filename());
    if (names[name] != 1) continue;
    pick.base = Utf8Of(PathFromUtf8(pick.abs).parent_path());
    outside[name] = pick.base;
  }
  std::vector<FileEntry> files;
  for (const auto& pick : picks) {
    auto entries = scanPathSimple(pick.abs, pick.base, progress);
    if (!entries.ok()) return Wrapf(entries.error(), "scan path %s", pick.abs.c_str());
    files.insert(files.end(), std::make_move_iterator(entries->begin()),
                 std::make_move_iterator(entries->end()));
  }
  int64_t total = 0;
  for (const FileEntry& e : files) {
    if (!e.IsDir) total += e.Size;
  }
  auto sender = std::make_shared<SimpleSender>(cert, *id, base, std::move(files), total);
  sender->outsideRoots = std::move(outside);
  return sender;
}

SimpleSender::SimpleSender(Certificate cert, ::drovelin::DeviceID id, std::string base_path,
                           std::vector<FileEntry> entries, int64_t total_size)
    : cert_(std::move(cert)),
      deviceID(id),
      basePath(std::move(base_path)),
      files(std::move(entries)),
      totalSize(total_size) {}

int SimpleSender::FileCount() const {
  int n = 0;
  for (const FileEntry& e : files) n += e.IsDir ? 0 : 1;
  return n;
}

void SimpleSender::setActiveConn(ConnPtr conn) {
  std::lock_guard lock(connMu);
  activeConn = std::move(conn);
}

void SimpleSender::clearActiveConn() {
  std::lock_guard lock(connMu);
  activeConn.reset();
}

void SimpleSender::SetStopHooks(std::function<void()> stop_discovery,
                                std::function<void()> close_direct,
                                std::function<void()> close_unified) {
  std::lock_guard lock(connMu);
  stopDiscovery = std::move(stop_discovery);
  closeDirectListener = std::move(close_direct);
  closeUnifiedListener = std::move(close_unified);
}

Error SimpleSender::Close() {
  ConnPtr conn;
  std::shared_ptr<SessionConn> session;
  std::function<void()> discovery, direct, unified;
  {
    std::lock_guard lock(connMu);
    conn = std::move(activeConn);
    activeConn.reset();
    session = sessionConn;
    discovery = stopDiscovery;
    direct = closeDirectListener;
    unified = closeUnifiedListener;
  }
  // A cancel reaches the receiver before the connection goes; it may still be sending the
  // acknowledgements this end is owed.
  if (session && Cancelled()) session->NotifyAndLinger(kErrorCodeCancelled, "sender cancelled");
  if (session) {
    IgnoreError(session->Close(), "stopping: the session's own result is already settled");
  }
  if (conn) IgnoreError(conn->Close(), "stopping: the session's own result is already settled");
  if (discovery) discovery();
  if (direct) direct();
  if (unified) unified();
  return {};
}

void SimpleSender::log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = VSprintf(fmt, ap);
  va_end(ap);
  EmitLog(onLog, "%s", line.c_str());
}

Error SimpleSender::transfer(const ConnPtr& raw) {
  if (onVerify) {
    if (Error err = ConfirmVerificationCode(onVerify, raw)) {
      userDeclined = true;
      return err;
    }
  }
  auto conn = std::make_shared<SessionConn>(raw);
  {
    std::lock_guard lock(connMu);
    sessionConn = conn;
  }
  Error err;
  {
    Session session(*this, conn);
    err = session.Run();
  }
  if (Cancelled()) conn->NotifyAndLinger(kErrorCodeCancelled, "sender cancelled");
  {
    std::lock_guard lock(connMu);
    sessionConn.reset();
  }
  IgnoreError(conn->Close(), "the session's result is already settled");
  return err;
}

// ---- the session ----

SimpleSender::Session::Session(SimpleSender& s, const std::shared_ptr<SessionConn>& conn)
    : s_(s), conn_(conn), reader_(*conn), interval_(chunkAckInterval(s.connType)) {}

std::string SimpleSender::Session::SourcePath(const FileEntry& e) const {
  auto root = s_.outsideRoots.find(e.Path.substr(0, e.Path.find('/')));
  const std::string& base = root != s_.outsideRoots.end() ? root->second : s_.basePath;
  return toLongPath(JoinLocal(base, e.Path));
}

Error SimpleSender::Session::Run() {
  start_ = Clock::now();
  OptimizeTCPConn(conn_->inner());  // the socket under the session wrapper
  total_ = s_.FileCount();
  if (Error err = SendManifest(total_)) return err;

  std::vector<const FileEntry*> list;
  list.reserve(static_cast<size_t>(total_));
  for (const FileEntry& e : s_.files) {
    if (!e.IsDir) list.push_back(&e);
  }
  s_.log("  [传输] 开始传输 %d 个文件...", static_cast<int>(list.size()));
  session_bytes_ = 0;
  block_counter_ = 0;
  owed_acks_ = 0;
  for (size_t k = 0; k < list.size();) {
    if (s_.Cancelled()) return s_.ctx->Err();
    size_t run = s_.batching_ ? SmallFileRunLength(list, k) : 0;
    if (run >= 2) {
      if (Error err = SendRun(std::span(list).subspan(k, run))) return err;
      k += run;
      continue;
    }
    if (Error err = SendOne(*list[k])) return err;
    ++k;
  }
  return Finish();
}

Error SimpleSender::Session::SendManifest(int total) {
  Manifest m;
  m.Version = kProtocolVersion;
  m.TotalFiles = total;
  m.TotalSize = s_.totalSize;
  m.Hostname = GetLocalHostname();
  s_.log("  [传输] 正在发送文件列表 (%d 个文件)...", total);
  conn_->SetWriteDeadline(After(kStepTimeout));
  auto sizes = WriteManifest(*conn_, m, s_.files);
  if (!sizes.ok()) return Wrap("send manifest", WriteFailed(sizes.error()));
  double ratio = sizes->uncompressed ? static_cast<double>(sizes->compressed) * 100.0 /
                                           static_cast<double>(sizes->uncompressed)
                                     : 0.0;
  s_.log("  [传输] 文件列表已发送 (%dKB → %dKB, 压缩率 %.0f%%), 等待接收端确认...",
         static_cast<int>(sizes->uncompressed / 1024), static_cast<int>(sizes->compressed / 1024),
         ratio);
  conn_->SetReadDeadline(After(kManifestAckTimeout));
  auto ack = ReadManifestAck(reader_);
  if (!ack.ok()) return Wrap("read manifest ack", ack.error());
  s_.receiverAnswered = true;
  if (!ack->Hostname.empty() && s_.onPeerHostname) s_.onPeerHostname(ack->Hostname);
  return {};
}

Error SimpleSender::Session::SendOne(const FileEntry& e) {
  const std::string& path = e.Path;
  platform::FileInfo st;
  if (platform::StatPath(SourcePath(e), st) != 0 && errno == ENOENT) {
    s_.log("\n  ⚠️ 跳过已删除的文件: %s", path.c_str());
    s_.skippedFilePaths.push_back(path);
    session_bytes_ += e.Size;
    FailFile(e, "deleted since the scan");
    return {};
  }
  int index = static_cast<int>(Handled() + 1);
  conn_->SetWriteDeadline(After(kStepTimeout));
  FileStart start{path, e.Size, e.ModTime, e.Permissions, index, total_};
  if (Error err = WriteFileStart(*conn_, start)) {
    return Wrapf(WriteFailed(err), "send file start %s", path.c_str());
  }
  if (Error err = ReadOwedAcks(0)) return err;
  conn_->SetReadDeadline(After(kStepTimeout));
  auto ack = ReadFileAck(reader_);
  if (!ack.ok()) return Wrapf(ack.error(), "read file ack %s", path.c_str());
  int64_t offset = 0;
  switch (ack->Action) {
    case kActionSkip:
      s_.FilesSkipped++;
      s_.BytesSkipped += e.Size;
      session_bytes_ += e.Size;
      if (s_.onFileSkip) s_.onFileSkip(path, e.Size, index, total_, "exists");
      return {};
    case kActionAccept:
      if (s_.onFileStart) s_.onFileStart(path, e.Size, index, total_);
      break;
    case kActionResume:
      offset = ack->Offset;
      if (offset < 0 || offset > e.Size) {
        return Errorf("read file ack %s: invalid resume offset %lld", path.c_str(),
                      static_cast<long long>(offset));
      }
      if (s_.onFileStart) s_.onFileStart(path, e.Size, index, total_);
      s_.log("  [传输] 续传 %s (从 %.2f MB)", path.c_str(), static_cast<double>(offset) / kMiB);
      session_bytes_ += offset;
      break;
    default:
      return Errorf("read file ack %s: unknown action %d", path.c_str(), ack->Action);
  }
  std::string failure;
  if (Error err = sendFileData(e, index, offset, failure)) {
    return Wrapf(err, "send file %s", path.c_str());
  }
  if (!failure.empty()) {
    FailFile(e, failure);
    return {};
  }
  s_.FilesSent++;
  s_.log("\r  [%d/%d] ✅ %.2f MB | 总: %.1f%%", index, total_, static_cast<double>(e.Size) / kMiB,
         PercentOf(session_bytes_, s_.totalSize));
  if (s_.onFileComplete) s_.onFileComplete(path, e.Size, index, total_);
  return {};
}

uint8_t* SimpleSender::Session::BlockSlot(size_t i) {
  if (block_slots_.size() <= i) block_slots_.resize(i + 1);
  auto& slot = block_slots_[i];
  if (!slot) slot = std::make_unique_for_overwrite<uint8_t[]>(kBlockBuffer);
  void* aligned = slot.get() + kFileDataHeader;
  size_t room = kBlockBuffer - kFileDataHeader;
  return static_cast<uint8_t*>(std::align(kDataAlign, kBlockSize, aligned, room));
}

Error SimpleSender::Session::sendFileData(const FileEntry& e, int index, int64_t offset,
                                          std::string& failure) {
  std::string src = SourcePath(e);
  // Exactly the scanned size leaves, never more: a file that grew is cut there.
  const int64_t want = e.Size - offset;
  File file(want > 0 ? platform::OpenFile(src, O_RDONLY) : -1);
  const int fd = file.fd();
  if (want > 0 && fd < 0) {
    Error err = PathError("open", src, errno);
    s_.log("  ⚠️ 跳过无法访问的文件: %s (%s)", e.Path.c_str(), err.message().c_str());
    s_.skippedFilePaths.push_back(e.Path);
    failure = err.message();
    // No data and the empty checksum: the receiver counts 0 bytes and does not place it.
    conn_->SetWriteDeadline(After(kStepTimeout));
    if (Error werr = WriteFileEnd(*conn_, FileEnd{0})) return WriteFailed(werr);
    return {};
  }
  if (fd >= 0) platform::AdviseSequential(fd);
  if (fd >= 0 && offset > 0 && platform::SeekFile(fd, offset) < 0) {
    return Wrapf(Error::FromErrno(errno), "seek to offset %lld", static_cast<long long>(offset));
  }
  const size_t block = s_.rateLimiter ? kPacedBlockSize : kBlockSize;
  const Duration write_timeout = BlockWriteTimeout(block);
  const int64_t session_at_entry = session_bytes_;
  int64_t sent = 0;
  int64_t read_bytes = 0;  // `sent` and the bytes of the blocks read ahead
  uint32_t crc = 0;
  auto report = [&] {
    session_bytes_ = session_at_entry + sent;
    if (s_.onProgress) {
      s_.onProgress(offset + sent, e.Size, session_bytes_, s_.totalSize, index, total_, e.Path);
    }
  };
  // The blocks read into the slots in turn; a read that came back short or failed ends the
  // reading, and the blocks before it still leave.
  size_t next_slot = 0;
  bool read_end = false;
  auto read_block = [&] {
    ReadBlock b;
    b.data = BlockSlot(next_slot++ % kReadAheadBlocks);
    b.ask = static_cast<size_t>(std::min<int64_t>(block, want - read_bytes));
    b.n = ReadUpTo(fd, b.data, b.ask);
    if (b.n < 0) b.err = errno;
    if (b.n > 0) {
      crc = Crc32Update(crc, b.data, static_cast<size_t>(b.n));
      read_bytes += b.n;
    }
    if (b.n < 0 || static_cast<size_t>(b.n) < b.ask) read_end = true;
    return b;
  };
  std::deque<ReadBlock> ahead;  // read while the link waited, not sent yet
  while (sent < want) {
    if (s_.Cancelled()) return s_.ctx->Err();
    ReadBlock b;
    if (ahead.empty()) {
      b = read_block();
    } else {
      b = ahead.front();
      ahead.pop_front();
    }
    if (b.n < 0) {
      failure = PathError("read", src, b.err).message();
      break;
    }
    if (b.n > 0) {
      if (s_.rateLimiter) s_.rateLimiter->WaitToSend(b.n);
      // Header and content leave in one write.
      uint8_t* head = b.data - kFileDataHeader;
      head[0] = kMsgFileData;
      PutU32(head + 1, static_cast<uint32_t>(b.n));
      conn_->SetWriteDeadline(After(write_timeout));
      s_.clock_.ContentMoved();
      if (Error err = conn_->Write(head, kFileDataHeader + static_cast<size_t>(b.n))) {
        return WriteFailed(err);
      }
      block_counter_ += b.n;
      sent += b.n;
      content_bytes_ += b.n;
      // Progress follows what was written, not the acknowledgements, which are far apart on a
      // fast link; the owner throttles the reports.
      report();
      if (block_counter_ >= interval_) {
        block_counter_ = 0;
        ++owed_acks_;
      }
      if (owed_acks_ >= s_.ackWindow) {
        // The link is idle until the acknowledgement is back: read what follows meanwhile.
        while (ahead.size() < kReadAheadBlocks && !read_end && read_bytes < want) {
          ahead.push_back(read_block());
        }
        if (Error err = ReadOwedAcks(s_.ackWindow - 1)) return err;
      }
    }
    if (static_cast<size_t>(b.n) < b.ask) {
      failure = Sprintf("shorter than when scanned (%lld of %lld bytes)",
                        static_cast<long long>(offset + sent), static_cast<long long>(e.Size));
      break;
    }
  }
  // A file that ended short still ends with the checksum of what was sent: the receiver's
  // byte count refuses it, and the session goes on with the next file.
  conn_->SetWriteDeadline(After(kStepTimeout));
  if (Error err = WriteFileEnd(*conn_, FileEnd{crc})) return WriteFailed(err);
  report();
  return {};
}

void SimpleSender::Session::FailFile(const FileEntry& e, const std::string& reason) {
  s_.FilesFailed++;
  s_.failedFiles.push_back({e.Path, reason});
  s_.log("  ⚠️ %s: %s", e.Path.c_str(), reason.c_str());
}

Error SimpleSender::Session::WriteFailed(const Error& err) {
  return PeerReasonAfterWriteFailure(reader_, *conn_, err);
}

std::string SimpleSender::Session::ReceiverReason() {
  conn_->SetReadDeadline(After(kPendingNoticeTimeout));
  auto type = ReadU8(reader_);
  if (!type.ok() || *type != kMsgError) return "";
  auto msg = ReadError(reader_);
  return msg.ok() ? msg->Message : "";
}

Result<ChunkAck> SimpleSender::Session::readChunkAckWithRetry() {
  for (int attempt = 1;; ++attempt) {
    conn_->SetReadDeadline(After(kChunkAckTimeout));
    auto ack = ReadChunkAck(reader_);
    if (ack.ok() || !ack.error().Is(ErrKind::kTimeout) || attempt == kChunkAckAttempts) {
      return ack;
    }
    s_.log("  ⚠️ ChunkAck 超时，重试 %d/%d", attempt, kChunkAckAttempts - 1);
  }
}

Error SimpleSender::Session::ReadOwedAcks(int keep, const char* what) {
  for (; owed_acks_ > keep; --owed_acks_) {
    auto ack = readChunkAckWithRetry();
    if (!ack.ok()) return Wrap(what, ack.error());
    if (s_.rateLimiter) s_.rateLimiter->RecordAck(ack->BytesReceived);
  }
  return {};
}

Error SimpleSender::Session::Finish() {
  conn_->SetWriteDeadline(After(kStepTimeout));
  TransferComplete done;
  done.FilesTransferred = static_cast<int32_t>(s_.FilesSent);
  done.BytesTransferred = session_bytes_;
  done.Duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  if (Error err = WriteTransferComplete(*conn_, done)) {
    return Wrap("send transfer complete", WriteFailed(err));
  }
  if (Error err = ReadOwedAcks(0)) return err;
  conn_->SetReadDeadline(After(kTransferAckTimeout));
  auto ack = ReadTransferAck(reader_);
  if (!ack.ok()) return Wrap("read transfer ack", ack.error());
  s_.clock_.SessionEnded();
  s_.log("\n\n  ✅ 传输完成: %d 文件, %.2f MB", ack->FilesReceived,
         static_cast<double>(ack->BytesReceived) / kMiB);
  ReportSkipped();
  s_.BytesSent = content_bytes_;
  // Success only when the receiver placed or skipped every announced file.
  const int64_t missing = std::max<int64_t>(total_ - ack->FilesReceived, s_.FilesFailed);
  if (missing <= 0) return {};
  std::string first;
  if (!s_.failedFiles.empty()) {
    first = s_.failedFiles.front().path + ": " + s_.failedFiles.front().reason;
  } else {
    // Ours says why after the acknowledgement; an older receiver just closes.
    first = ReceiverReason();
    if (first.empty()) first = "the receiver did not place them";
  }
  return Errorf("%lld of %d files not placed (first: %s)", static_cast<long long>(missing), total_,
                first.c_str());
}

void SimpleSender::Session::ReportSkipped() {
  const auto& skipped = s_.skippedFilePaths;
  if (skipped.empty()) return;
  s_.log("  ⚠️ 跳过 %d 个文件 (无权限/已删除):", static_cast<int>(skipped.size()));
  for (size_t i = 0; i < skipped.size() && i < kMaxReportedSkips; ++i) {
    s_.log("      %s", skipped[i].c_str());
  }
  if (skipped.size() > kMaxReportedSkips) {
    s_.log("      ... 还有 %d 个", static_cast<int>(skipped.size() - kMaxReportedSkips));
  }
}

}  // namespace drovelin
