// Whole-buffer gzip for the two compressed session messages.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"

namespace drovelin {

// One gzip stream at level 1 (fastest).
std::vector<uint8_t> GzipCompress(const std::vector<uint8_t>& in);

// Checks the gzip header the way opening a gzip reader would: "EOF" for no bytes at all,
// "unexpected EOF" for a cut header, "gzip: invalid header" for anything that is not gzip.
Error GzipCheckHeader(const uint8_t* in, size_t len);

// Decompresses one or more concatenated gzip streams. Refuses output beyond `max_out` bytes
// and never allocates more than that, whatever the stream's size trailer claims.
Result<std::vector<uint8_t>> GzipDecompress(const std::vector<uint8_t>& in, size_t max_out);

}  // namespace drovelin
