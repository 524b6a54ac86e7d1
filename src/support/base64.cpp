/*
 * Converts between bytes and padded Base64 text. Encoding has one worker, base64_append, which
 * grows the caller's string once and fills the new space through a pointer; base64_encode runs it
 * on an empty string. Decoding looks symbols up in a table built at compile time from the same
 * alphabet and collects their six-bit values in an accumulator until a whole byte is ready.
 */
#include "support/base64.hpp"

#include <array>
#include <cstdint>

namespace kova::support {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  // Zero is the value of 'A', so symbols outside the alphabet, '=' among them, need a marker above
  // 63.
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = make_decode_table();

std::string symbol_error(const char* what, unsigned char symbol, std::size_t offset) {
  return std::string(what) + " " + std::to_string(symbol) + ", offset " +
         std::to_string(offset) + ".";
}

}  // namespace

void base64_append(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size(), length = (bytes.size() + 2) / 3 * 4;
  // `bytes` must not view `out` itself, because growing it may move the storage.
  out.resize(start + length);
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  char* to = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, to += 4) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    to[0] = kAlphabet[v >> 18];
    to[1] = kAlphabet[(v >> 12) & 63];
    to[2] = kAlphabet[(v >> 6) & 63];
    to[3] = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    to[0] = kAlphabet[v >> 18];
    to[1] = kAlphabet[(v >> 12) & 63];
    to[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    to[3] = '=';
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected("Invalid input length.");
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    // A third '=' stays in the data part and fails there as an invalid symbol.
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  const std::size_t data_end = text.size() - padding;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::uint8_t v = kDecode[c];
    if (v == kInvalid) {
      return std::unexpected(symbol_error("Invalid symbol", c, i));
    }
    // Old bits may run off the top: at most 6 are still waiting here, so the low 12 suffice.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // One or two symbols followed by padding carry 4 or 2 bits that belong to no byte;
  // "Zh==" would otherwise decode to the same byte as "Zg==".
  if (padding > 0) {
    const std::size_t last = data_end - 1;
    // "Zg==" gives 25 * 64 + 32 = 1632 with bits = 4: the byte is 102 and the low four bits are
    // zero. "Zh==" gives 1633, leaving 1, and is refused.
    const std::uint32_t unused_mask = (1u << bits) - 1;
    if ((acc & unused_mask) != 0) {
      return std::unexpected(
          symbol_error("Invalid last symbol", static_cast<unsigned char>(text[last]), last));
    }
  }
  return out;
}

}  // namespace kova::support
