#include "support/json_writer.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "support/unicode.hpp"

namespace kova::support {
namespace {

// What each byte turns into inside a string: 0 for itself, else the letter after the backslash ('u' for a \u00XX
// escape). Bytes from 0x80 on are kept; the text is checked for UTF-8 once at its end.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

// Whether any byte of the word is a control character, a double quote or a backslash (bytes from 0x80 on never
// are): the classic tests for a zero byte and for a byte below n, which may only err towards true.
bool needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  return (below_space | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) != 0;
}

}  // namespace

void JsonWriter::line_break(std::size_t depth) {
  // One append for the common depths.
  static constexpr std::string_view kBreak =
      "\n                                                                ";
  if (2 * depth < kBreak.size()) {
    out_.append(kBreak.data(), 1 + 2 * depth);
    return;
  }
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (members_.empty()) return;
  if (members_.back()++ > 0) out_ += ',';
  if (layout_ == Layout::Pretty) line_break(members_.size());
}

void JsonWriter::open(char bracket) {
  before_value();
  out_ += bracket;
  members_.push_back(0);
}

void JsonWriter::close(char bracket) {
  const bool empty = members_.back() == 0;
  members_.pop_back();
  if (!empty && layout_ == Layout::Pretty) line_break(members_.size());
  out_ += bracket;
}

JsonWriter& JsonWriter::begin_object() {
  open('{');
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  close('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  open('[');
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  quoted(name);
  out_ += layout_ == Layout::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

void JsonWriter::quoted(std::string_view value) {
  out_ += '"';
  std::uint64_t seen = 0;  // every byte OR-ed together: a top bit tells whether any byte was beyond ASCII
  std::size_t plain = 0;   // start of the run not yet copied
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Eight bytes at a time while none of them needs an escape: most texts have no such byte at all.
    while (i + 8 <= value.size()) {
      std::uint64_t word;
      std::memcpy(&word, value.data() + i, sizeof word);
      if (needs_escape(word)) break;
      seen |= word;
      i += 8;
    }
    if (i >= value.size()) break;
    const auto byte = static_cast<unsigned char>(value[i]);
    seen |= byte;
    const char escape = kEscapes[byte];
    if (escape == 0) continue;
    out_.append(value.data() + plain, i - plain);
    plain = i + 1;
    out_ += '\\';
    if (escape != 'u') {
      out_ += escape;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    const char code[] = {'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
    out_.append(code, sizeof code);
  }
  out_.append(value.data() + plain, value.size() - plain);
  out_ += '"';
  if ((seen & 0x8080808080808080ull) != 0 && !is_valid_utf8(value)) valid_ = false;
}

JsonWriter& JsonWriter::text(std::string_view value) {
  before_value();
  quoted(value);
  return *this;
}

JsonWriter& JsonWriter::text_or_null(const std::optional<std::string>& value) {
  return value ? text(*value) : null();
}

JsonWriter& JsonWriter::texts(const std::vector<std::string>& values) {
  begin_array();
  for (const auto& value : values) text(value);
  return end_array();
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t value) {
  before_value();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

}  // namespace kova::support
