// The code-proof messages: exact bytes, and a reader that takes nothing but a known type with
// the one length that type fixes.
#include <gtest/gtest.h>

#include "hex_for_tests.h"
#include "protocol/code_proof.h"

namespace drovelin {
using testing::Cat;
using testing::Hex;
namespace {

// Builds a body of the full fixed size, so cases using it differ from a valid message only in the
// head or the type asked for.
std::vector<uint8_t> Body(uint8_t fill) {
  return std::vector<uint8_t>(kProofBodySize, fill);
}

TEST(CodeProofMessages, ExactBytes) {
  ProofMessage share;
  share.type = ProofMessageType::kShare;
  share.body.fill(0xAB);
  VecWriter w;
  ASSERT_FALSE(WriteProofMessage(w, share));
  ProofMessage failed;
  failed.type = ProofMessageType::kFailed;
  ASSERT_FALSE(WriteProofMessage(w, failed));
  // The head is a type byte and a length byte: c1 is share with hex 20, or 32, body bytes, and c3
  // is failed with length 0 and no body.
  EXPECT_EQ(w.bytes(), Cat(Cat(Hex("c1 20"), Body(0xAB)), Hex("c3 00")));

  MemReader r(w.bytes());
  auto first = ReadProofMessageOf(r, ProofMessageType::kShare);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->body, share.body);
  auto second = ReadProofMessage(r);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->type, ProofMessageType::kFailed);
  // Both messages are used up, so the end falls between messages and gives kEof, not the
  // unexpected EOF of a cut message.
  EXPECT_TRUE(ReadProofMessage(r).error().Is(ErrKind::kEof));
}

TEST(CodeProofMessages, ReaderRefusesWhatItDoesNotExpect) {
  // The type is judged before the length, and the length before the body: "c2 10" has no body at
  // all, yet the error names length 16.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"unknown type", Hex("01 20"), "code proof: unknown message type 1"},
      {"session message instead", Hex("08 00 00"), "code proof: unknown message type 8"},
      {"long share", Cat(Hex("c1 21"), Body(1)), "code proof: bad length 33 for message type 193"},
      {"short confirm", Hex("c2 10"), "code proof: bad length 16 for message type 194"},
      {"failed with a body", Hex("c3 01 00"), "code proof: bad length 1 for message type 195"},
      {"cut body", Cat(Hex("c2 20"), std::vector<uint8_t>(5, 0)), "unexpected EOF"},
      {"cut head", Hex("c1"), "unexpected EOF"},
      {"nothing", {}, "EOF"},
  };
  for (const auto& c : cases) {
    MemReader r(c.bytes);
    auto msg = ReadProofMessage(r);
    ASSERT_FALSE(msg.ok()) << c.name;
    EXPECT_EQ(msg.error().message(), c.error) << c.name;
  }
  // This confirm message is well formed, so only the comparison with the wanted type can refuse
  // it.
  auto bytes = Cat(Hex("c2 20"), Body(2));
  MemReader r(bytes);
  EXPECT_EQ(ReadProofMessageOf(r, ProofMessageType::kShare).error().message(),
            "code proof: expected share, got type 194");
}

}  // namespace
}  // namespace drovelin
