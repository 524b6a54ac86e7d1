#pragma once
// The pretty form of stored files written straight from the records: byte for byte what support::dump_pretty gives
// for the same ordered JSON, without building a document first (the index of a large store is megabytes).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kova::local_store {

// A JSON string as the pretty writer writes it: UTF-8 kept, control characters escaped, invalid UTF-8 replaced.
void append_json_string(std::string& out, std::string_view text);

// One JSON object at a nesting depth, its members written as they are added.
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, int depth);

  void text(std::string_view key, std::string_view value);
  void optional_text(std::string_view key, const std::optional<std::string>& value);
  void number(std::string_view key, std::uint32_t value);
  // Any JSON value, its object members in ascending byte order of the key.
  void json(std::string_view key, const nlohmann::json& value);
  // Starts a member whose value the caller writes at depth() + 1. Keys are plain ASCII names, written unescaped.
  void key(std::string_view key);

  int depth() const { return depth_; }
  void close();

 private:
  std::string& out_;
  int depth_;
  bool empty_ = true;
};

}  // namespace kova::local_store
