/*
 * Checks the six-digit pairing code: how random bytes become digits, that generated codes are well
 * formed and vary, and which strings are accepted.
 */
#include "discovery/pairing_code.h"

#include <gtest/gtest.h>

#include <set>

namespace drovelin {
namespace {

// The four bytes form a big-endian number, taken modulo 1000000 and padded with zeros: 0xFFFFFFFF
// is 4294967295 and gives 967295, while 0x000F4240 is exactly 1000000 and wraps to 000000.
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
  // Fifty draws from a million codes seldom collide; the margin allows for chance repeats.
  EXPECT_GT(seen.size(), 40u);
}

// The full-width digits take three bytes each in UTF-8, and the last code has six bytes with a NUL
// among them, so a length check alone would accept it.
TEST(PairingCode, IsValid) {
  struct Case {
    std::string code;
    bool valid;
  } cases[] = {
      {"000000", true},  {"123456", true},        {"999999", true},
      {"", false},       {"12345", false},        {"1234567", false},
      {"12a456", false}, {" 12345", false},       {"12345 ", false},
      {"-12345", false}, {"１２３４５６", false}, {std::string("123") + '\0' + "56", false},
  };
  for (const auto& c : cases) EXPECT_EQ(localcode::IsValid(c.code), c.valid) << c.code;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(localcode::IsValid(localcode::Generate()));
}

}  // namespace
}  // namespace drovelin
