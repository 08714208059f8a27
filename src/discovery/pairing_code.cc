#include "discovery/pairing_code.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "core/io.h"
#include "core/strings.h"

namespace drovelin::localcode {
namespace {

constexpr uint32_t kCodeSpace = 1000000;
constexpr size_t kCodeDigits = 6;

void SecureRandom(uint8_t* out, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = getrandom(out + done, len - done, 0);
    if (n < 0 && errno == EINTR) continue;
    // Without a random source a guessable code is worse than stopping.
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
}

}  // namespace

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
