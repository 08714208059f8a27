// A short code both ends of one TLS session can read aloud and compare. It comes from the
// session's exported keying material, so a party in the middle, which runs one session with each
// end, leaves the two ends showing different codes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"
#include "crypto/tls.h"

namespace drovelin {

inline constexpr const char* kVerificationCodeLabel = "EXPORTER-drovelin-verification-code";
inline constexpr size_t kVerificationCodeBytes = 8;

// Eight decimal digits in two groups, "1234 5678", from the first eight bytes of `material`
// read as one big-endian number (at least eight bytes are required).
std::string FormatVerificationCode(std::span<const uint8_t> material);

// The code of a handshaken TLS session; the same on both of its ends.
Result<std::string> VerificationCode(const TlsConn& conn);

}  // namespace drovelin
