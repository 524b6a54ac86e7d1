/*
 * Checks how a clipboard image becomes base64 PNG text, with the clipboard replaced by a function
 * that gives a fixed answer. An image carries its size and an encode_png callback, so the tests
 * can tell a refusal made on size alone from one made after encoding.
 */
#include "shell/clipboard.hpp"

#include <gtest/gtest.h>

#include "support/base64.hpp"

namespace kova::shell {
namespace {

using framework::ClipboardAnswer;
using framework::ClipboardImage;

ClipboardSource holding(ClipboardAnswer answer) {
  return [answer] { return answer; };
}

// Builds pixels that hardly compress, the same on every run because the seed is fixed. The
// unsigned arithmetic wraps by definition.
ClipboardImage noise_image(std::uint32_t width, std::uint32_t height) {
  std::string pixels(static_cast<std::size_t>(width) * height * 4, '\0');
  std::uint32_t seed = 12345;
  for (char& byte : pixels) {
    seed = seed * 1103515245 + 12345;
    byte = static_cast<char>(seed >> 16);
  }
  ClipboardImage image;
  image.width = width;
  image.height = height;
  // Captures by value, since the callback is used after this function and its pixels are gone.
  image.encode_png = [=](std::size_t max_bytes) {
    return framework::encode_rgba_png(width, height, pixels, max_bytes);
  };
  return image;
}

TEST(ClipboardImage, NoImageIsNullAndClipboardErrorsPassThrough) {
  auto none = read_clipboard_image(holding(std::optional<ClipboardImage>{}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto failed = read_clipboard_image(holding(std::unexpected(std::string("clipboard gone"))));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "clipboard gone");
}

TEST(ClipboardImage, IsAnRgbaPngInPlainBase64) {
  auto text = read_clipboard_image(holding(std::optional(noise_image(3, 2))));
  ASSERT_TRUE(text && *text) << (text ? "" : text.error());
  auto png = support::base64_decode(**text);
  ASSERT_TRUE(png);
  // The 8 byte signature and the 25 byte IHDR chunk make 33, so the fixed offsets below stay in
  // range.
  ASSERT_GT(png->size(), 33u);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  // The length is given because the literal starts with a zero byte and would otherwise be empty.
  // Both numbers are big-endian.
  EXPECT_EQ(png->substr(16, 8), std::string("\0\0\0\3\0\0\0\2", 8));  // width, height
  EXPECT_EQ((*png)[24], 8);                                           // bit depth
  EXPECT_EQ((*png)[25], 6);                                           // colour type RGBA
}

TEST(ClipboardImage, TooLargeImagesAreRefused) {
  // A PNG over the limit (noise does not compress), and images whose size alone rules them out before any encoding.
  auto over_limit = read_clipboard_image(holding(std::optional(noise_image(64, 64))), 1000);
  // 64 by 64 at 4 bytes is 16384 bytes of noise against a limit of 1000.
  ASSERT_FALSE(over_limit);
  EXPECT_EQ(over_limit.error(), "Image too large");

  // 1 << 32 turns into 0 if cut to 32 bits, so these rows also catch a size check done in too
  // narrow a type.
  const struct { std::uint64_t width, height; } huge[] = {{1ull << 32, 1}, {1, 1ull << 32}, {2'000'000, 2'000'000}};
  for (const auto& size : huge) {
    bool encoded = false;
    ClipboardImage image;
    image.width = size.width;
    image.height = size.height;
    image.encode_png = [&](std::size_t) -> framework::PngResult {
      encoded = true;
      return std::string("x");
    };
    auto result = read_clipboard_image(holding(std::optional(image)));
    ASSERT_FALSE(result) << size.width << "x" << size.height;
    EXPECT_EQ(result.error(), "Image too large");
    EXPECT_FALSE(encoded) << size.width << "x" << size.height;
  }

  // Pixels that take more room than the limit still fit once compressed, so their size alone refuses nothing.
  ClipboardImage flat;
  flat.width = 1000;
  flat.height = 1000;
  const std::string pixels(1000ull * 1000 * 4, '\x7f');
  flat.encode_png = [&](std::size_t max_bytes) { return framework::encode_rgba_png(1000, 1000, pixels, max_bytes); };
  // 4,000,000 raw bytes against a limit of 1,048,576, but a single repeated byte compresses far
  // below it.
  auto accepted = read_clipboard_image(holding(std::optional(flat)), 1 << 20);
  ASSERT_TRUE(accepted && *accepted) << (accepted ? "" : accepted.error());
}

}  // namespace
}  // namespace kova::shell
