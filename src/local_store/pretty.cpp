#include "local_store/pretty.hpp"

#include "support/json.hpp"
#include "support/unicode.hpp"

namespace kova::local_store {

namespace {

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }


bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  // Invalid UTF-8 never comes from the readers; the generic writer replaces it the usual way.
  if (!is_ascii(text) && !support::is_valid_utf8(text)) {
    out += support::dump_compact(nlohmann::json(std::string(text)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

ObjectWriter::ObjectWriter(std::string& out, int depth) : out_(out), depth_(depth) { out_ += '{'; }

void ObjectWriter::key(std::string_view key) {
  out_ += empty_ ? "\n" : ",\n";
  empty_ = false;
  indent(out_, depth_ + 1);
  // Keys are the store's own field names, which need no escapes.
  out_ += '"';
  out_ += key;
  out_ += "\": ";
}

void ObjectWriter::text(std::string_view key, std::string_view value) {
  this->key(key);
  append_json_string(out_, value);
}

void ObjectWriter::optional_text(std::string_view key, const std::optional<std::string>& value) {
  if (value) return text(key, *value);
  this->key(key);
  out_ += "null";
}

void ObjectWriter::number(std::string_view key, std::uint32_t value) {
  this->key(key);
  out_ += std::to_string(value);
}

void ObjectWriter::json(std::string_view key, const nlohmann::json& value) {
  this->key(key);
  const std::string text = support::dump_pretty(value);
  // Line breaks of the pretty form never occur inside a string, so each one starts a line to indent further.
  std::size_t start = 0;
  for (std::size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1) {
    out_.append(text, start, at + 1 - start);
    indent(out_, depth_ + 1);
  }
  out_.append(text, start, std::string::npos);
}

void ObjectWriter::close() {
  if (!empty_) {
    out_ += '\n';
    indent(out_, depth_);
  }
  out_ += '}';
}

}  // namespace kova::local_store
