// The receiver's answers to small-file queries and batches: which files it already has, and
// the batch's files placed by a fixed pool of writers.
#include <unordered_map>

#include "core/file.h"
#include "core/strings.h"
#include "core/sys.h"
#include "platform/file.h"
#include "transfer/batch_placement.h"
#include "transfer/receiver_session.h"
#include "transfer/session_conn.h"

namespace drovelin {
namespace {

// A batch holds at most this many folders open; files in further folders are placed by path.
// Batches mostly fill one folder, and a peer's batch must not use up the process's descriptors.
constexpr size_t kMaxHeldFolders = 32;

}  // namespace

Error SimpleReceiver::Session::HandleSmallFileQuery() {
  auto query = ReadSmallFileQuery(reader_);
  if (!query.ok()) return Wrap("read small file query", query.error());
  std::vector<uint16_t> positions;
  HeldFolder folder;  // a query's files mostly share one folder
  for (size_t j = 0; j < query->size(); ++j) {
    const SmallFileQueryEntry& e = (*query)[j];
    auto final_path = FinalPathFor(r_.outputPath, e.Path);
    if (!final_path.ok()) continue;
    if (!AlreadyThere(folder, *final_path, e.Size, e.ModTime)) continue;
    // A path claimed before is answered as missing; the batch then refuses its file.
    if (!claimed_.Claim(*final_path)) continue;
    positions.push_back(static_cast<uint16_t>(j));
    r_.FilesSkipped++;
    r_.BytesSkipped += e.Size;
    session_bytes_ += e.Size;
  }
  r_.log("  [v8] SmallFileQuery: %d 文件, skip %d", static_cast<int>(query->size()),
         static_cast<int>(positions.size()));
  conn_->SetWriteDeadline(After(kStepTimeout));
  if (Error err = WriteSmallFileQueryAck(*conn_, positions)) {
    return Wrap("send small file query ack", err);
  }
  return {};
}

// A batch's files are written by the pool while the session goes on reading the next query and
// batch; whatever needs the batch's outcome waits for it first (FinishPendingBatch).
Error SimpleReceiver::Session::HandleSmallFileBatch() {
  r_.log("  [v8] 收到 SmallFileBatch");
  r_.clock_.ContentMoved();
  auto entries = ReadSmallFileBatch(reader_);
  if (!entries.ok()) return Wrap("read small file batch", entries.error());
  FinishPendingBatch();
  auto batch = std::make_unique<PendingBatch>();
  batch->entries = std::move(*entries);
  if (Error err = receiveSmallFileBatch(*batch)) return Wrap("write small file batch", err);
  session_bytes_ += batch->bytes;
  r_.BytesReceived += batch->bytes;
  batch->session_bytes = session_bytes_;
  batch->skipped_before = r_.FilesSkipped;
  pending_ = std::move(batch);
  // Every entry counts towards the rhythm, protected and failed ones included, exactly as
  // the sender counts what it sent.
  for (const auto& e : pending_->entries) block_counter_ += static_cast<int64_t>(e.Data.size());
  if (block_counter_ >= interval_) {
    FinishPendingBatch();  // acknowledged once stored
    conn_->SetWriteDeadline(After(kStepTimeout));
    if (Error err = WriteChunkAck(*conn_, ChunkAck{session_bytes_})) {
      return Wrap("send chunk ack (batch)", err);
    }
    block_counter_ = 0;
  }
  return {};
}

Error SimpleReceiver::Session::receiveSmallFileBatch(PendingBatch& batch) {
  const auto& entries = batch.entries;
  // Every path is checked before anything of the batch is written.
  std::vector<std::string> finals;
  finals.reserve(entries.size());
  for (const auto& e : entries) {
    auto final_path = FinalPathFor(r_.outputPath, e.Path);
    if (!final_path.ok()) return final_path.error();
    finals.push_back(std::move(*final_path));
  }
  batch.jobs.reserve(entries.size());
  std::unordered_map<std::string, size_t> folder_of;  // folder path -> index in batch.folders
  std::string last_folder;
  size_t folder = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (r_.isProtectedFile(finals[i])) {
      batch.protected_files++;
      continue;
    }
    if (!claimed_.Claim(finals[i])) {
      batch.refused.push_back(&entries[i]);
      batch.bytes += static_cast<int64_t>(entries[i].Data.size());
      continue;
    }
    FolderEntry at = SplitFolderEntry(finals[i]);
    if (at.folder != last_folder) {
      IgnoreError(MakeDirs(toLongPath(at.folder), 0755),
                  "placing each file in it fails and says why");
      auto [it, added] = folder_of.try_emplace(at.folder, batch.folders.size());
      if (added) {
        batch.folders.emplace_back(toLongPath(at.folder), batch.folders.size() < kMaxHeldFolders);
      }
      folder = it->second;
      last_folder = std::move(at.folder);
    }
    std::string path = toLongPath(finals[i]);
    const bool stale_partial = partials_.MayExist(PartialPathFor(path));
    batch.jobs.push_back({&entries[i], std::move(path), folder, stale_partial});
    batch.bytes += static_cast<int64_t>(entries[i].Data.size());
  }
  batch.errors.resize(batch.jobs.size());
  if (batch.jobs.empty()) return {};
  if (!writers_) writers_ = std::make_unique<WritePool>(kBatchWriters);
  writers_->Start(batch.jobs.size(), [this, &batch](size_t i) {
    const writeJob& job = batch.jobs[i];
    // A stale partial file of this name is of no more use once the file arrived whole.
    if (job.stale_partial) platform::RemoveFile(PartialPathFor(job.path));
    batch.errors[i] =
        SpaceAware(PlaceBatchFile(batch.folders[job.folder], job.path, *job.entry, umask_));
  });
  return {};
}

void SimpleReceiver::Session::FinishPendingBatch() {
  if (!pending_) return;
  std::unique_ptr<PendingBatch> batch = std::move(pending_);
  if (writers_) writers_->Wait();
  std::vector<completedFile> completed;
  int failed = 0;
  for (size_t i = 0; i < batch->jobs.size(); ++i) {
    const SmallFileBatchEntry& e = *batch->jobs[i].entry;
    if (batch->errors[i]) {
      r_.log("  [批量] ⚠️ 写入失败 %s: %s", e.Path.c_str(),
             batch->errors[i].message().c_str());
      NotPlaced(e.Path, batch->errors[i].message());
      ++failed;
      continue;
    }
    completed.push_back({e.Path, static_cast<int64_t>(e.Data.size())});
  }
  for (const SmallFileBatchEntry* e : batch->refused) {
    r_.log("  [批量] ⚠️ 写入失败 %s: %s", e->Path.c_str(), kNameTaken);
    NotPlaced(e->Path, kNameTaken);
    ++failed;
  }
  if (failed > 0) {
    r_.log("  [批量] %d/%d 文件写入失败 (已跳过)", failed,
           static_cast<int>(batch->jobs.size() + batch->refused.size()));
  }
  const auto written = static_cast<int64_t>(completed.size());
  // Protected files count as received, as on the ordinary path: their data was taken.
  r_.FilesReceived += written + batch->protected_files;
  // The index as it stood when the batch arrived, before any later query's skips.
  const int index = static_cast<int>(batch->skipped_before + r_.FilesReceived);
  if (r_.onProgress) {
    r_.onProgress(batch->bytes, batch->bytes, batch->session_bytes, session_total_, index, total_,
                  Sprintf("batch %d files", static_cast<int>(written)));
  }
  if (r_.onFileComplete) {
    for (const auto& f : completed) r_.onFileComplete(f.path, f.size, index, total_);
  }
}

}  // namespace drovelin
