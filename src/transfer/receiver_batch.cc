// The receiver's answers to small-file queries and batches: which files it already has, and
// the batch's files placed by a fixed pool of writers.
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "core/file.h"
#include "core/strings.h"
#include "core/sys.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "transfer/receiver_session.h"
#include "transfer/session_conn.h"
#include "transfer/write_fallbacks.h"

namespace drovelin {
namespace {

// Writes all of `data` and gives the file exactly `perm` (not what the umask leaves) and
// `mtime`.
Error FillFile(int fd, const std::string& path, const std::vector<uint8_t>& data, mode_t perm,
               int64_t mtime) {
  if (Error err = WriteAll(fd, data.data(), data.size(), path)) return err;
  platform::SetFilePermissions(fd, perm);
  platform::SetModTime(fd, mtime);
  return {};
}

// Writes `data` as a new file at `path` (never one that exists). `created` tells whether the
// file came to exist, so a caller knows what to remove and whether the name was the obstacle.
Error WriteFreshFile(const std::string& path, const std::vector<uint8_t>& data, mode_t perm,
                     int64_t mtime, bool& created) {
  File f(platform::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, perm));
  created = f.valid();
  if (!created) return PathError("open", path, errno);
  if (Error err = FillFile(f.fd(), path, data, perm, mtime)) return err;
  if (Error err = f.Close()) return Wrap("close " + path, err);
  return {};
}

// Tells the temporary files of all batch writers of this process apart.
std::atomic<uint64_t> temp_counter{0};

std::string NextTempPath(const std::string& final_path) {
  const uint64_t token =
      (static_cast<uint64_t>(platform::CurrentProcessId()) << 32) | temp_counter.fetch_add(1);
  return BatchTempPathFor(final_path, token);
}

// The common case in one entry of the folder: the data goes into an unnamed file that is linked
// in under the final name only when whole, or, when that name is taken, under a temporary name
// that is then renamed over it. Unset when the file system has no unnamed files.
std::optional<Error> PlaceThroughUnnamedFile(const std::string& folder,
                                             const std::string& final_path,
                                             const SmallFileBatchEntry& e, mode_t perm) {
  File f(platform::OpenUnnamedFile(folder, perm));
  if (!f.valid()) return std::nullopt;
  if (Error err = FillFile(f.fd(), final_path, e.Data, perm, e.ModTime)) return err;
  auto link_as = [&](const std::string& name) {
    return platform::LinkUnnamedFile(f.fd(), name) == 0;
  };
  if (link_as(final_path)) return Error();
  if (errno != EEXIST) return std::nullopt;
  const std::string temp = NextTempPath(final_path);
  if (!link_as(temp)) return std::nullopt;
  Error err = fuseRename(temp, final_path);
  if (err) platform::RemoveFile(temp);
  return err;
}

// One batch file, already covered by the batch's checksum: it appears under its final name only
// whole, so an existing file stays as it was until the new one replaces it, and on any failure
// stays as it was.
Error PlaceBatchFile(const std::string& final_path, const SmallFileBatchEntry& e) {
  const mode_t perm = e.Permissions & 0777;
  const std::string folder =
      final_path.substr(0, final_path.find_last_of(platform::kIsWindows ? "/\\" : "/") + 1);
  if (auto placed = PlaceThroughUnnamedFile(folder, final_path, e, perm)) return *placed;
  const std::string temp = NextTempPath(final_path);
  bool created = false;
  Error err = WriteFreshFile(temp, e.Data, perm, e.ModTime, created);
  if (!err) {
    err = fuseRename(temp, final_path);
    if (!err) return {};
  }
  if (created) {
    platform::RemoveFile(temp);
    return err;
  }
  // No temporary name could be made: the final name is written directly only while nothing
  // exists under it, and removed again if that fails.
  platform::FileInfo st;
  if (platform::LinkStatPath(final_path, st) == 0) return err;
  bool made = false;
  Error direct = WriteFreshFile(final_path, e.Data, perm, e.ModTime, made);
  if (direct && made) platform::RemoveFile(final_path);
  return direct ? err : direct;
}

}  // namespace

Error SimpleReceiver::Session::HandleSmallFileQuery() {
  auto query = ReadSmallFileQuery(reader_);
  if (!query.ok()) return Wrap("read small file query", query.error());
  std::vector<uint16_t> positions;
  for (size_t j = 0; j < query->size(); ++j) {
    const SmallFileQueryEntry& e = (*query)[j];
    auto final_path = FinalPathFor(r_.outputPath, e.Path);
    if (!final_path.ok()) continue;
    if (!AlreadyThere(*final_path, e.Size, e.ModTime)) continue;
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
  std::string last_folder;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (r_.isProtectedFile(finals[i])) {
      batch.protected_files++;
      continue;
    }
    std::string folder = Utf8Of(PathFromUtf8(finals[i]).parent_path());
    if (folder != last_folder) {
      IgnoreError(MakeDirs(toLongPath(folder), 0755), "placing each file in it fails and says why");
      last_folder = std::move(folder);
    }
    batch.jobs.push_back({&entries[i], toLongPath(finals[i])});
    batch.bytes += static_cast<int64_t>(entries[i].Data.size());
  }
  batch.errors.resize(batch.jobs.size());
  if (batch.jobs.empty()) return {};
  if (!writers_) writers_ = std::make_unique<WritePool>(kBatchWriters);
  writers_->Start(batch.jobs.size(), [this, &batch](size_t i) {
    const writeJob& job = batch.jobs[i];
    // A stale partial file of this name is of no more use once the file arrived whole.
    platform::RemoveFile(PartialPathFor(job.path));
    batch.errors[i] = SpaceAware(PlaceBatchFile(job.path, *job.entry));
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
  if (failed > 0) {
    r_.log("  [批量] %d/%d 文件写入失败 (已跳过)", failed, static_cast<int>(batch->jobs.size()));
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
