// Messages of the pairing-code proof that two Drovelin programs run inside TLS before the
// manifest, when both chose our own application protocol. Each message is a type byte, a
// length byte and a body of exactly the length its type fixes, so a reader never allocates
// more than one fixed-size body.
#pragma once

#include <array>
#include <cstdint>

#include "core/io.h"

namespace drovelin {

// One element of the group or one MAC: both are 32 bytes.
inline constexpr size_t kProofBodySize = 32;
using ProofBody = std::array<uint8_t, kProofBodySize>;

enum class ProofMessageType : uint8_t {
  kShare = 0xC1,    // a public key share (an encoded group element); 32 bytes
  kConfirm = 0xC2,  // a key-confirmation MAC; 32 bytes
  kFailed = 0xC3,   // the confirmation did not match; no body
};

// The body length a type fixes.
size_t ProofBodyLength(ProofMessageType type);

struct ProofMessage {
  ProofMessageType type = ProofMessageType::kShare;
  ProofBody body{};  // unused (zero) for kFailed
};

// Type byte, length byte, at most this much body.
inline constexpr size_t kProofMessageMax = 2 + kProofBodySize;

Error WriteProofMessage(Writer& w, const ProofMessage& msg);
// Reads one message of any known type. Errors: "code proof: unknown message type %d",
// "code proof: bad length %d for message type %d", or the stream's own.
Result<ProofMessage> ReadProofMessage(Reader& r);
// Reads one message and requires `want`: "code proof: expected %s, got type %d".
Result<ProofMessage> ReadProofMessageOf(Reader& r, ProofMessageType want);

}  // namespace drovelin
