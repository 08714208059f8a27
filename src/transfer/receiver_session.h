// One run of SimpleReceiver::receive: the connection, the reader over it, the running counts,
// the folder task and the batch writers. Shared by receiver.cc (session loop),
// receiver_file.cc (one file) and receiver_batch.cc (small-file batches).
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/io.h"
#include "protocol/small_files.h"
#include "transfer/receiver.h"
#include "transfer/write_pool.h"

namespace drovelin {

inline constexpr size_t kBatchWriters = 8;
inline constexpr int64_t kSyncThreshold = 4 << 20;  // flush files that got this much data

// Creates `path` and any missing parents with `mode` (umask applies to new folders only).
Error MkdirAll(const std::string& path, unsigned mode);
// Access and modification time to `mtime` (Unix seconds); errors ignored.
void SetFileTimes(const std::string& path, int64_t mtime);

class SimpleReceiver::Session {
 public:
  Session(SimpleReceiver& r, const ConnPtr& conn);
  ~Session();
  Error Run();

 private:
  struct FileResult {
    int64_t bytes = 0;
    bool placed = false;  // passed its checks and has its final name (or was discarded)
  };
  struct completedFile {
    std::string path;
    int64_t size;
  };
  struct BatchResult {
    int64_t written = 0;
    int64_t bytes = 0;
    std::vector<completedFile> completed;
  };

  void StartDirectoryTask(const std::vector<FileEntry>& files);
  Error HandleFileStart();
  Error HandleTransferComplete();
  Error HandleSmallFileQuery();
  Error HandleSmallFileBatch();
  Result<FileResult> receiveFile(const FileStart& start, const std::string& final_path, int index,
                                 int64_t offset);
  Result<BatchResult> receiveSmallFileBatch(const std::vector<SmallFileBatchEntry>& entries);
  Error SendChunkAckIfDue(const char* context);

  SimpleReceiver& r_;
  ConnPtr conn_;
  BufReader reader_;
  int64_t interval_;
  int total_ = 0;
  int64_t session_total_ = 0;
  int64_t session_bytes_ = 0;
  int64_t block_counter_ = 0;
  std::vector<uint8_t> data_;
  std::jthread dir_task_;
  std::unique_ptr<WritePool> writers_;
};

}  // namespace drovelin
