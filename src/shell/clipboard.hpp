#pragma once
// The clipboard image as a base64 PNG.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "framework/host.hpp"

namespace kova::shell {

inline constexpr std::size_t kMaxClipboardPngBytes = 20'971'520;

// Gives the clipboard's image; waits for the main thread, so it must be called from another thread.
using ClipboardSource = std::function<framework::ClipboardAnswer()>;
ClipboardSource native_clipboard_source(framework::Host& host);

// The PNG's base64 text, none when the clipboard holds no image, or an error text.
std::expected<std::optional<std::string>, std::string> read_clipboard_image(
    const ClipboardSource& source, std::size_t max_png_bytes = kMaxClipboardPngBytes);

}  // namespace kova::shell
