/*
 * Turns the JSON arguments of a page call into values checked against a command's declaration, and
 * hands them out by key. decode_args walks the declared arguments in order and has decode_one
 * check each by its type; the first misfit ends the decoding with an error text. Plain kinds stay
 * as JSON and record kinds become a list of records, so an accessor has to match the declared
 * type. Keys are kept as views into the declaration, which must outlive the Args.
 */
#include "app/args.hpp"

#include "framework/call_check.hpp"

#include <stdexcept>

namespace kova::app {

namespace {

using framework::json_type_name;

// Both ends are allowed: 65535 passes and 65536 is refused. The check here is what lets Args::u16
// narrow the stored number later without losing anything.
std::expected<Json, std::string> decode_u16(const Json& value) {
  constexpr framework::IntegerRange kU16{0, 65535};
  if (!framework::integer_within(value, kU16))
    return std::unexpected(framework::integer_range_text("an integer", kU16, value));
  return Json(value.get<std::uint64_t>());
}

// A null pointer means the key is missing, which differs from a null value: Text refuses both,
// OptionalText takes both as no value, and JsonValue refuses only the missing key.
std::expected<Args::Value, std::string> decode_one(const ArgSpec& entry, const Json* value) {
  const bool absent = value == nullptr;
  const bool null = !absent && value->is_null();
  switch (entry.type) {
    case ArgType::Text:
      if (absent) return std::unexpected("missing required key");
      if (!value->is_string()) return std::unexpected("expected a string, got " + json_type_name(*value));
      return Args::Value{*value, std::nullopt};
    case ArgType::OptionalText:
      if (absent || null) return Args::Value{};
      if (!value->is_string()) return std::unexpected("expected a string or null, got " + json_type_name(*value));
      return Args::Value{*value, std::nullopt};
    case ArgType::U16: {
      if (absent) return std::unexpected("missing required key");
      auto number = decode_u16(*value);
      if (!number) return std::unexpected(number.error());
      return Args::Value{std::move(*number), std::nullopt};
    }
    case ArgType::JsonValue:
      if (absent) return std::unexpected("missing required key");
      return Args::Value{*value, std::nullopt};
    case ArgType::TextArray:
      if (absent) return std::unexpected("missing required key");
      if (!value->is_array()) return std::unexpected("expected an array of strings, got " + json_type_name(*value));
      for (const auto& item : *value)
        if (!item.is_string()) return std::unexpected("expected an array of strings, found " + json_type_name(item));
      return Args::Value{*value, std::nullopt};
    case ArgType::Record: {
      if (absent) return std::unexpected("missing required key");
      auto record = support::read_record(*value, *entry.record);
      if (!record) return std::unexpected(record.error().describe());
      return Args::Value{nullptr, std::vector<support::Record>{std::move(*record)}};
    }
    case ArgType::RecordArray:
    case ArgType::OptionalRecordArray: {
      if (entry.type == ArgType::RecordArray && absent) return std::unexpected("missing required key");
      // The records member stays unset here, so optional_records returns a null pointer instead of
      // a list.
      if (entry.type == ArgType::OptionalRecordArray && (absent || null)) return Args::Value{};
      auto records = support::read_record_list(*value, *entry.record);
      if (!records) return std::unexpected(records.error().describe());
      return Args::Value{nullptr, std::move(*records)};
    }
    case ArgType::Channel: {
      if (absent) return std::unexpected("missing required key");
      // An object such as {"__kova_channel__": 7} passes; -1 or "7" does not. The object test is
      // repeated below so that the iterator is read only when it came from find.
      auto it = value->is_object() ? value->find("__kova_channel__") : value->end();
      if (!value->is_object() || it == value->end() || !it->is_number_unsigned())
        return std::unexpected("expected a channel, got " + json_type_name(*value));
      return Args::Value{*value, std::nullopt};
    }
  }
  return std::unexpected("unknown argument type");
}

}  // namespace

const Args::Value& Args::value(std::string_view key) const {
  for (const auto& [name, value] : values_)
    if (name == key) return value;
  throw std::logic_error("no argument " + std::string(key));
}

// A missing key and an explicit null both give no value, while an empty string stays an empty
// string.
std::optional<std::string> Args::optional_text(std::string_view key) const {
  const Json& v = value(key).json;
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

framework::ChannelRef Args::channel(std::string_view key, const framework::WebviewRef& caller,
                                    const std::string& document) const {
  // Only the number comes from the page's arguments; the webview and the document are those the
  // caller passes in.
  return framework::ChannelRef{caller, value(key).json.at("__kova_channel__").get<std::uint64_t>(), document};
}

const std::vector<support::Record>& Args::records(std::string_view key) const {
  const auto* list = optional_records(key);
  if (!list) throw std::logic_error("argument " + std::string(key) + " is absent");
  return *list;
}

// The pointer leads into this Args and is valid only as long as it lives.
const std::vector<support::Record>* Args::optional_records(std::string_view key) const {
  const Value& v = value(key);
  return v.records ? &*v.records : nullptr;
}

std::expected<Args, std::string> decode_args(std::string_view command, const std::vector<ArgSpec>& declared,
                                             const Json& args) {
  std::vector<std::pair<std::string_view, Args::Value>> values;
  values.reserve(declared.size());
  for (const auto& arg : declared) {
    const Json* value = nullptr;
    // Arguments that are not an object count as having no keys, so a command with no required
    // argument still decodes. Keys the command does not declare are ignored.
    if (args.is_object()) {
      auto it = args.find(std::string(arg.key));
      if (it != args.end()) value = &*it;
    }
    auto decoded = decode_one(arg, value);
    if (!decoded) return std::unexpected(framework::invalid_argument_text(command, arg.key, decoded.error()));
    values.emplace_back(arg.key, std::move(*decoded));
  }
  return Args(std::move(values));
}

}  // namespace kova::app
