#pragma once
// Decoding an image a page sends into plain RGBA pixels, on any thread: the decoders hold no toolkit object.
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

struct ImageSize {
  std::uint64_t width = 0, height = 0;
  bool operator==(const ImageSize&) const = default;
};

inline constexpr std::size_t kMaxImageRgbaBytes = 64u << 20;

// What decode_image would refuse without decoding: bytes of another format or cut short, and an image whose header
// declares a picture or a frame of more than `max_rgba_bytes` of RGBA. Gives the size of the picture a decode gives,
// as the header declares it (zero when it declares none, and the reader is left to tell). Reads the headers only.
std::expected<ImageSize, std::string> check_image(std::string_view bytes,
                                                  std::size_t max_rgba_bytes = kMaxImageRgbaBytes);

// Reads PNG, JPEG, GIF and WebP (the first frame of an animation) only, told apart by their signatures, so no other
// decoder ever sees the bytes. What check_image refuses no decoder sees either, and each decoder refuses a picture of
// more than `max_rgba_bytes` before it sets its pixels aside.
std::expected<DecodedImage, std::string> decode_image(std::string_view bytes,
                                                      std::size_t max_rgba_bytes = kMaxImageRgbaBytes);

// The pixels of a decoded picture (8-bit RGB with or without alpha) as tightly packed RGBA, an alpha of 255 where it
// has none.
std::expected<DecodedImage, std::string> image_of_pixbuf(GdkPixbuf* pixbuf,
                                                         std::size_t max_rgba_bytes = kMaxImageRgbaBytes);

}  // namespace kova::framework
