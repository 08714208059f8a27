#include "protocol/crc32.h"

#include <isa-l/crc.h>

namespace drovelin {

uint32_t Crc32Update(uint32_t crc, const void* data, size_t len) {
  // Both ends check every byte with this, so its speed is the transfer's: ISA-L picks the
  // widest carry-less multiply the processor has when first called.
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), len);
}

}  // namespace drovelin
