#include "app/args.hpp"

#include "framework/call_check.hpp"

#include <limits>
#include <stdexcept>

namespace kova::app {

namespace {

std::string json_type_name(const Json& value) {
  if (value.is_number_float()) return "floating-point number " + value.dump();
  if (value.is_number_integer()) return "integer " + value.dump();
  if (value.is_string()) return "string";
  return value.type_name();
}

std::expected<Json, std::string> decode_u16(const Json& value) {
  if (!value.is_number_integer()) return std::unexpected("expected an integer from 0 to 65535, got " + json_type_name(value));
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 65535) return Json(value.get<std::uint64_t>());
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0 && v <= 65535) return Json(static_cast<std::uint64_t>(v));
  }
  return std::unexpected("expected an integer from 0 to 65535, got " + value.dump());
}

std::expected<Json, std::string> decode_record(const RecordSpec& entry, const Json& value) {
  if (!value.is_object()) return std::unexpected("expected " + std::string(entry.name) + " object, got " + json_type_name(value));
  Json out = Json::object();
  for (const auto& field : entry.fields) {
    const std::string key(field.key);
    auto it = value.find(key);
    const bool absent = it == value.end();
    const bool null = !absent && it->is_null();
    switch (field.type) {
      case FieldType::Text:
        if (absent) return std::unexpected("missing field \"" + key + "\"");
        if (!it->is_string()) return std::unexpected("field \"" + key + "\": expected a string, got " + json_type_name(*it));
        out[key] = *it;
        break;
      case FieldType::OptionalText:
        if (absent || null) {
          out[key] = nullptr;
        } else if (!it->is_string()) {
          return std::unexpected("field \"" + key + "\": expected a string or null, got " + json_type_name(*it));
        } else {
          out[key] = *it;
        }
        break;
      case FieldType::U16: {
        if (absent) return std::unexpected("missing field \"" + key + "\"");
        auto decoded = decode_u16(*it);
        if (!decoded) return std::unexpected("field \"" + key + "\": " + decoded.error());
        out[key] = *decoded;
        break;
      }
      case FieldType::OptionalNumber:
        if (absent || null) {
          out[key] = nullptr;
        } else if (!it->is_number()) {
          return std::unexpected("field \"" + key + "\": expected a number, got " + json_type_name(*it));
        } else {
          out[key] = it->get<double>();
        }
        break;
      case FieldType::OptionalU32:
        if (absent || null) {
          out[key] = nullptr;
        } else if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) ||
                   it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
          return std::unexpected("field \"" + key + "\": expected an integer from 0 to 4294967295, got " + it->dump());
        } else {
          out[key] = it->get<std::uint64_t>();
        }
        break;
    }
  }
  return out;
}

std::expected<Json, std::string> decode_one(const ArgSpec& entry, const Json* value) {
  const bool absent = value == nullptr;
  const bool null = !absent && value->is_null();
  switch (entry.type) {
    case ArgType::Text:
      if (absent) return std::unexpected("missing required key");
      if (!value->is_string()) return std::unexpected("expected a string, got " + json_type_name(*value));
      return *value;
    case ArgType::OptionalText:
      if (absent || null) return Json(nullptr);
      if (!value->is_string()) return std::unexpected("expected a string or null, got " + json_type_name(*value));
      return *value;
    case ArgType::U16:
      if (absent) return std::unexpected("missing required key");
      return decode_u16(*value);
    case ArgType::JsonValue:
      if (absent) return std::unexpected("missing required key");
      return *value;
    case ArgType::TextArray:
      if (absent) return std::unexpected("missing required key");
      if (!value->is_array()) return std::unexpected("expected an array of strings, got " + json_type_name(*value));
      for (const auto& item : *value)
        if (!item.is_string()) return std::unexpected("expected an array of strings, found " + json_type_name(item));
      return *value;
    case ArgType::Record:
      if (absent) return std::unexpected("missing required key");
      return decode_record(*entry.record, *value);
    case ArgType::RecordArray:
    case ArgType::OptionalRecordArray: {
      if (entry.type == ArgType::RecordArray && absent) return std::unexpected("missing required key");
      if (entry.type == ArgType::OptionalRecordArray && (absent || null)) return Json(nullptr);
      if (!value->is_array()) return std::unexpected("expected an array or null, got " + json_type_name(*value));
      Json out = Json::array();
      for (std::size_t i = 0; i < value->size(); ++i) {
        auto record = decode_record(*entry.record, (*value)[i]);
        if (!record) return std::unexpected("element " + std::to_string(i) + ": " + record.error());
        out.push_back(std::move(*record));
      }
      return out;
    }
    case ArgType::Channel: {
      if (absent) return std::unexpected("missing required key");
      auto it = value->is_object() ? value->find("__kova_channel__") : value->end();
      if (!value->is_object() || it == value->end() || !it->is_number_unsigned())
        return std::unexpected("expected a channel, got " + json_type_name(*value));
      return *value;
    }
  }
  return std::unexpected("unknown argument type");
}

}  // namespace

const Json& Args::value(std::string_view key) const {
  for (const auto& [name, value] : values_)
    if (name == key) return value;
  throw std::logic_error("no argument " + std::string(key));
}

std::optional<std::string> Args::optional_text(std::string_view key) const {
  const Json& v = value(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

framework::ChannelRef Args::channel(std::string_view key, const framework::WebviewRef& caller,
                                    const std::string& document) const {
  return framework::ChannelRef{caller, value(key).at("__kova_channel__").get<std::uint64_t>(), document};
}

std::expected<Args, std::string> decode_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                             const Json& args) {
  std::vector<std::pair<std::string_view, Json>> values;
  values.reserve(specs.size());
  for (const auto& spec : specs) {
    const Json* value = nullptr;
    if (args.is_object()) {
      auto it = args.find(std::string(spec.key));
      if (it != args.end()) value = &*it;
    }
    auto decoded = decode_one(spec, value);
    if (!decoded) return std::unexpected(framework::invalid_argument_text(command, spec.key, decoded.error()));
    values.emplace_back(spec.key, std::move(*decoded));
  }
  return Args(std::move(values));
}

}  // namespace kova::app
