#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kova::support {

// Standard alphabet, padded to a multiple of four.
std::string base64_encode(std::string_view bytes);
// The same text appended to `out`, so a large answer is written once where it is to go.
void base64_append(std::string& out, std::string_view bytes);

// Strict inverse of base64_encode: only the standard alphabet, padding required, no white
// space, and the unused low bits of the last symbol must be zero so that every byte string
// has exactly one accepted encoding. The error is a short cause such as
// "Invalid symbol 42, offset 3." (the byte value and its offset); the caller prefixes it.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace kova::support
