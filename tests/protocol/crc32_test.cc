#include "protocol/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace drovelin {
namespace {

uint32_t Reference(const uint8_t* data, size_t len) {
  return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(len)));
}

TEST(Crc32Test, KnownValues) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc32Update(0, check.data(), check.size()), 0xCBF43926u);
  EXPECT_EQ(Crc32Update(0, nullptr, 0), 0u);
  EXPECT_EQ(Crc32Update(0xCBF43926u, check.data(), 0), 0xCBF43926u);
}

// The accelerated paths take the data in 16-, 64- and 256-byte steps with a tail, so every
// length around those steps, at offsets that break each alignment, must agree with zlib, and
// a CRC continued over any split must equal the one over the whole.
TEST(Crc32Test, AgreesWithZlibAtEveryLengthAndAlignment) {
  std::vector<uint8_t> buf((1 << 20) + 600);
  std::mt19937 rng(21);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 600; ++n) lengths.push_back(n);
  for (size_t n : {4095u, 4096u, 4097u, 65535u, 65536u, 65537u, 262144u, 1u << 20}) {
    lengths.push_back(n);
  }
  for (size_t offset : {0u, 1u, 7u, 13u, 64u}) {
    for (size_t n : lengths) {
      const uint8_t* p = buf.data() + offset;
      const uint32_t want = Reference(p, n);
      ASSERT_EQ(Crc32Update(0, p, n), want) << "length " << n << " offset " << offset;
      const size_t cut = n == 0 ? 0 : rng() % n;
      ASSERT_EQ(Crc32Update(Crc32Update(0, p, cut), p + cut, n - cut), want)
          << "length " << n << " offset " << offset << " split at " << cut;
    }
  }
}

}  // namespace
}  // namespace drovelin
