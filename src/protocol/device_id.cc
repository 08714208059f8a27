/*
 * Derives a device ID as the SHA-256 of the input bytes and formats it for people. The 32-byte
 * digest becomes 52 base32 characters; a check character after each 13 makes 56, and hyphens
 * between groups of 7 give 63 in all. Short returns the first of those groups.
 */
#include "protocol/device_id.h"

#include <openssl/sha.h>

namespace drovelin {
namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr size_t kRunLength = 13;  // base32 characters per check character
constexpr size_t kGroupLength = 7;
constexpr char kGroupSeparator = '-';

int Base32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// RFC 4648 base32, most significant bit first, without "=" padding.
std::string Base32NoPad(const uint8_t* p, size_t n) {
  std::string out;
  out.reserve((n * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    // Bits already emitted fall off the top of acc or are masked away by the & 31, so it never
    // needs clearing.
    acc = (acc << 8) | p[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32Alphabet[(acc >> bits) & 31];
    }
  }
  // 256 bits are 51 full characters and one bit over; that bit is shifted up by 4 and padded with
  // zeros.
  if (bits > 0) out += kBase32Alphabet[(acc << (5 - bits)) & 31];
  return out;
}

}  // namespace

// Works from the right with factors 1, 2, 1, ... and adds the two base-32 digits of each product.
// For "Z7": 7 is 31 and gives 31, Z is 25, doubled to 50, and gives 1 + 18; the sum 50 leaves 18,
// so the result is value 14, 'O'.
char luhn32(const std::string& run) {
  int factor = 1;
  int sum = 0;
  for (auto it = run.rbegin(); it != run.rend(); ++it) {
    int value = Base32Value(*it);
    // Characters outside the alphabet are skipped without advancing the factor.
    if (value < 0) continue;
    int addend = factor * value;
    sum += addend / 32 + addend % 32;
    factor = factor == 1 ? 2 : 1;
  }
  // The outer % 32 turns 32 into 0 when the sum is already a multiple of 32.
  return kBase32Alphabet[(32 - sum % 32) % 32];
}

std::string DeviceID::String() const {
  std::string plain = Base32NoPad(id_.data(), id_.size());
  std::string checked;
  for (size_t i = 0; i < plain.size(); i += kRunLength) {
    std::string run = plain.substr(i, kRunLength);
    checked += run;
    checked += luhn32(run);
  }
  std::string out;
  for (size_t i = 0; i < checked.size(); i += kGroupLength) {
    if (i > 0) out += kGroupSeparator;
    out += checked.substr(i, kGroupLength);
  }
  return out;
}

std::string DeviceID::Short() const {
  return String().substr(0, kGroupLength);
}

std::vector<uint8_t> DeviceID::Bytes() const {
  return {id_.begin(), id_.end()};
}

bool DeviceID::IsEmpty() const {
  for (uint8_t b : id_) {
    if (b != 0) return false;
  }
  return true;
}

DeviceID DeviceIDFromBytes(const uint8_t* der, size_t len) {
  std::array<uint8_t, 32> digest;
  SHA256(der, len, digest.data());
  return DeviceID(digest);
}

}  // namespace drovelin
