/*
 * Checks generated ids in two ways: their text against the version 4 layout, and a thousand
 * samples for repeats and for bits that never change, with bytes_of turning the text back into 16
 * bytes.
 */
#include "support/uuid.hpp"

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>
#include <string>

namespace kova::support {
namespace {

std::array<unsigned char, 16> bytes_of(const std::string& uuid) {
  std::array<unsigned char, 16> out{};
  std::size_t k = 0;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (uuid[i] == '-') continue;
    // Two digits share a byte, the first moving up when the second arrives: a then 7 gives 0x0a,
    // then 0xa7. The text must hold at most 32 hex digits.
    out[k / 2] = static_cast<unsigned char>(out[k / 2] << 4 | std::stoi(uuid.substr(i, 1), nullptr, 16));
    ++k;
  }
  return out;
}

TEST(UuidV4, FormatVersionAndVariant) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid_v4();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
  }
}

// A constant or a weak source shows as repeats or as random bits stuck at one value.
TEST(UuidV4, RandomBitsAllVaryAndNoRepeats) {
  constexpr int kSamples = 1000;
  std::set<std::string> seen;
  std::array<unsigned char, 16> any_one{};
  std::array<unsigned char, 16> all_one;
  all_one.fill(0xFF);
  for (int i = 0; i < kSamples; ++i) {
    const std::string id = uuid_v4();
    seen.insert(id);
    const auto b = bytes_of(id);
    for (std::size_t k = 0; k < b.size(); ++k) {
      any_one[k] |= b[k];
      all_one[k] &= b[k];
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSamples));
  for (std::size_t k = 0; k < 16; ++k) {
    // Byte 6 keeps four version bits fixed, byte 8 two variant bits.
    const unsigned char random_mask = k == 6 ? 0x0F : k == 8 ? 0x3F : 0xFF;
    // A random bit must be 1 in some sample and 0 in another; a fair bit fails this with a chance
    // of 2 to the power of -999.
    EXPECT_EQ(any_one[k] & random_mask, random_mask) << "byte " << k;
    EXPECT_EQ(all_one[k] & random_mask, 0) << "byte " << k;
  }
}

}  // namespace
}  // namespace kova::support
