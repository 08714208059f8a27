/*
 * Fills the buffer from the system-preferred CNG generator, piece by piece.
 */
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <cstdint>

#include "platform/random.h"

namespace drovelin::platform {

bool SecureRandom(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    // The API counts in a 32-bit ULONG, so 0x18000000 bytes take two calls: 0x10000000, then
    // 0x8000000.
    ULONG chunk = len > 0x10000000 ? 0x10000000 : static_cast<ULONG>(len);
    if (BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    p += chunk;
    len -= chunk;
  }
  return true;
}

}  // namespace drovelin::platform
