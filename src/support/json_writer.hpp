#pragma once
// JSON text written straight from values, for records stored or answered in bulk: building a document first costs
// more than the writing itself. The layouts are those of dump_pretty and dump_compact, byte for byte.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::support {

class JsonWriter {
 public:
  enum class Layout {
    Pretty,   // two-space indentation, ": " after a key, no final line break
    Compact,  // no white space between tokens
  };

  explicit JsonWriter(Layout layout) : layout_(layout) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The next value is this member's.
  JsonWriter& key(std::string_view name);

  JsonWriter& text(std::string_view value);
  JsonWriter& text_or_null(const std::optional<std::string>& value);  // null when absent
  JsonWriter& texts(const std::vector<std::string>& values);
  JsonWriter& boolean(bool value);
  JsonWriter& number(std::uint64_t value);
  JsonWriter& null();

  // False once a text or key held invalid UTF-8, which is then written as it came; such output is no JSON.
  bool valid() const { return valid_; }
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  // What is written so far: a caller can note where a value starts and ends and reuse the pieces.
  std::string_view view() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void line_break(std::size_t depth);
  void quoted(std::string_view value);

  Layout layout_;
  std::string out_;
  std::vector<std::size_t> members_;  // values written so far in each open container
  bool after_key_ = false;
  bool valid_ = true;
};

}  // namespace kova::support
