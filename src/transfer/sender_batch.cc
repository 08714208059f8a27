// The sender's batch path: a query for which files of a run the receiver has, then one
// SmallFileBatch with the contents of the rest.

#include <algorithm>
#include <cerrno>

#include "core/file.h"
#include "core/strings.h"
#include "platform/file.h"
#include "protocol/small_files.h"
#include "transfer/sender_session.h"
#include "transfer/session_conn.h"

namespace drovelin {
namespace {

// Reads a small file's scanned size, never more: a file that grew since the scan is cut
// there. False, with `err`, when it cannot be read or has become shorter.
bool ReadSmallFile(HeldFolder& folder, const std::string& path, int64_t scanned_size,
                   std::vector<uint8_t>& out, Error& err) {
  File file(folder.Open(path, O_RDONLY));
  if (!file.valid()) {
    err = PathError("open", path, errno);
    return false;
  }
  out.resize(static_cast<size_t>(std::clamp<int64_t>(scanned_size, 0, kSmallFileLimit)));
  const ssize_t done = ReadUpTo(file.fd(), out.data(), out.size());
  if (done < 0) {
    err = PathError("read", path, errno);
    return false;
  }
  if (static_cast<size_t>(done) < out.size()) {
    err = Errorf("shorter than when scanned (%zu of %zu bytes)", static_cast<size_t>(done),
                 out.size());
    return false;
  }
  return true;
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
  if (Error err = WriteSmallFileQuery(*conn_, query)) {
    return Wrap("write small file query", WriteFailed(err));
  }
  struct Loaded {
    bool ok = true;
    Error err;
    std::vector<uint8_t> data;
  };
  std::vector<Loaded> loaded(run.size());
  HeldFolder folder;  // the run's files mostly share one folder
  auto load = [&](size_t i) {
    if (run[i]->Size > 0) {
      loaded[i].ok =
          ReadSmallFile(folder, SourcePath(*run[i]), run[i]->Size, loaded[i].data, loaded[i].err);
    }
  };
  // While the receiver has had none of the files asked about, the next run's files are read
  // while it looks for them (and finishes the previous batch). Once it has some, as when a send
  // is repeated, they are read only after its answer, so present files are not read for nothing.
  const bool read_early = read_before_answer_;
  if (read_early) {
    for (size_t i = 0; i < run.size(); ++i) load(i);
  }
  if (Error err = ReadOwedAcks(0)) return err;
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
  read_before_answer_ = p == 0;
  if (!read_early) {
    for (size_t i = 0; i < run.size(); ++i) {
      if (!has[i]) load(i);
    }
  }
  BatchResult result;
  const int skip_index = static_cast<int>(p + Handled());
  for (size_t i = 0; i < run.size(); ++i) {
    if (!has[i]) continue;
    session_bytes_ += run[i]->Size;
    s_.BytesSkipped += run[i]->Size;
    if (s_.onFileSkip) s_.onFileSkip(run[i]->Path, run[i]->Size, skip_index, total_, "exists");
  }

  std::vector<SmallFileBatchEntry> entries;
  entries.reserve(run.size() - static_cast<size_t>(p));
  int64_t batch_bytes = 0;
  for (size_t i = 0; i < run.size(); ++i) {
    if (has[i]) continue;
    const FileEntry& e = *run[i];
    SmallFileBatchEntry be{e.Path, 0, e.ModTime, e.Permissions, {}};
    if (!loaded[i].ok) {
      s_.log("  ⚠️ 批量跳过: %s (%s)", e.Path.c_str(), loaded[i].err.message().c_str());
      result.deferred.push_back(&e);
      continue;
    }
    be.Data = std::move(loaded[i].data);
    be.Size = static_cast<int64_t>(be.Data.size());
    batch_bytes += be.Size;
    entries.push_back(std::move(be));
  }
  result.skipped = p;

  if (entries.empty()) {
    if (s_.onProgress) {
      s_.onProgress(0, 0, session_bytes_, s_.totalSize,
                    static_cast<int>(result.skipped + Handled()), total_,
                    Sprintf("skipped %d files", static_cast<int>(p)));
    }
    return result;
  }

  conn_->SetWriteDeadline(
      After(BatchWriteTimeout(batch_bytes + 64 * static_cast<int64_t>(entries.size()))));
  s_.clock_.ContentMoved();
  if (Error err = WriteSmallFileBatch(*conn_, entries)) return WriteFailed(err);
  session_bytes_ += batch_bytes;
  content_bytes_ += batch_bytes;
  const int index = static_cast<int>(Handled() + result.skipped + 1);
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
    block_counter_ = 0;
    ++owed_acks_;
  }
  if (Error err = ReadOwedAcks(s_.ackWindow - 1, "waiting for chunk ack (after batch)")) return err;
  return result;
}

}  // namespace drovelin
