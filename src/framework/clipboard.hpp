#pragma once
// The system clipboard's image, and encoding it as PNG.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace kova::framework {

struct PngError {
  bool too_large = false;  // the output passed the cap; encoding stopped there
  std::string message;     // the encoder's own text otherwise
};

using PngResult = std::expected<std::string, PngError>;

// An image taken from the clipboard, not yet encoded. `encode_png` writes an 8-bit RGBA PNG with the encoder's
// default compression and filtering, and gives up as soon as the output would pass `max_bytes`; any thread.
struct ClipboardImage {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::function<PngResult(std::size_t max_bytes)> encode_png;
};

// None when the clipboard holds no image; the error is the clipboard's own text.
using ClipboardAnswer = std::expected<std::optional<ClipboardImage>, std::string>;

// Asks the clipboard for an image without a nested main loop. Main thread only; `done` runs once on the main
// thread, or is dropped uncalled when the request cannot complete.
void request_clipboard_image(std::function<void(ClipboardAnswer)> done);

// Encodes tightly packed 8-bit RGBA pixels (width * height * 4 bytes) the same way.
PngResult encode_rgba_png(std::uint32_t width, std::uint32_t height, const std::string& rgba, std::size_t max_bytes);

}  // namespace kova::framework
