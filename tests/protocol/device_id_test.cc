/*
 * Pins the text form of device identifiers, their check characters and their equality. An
 * identifier comes either from a ready 32-byte array, taken as it is, or from DeviceIDFromBytes,
 * which hashes input of any length with SHA-256. The text tests then compare String against known
 * values and recompute its check characters with luhn32.
 */
#include "protocol/device_id.h"

#include <gtest/gtest.h>

#include <numeric>

namespace drovelin {
namespace {

TEST(DeviceIDTest, EmptyID) {
  DeviceID id;
  EXPECT_TRUE(id.IsEmpty());
  EXPECT_EQ(id.String(), "AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA");
  EXPECT_EQ(id.Short(), "AAAAAAA");
  EXPECT_EQ(id.Bytes(), std::vector<uint8_t>(32, 0));
}

TEST(DeviceIDTest, KnownTextForms) {
  const std::string hello = "hello";
  const DeviceID from_hello =
      DeviceIDFromBytes(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
  // The bytes 0 to 31 are not hashed: their base32 text starts AAAQEAYEAUDAO, and the B after
  // these 13 characters is the first check character.
  std::array<uint8_t, 32> counting;
  std::iota(counting.begin(), counting.end(), 0);
  const struct {
    DeviceID id;
    std::string text;
  } cases[] = {
      {from_hello, "FTZE3OS-7WCRQ4D-JXIHMVM-LOPCTYM-NRMHS4D-6TUEXTJ-TAQZWFE-4LTASAW"},
      {DeviceID(counting), "AAAQEAY-EAUDAOB-CAJBIFQ-YDIOB4B-IBCEQTC-QKRMFYX-YDENBWH-A5DYPQG"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.String(), c.text);
    EXPECT_EQ(c.id.Short(), c.text.substr(0, 7));
    EXPECT_FALSE(c.id.IsEmpty());
  }
  // SHA-256("hello") starts 2c f2 4d ba.
  EXPECT_EQ(from_hello.Bytes()[0], 0x2c);
  EXPECT_EQ(from_hello.Bytes()[3], 0xba);
}

// 32 bytes need 52 base32 characters. One check character after every 13 makes 56, and seven
// dashes between eight groups of seven make 63.
TEST(DeviceIDTest, TextLayout) {
  std::array<uint8_t, 32> bytes;
  for (int seed = 0; seed < 8; ++seed) {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed * 37 + i * 11);
    const std::string text = DeviceID(bytes).String();
    ASSERT_EQ(text.size(), 63u);
    std::string plain;
    // Positions count from 1, so the dashes fall on 8, 16 and so on up to 56.
    for (size_t pos = 1; pos <= text.size(); ++pos) {
      if (pos % 8 == 0) {
        EXPECT_EQ(text[pos - 1], '-') << pos;
      } else {
        plain += text[pos - 1];
      }
    }
    ASSERT_EQ(plain.size(), 56u);
    for (size_t run = 0; run < 4; ++run) {
      // Each run of 14 ends in the check character of its own first 13, independent of the other
      // runs.
      EXPECT_EQ(plain[run * 14 + 13], luhn32(plain.substr(run * 14, 13))) << text;
    }
  }
}

TEST(DeviceIDTest, Luhn32) {
  EXPECT_EQ(luhn32("ABCDEFGHIJKLM"), 'O');
  EXPECT_EQ(luhn32(""), 'A');
  // Characters outside the alphabet add nothing and keep the weight.
  EXPECT_EQ(luhn32("ABCDEF-GHIJKLM"), 'O');
}

TEST(DeviceIDTest, EqualityAndBytes) {
  const std::vector<uint8_t> a{1, 2, 3};
  const std::vector<uint8_t> b{1, 2, 4};
  EXPECT_TRUE(DeviceIDFromBytes(a).Equal(DeviceIDFromBytes(a)));
  EXPECT_FALSE(DeviceIDFromBytes(a).Equal(DeviceIDFromBytes(b)));
  auto copy = DeviceIDFromBytes(a).Bytes();
  copy[0] ^= 1;  // a copy, not the identifier itself
  EXPECT_NE(DeviceIDFromBytes(a).Bytes(), copy);
}

}  // namespace
}  // namespace drovelin
