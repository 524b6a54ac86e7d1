#pragma once
// Page arguments: how each command declares them, and their decoding. The first argument that does not fit gives
// the one invalid-arguments text; handlers read the decoded values by name.
#include "framework/invoke.hpp"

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
enum class FieldType { Text, OptionalText, U16, OptionalNumber, OptionalU32 };

struct RecordField {
  std::string_view key;
  FieldType type;
};

struct RecordSpec {
  std::string_view name;
  std::vector<RecordField> fields;
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
  const RecordSpec* record = nullptr;  // for the record kinds
};

// Arguments after decoding, by the keys the command declares; absent optional values are null. Asking for a key the
// command does not declare is a programming fault and throws.
class Args {
 public:
  Args() = default;
  explicit Args(std::vector<std::pair<std::string_view, Json>> values) : values_(std::move(values)) {}
  const std::string& text(std::string_view key) const { return value(key).get_ref<const std::string&>(); }
  std::optional<std::string> optional_text(std::string_view key) const;
  std::uint16_t u16(std::string_view key) const { return value(key).get<std::uint16_t>(); }
  const Json& json(std::string_view key) const { return value(key); }
  std::vector<std::string> texts(std::string_view key) const { return value(key).get<std::vector<std::string>>(); }
  // The page-side channel of `key`, belonging to the calling webview and document.
  framework::ChannelRef channel(std::string_view key, const framework::WebviewRef& caller,
                                const std::string& document) const;

 private:
  const Json& value(std::string_view key) const;
  std::vector<std::pair<std::string_view, Json>> values_;
};

std::expected<Args, std::string> decode_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                             const Json& args);

}  // namespace kova::app
