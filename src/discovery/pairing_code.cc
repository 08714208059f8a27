/*
 * Makes and checks pairing codes. Generate draws four random bytes and FromRandomBytes reduces
 * them to a code, while IsValid looks at the form alone, not at whether a code was ever issued.
 */
#include "discovery/pairing_code.h"

#include <cstdlib>

#include "core/io.h"
#include "core/strings.h"
#include "platform/random.h"

namespace drovelin::localcode {
namespace {

constexpr uint32_t kCodeSpace = 1000000;
constexpr size_t kCodeDigits = 6;

void SecureRandom(uint8_t* out, size_t len) {
  // Without a random source a guessable code is worse than stopping.
  if (!platform::SecureRandom(out, len)) std::abort();
}

}  // namespace

// Padding keeps small remainders at full length: bytes 00 0F 42 47 read as 1000007, and the
// remainder 7 becomes "000007".
std::string FromRandomBytes(const uint8_t bytes[4]) {
  return Sprintf("%06u", GetU32(bytes) % kCodeSpace);
}

bool IsValid(std::string_view code) {
  if (code.size() != kCodeDigits) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string Generate() {
  uint8_t bytes[4];
  SecureRandom(bytes, sizeof bytes);
  return FromRandomBytes(bytes);
}

}  // namespace drovelin::localcode
