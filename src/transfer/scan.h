// Turning the picked paths into the flat list of entries a send offers. Folders are walked by
// several tasks at once; a folder's own entry always comes before anything inside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "protocol/messages.h"

namespace drovelin {

struct ScanProgress {
  int64_t TotalFiles = 0;  // entries found so far, folders included
  int64_t ScannedFiles = 0;
  std::string CurrentFile;
  int64_t TotalBytes = 0;
  int64_t CurrentSize = 0;
  std::string Phase;
};

using ScanProgressCallback = std::function<void(const ScanProgress&)>;

inline constexpr int kScanWalkerSlots = 8;  // plus the first walker: 9 at once
inline constexpr size_t kScanBatch = 256;   // entries handed to the collector at once
// A folder of at least kParallelStatFrom entries has them looked at by up to
// kParallelStatThreads threads.
inline constexpr size_t kParallelStatFrom = 2048;
inline constexpr size_t kParallelStatThreads = 4;
inline constexpr size_t kScanQueueSize = 1000;  // batches waiting for the collector
inline constexpr auto kScanProgressPeriod = std::chrono::milliseconds(50);

// Walks one picked path (absolute) into entries relative to `base`. A folder scan reports
// progress every 50 ms and once more at the end; a single file reports none.
Result<std::vector<FileEntry>> scanPathSimple(const std::string& path, const std::string& base,
                                              const ScanProgressCallback& progress);

// The absolute, cleaned form of a path ("dir/" and "dir/." both give "/cwd/dir").
Result<std::string> AbsPath(const std::string& path);

}  // namespace drovelin
