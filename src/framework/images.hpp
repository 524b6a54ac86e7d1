#pragma once
// Decoding an image a page sends into plain RGBA pixels. Main thread only: the decoders' objects are toolkit objects.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

typedef struct _GdkPixbuf GdkPixbuf;

namespace kova::framework {

struct DecodedImage {
  std::uint32_t width = 0, height = 0;
  std::string rgba;  // width * height * 4 bytes, rows tightly packed, 8-bit RGBA, not premultiplied
  bool operator==(const DecodedImage&) const = default;
};

inline constexpr std::size_t kMaxImageRgbaBytes = 64u << 20;

// Reads PNG, JPEG, GIF (its first frame) and WebP only, told apart by their signatures, so no other decoder ever sees
// the bytes. An image whose pixels would need more than `max_rgba_bytes` is refused as soon as its size is known.
std::expected<DecodedImage, std::string> decode_image(std::string_view bytes,
                                                      std::size_t max_rgba_bytes = kMaxImageRgbaBytes);

// The pixels of a decoded picture (8-bit RGB with or without alpha) as tightly packed RGBA, an alpha of 255 where it
// has none.
std::expected<DecodedImage, std::string> image_of_pixbuf(GdkPixbuf* pixbuf,
                                                         std::size_t max_rgba_bytes = kMaxImageRgbaBytes);

}  // namespace kova::framework
