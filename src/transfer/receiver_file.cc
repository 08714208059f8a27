// One offered file on the receiving side: the skip / resume / accept decision and the data
// loop that fills the partial file, checks its CRC-32 and places it.
#include <cerrno>
#include <deque>
#include <filesystem>
#include <functional>

#include "core/file.h"
#include "core/strings.h"
#include "core/sys.h"
#include "platform/file.h"
#include "protocol/crc32.h"
#include "transfer/block_store.h"
#include "transfer/receiver_session.h"
#include "transfer/session_conn.h"
#include "transfer/write_fallbacks.h"

namespace drovelin {
namespace {

const char* ActionName(uint8_t action) {
  switch (action) {
    case kActionSkip:
      return "Skip";
    case kActionResume:
      return "Resume";
    default:
      return "Accept";
  }
}

// Hands the written data of a file that gets flushed at its end to the disk in steps while the
// rest still arrives, so the final flush waits for the last step only instead of the whole file.
// The pages of the step before, whose writing started a step ago, are then given back (any
// still dirty stay): a large file does not push everything else out of memory, and its next
// writes reuse those pages instead of taking fresh ones.
// Larger files are written on a thread of their own (see BlockStore).
constexpr int64_t kOverlapFrom = 2 << 20;

class WriteBehind {
 public:
  static constexpr int64_t kStep = 16 << 20;

  WriteBehind(int fd, int64_t position, bool on)
      : fd_(fd), released_(position), from_(position), to_(position), on_(on) {}

  void Wrote(size_t n) {
    to_ += static_cast<int64_t>(n);
    if (!on_ || to_ - from_ < kStep) return;
    platform::ReleaseCache(fd_, released_, from_ - released_);
    released_ = from_;
    platform::StartWriteBack(fd_, from_, to_ - from_);
    from_ = to_;
  }

 private:
  int fd_;
  int64_t released_;  // pages before this were given back
  int64_t from_;
  int64_t to_;
  bool on_;
};

// A partial file records the source it belongs to in its modification time: the announced
// ModTime to the second with no fraction, stamped again after every write. A partial file of
// an older program or of another version of the source does not match and is never extended.
void StampPartial(int fd, int64_t mod_time) {
  platform::SetModTime(fd, mod_time);
}

bool BelongsTo(const platform::FileInfo& st, int64_t mod_time) {
  return st.mtime_sec == mod_time && st.mtime_nsec == 0;
}

bool IsTheAnnounced(const platform::FileInfo& st, int64_t size, int64_t mod_time) {
  return st.kind == platform::FileKind::kRegular && st.size == size && st.mtime_sec == mod_time;
}

// Skip what is already there; resume a non-empty partial file of the same source that is not
// longer than announced (one of full length only waits for its check and its name).
FileAck Decide(const std::string& final_path, int64_t size, int64_t mod_time) {
  if (AlreadyThere(final_path, size, mod_time)) return {kActionSkip, 0};
  platform::FileInfo st;
  const std::string partial = toLongPath(PartialPathFor(final_path));
  if (platform::StatPath(partial, st) == 0 && st.kind == platform::FileKind::kRegular &&
      st.size > 0 && st.size <= size && BelongsTo(st, mod_time)) {
    return {kActionResume, st.size};
  }
  return {kActionAccept, 0};
}

// A file written straight under its final name did not exist before: unless it was placed,
// it goes again, so no unverified data stays under the real name.
struct DropUnplaced {
  std::string path;
  bool placed = false;
  ~DropUnplaced() {
    if (!path.empty() && !placed) platform::RemoveFile(path);
  }
};

}  // namespace

bool AlreadyThere(const std::string& final_path, int64_t size, int64_t mod_time) {
  platform::FileInfo st;
  return platform::StatPath(toLongPath(final_path), st) == 0 && IsTheAnnounced(st, size, mod_time);
}

bool AlreadyThere(HeldFolder& folder, const std::string& final_path, int64_t size,
                  int64_t mod_time) {
  platform::FileInfo st;
  return folder.Stat(toLongPath(final_path), st) == 0 && IsTheAnnounced(st, size, mod_time);
}

Error SimpleReceiver::Session::SpaceAware(Error err) const {
  static const std::string kNoSpace = Error::FromErrno(ENOSPC).message();
  static const std::string kNoQuota = Error::FromErrno(platform::kQuotaExceeded).message();
  const std::string& text = err.message();
  if (text.ends_with(kNoSpace) || text.ends_with(kNoQuota)) {
    return Errorf("no space left on %s", r_.outputPath.c_str());
  }
  return err;
}

Error SimpleReceiver::Session::HandleFileStart() {
  auto start = readFileStartBody(reader_);
  if (!start.ok()) return Wrap("read file start", start.error());
  const std::string& path = start->Path;
  const int index = static_cast<int>(r_.FilesSkipped + r_.FilesReceived + 1);
  // A path that names nothing inside the save folder is refused before anything is touched.
  auto final_path = FinalPathFor(r_.outputPath, path);
  if (!final_path.ok()) return Wrapf(final_path.error(), "receive file %s", path.c_str());

  // A file on a path the session claimed before is not taken at all.
  const bool taken = !claimed_.Claim(*final_path);
  FileAck ack = taken ? FileAck{kActionSkip, 0} : Decide(*final_path, start->Size, start->ModTime);
  r_.log("  [v8] FileStart %s → %s (size=%lld)", path.c_str(), ActionName(ack.Action),
         static_cast<long long>(start->Size));
  conn_->SetWriteDeadline(After(kStepTimeout));
  if (Error err = WriteFileAck(*conn_, ack)) return Wrapf(err, "send file ack %s", path.c_str());

  if (taken) {
    session_bytes_ += start->Size;  // as for any skip, which is what the sender sees
    r_.log("  [传输] ⚠️ %s: %s", path.c_str(), kNameTaken);
    NotPlaced(path, kNameTaken);
    return {};
  }
  if (ack.Action == kActionSkip) {
    r_.FilesSkipped++;
    r_.BytesSkipped += start->Size;
    session_bytes_ += start->Size;
    if (r_.onFileSkip) r_.onFileSkip(path, start->Size, index, total_, "exists");
    return {};
  }
  if (r_.onFileStart) r_.onFileStart(path, start->Size, index, total_);
  auto got = receiveFile(*start, *final_path, index, ack.Offset);
  if (!got.ok()) return Wrapf(got.error(), "receive file %s", path.c_str());
  r_.BytesReceived += got->bytes;
  if (!got->placed) {
    NotPlaced(path, got->reason);
    return {};
  }
  r_.FilesReceived++;
  if (r_.onFileComplete) r_.onFileComplete(path, start->Size, index, total_);
  return {};
}

Result<SimpleReceiver::Session::FileResult> SimpleReceiver::Session::receiveFile(
    const FileStart& start, const std::string& final_path, int index, int64_t offset) {
  const std::string partial_path = PartialPathFor(final_path);
  const std::string folder = Utf8Of(PathFromUtf8(final_path).parent_path());
  if (Error err = MakeDirs(toLongPath(folder), 0755)) return err;

  const bool is_protected = r_.isProtectedFile(final_path);
  File file;
  std::string writing;   // the path being written: partial, or final after the last fallback
  Error resume_failure;  // the data of a resume that cannot be appended is read and dropped
  if (is_protected) {
    file = File(platform::OpenFile(kDiscardDevice, O_WRONLY));
    if (!file.valid()) return PathError("open", kDiscardDevice, errno);
    r_.log("  [保护] 跳过受保护文件: %s", sanitizePath(start.Path).c_str());
  } else if (offset == 0) {
    partials_.Add(toLongPath(partial_path));
    auto created = createPartialFile(toLongPath(partial_path));
    if (created.ok()) {
      file = std::move(*created);
      writing = toLongPath(partial_path);
    } else {
      auto fallback = openPartialFileFallbacks(
          final_path, partial_path, [this](const std::string& l) { r_.log("%s", l.c_str()); });
      if (!fallback.ok()) {
        Error first = SpaceAware(created.error());
        return first.message() != created.error().message() ? first : fallback.error();
      }
      file = std::move(fallback->file);
      writing = fallback->path;
    }
  } else {
    file = File(platform::OpenFile(toLongPath(partial_path), O_WRONLY | O_APPEND, 0644));
    if (!file.valid()) {
      resume_failure = Wrap("open partial file for resume", PathError("open", partial_path, errno));
      file = File(platform::OpenFile(kDiscardDevice, O_WRONLY));
      if (!file.valid()) return PathError("open", kDiscardDevice, errno);
    }
    writing = toLongPath(partial_path);
    session_bytes_ += offset;
    r_.log("\n  ⏩ 续传 %.1f MB", static_cast<double>(offset) / kMiB);
  }

  DropUnplaced drop;
  if (writing == toLongPath(final_path)) drop.path = writing;
  // Only a partial file carries the record of its source.
  const bool stamp = !is_protected && !resume_failure && !writing.empty() && drop.path.empty();

  int64_t received = 0;
  uint32_t crc = 0;
  // A file that will be flushed anyway is written past the page cache where the disk takes
  // that: no copy into the cache, no pages to give back, and the flush at its end finds the
  // data on the disk already. Elsewhere its write-back starts in steps. A resume appends from
  // the partial file's end, which must then be on a page boundary. Not where an older sender
  // waits for every MiB's acknowledgement (relay sessions): the disk's own time for the block
  // would hold it up, where the cache takes the block at once.
  const bool flushed = !is_protected && !resume_failure && start.Size - offset >= kSyncThreshold;
  const bool deferred_acks = r_.ackWindow > kAckWindowOlderPeer;
  const bool direct = flushed && stamp && (interval_ >= kChunkAckIntervalFast || deferred_acks) &&
                      offset % static_cast<int64_t>(kPageAlign) == 0 &&
                      platform::StartDirectWrites(file.fd());
  WriteBehind behind(file.fd(), offset, flushed && !direct);
  // Only a file of several blocks gains from the writer thread; the rest is written in place.
  WritePool* writer = nullptr;
  if (start.Size - offset > kOverlapFrom) {
    if (!block_writer_) block_writer_ = std::make_unique<WritePool>(1);
    writer = block_writer_.get();
  }
  BlockStore store(writer, file.fd(), writing, direct, [&](size_t n) {
    if (stamp) StampPartial(file.fd(), start.ModTime);
    behind.Wrote(n);
  });
  // With a sender that runs ahead, a block due for acknowledgement goes to the writer like any
  // other; its acknowledgement leaves once it is stored: when a later block arrives and finds
  // it stored, at the file's end, or at once when nothing more has arrived (the sender may be
  // waiting for it; an earlier program of ours waits for each). Only one waits for the
  // writer while the next block is read, so the writer's queue does not use up the sender's
  // window. Never for a block that failed to be stored.
  struct OwedAck {
    uint64_t block;  // BlockStore's number of the block it acknowledges
    int64_t bytes;
  };
  std::deque<OwedAck> owed_acks;
  // Sends the owed acknowledgements whose blocks are stored, in order, waiting for the writer
  // until at most `keep` are left.
  auto send_stored_acks = [&](size_t keep) -> Error {
    while (!owed_acks.empty()) {
      const OwedAck owed = owed_acks.front();
      if (owed.block > store.Stored()) {
        if (owed_acks.size() <= keep) break;
        if (Error err = store.WaitStored(owed.block)) return SpaceAware(err);
      }
      conn_->SetWriteDeadline(After(kStepTimeout));
      if (Error err = WriteChunkAck(*conn_, ChunkAck{owed.bytes})) {
        return Wrap("send chunk ack", err);
      }
      owed_acks.pop_front();
    }
    return {};
  };
  while (!r_.Cancelled()) {
    if (!owed_acks.empty() && reader_.Buffered() == 0 && !conn_->HasInput()) {
      if (Error err = send_stored_acks(0)) return err;
    }
    conn_->SetReadDeadline(After(kStepTimeout));
    auto type = ReadFileData(reader_, data_);
    if (!type.ok()) return type.error();
    if (*type == kMsgFileEnd) {
      auto end = ReadFileEnd(reader_);
      if (!end.ok()) return end.error();
      if (Error err = store.Settle()) return SpaceAware(err);
      if (Error err = send_stored_acks(0)) return err;
      FileResult result{received, false, {}};
      if (resume_failure) {
        r_.log("  [传输] ⚠️ 无法续传 %s: %s", start.Path.c_str(),
               resume_failure.message().c_str());
        result.reason = resume_failure.message();
        return result;
      }
      if (end->Checksum != crc) {
        // What this call wrote did not pass: the partial file keeps only what came before.
        if (stamp && platform::TruncateFile(file.fd(), offset) == 0)
          StampPartial(file.fd(), start.ModTime);
        return Errorf("checksum mismatch: expected %08x, got %08x", crc, end->Checksum);
      }
      if (is_protected) {
        result.placed = true;
        return result;
      }
      if (offset + received != start.Size) {
        // Fewer (or more) bytes than announced: never given the final name.
        IgnoreError(file.Close(), "the file already failed and keeps its partial name");
        result.reason =
            Sprintf("received %lld of %lld bytes", static_cast<long long>(offset + received),
                    static_cast<long long>(start.Size));
        if (offset + received == 0) {
          platform::RemoveFile(writing);
          r_.log(
              "  [传输] ⚠️ 文件不完整: %s (收到 0 / %lld 字节), 已删除空的 "
              ".partial",
              start.Path.c_str(), static_cast<long long>(start.Size));
        } else {
          r_.log(
              "  [传输] ⚠️ 文件不完整: %s (收到 %lld / %lld 字节), 保留 .partial",
              start.Path.c_str(), static_cast<long long>(offset + received),
              static_cast<long long>(start.Size));
        }
        return result;
      }
      // A file the disk did not take is never reported placed.
      if (received >= kSyncThreshold && platform::SyncFile(file.fd()) != 0) {
        return SpaceAware(PathError("flush", writing, errno));
      }
      // Mode and time before the rename, so the file shows up under its name complete.
      platform::SetFilePermissions(file.fd(), start.Permissions & 0777);
      StampPartial(file.fd(), start.ModTime);
      if (Error closed = file.Close()) return Wrap("close " + writing, SpaceAware(closed));
      const std::string target = toLongPath(final_path);
      if (writing != target) {
        if (Error err = fuseRename(writing, target)) {
          platform::SetPermissions(writing,
                                   kReopenFileMode);  // the kept partial stays open to a resume
          return Wrap("rename partial file", SpaceAware(err));
        }
        // A copy in place of the rename gave the target a new time.
        SetFileTimes(target, start.ModTime);
        platform::SetPermissions(target, start.Permissions & 0777);
      }
      result.placed = drop.placed = true;
      return result;
    }
    if (*type == kMsgError) {
      auto msg = ReadError(reader_);
      if (!msg.ok()) return Errorf("peer disconnected (failed to read details)");
      return PeerError(*msg);
    }
    if (*type != kMsgFileData) return Errorf("expected FileData, got type %d", *type);
    r_.clock_.ContentMoved();

    const auto n = static_cast<int64_t>(data_.size());
    crc = Crc32Update(crc, data_.data(), data_.size());
    // Acknowledged only once stored.
    const bool ack_due = block_counter_ + n >= interval_;
    if (Error err = send_stored_acks(1)) return err;
    const bool store_now = ack_due && !deferred_acks;
    if (Error err = store_now ? store.StoreNow(data_) : store.Store(data_)) return SpaceAware(err);
    session_bytes_ += n;
    received += n;
    block_counter_ += n;
    if (ack_due) {
      block_counter_ = 0;
      owed_acks.push_back({store.Taken(), session_bytes_});
      // An older sender waits for it now; StoreNow stored the block on this thread.
      if (!deferred_acks) {
        if (Error err = send_stored_acks(0)) return err;
      }
    }
    if (r_.onProgress) {
      r_.onProgress(offset + received, start.Size, session_bytes_, session_total_, index, total_,
                    start.Path);
    }
  }
  return r_.ctx->Err();
}

}  // namespace drovelin
