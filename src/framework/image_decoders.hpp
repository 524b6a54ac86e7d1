#pragma once
// The decoders of the four formats a page may send, each straight over its codec library (or, for GIF, our own), so a
// decode holds no object of the toolkit's and runs on any thread. Each answers the picture the toolkit's own image
// reader answers for the same bytes: 8-bit RGBA, not premultiplied, an animation's first frame on its canvas.
// Framework-internal: images.cpp calls them once check_image has passed the bytes.
#include "framework/images.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kova::framework {

// "Failed to decode the image: " and the cause.
std::string decode_failed_text(std::string_view cause);
// Whether `width` x `height` pixels of RGBA take more than `max_rgba_bytes`, and the text that says so.
bool too_large_size(std::uint64_t width, std::uint64_t height, std::size_t max_rgba_bytes);
std::string too_large_text(std::uint64_t width, std::uint64_t height, std::size_t max_rgba_bytes);

namespace decoders {

// Each refuses a picture of more than `max_rgba_bytes` before it sets its pixels aside; the error is the page's
// answer.
std::expected<DecodedImage, std::string> png(std::string_view bytes, std::size_t max_rgba_bytes);
std::expected<DecodedImage, std::string> jpeg(std::string_view bytes, std::size_t max_rgba_bytes);
std::expected<DecodedImage, std::string> gif(std::string_view bytes, std::size_t max_rgba_bytes);
std::expected<DecodedImage, std::string> webp(std::string_view bytes, std::size_t max_rgba_bytes);

}  // namespace decoders
}  // namespace kova::framework
