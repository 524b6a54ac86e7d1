#pragma once
// Reads JSON into declared records: request bodies, stored files, page command records and hosted answers share
// one set of rules and one set of messages, so the same fault reads the same wherever it is found.
//
// A record is declared as data:
//
//   const RecordSpec kLocalMessage{.name = "LocalMessage",
//                                  .fields = {{"role", FieldKind::Text}, {"content", FieldKind::Text}},
//                                  .array_form = true};
//   auto message = parse_record(body, kLocalMessage);  // text
//   auto message = read_record(args["message"], kLocalMessage);  // an already parsed value
//   if (message) use(message->text("role"));
//
// Members under undeclared keys are skipped (their text must still be well-formed JSON); a declared key given twice
// is a shape error, an undeclared one is not. Specs are used by address: declare them with static storage.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kova::support {

enum class FieldKind {
  Text,
  U8,
  U16,
  U32,
  Float,  // any JSON number, kept as a 32-bit float
  Json,   // any JSON value, null included, kept with its object keys in byte order
  TextList,
  Record,
  RecordList,
};

enum class Presence {
  Required,   // must be present; null is a value of the wrong type, except for a Json field where it is a value
  Optional,   // missing and null both mean absent
  Defaulted,  // may be missing (reads as the kind's empty value), but null is a value of the wrong type
};

struct RecordSpec;

struct FieldSpec {
  std::string_view key;
  FieldKind kind;
  Presence presence = Presence::Required;
  const RecordSpec* record = nullptr;  // the nested record of a Record or RecordList field
};

struct RecordSpec {
  std::string_view name;  // in messages as "struct <name>"
  // Declared order: the order of the array form, of the missing-field check and of to_json. At most 64 fields.
  std::vector<FieldSpec> fields;
  bool array_form = false;  // also accept [value, ...] with exactly one element per field, in declared order
};

// One read record. Getters name a declared key of the matching kind; any other key or kind is a programming fault
// and throws std::logic_error.
class Record {
 public:
  explicit Record(const RecordSpec& layout);

  const RecordSpec& layout() const { return *layout_; }
  bool has(std::string_view key) const;

  // Absent fields read as the kind's empty value ("", 0, null, []); the optional_ getters tell absence apart.
  const std::string& text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  // Moves a text out, leaving the field empty: for callers that keep the texts of many records and drop the records.
  std::string take_text(std::string_view key);
  std::optional<std::string> take_optional_text(std::string_view key);
  std::vector<std::string> take_texts(std::string_view key);
  std::uint32_t integer(std::string_view key) const;  // U8, U16 and U32 fields
  std::optional<std::uint32_t> optional_integer(std::string_view key) const;
  float number(std::string_view key) const;
  std::optional<float> optional_number(std::string_view key) const;
  const nlohmann::json& json(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;
  const Record& record(std::string_view key) const;  // the field must be present
  const std::vector<Record>& records(std::string_view key) const;

  // Every declared field in declared order: absent optional fields as null, absent defaulted ones as their empty
  // value.
  nlohmann::ordered_json to_json() const;

 private:
  friend struct RecordAccess;
  using Value = std::variant<std::monostate, std::string, std::uint32_t, float, nlohmann::json,
                             std::vector<std::string>, std::vector<Record>>;

  const Value& value(std::string_view key, std::initializer_list<FieldKind> kinds) const;

  const RecordSpec* layout_;
  std::vector<Value> values_;  // one per declared field; a nested record is a list of one
};

enum class RecordErrorKind {
  Syntax,  // the text is not one well-formed JSON value (a request body answers 400)
  Shape,   // well-formed, but not the declared record (422)
};

struct RecordError {
  RecordErrorKind kind = RecordErrorKind::Shape;
  // Where the offending value sits: keys joined with ".", array positions in brackets ("leads[2].pain_signals[0]").
  // Empty for a syntax error and for a fault of the top-level value as a whole, such as a missing field.
  std::string path;
  std::string message;  // "missing field `role`", "invalid type: integer `5`, expected a string"
  // Where the reader stopped in the text, both 1-based (column 0 at the start of a line: the end of the input
  // right after a line break). Both 0 when the input was an already parsed value.
  std::size_t line = 0;
  std::size_t column = 0;

  // "<message> at line L column C", or the message alone when there is no position.
  std::string located() const;
  // located(), after "<path>: " when there is a path.
  std::string describe() const;
};

template <typename T>
using RecordResult = std::expected<T, RecordError>;

enum class RepeatedKeys {
  DeclaredRefused,  // a declared key given twice is a shape error; undeclared ones may repeat, being skipped
  AllRefused,       // any key given twice in one object is a shape error, in skipped members too (stored files)
};

// From JSON text: exactly one value, only JSON white space around it, no byte-order mark, well-formed UTF-8, at
// most kMaxJsonDepth levels of nesting. A syntax fault anywhere in the text is reported before any shape fault.
RecordResult<Record> parse_record(std::string_view text, const RecordSpec& layout,
                                  RepeatedKeys repeated = RepeatedKeys::DeclaredRefused);
// A top-level array of records, such as a data file.
RecordResult<std::vector<Record>> parse_record_list(std::string_view text, const RecordSpec& layout,
                                                    RepeatedKeys repeated = RepeatedKeys::DeclaredRefused);
// The same list, each element handed to `each` as soon as it is read, in one record reused for every element: a
// large file then costs no record per element. After a failure, what was handed over before it is no result.
RecordResult<void> parse_record_list_each(std::string_view text, const RecordSpec& layout, RepeatedKeys repeated,
                                          const std::function<void(Record&)>& each);
// An object whose members are all texts; a repeated key keeps its last value.
RecordResult<std::map<std::string, std::string>> parse_text_map(std::string_view text);

// From already parsed values (page arguments); errors carry no position.
RecordResult<Record> read_record(const nlohmann::json& value, const RecordSpec& layout);
RecordResult<Record> read_record(const nlohmann::ordered_json& value, const RecordSpec& layout);
RecordResult<std::vector<Record>> read_record_list(const nlohmann::json& value, const RecordSpec& layout);
RecordResult<std::vector<Record>> read_record_list(const nlohmann::ordered_json& value, const RecordSpec& layout);

}  // namespace kova::support
