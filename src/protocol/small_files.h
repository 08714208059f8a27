// The three small-file messages: a query for which files the receiver has, its answer, and one
// checksummed batch carrying the remaining files' contents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/io.h"

namespace drovelin {

struct SmallFileQueryEntry {
  std::string Path;
  int64_t Size = 0;
  int64_t ModTime = 0;
  bool operator==(const SmallFileQueryEntry&) const = default;
};

struct SmallFileBatchEntry {
  std::string Path;
  int64_t Size = 0;  // length of Data
  int64_t ModTime = 0;
  uint32_t Permissions = 0;
  std::vector<uint8_t> Data;
  bool operator==(const SmallFileBatchEntry&) const = default;
};

Error WriteSmallFileQuery(Writer& w, const std::vector<SmallFileQueryEntry>& entries);
// The caller has read the type byte.
Result<std::vector<SmallFileQueryEntry>> ReadSmallFileQuery(Reader& r);
Error WriteSmallFileQueryAck(Writer& w, const std::vector<uint16_t>& positions);
// Reads and checks the type byte itself.
Result<std::vector<uint16_t>> ReadSmallFileQueryAck(Reader& r);
Error WriteSmallFileBatch(Writer& w, const std::vector<SmallFileBatchEntry>& entries);
// The caller has read the type byte.
Result<std::vector<SmallFileBatchEntry>> ReadSmallFileBatch(Reader& r);

}  // namespace drovelin
