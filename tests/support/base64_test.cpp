/*
 * Checks Base64 in both directions: fixed pairs first, then round trips over generated bytes, then
 * the exact error texts for bad input. The last test tries two-symbol groups exhaustively to show
 * that decoding accepts only what encoding produces.
 */
#include "support/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kova::support {
namespace {

using namespace std::string_literals;

TEST(Base64, EncodesTheStandardVectors) {
  // The s suffix keeps the three NUL bytes, which a plain literal would lose at the first one.
  // Bytes FB FF split into 62, 63 and 60, the last padded with two zero bits, giving "+/8=".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},  // the last two symbols of the alphabet
      {"\0\0\0"s, "AAAA"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text).value(), bytes) << text;
    std::string after = "\"";
    base64_append(after, bytes);
    EXPECT_EQ(after, "\"" + text) << "appended after what the text held";
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  // The fixed seed makes a failing length repeatable.
  std::mt19937 rng(7);
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
  for (std::size_t len = 0; len < 64; ++len) {
    std::string bytes(len, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    EXPECT_EQ(base64_decode(base64_encode(bytes)).value(), bytes) << len;
  }
}

TEST(Base64, RejectsMalformedInput) {
  // Length is judged before symbols: "Zm9v Zg==" has 9 characters, so its space goes unreported,
  // while the 8 of "Zm9v\nZg=" get as far as the newline.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zg", "Invalid input length."},
      {"Zm9vY", "Invalid input length."},
      {"Zm9v!A==", "Invalid symbol 33, offset 4."},
      {"Zm9v Zg==", "Invalid input length."},
      {"Zm9\nv", "Invalid input length."},
      {"Zm9v\nZg=", "Invalid symbol 10, offset 4."},
      {"Zg==Zm9v", "Invalid symbol 61, offset 2."},  // padding inside
      {"Z===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Zm-_", "Invalid symbol 45, offset 2."},      // the URL-safe alphabet is not accepted
      {"Zm9v\xC3\xA9==", "Invalid symbol 195, offset 4."},
  };
  for (const auto& [text, error] : cases) {
    const auto result = base64_decode(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error(), error) << text;
  }
}

TEST(Base64, RejectsNonZeroUnusedBits) {
  // 'h' is 33, binary 100001, and one byte needs only its top two bits, so the low 0001 must be
  // refused; 'g', 32, leaves zeros.
  EXPECT_EQ(base64_decode("Zh==").error(), "Invalid last symbol 104, offset 1.");
  EXPECT_EQ(base64_decode("Zm9=").error(), "Invalid last symbol 57, offset 2.");
  // Exactly one of the 4096 two-symbol forms per byte value is accepted: the encoder's.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int accepted = 0;
  for (char a : alphabet) {
    for (char b : alphabet) {
      const std::string text = std::string{a, b} + "==";
      if (const auto bytes = base64_decode(text)) {
        ++accepted;
        EXPECT_EQ(base64_encode(*bytes), text);
      }
    }
  }
  // 64 first symbols times the four second symbols whose low four bits are zero: A, Q, g and w.
  EXPECT_EQ(accepted, 256);
}

}  // namespace
}  // namespace kova::support
