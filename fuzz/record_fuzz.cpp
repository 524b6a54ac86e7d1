// The record reader must never crash, must judge syntax exactly as the strict reader does (apart from repeated keys,
// which only it accepts), and must read a parsed value exactly as it reads the same text.
#include "support/json.hpp"
#include "support/record.hpp"

#include <cstdlib>
#include <string_view>

namespace {

using namespace kova::support;

const RecordSpec kEnvelope{.name = "Envelope", .fields = {{"id", FieldKind::Text}, {"title", FieldKind::Text}}};
// Together with kEnvelope this is nested by address in kEverything, so both are defined before it.
const RecordSpec kMessage{.name = "Message",
                          .fields = {{"role", FieldKind::Text}, {"content", FieldKind::Text}},
                          .array_form = true};
// No field here is Required, so an input can reach the nested record and list readers without
// first supplying a full set of keys.
const RecordSpec kEverything{
    .name = "Everything",
    .fields = {{"a", FieldKind::Text, Presence::Optional},
               {"b", FieldKind::U8, Presence::Optional},
               {"c", FieldKind::U16, Presence::Defaulted},
               {"d", FieldKind::U32, Presence::Optional},
               {"e", FieldKind::Float, Presence::Optional},
               {"f", FieldKind::Json, Presence::Defaulted},
               {"g", FieldKind::TextList, Presence::Defaulted},
               {"h", FieldKind::Record, Presence::Optional, &kEnvelope},
               {"i", FieldKind::RecordList, Presence::Defaulted, &kMessage}},
    .array_form = true};
const RecordSpec kStrict{.name = "Strict",
                         .fields = {{"id", FieldKind::Text},
                                    {"n", FieldKind::U32},
                                    {"payload", FieldKind::Json},
                                    {"envelope", FieldKind::Record, Presence::Required, &kEnvelope}}};

void check_position(const RecordError& e, std::string_view text) {
  // Lines count from 1, while column 0 passes; a column may equal the text's size, as for an error
  // at the very end.
  if (e.line == 0 || e.column > text.size()) std::abort();
  (void)e.describe();
}

// Whether the strict reader's refusal could be a repeated key, which the record reader alone may accept.
bool repeated_key(const std::expected<nlohmann::ordered_json, std::string>& strict) {
  return !strict && strict.error().starts_with("duplicate key");
}

// Checks one layout's two readings of the same input. Only from_text has its position checked,
// since from_value was read from a parsed value.
template <typename Result>
void compare(std::string_view text, const Result& from_text,
             const std::expected<nlohmann::ordered_json, std::string>& strict, const Result& from_value) {
  if (!from_text) check_position(from_text.error(), text);
  // A Shape error means the syntax was read and only the layout did not fit, so it counts as
  // agreeing with a strict reader that accepted.
  const bool syntax_ok = from_text || from_text.error().kind == RecordErrorKind::Shape;
  // For {"id":"a","id":"b"} strict refuses with a duplicate key, so syntax_ok may be true; any
  // other disagreement, in either direction, aborts.
  if (syntax_ok != strict.has_value() && !(syntax_ok && repeated_key(strict))) std::abort();
  // After a strict refusal from_value was read from the null placeholder and says nothing about
  // this text, so the comparison has to stop here.
  if (!strict) return;
  if (from_text.has_value() != from_value.has_value()) std::abort();
  if (!from_text) {
    if (from_text.error().message != from_value.error().message) std::abort();
    if (from_text.error().path != from_value.error().path) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto strict = parse_ordered_json_strict(text);
  const nlohmann::ordered_json null;
  // Both branches are const lvalues of one type, so this binds without a copy; null must stay
  // alive as long as value is used.
  const nlohmann::ordered_json& value = strict ? *strict : null;

  for (const RecordSpec* layout : {&kMessage, &kEverything, &kStrict}) {
    const auto record = parse_record(text, *layout);
    const auto again = read_record(value, *layout);
    compare(text, record, strict, again);
    if (record && again && record->to_json() != again->to_json()) std::abort();
    // This copy keeps its keys sorted instead of in text order; its result is dropped, so the call
    // only has to return.
    if (strict) (void)read_record(nlohmann::json(*strict), *layout);

    const auto list = parse_record_list(text, *layout);
    const auto list_again = read_record_list(value, *layout);
    compare(text, list, strict, list_again);
  }
  const auto map = parse_text_map(text);
  if (!map) check_position(map.error(), text);
  return 0;
}
