#include "support/json_writer.hpp"

#include <array>
#include <charconv>

#include "support/unicode.hpp"

namespace kova::support {
namespace {

// What each byte below 0x80 turns into inside a string: 0 for itself, else the letter after the backslash ('u' for
// a \u00XX escape); bytes from 0x80 on are kept.
constexpr std::array<char, 128> kEscapes = [] {
  std::array<char, 128> table{};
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

}  // namespace

void JsonWriter::line_break(std::size_t depth) {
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
  bool beyond_ascii = false;
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte >= 0x80) {
      beyond_ascii = true;
      continue;
    }
    const char escape = kEscapes[byte];
    if (escape == 0) continue;
    out_.append(value.substr(plain, i - plain));
    plain = i + 1;
    out_ += '\\';
    if (escape != 'u') {
      out_ += escape;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += "u00";
    out_ += kHex[byte >> 4];
    out_ += kHex[byte & 0xF];
  }
  out_.append(value.substr(plain));
  out_ += '"';
  if (beyond_ascii && !is_valid_utf8(value)) valid_ = false;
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
