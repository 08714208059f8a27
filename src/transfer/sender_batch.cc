// The sender's batch path: a query for which files of a run the receiver has, then one
// SmallFileBatch with the contents of the rest.

#include <algorithm>
#include <cerrno>

#include "core/strings.h"
#include "platform/file.h"
#include "protocol/small_files.h"
#include "transfer/sender_session.h"
#include "transfer/session_util.h"

namespace drovelin {
namespace {

enum class ReadOutcome { kOk, kFailed, kGrown };

// Reads a small file whole. A file that has grown past the small-file limit since the scan is
// not kept in memory: it goes the ordinary way. The scanned size sizes the buffer, one byte
// more shows growth, so no stat is needed.
ReadOutcome ReadSmallFile(const std::string& path, int64_t scanned_size, std::vector<uint8_t>& out,
                          Error& err) {
  int fd = platform::OpenFile(path, O_RDONLY);
  if (fd < 0) {
    err = PathError("open", path, errno);
    return ReadOutcome::kFailed;
  }
  struct Closer {
    int fd;
    ~Closer() { platform::CloseFile(fd); }
  } closer{fd};
  out.resize(static_cast<size_t>(std::clamp<int64_t>(scanned_size, 0, kSmallFileLimit)) + 1);
  size_t done = 0;
  while (true) {
    if (done == out.size()) {
      if (out.size() > static_cast<size_t>(kSmallFileLimit)) return ReadOutcome::kGrown;
      out.resize(std::min<size_t>(out.size() * 2, kSmallFileLimit + 1));
    }
    ssize_t n = platform::ReadFile(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = PathError("read", path, errno);
      return ReadOutcome::kFailed;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    if (done < out.size()) break;  // a short read of a regular file is its end
  }
  out.resize(done);
  return ReadOutcome::kOk;
}

Duration BatchWriteTimeout(int64_t bytes) {
  return std::max<Duration>(kStepTimeout, seconds(2 * (bytes / 51200)));
}

}  // namespace

size_t SmallFileRunLength(std::span<const FileEntry* const> list, size_t k) {
  if (list[k]->Size > kSmallFileLimit) return 0;
  int64_t sum = list[k]->Size;
  size_t n = 1;
  while (k + n < list.size() && n < kMaxBatchEntries) {
    const FileEntry& next = *list[k + n];
    if (next.Size > kSmallFileLimit || sum + next.Size > kMaxBatchBytes) break;
    sum += next.Size;
    ++n;
  }
  return n;
}

Error SimpleSender::Session::SendRun(std::span<const FileEntry* const> run) {
  auto r = sendSmallFileBatch(run);
  if (!r.ok()) return Wrapf(r.error(), "send batch (%d files)", static_cast<int>(run.size()));
  s_.FilesSent += r->sent;
  s_.FilesSkipped += r->skipped;
  for (const FileEntry* e : r->deferred) {
    if (Error err = SendOne(*e)) return err;
  }
  return {};
}

Result<SimpleSender::Session::BatchResult> SimpleSender::Session::sendSmallFileBatch(
    std::span<const FileEntry* const> run) {
  std::vector<SmallFileQueryEntry> query;
  query.reserve(run.size());
  for (const FileEntry* e : run) query.push_back({e->Path, e->Size, e->ModTime});
  conn_->SetWriteDeadline(After(kStepTimeout));
  if (Error err = WriteSmallFileQuery(*conn_, query)) return Wrap("write small file query", err);
  // The files are read while the receiver looks for them (and finishes the previous batch);
  // what it already has is simply dropped.
  struct Loaded {
    ReadOutcome outcome = ReadOutcome::kOk;
    Error err;
    std::vector<uint8_t> data;
  };
  std::vector<Loaded> loaded(run.size());
  for (size_t i = 0; i < run.size(); ++i) {
    if (run[i]->Size > 0) {
      loaded[i].outcome =
          ReadSmallFile(SourcePath(*run[i]), run[i]->Size, loaded[i].data, loaded[i].err);
    }
  }
  conn_->SetReadDeadline(After(kStepTimeout));
  auto positions = ReadSmallFileQueryAck(reader_);
  if (!positions.ok()) return Wrap("read small file query ack", positions.error());

  // Positions out of range or repeated are ignored.
  std::vector<bool> has(run.size(), false);
  int64_t p = 0;
  for (uint16_t pos : *positions) {
    if (pos < run.size() && !has[pos]) {
      has[pos] = true;
      ++p;
    }
  }
  BatchResult result;
  const int skip_index = static_cast<int>(p + s_.FilesSkipped + s_.FilesSent);
  for (size_t i = 0; i < run.size(); ++i) {
    if (!has[i]) continue;
    session_bytes_ += run[i]->Size;
    s_.BytesSkipped += run[i]->Size;
    if (s_.onFileSkip) s_.onFileSkip(run[i]->Path, run[i]->Size, skip_index, total_, "exists");
  }

  std::vector<SmallFileBatchEntry> entries;
  entries.reserve(run.size() - static_cast<size_t>(p));
  int64_t batch_bytes = 0;
  int64_t failed = 0;
  for (size_t i = 0; i < run.size(); ++i) {
    if (has[i]) continue;
    const FileEntry& e = *run[i];
    SmallFileBatchEntry be{e.Path, 0, e.ModTime, e.Permissions, {}};
    if (e.Size > 0) {
      switch (loaded[i].outcome) {
        case ReadOutcome::kFailed:
          s_.log("  ⚠️ 批量跳过: %s (%s)", e.Path.c_str(), loaded[i].err.message().c_str());
          s_.skippedFilePaths.push_back(e.Path);
          session_bytes_ += e.Size;
          ++failed;
          continue;
        case ReadOutcome::kGrown:
          result.deferred.push_back(&e);
          continue;
        case ReadOutcome::kOk:
          be.Data = std::move(loaded[i].data);
          break;
      }
    }
    be.Size = static_cast<int64_t>(be.Data.size());
    batch_bytes += be.Size;
    entries.push_back(std::move(be));
  }
  result.skipped = failed + p;

  if (entries.empty()) {
    if (s_.onProgress) {
      s_.onProgress(0, 0, session_bytes_, s_.totalSize,
                    static_cast<int>(result.skipped + s_.FilesSkipped + s_.FilesSent), total_,
                    Sprintf("skipped %d files", static_cast<int>(p)));
    }
    return result;
  }

  conn_->SetWriteDeadline(
      After(BatchWriteTimeout(batch_bytes + 64 * static_cast<int64_t>(entries.size()))));
  if (Error err = WriteSmallFileBatch(*conn_, entries)) return err;
  session_bytes_ += batch_bytes;
  const int index = static_cast<int>(s_.FilesSkipped + s_.FilesSent + result.skipped + 1);
  const int sent = static_cast<int>(entries.size());
  if (s_.onProgress) {
    s_.onProgress(batch_bytes, batch_bytes, session_bytes_, s_.totalSize, index, total_,
                  Sprintf("batch %d files", sent));
  }
  s_.log("\r  [批量 %d 文件, 跳过 %d] ✅ %.2f MB | 总: %.1f%%", sent, static_cast<int>(p),
         static_cast<double>(batch_bytes) / kMiB, PercentOf(session_bytes_, s_.totalSize));
  if (s_.onFileComplete) {
    for (const auto& be : entries) s_.onFileComplete(be.Path, be.Size, index, total_);
  }
  result.sent = sent;

  block_counter_ += batch_bytes;
  if (block_counter_ >= interval_) {
    auto ack = readChunkAckWithRetry();
    if (!ack.ok()) return Wrap("waiting for chunk ack (after batch)", ack.error());
    if (s_.rateLimiter) s_.rateLimiter->RecordAck(ack->BytesReceived);
    block_counter_ = 0;
  }
  return result;
}

}  // namespace drovelin
