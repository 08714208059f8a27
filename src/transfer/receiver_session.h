// One run of SimpleReceiver::receive: the connection, the reader over it, the running counts,
// the folder task and the batch writers. Shared by receiver.cc (session loop),
// receiver_file.cc (one file) and receiver_batch.cc (small-file batches).
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/aligned_bytes.h"
#include "core/file.h"
#include "core/io.h"
#include "protocol/small_files.h"
#include "transfer/batch_placement.h"
#include "transfer/claimed_paths.h"
#include "transfer/partial_files.h"
#include "transfer/receiver.h"
#include "transfer/session_conn.h"
#include "transfer/write_pool.h"

namespace drovelin {

inline constexpr size_t kBatchWriters = 8;
inline constexpr int64_t kSyncThreshold = 4 << 20;  // flush files that got this much data
// Why a file whose final path another file of the session claimed is not placed.
inline constexpr const char* kNameTaken = "another file of this transfer has the same name here";

// Access and modification time to `mtime` (Unix seconds); errors ignored.
void SetFileTimes(const std::string& path, int64_t mtime);
// A regular file of the announced size and modification time (to the second) is at the final
// path: it is skipped as "exists". Size alone would keep a changed file of equal length.
bool AlreadyThere(const std::string& final_path, int64_t size, int64_t mod_time);
// The same, looked up through `folder` (many paths of one folder in a row).
bool AlreadyThere(HeldFolder& folder, const std::string& final_path, int64_t size,
                  int64_t mod_time);

class SimpleReceiver::Session {
 public:
  Session(SimpleReceiver& r, const std::shared_ptr<SessionConn>& conn);
  ~Session();
  Error Run();

 private:
  struct FileResult {
    int64_t bytes = 0;
    bool placed = false;  // passed its checks and has its final name (or was discarded)
    std::string reason;   // why it was not placed
  };
  struct completedFile {
    std::string path;
    int64_t size;
  };
  struct writeJob {
    const SmallFileBatchEntry* entry;
    std::string path;
    size_t folder;       // in PendingBatch::folders
    bool stale_partial;  // a partial file of this name may be there
  };
  // A batch whose files the writers may still be writing.
  struct PendingBatch {
    std::vector<SmallFileBatchEntry> entries;
    std::vector<BatchFolder> folders;
    std::vector<writeJob> jobs;
    std::vector<const SmallFileBatchEntry*> refused;  // on a name the session claimed before
    std::vector<Error> errors;                        // one per job, written by its writer
    int64_t bytes = 0;                                // all jobs, failed ones included
    int64_t protected_files = 0;                      // passed over on purpose
    int64_t session_bytes = 0;                        // the session count with this batch in it
    int64_t skipped_before = 0;
  };

  void StartDirectoryTask(const std::vector<FileEntry>& files);
  bool SaveFolderIgnoresCase() const;
  Error HandleFileStart();
  Error HandleTransferComplete();
  Error HandleSmallFileQuery();
  Error HandleSmallFileBatch();
  Result<FileResult> receiveFile(const FileStart& start, const std::string& final_path, int index,
                                 int64_t offset);
  // Checks the batch's paths, makes its folders and starts its writers.
  Error receiveSmallFileBatch(PendingBatch& batch);
  // Waits for the writers of the pending batch, then counts it and reports it.
  void FinishPendingBatch();
  // A full disk (or quota) reads "no space left on <save folder>"; other errors pass.
  Error SpaceAware(Error err) const;
  // A file of the manifest that this end did not place; the first reason is kept.
  void NotPlaced(const std::string& path, const std::string& reason);

  SimpleReceiver& r_;
  std::shared_ptr<SessionConn> conn_;
  BufReader reader_;
  int64_t interval_;
  int total_ = 0;
  int64_t announced_ = 0;  // files (not folders) the manifest lists
  int64_t not_placed_ = 0;
  std::string first_not_placed_;
  int64_t session_total_ = 0;
  int64_t session_bytes_ = 0;
  int64_t block_counter_ = 0;
  AlignedBytes data_;  // page-aligned, so that a large file's blocks can skip the page cache
  const uint32_t umask_;
  KnownPartialFiles partials_;  // only the session thread uses it
  // Two names of one manifest can land on one file here ("a:b" and "a_b" once made safe, "A"
  // and "a" on Windows). The first file to be placed or skipped claims the final path; a
  // later one is refused. Session thread only.
  ClaimedPaths claimed_;
  std::jthread dir_task_;
  // Declared before the pool: the writers are joined before the batch they write goes away.
  std::unique_ptr<PendingBatch> pending_;
  std::unique_ptr<WritePool> writers_;
  // Writes a large file's queued blocks while the next ones are read and checked.
  std::unique_ptr<WritePool> block_writer_;
};

}  // namespace drovelin
