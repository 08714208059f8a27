#include "protocol/crc32.h"

#include <libdeflate.h>

namespace drovelin {

uint32_t Crc32Update(uint32_t crc, const void* data, size_t len) {
  return libdeflate_crc32(crc, data, len);
}

}  // namespace drovelin
