// CRC-32 (IEEE 802.3, as in zlib and gzip), hardware-accelerated through Intel's ISA-L.
#pragma once

#include <cstddef>
#include <cstdint>

namespace drovelin {

// Continues `crc` (0 to start) over `len` bytes.
uint32_t Crc32Update(uint32_t crc, const void* data, size_t len);

}  // namespace drovelin
