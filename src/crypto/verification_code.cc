/*
 * Turns a handshaken TLS session into a short code: VerificationCode has the connection derive
 * eight bytes under a fixed label, and FormatVerificationCode reduces them to eight digits.
 */
#include "crypto/verification_code.h"

#include <cassert>
#include <cstdio>

namespace drovelin {

std::string FormatVerificationCode(std::span<const uint8_t> material) {
  assert(material.size() >= kVerificationCodeBytes);
  uint64_t n = 0;
  for (size_t i = 0; i < kVerificationCodeBytes; ++i) n = (n << 8) | material[i];
  // 2^64 is so much larger than 10^8 that the remainder is as good as uniform.
  n %= 100000000;
  // Nine characters and the terminating null: n = 123456 gives 12 and 3456, printed as "0012
  // 3456".
  char text[10];
  std::snprintf(text, sizeof text, "%04u %04u", static_cast<unsigned>(n / 10000),
                static_cast<unsigned>(n % 10000));
  return text;
}

Result<std::string> VerificationCode(const TlsConn& conn) {
  auto material = conn.ExportKeyingMaterial(kVerificationCodeLabel, kVerificationCodeBytes);
  if (!material.ok()) return Wrap("verification code", material.error());
  return FormatVerificationCode(*material);
}

}  // namespace drovelin
