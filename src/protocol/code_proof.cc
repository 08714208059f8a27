/*
 * Encodes and decodes proof messages as type, length and body. The type alone decides the body
 * length, and the length byte is only checked against it, so input cannot make a read overrun the
 * fixed body array. ReadProofMessageOf adds a check for the type the caller expects next.
 */
#include "protocol/code_proof.h"

#include <cstring>

namespace drovelin {
namespace {

// Must pass before the byte is cast to the enum, because ProofBodyLength gives 32 for anything but
// kFailed.
bool KnownType(uint8_t t) {
  return t == static_cast<uint8_t>(ProofMessageType::kShare) ||
         t == static_cast<uint8_t>(ProofMessageType::kConfirm) ||
         t == static_cast<uint8_t>(ProofMessageType::kFailed);
}

const char* TypeName(ProofMessageType t) {
  switch (t) {
    case ProofMessageType::kShare:
      return "share";
    case ProofMessageType::kConfirm:
      return "confirm";
    case ProofMessageType::kFailed:
      return "failed";
  }
  return "?";
}

}  // namespace

size_t ProofBodyLength(ProofMessageType type) {
  return type == ProofMessageType::kFailed ? 0 : kProofBodySize;
}

Error WriteProofMessage(Writer& w, const ProofMessage& msg) {
  const size_t len = ProofBodyLength(msg.type);
  uint8_t out[kProofMessageMax];
  out[0] = static_cast<uint8_t>(msg.type);
  out[1] = static_cast<uint8_t>(len);
  // For kFailed this copies nothing and the message is just C3 00; a share starts with C1 20.
  std::memcpy(out + 2, msg.body.data(), len);
  return w.Write(out, 2 + len);
}

Result<ProofMessage> ReadProofMessage(Reader& r) {
  uint8_t head[2];
  if (Error err = ReadFull(r, head, sizeof head)) return err;
  if (!KnownType(head[0])) return Errorf("code proof: unknown message type %d", head[0]);
  ProofMessage msg;
  msg.type = static_cast<ProofMessageType>(head[0]);
  const size_t len = ProofBodyLength(msg.type);
  if (head[1] != len) {
    return Errorf("code proof: bad length %d for message type %d", head[1], head[0]);
  }
  if (len > 0) {
    // The header has already been read here, so an end of stream falls inside a message; NoEof is
    // applied to this error but not to the header's.
    if (Error err = ReadFull(r, msg.body.data(), len)) return NoEof(err);
  }
  return msg;
}

Result<ProofMessage> ReadProofMessageOf(Reader& r, ProofMessageType want) {
  auto msg = ReadProofMessage(r);
  if (!msg.ok()) return msg.error();
  // The unexpected message has been consumed by now and cannot be read again.
  if (msg->type != want) {
    return Errorf("code proof: expected %s, got type %d", TypeName(want),
                  static_cast<int>(msg->type));
  }
  return msg;
}

}  // namespace drovelin
