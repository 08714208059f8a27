// One run of SimpleSender::transfer: the connection, the reader over it and the running
// counts. Shared by the per-file path (sender.cc) and the batch path (sender_batch.cc).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/io.h"
#include "transfer/sender.h"
#include "transfer/session_conn.h"

namespace drovelin {

class SimpleSender::Session {
 public:
  Session(SimpleSender& s, const std::shared_ptr<SessionConn>& conn);
  Error Run();

 private:
  struct BatchResult {
    int64_t sent = 0;
    int64_t skipped = 0;
    // Files that could not be read whole since the scan; they go the ordinary way, where the
    // receiver learns their names and refuses them.
    std::vector<const FileEntry*> deferred;
  };

  Error SendManifest(int total);
  Error SendOne(const FileEntry& e);
  Error SendRun(std::span<const FileEntry* const> run);
  // A session-ending error, or success with `failure` set when the file could not be sent
  // as scanned (it then ends short, and the receiver does not place it).
  Error sendFileData(const FileEntry& e, int index, int64_t offset, std::string& failure);
  void FailFile(const FileEntry& e, const std::string& reason);
  // Files offered or accounted so far; the next one's index is this plus one.
  int64_t Handled() const { return s_.FilesSkipped + s_.FilesSent + s_.FilesFailed; }
  // A failed write may hide the receiver's reason for closing.
  Error WriteFailed(const Error& err);
  // The receiver's reason for not placing everything, when it sends one after TransferAck.
  std::string ReceiverReason();
  Result<ChunkAck> readChunkAckWithRetry();
  // Reads ChunkAcks until at most `keep` are owed. With 0 before any other message is read:
  // the receiver sends the acknowledgements it owes first.
  Error ReadOwedAcks(int keep, const char* what = "waiting for chunk ack");
  Result<BatchResult> sendSmallFileBatch(std::span<const FileEntry* const> run);
  Error Finish();
  void ReportSkipped();
  std::string SourcePath(const FileEntry& e) const;

  // One block of a file read for a FileData message, with room for the header in front.
  struct ReadBlock {
    uint8_t* data = nullptr;
    size_t ask = 0;  // the bytes asked for
    int64_t n = 0;   // the bytes read, or -1
    int err = 0;     // the reason of a failed read
  };
  // Where block slot `i` keeps its data; made on first use.
  uint8_t* BlockSlot(size_t i);

  SimpleSender& s_;
  std::shared_ptr<SessionConn> conn_;
  BufReader reader_;
  int64_t interval_;
  TimePoint start_;
  int total_ = 0;
  int64_t session_bytes_ = 0;       // sent, skipped and resumed-over bytes: what progress reports
  int64_t block_counter_ = 0;       // content bytes since the last ChunkAck was due
  int owed_acks_ = 0;               // ChunkAcks due and not read yet
  int64_t content_bytes_ = 0;       // what actually left this end
  bool read_before_answer_ = true;  // the last small-file query found none of its files present
  std::vector<std::unique_ptr<uint8_t[]>> block_slots_;
};

// A run of small files starting at `k`: consecutive entries of at most kSmallFileLimit bytes,
// at most kMaxBatchEntries of them, kMaxBatchBytes in all. Length 0 when entry k is not small.
size_t SmallFileRunLength(std::span<const FileEntry* const> list, size_t k);

// `done` as a percentage of `total`, at most 100.
inline double PercentOf(int64_t done, int64_t total) {
  if (total <= 0) return 100.0;
  double p = static_cast<double>(done) * 100.0 / static_cast<double>(total);
  return p > 100.0 ? 100.0 : p;
}

}  // namespace drovelin
