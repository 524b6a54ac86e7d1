#pragma once
// Page arguments: how each command declares them, and their decoding. The first argument that does not fit gives
// the one invalid-arguments text; handlers read the decoded values by name.
#include "framework/invoke.hpp"
#include "support/record.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova::app {

using Json = nlohmann::ordered_json;

enum class ArgType { Text, OptionalText, U16, JsonValue, TextArray, Record, RecordArray, OptionalRecordArray, Channel };

struct ArgSpec {
  std::string_view key;
  ArgType type;
  const support::RecordSpec* record = nullptr;  // for the record kinds, read by the strict record reader
};

// Arguments after decoding, by the keys the command declares; absent optional values are null. Asking for a key the
// command does not declare, or for another kind than it declares, is a programming fault and throws.
class Args {
 public:
  struct Value {
    Json json;  // null for the record kinds
    std::optional<std::vector<support::Record>> records;  // a Record argument is a list of one
  };

  Args() = default;
  explicit Args(std::vector<std::pair<std::string_view, Value>> values) : values_(std::move(values)) {}
  const std::string& text(std::string_view key) const { return value(key).json.get_ref<const std::string&>(); }
  std::optional<std::string> optional_text(std::string_view key) const;
  std::uint16_t u16(std::string_view key) const { return value(key).json.get<std::uint16_t>(); }
  const Json& json(std::string_view key) const { return value(key).json; }
  std::vector<std::string> texts(std::string_view key) const { return value(key).json.get<std::vector<std::string>>(); }
  const support::Record& record(std::string_view key) const { return records(key).front(); }
  const std::vector<support::Record>& records(std::string_view key) const;
  // None for an optional record list that was absent or null.
  const std::vector<support::Record>* optional_records(std::string_view key) const;
  // The page-side channel of `key`, belonging to the calling webview and document.
  framework::ChannelRef channel(std::string_view key, const framework::WebviewRef& caller,
                                const std::string& document) const;

 private:
  const Value& value(std::string_view key) const;
  std::vector<std::pair<std::string_view, Value>> values_;
};

std::expected<Args, std::string> decode_args(std::string_view command, const std::vector<ArgSpec>& declared,
                                             const Json& args);

}  // namespace kova::app
