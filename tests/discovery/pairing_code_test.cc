#include "discovery/pairing_code.h"

#include <gtest/gtest.h>

#include <set>

namespace drovelin {
namespace {

TEST(PairingCode, FromRandomBytes) {
  struct Case {
    uint8_t bytes[4];
    const char* code;
  } cases[] = {
      {{0x00, 0x00, 0x00, 0x2A}, "000042"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "967295"},
      {{0x00, 0x0F, 0x42, 0x40}, "000000"},
      {{0x00, 0x0F, 0x42, 0x3F}, "999999"},
  };
  for (const auto& c : cases) EXPECT_EQ(localcode::FromRandomBytes(c.bytes), c.code);
}

TEST(PairingCode, GenerateGivesSixDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string code = localcode::Generate();
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
    seen.insert(code);
  }
  EXPECT_GT(seen.size(), 40u);
}

}  // namespace
}  // namespace drovelin
