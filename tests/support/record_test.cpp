/*
 * Checks how JSON is read against declared record layouts, and how a refusal is worded and
 * located. The constant layouts below are shared by the tests, which feed them JSON text through
 * the parse functions or already parsed values through the read functions, then inspect the
 * resulting record or its RecordError. Most checks are tables that pair a layout and an input with
 * the expected outcome. The table of shape faults runs twice, once from text and once from parsed
 * values, so both routes must agree on path and message. Expected messages, lines and columns are
 * compared exactly, so rewording an error or moving its reported position breaks these tests.
 */
#include "support/record.hpp"

#include "support/json.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace kova::support {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Kind = RecordErrorKind;
using namespace std::string_literals;

// With array_form set, a JSON array may stand for the record, its elements matched to the fields
// in declared order: ["user","hi"] gives role "user" and content "hi". The length must match the
// field count, so ["user"] is refused as "invalid length 1".
const RecordSpec kMessage{.name = "LocalMessage",
                          .fields = {{"role", FieldKind::Text}, {"content", FieldKind::Text}},
                          .array_form = true};
// Same fields as kMessage but without array_form, so the pair isolates that flag: ["user","hi"]
// reads under kMessage and is refused here as "invalid type: sequence".
const RecordSpec kChatMessage{.name = "ChatMessage",
                              .fields = {{"role", FieldKind::Text}, {"content", FieldKind::Text}}};
// Both fields are optional, so {} is a complete record. That lets the number tests supply a single
// member without meeting a missing field.
const RecordSpec kParams{.name = "GenerationParams",
                         .fields = {{"temperature", FieldKind::Float, Presence::Optional},
                                    {"maxOutputTokens", FieldKind::U32, Presence::Optional}}};
const RecordSpec kLead{.name = "BridgeLead",
                       .fields = {{"id", FieldKind::Text},
                                  {"role_title", FieldKind::Text, Presence::Optional},
                                  {"pain_signals", FieldKind::TextList},
                                  {"score", FieldKind::U8}}};
// Holds the three presences side by side: company is required, tools falls back to an empty list
// when missing, and score and port may be missing or null.
const RecordSpec kSaveLead{.name = "SaveLeadRequest",
                           .fields = {{"company", FieldKind::Text},
                                      {"tools", FieldKind::TextList, Presence::Defaulted},
                                      {"score", FieldKind::U8, Presence::Optional},
                                      {"port", FieldKind::U16, Presence::Optional}}};
// The nested layout is passed by address, so kLead has to be defined before this line.
// Presence::Required is written out here because the nested layout comes after it in the field's
// initializer.
const RecordSpec kBatch{.name = "Batch", .fields = {{"leads", FieldKind::RecordList, Presence::Required, &kLead}}};
const RecordSpec kEnvelope{.name = "ConversationEnvelope",
                           .fields = {{"chat_session_id", FieldKind::Text}, {"title", FieldKind::Text}}};
// The payload is required yet takes any JSON, so a null payload is a present value, while a text
// without the member fails with "missing field `payload`".
const RecordSpec kStored{.name = "StoredConversation",
                         .fields = {{"envelope", FieldKind::Record, Presence::Required, &kEnvelope},
                                    {"payload", FieldKind::Json}}};
const RecordSpec kOutbox{.name = "OutboxEntry",
                         .fields = {{"id", FieldKind::Text},
                                    {"sequence", FieldKind::U32},
                                    {"last_error", FieldKind::Text, Presence::Optional},
                                    {"payload", FieldKind::Json}}};
// A single field in array form, so ["b"] is a whole record. It also covers the singular wording
// "with 1 element", where kMessage gives "with 2 elements".
const RecordSpec kAnswer{.name = "ChatFullResponse", .fields = {{"answer", FieldKind::Text}}, .array_form = true};

// Puts the kind and the bracketed path in front of located(), so a failed check shows all of them
// at once. TopLevelList also compares two errors through this string, which makes its format
// matter beyond diagnostics, though both sides there are built the same way.
std::string show(const RecordError& e) {
  return std::string(e.kind == Kind::Syntax ? "syntax" : "shape") + " [" + e.path + "] " + e.located();
}

TEST(Record, ReadsEveryKindAndWritesDeclaredOrder) {
  // One layout that uses all the field kinds found in these tests, plus an absent optional and an
  // absent defaulted field. Numbers are given at the top of their range (255, 65535, 4294967295),
  // so a narrower type or a signed conversion on the way would show.
  const RecordSpec all{.name = "All",
                       .fields = {{"text", FieldKind::Text},
                                  {"small", FieldKind::U8},
                                  {"port", FieldKind::U16},
                                  {"count", FieldKind::U32},
                                  {"ratio", FieldKind::Float},
                                  {"any", FieldKind::Json},
                                  {"tags", FieldKind::TextList},
                                  {"envelope", FieldKind::Record, Presence::Required, &kEnvelope},
                                  {"leads", FieldKind::RecordList, Presence::Required, &kLead},
                                  {"note", FieldKind::Text, Presence::Optional},
                                  {"extra", FieldKind::TextList, Presence::Defaulted}}};
  // Members come in another order than declared, with an undeclared one (repeated) among them.
  const std::string text = R"({"leads":[{"score":7,"pain_signals":["a"],"id":"L","role_title":null}],
    "ratio":0.5,"any":{"z":[1,{"y":null}],"a":"\u00e9"},"tags":["x","\ud83d\ude00"],"skip":[1],"skip":{},
    "envelope":{"title":"T","chat_session_id":"c\n1"},"count":4294967295,"small":255,"port":65535,
    "text":"t\"q"})";
  const auto read = parse_record(text, all);
  // GoogleTest evaluates the streamed part only when the check fails, so error() is not called on
  // a successful read. The same holds for the other checks that stream show(read.error()) after a
  // has_value() test.
  ASSERT_TRUE(read.has_value()) << show(read.error());
  EXPECT_EQ(read->text("text"), "t\"q");
  EXPECT_EQ(read->integer("small"), 255u);
  EXPECT_EQ(read->integer("port"), 65535u);
  EXPECT_EQ(read->integer("count"), 4294967295u);
  EXPECT_EQ(read->number("ratio"), 0.5f);
  EXPECT_EQ(read->texts("tags"), (std::vector<std::string>{"x", "\xF0\x9F\x98\x80"}));
  EXPECT_EQ(read->record("envelope").text("chat_session_id"), "c\n1");
  // ASSERT rather than EXPECT, because the next line indexes element 0 and must not run on an
  // empty list.
  ASSERT_EQ(read->records("leads").size(), 1u);
  // The text gives role_title as null, which for an optional field counts as absent, the same as
  // leaving the member out.
  EXPECT_FALSE(read->records("leads")[0].has("role_title"));
  EXPECT_FALSE(read->has("note"));
  EXPECT_EQ(read->optional_text("note"), std::nullopt);
  EXPECT_TRUE(read->texts("extra").empty());
  EXPECT_EQ(dump_compact(read->json("any")), R"({"a":"é","z":[1,{"y":null}]})");
  // Record members are written in declared order, here starting with "text" although the input
  // ends with it. Absent optional fields are written as null (note, role_title) and an absent
  // defaulted list as [], so the output names all declared fields. The undeclared "skip" members
  // are gone.
  EXPECT_EQ(read->to_json().dump(),
            R"({"text":"t\"q","small":255,"port":65535,"count":4294967295,"ratio":0.5,)"
            R"("any":{"a":"é","z":[1,{"y":null}]},"tags":["x","😀"],)"
            R"("envelope":{"chat_session_id":"c\n1","title":"T"},)"
            R"("leads":[{"id":"L","role_title":null,"pain_signals":["a"],"score":7}],"note":null,"extra":[]})");
  // Asking for a field with the wrong accessor, or for a name the layout lacks, is a mistake in
  // the calling code rather than in the data. It throws std::logic_error instead of yielding a
  // RecordError.
  EXPECT_THROW((void)read->text("small"), std::logic_error);
  EXPECT_THROW((void)read->text("nope"), std::logic_error);

  // The take functions empty the record they are called on, so they work on a copy and leave the
  // one in read untouched.
  Record taken = *read;
  EXPECT_EQ(taken.take_text("text"), "t\"q");
  EXPECT_EQ(taken.text("text"), "");
  // An absent optional field gives an empty string through take_text, while take_optional_text
  // below gives nullopt. Callers that must tell absent from empty need the second form.
  EXPECT_EQ(taken.take_text("note"), "");
  EXPECT_THROW((void)taken.take_text("count"), std::logic_error);
  EXPECT_EQ(taken.take_optional_text("note"), std::nullopt);
  // Depends on the take_text("text") call above. Taking empties the value but leaves the field
  // present, so the result is an empty string and not nullopt.
  EXPECT_EQ(taken.take_optional_text("text"), "") << "taken before, still present";
  EXPECT_EQ(taken.take_texts("tags"), (std::vector<std::string>{"x", "\xF0\x9F\x98\x80"}));
  EXPECT_TRUE(taken.texts("tags").empty());
  EXPECT_TRUE(taken.take_texts("extra").empty());
  EXPECT_THROW((void)taken.take_texts("text"), std::logic_error);
}

// Tells apart a member that is missing, one that is null and one that has a value, for the
// optional, defaulted and required presences.
TEST(Record, PresenceRules) {
  struct Case {
    const RecordSpec* layout;
    std::string text;
    std::string error;  // empty when the text is read
  };
  const std::vector<Case> cases = {
      // Optional: missing and null are both absent.
      {&kParams, R"({})", ""},
      {&kParams, R"({"temperature":null,"maxOutputTokens":null})", ""},
      {&kSaveLead, R"({"company":"A","score":null})", ""},
      // Defaulted: may be missing, but null is a wrong type.
      {&kSaveLead, R"({"company":"A"})", ""},
      {&kSaveLead, R"({"company":"A","tools":null})", "tools: invalid type: null, expected a sequence"},
      // Required: null is a wrong type, except for any-JSON fields where it is the value.
      {&kSaveLead, R"({"company":null})", "company: invalid type: null, expected a string"},
      {&kLead, R"({"id":"a","pain_signals":[],"score":null})", "score: invalid type: null, expected u8"},
      {&kStored, R"({"envelope":{"chat_session_id":"c","title":"t"},"payload":null})", ""},
      {&kStored, R"({"envelope":{"chat_session_id":"c","title":"t"}})", "missing field `payload`"},
      {&kStored, R"({"envelope":null,"payload":1})",
       "envelope: invalid type: null, expected struct ConversationEnvelope"},
  };
  for (const auto& c : cases) {
    const auto read = parse_record(c.text, *c.layout);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.text << " -> " << show(read.error());
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error().kind, Kind::Shape) << c.text;
      // Joins path and message by hand because describe() would add the line and column to an
      // error read from text, and this table is not about positions.
      EXPECT_EQ(read.error().path.empty() ? read.error().message : read.error().path + ": " + read.error().message,
                c.error);
    }
  }
  // Goes past acceptance to what is stored: the null payload is present and reads back as a JSON
  // null. A null temperature, by contrast, comes back as nullopt.
  const auto stored = parse_record(R"({"envelope":{"chat_session_id":"c","title":"t"},"payload":null})", kStored);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->has("payload"));
  EXPECT_TRUE(stored->json("payload").is_null());
  const auto params = parse_record(R"({"temperature":null,"maxOutputTokens":7})", kParams);
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->optional_number("temperature"), std::nullopt);
  EXPECT_EQ(params->optional_integer("maxOutputTokens"), 7u);
}

// One refused text with its full expected error. It serves the shape table and the syntax table;
// in the latter, the path is empty throughout.
struct ErrorCase {
  const RecordSpec* layout;
  std::string text;
  Kind kind;
  std::string path;
  std::string message;
  std::size_t line;
  // For a shape fault, this is the last byte of a scalar of the wrong type or value, the opening
  // bracket of an unexpected map or array, and the closing bracket for a missing field or a wrong
  // length. In {"role":5,"content":"x"} the 5 is byte 9; in {"role":"user"} the missing content is
  // noticed at the brace, byte 15.
  std::size_t column;
};

// Shape faults that a parsed value gives the same way (no repeated keys in the text).
const std::vector<ErrorCase> kShapeCases = {
    {&kMessage, R"({"role":5,"content":"x"})", Kind::Shape, "role", "invalid type: integer `5`, expected a string", 1,
     9},
    {&kMessage, R"({})", Kind::Shape, "", "missing field `role`", 1, 2},
    {&kMessage, R"({"other":1})", Kind::Shape, "", "missing field `role`", 1, 11},
    {&kMessage, R"({"role":"user"})", Kind::Shape, "", "missing field `content`", 1, 15},
    {&kMessage, R"("x")", Kind::Shape, "", R"(invalid type: string "x", expected struct LocalMessage)", 1, 3},
    {&kMessage, R"(5)", Kind::Shape, "", "invalid type: integer `5`, expected struct LocalMessage", 1, 1},
    {&kMessage, R"(null)", Kind::Shape, "", "invalid type: null, expected struct LocalMessage", 1, 4},
    {&kMessage, R"(["user"])", Kind::Shape, "", "invalid length 1, expected struct LocalMessage with 2 elements", 1,
     8},
    {&kMessage, R"(["user","hi","x"])", Kind::Shape, "",
     "invalid length 3, expected struct LocalMessage with 2 elements", 1, 17},
    {&kMessage, R"(["user",false])", Kind::Shape, "[1]", "invalid type: boolean `false`, expected a string", 1, 13},
    {&kChatMessage, R"(["user","hi"])", Kind::Shape, "", "invalid type: sequence, expected struct ChatMessage", 1, 1},
    {&kChatMessage, R"({"role":{"a":1}})", Kind::Shape, "role", "invalid type: map, expected a string", 1, 9},
    {&kChatMessage, R"({"role":[],"content":"x"})", Kind::Shape, "role", "invalid type: sequence, expected a string",
     1, 9},
    {&kChatMessage, R"({"role":true})", Kind::Shape, "role", "invalid type: boolean `true`, expected a string", 1, 12},
    {&kChatMessage, R"({"role":"a","content":-2.5e-3})", Kind::Shape, "content",
     "invalid type: floating point `-0.0025`, expected a string", 1, 29},
    {&kAnswer, R"([])", Kind::Shape, "", "invalid length 0, expected struct ChatFullResponse with 1 element", 1, 2},
    {&kAnswer, R"(["a","b"])", Kind::Shape, "", "invalid length 2, expected struct ChatFullResponse with 1 element",
     1, 9},
    // Whole numbers out of range are wrong values, fractions wrong types.
    {&kParams, R"({"maxOutputTokens":1.5})", Kind::Shape, "maxOutputTokens",
     "invalid type: floating point `1.5`, expected u32", 1, 22},
    {&kParams, R"({"maxOutputTokens":1.0})", Kind::Shape, "maxOutputTokens",
     "invalid type: floating point `1.0`, expected u32", 1, 22},
    {&kParams, R"({"maxOutputTokens":1e300})", Kind::Shape, "maxOutputTokens",
     "invalid type: floating point `1e300`, expected u32", 1, 24},
    {&kParams, R"({"maxOutputTokens":-1})", Kind::Shape, "maxOutputTokens", "invalid value: integer `-1`, expected u32",
     1, 21},
    {&kParams, R"({"maxOutputTokens":4294967296})", Kind::Shape, "maxOutputTokens",
     "invalid value: integer `4294967296`, expected u32", 1, 29},
    {&kParams, R"({"maxOutputTokens":18446744073709551616})", Kind::Shape, "maxOutputTokens",
     "invalid type: floating point `18446744073709551616.0`, expected u32", 1, 39},
    {&kParams, R"({"maxOutputTokens":"5"})", Kind::Shape, "maxOutputTokens",
     R"(invalid type: string "5", expected u32)", 1, 22},
    {&kParams, R"({"temperature":"hot"})", Kind::Shape, "temperature", R"(invalid type: string "hot", expected f32)",
     1, 20},
    {&kParams, R"([1,2])", Kind::Shape, "", "invalid type: sequence, expected struct GenerationParams", 1, 1},
    {&kLead, R"({"id":"a","pain_signals":[],"score":256})", Kind::Shape, "score",
     "invalid value: integer `256`, expected u8", 1, 39},
    {&kLead, R"({"id":"a","pain_signals":[],"score":-1})", Kind::Shape, "score",
     "invalid value: integer `-1`, expected u8", 1, 38},
    {&kLead, R"({"id":"a","pain_signals":[],"score":1.0})", Kind::Shape, "score",
     "invalid type: floating point `1.0`, expected u8", 1, 39},
    {&kLead, R"({"id":"a","pain_signals":[],"score":"x"})", Kind::Shape, "score",
     R"(invalid type: string "x", expected u8)", 1, 39},
    {&kSaveLead, R"({"company":"a","port":65536})", Kind::Shape, "port", "invalid value: integer `65536`, expected u16",
     1, 27},
    // Paths: keys joined with ".", positions in brackets right after their key.
    {&kLead, R"({"id":"a","pain_signals":["x","y",3],"score":1})", Kind::Shape, "pain_signals[2]",
     "invalid type: integer `3`, expected a string", 1, 35},
    {&kLead, R"({"id":"a","pain_signals":"x","score":1})", Kind::Shape, "pain_signals",
     R"(invalid type: string "x", expected a sequence)", 1, 28},
    {&kBatch, R"({"leads":[{"id":"a","pain_signals":[],"score":1},{"id":"b","pain_signals":[null],"score":1}]})",
     Kind::Shape, "leads[1].pain_signals[0]", "invalid type: null, expected a string", 1, 79},
    {&kBatch, R"({"leads":[{"id":"a","pain_signals":[],"score":1},{"id":"b","score":1}]})", Kind::Shape, "leads[1]",
     "missing field `pain_signals`", 1, 69},
    {&kBatch, R"({"leads":{}})", Kind::Shape, "leads", "invalid type: map, expected a sequence", 1, 10},
    {&kStored, R"({"envelope":{"chat_session_id":"c"},"payload":1})", Kind::Shape, "envelope", "missing field `title`",
     1, 35},
    {&kStored, R"({"envelope":{"chat_session_id":"c","title":7},"payload":1})", Kind::Shape, "envelope.title",
     "invalid type: integer `7`, expected a string", 1, 44},
    // Positions count lines from 1 and columns in bytes from the line's start.
    {&kMessage, "{\n  \"role\": 5,\n  \"content\": \"x\"\n}", Kind::Shape, "role",
     "invalid type: integer `5`, expected a string", 2, 11},
    {&kMessage, "{\"role\": \"\xC3\xA9\",\n\"content\": 1}", Kind::Shape, "content",
     "invalid type: integer `1`, expected a string", 2, 12},
};

// Runs the shape table through the text parser, the route that knows positions, and so checks line
// and column as well as kind, path and message.
TEST(Record, ShapeFaultsFromText) {
  for (const auto& c : kShapeCases) {
    const auto read = parse_record(c.text, *c.layout);
    // Ends the whole test at the first text that is wrongly accepted, since the lines after it
    // read error(). The checks on the error itself use EXPECT, so one run can report several
    // mismatches.
    ASSERT_FALSE(read.has_value()) << c.text;
    const RecordError& e = read.error();
    EXPECT_EQ(e.kind, c.kind) << c.text << " -> " << show(e);
    EXPECT_EQ(e.path, c.path) << c.text << " -> " << show(e);
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.line, c.line) << c.text << " -> " << show(e);
    EXPECT_EQ(e.column, c.column) << c.text << " -> " << show(e);
  }
}

// Reuses the shape table on values parsed beforehand. A new entry in that table must therefore be
// well-formed JSON, as json::parse throws on a syntax fault, and must not depend on a repeated
// key, which is no longer visible once the text has become a value.
TEST(Record, ParsedValuesGiveTheSameFaultsWithoutPosition) {
  for (const auto& c : kShapeCases) {
    // Both JSON types are tried because they hand over members differently: json sorts them by
    // key, ordered_json keeps the order of the text.
    for (const bool ordered : {false, true}) {
      // The choice is made around the read_record calls, which share a result type; the two parse
      // calls return different JSON types.
      const auto read = ordered ? read_record(ordered_json::parse(c.text), *c.layout)
                                : read_record(json::parse(c.text), *c.layout);
      ASSERT_FALSE(read.has_value()) << c.text;
      const RecordError& e = read.error();
      EXPECT_EQ(e.kind, Kind::Shape);
      // A parsed object without order visits its members by key, so only single-fault cases compare exactly.
      EXPECT_EQ(e.path, c.path) << c.text << (ordered ? " (ordered)" : "");
      EXPECT_EQ(e.message, c.message) << c.text << (ordered ? " (ordered)" : "");
      EXPECT_EQ(e.line, 0u);
      EXPECT_EQ(e.column, 0u);
      EXPECT_EQ(e.describe(), c.path.empty() ? c.message : c.path + ": " + c.message);
    }
  }
}

TEST(Record, ParsedValuesRead) {
  const auto message = read_record(ordered_json::parse(R"(["user","hi"])"), kMessage);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->text("content"), "hi");
  // Three braced pairs that start with a string make a JSON object here, not an array. The integer
  // 1 is accepted for a float field and read as 1.0f, and the undeclared "x" is ignored.
  const auto params = read_record(json{{"temperature", 1}, {"maxOutputTokens", 4294967295u}, {"x", "y"}}, kParams);
  ASSERT_TRUE(params.has_value()) << show(params.error());
  EXPECT_EQ(params->number("temperature"), 1.0f);
  EXPECT_EQ(params->integer("maxOutputTokens"), 4294967295u);
  // A value built in code holds a non-negative integer as signed; it is still a whole number in range.
  EXPECT_TRUE(read_record(json{{"id", "a"}, {"pain_signals", json::array()}, {"score", 5}}, kLead).has_value());
  // A list may mix both forms when its layout has array_form: the first element is an object, the
  // second the array ["b"].
  const auto list = read_record_list(ordered_json::parse(R"([{"answer":"a"},["b"]])"), kAnswer);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].text("answer"), "b");
  const auto bad = read_record_list(ordered_json::parse(R"([{"answer":"a"},{}])"), kAnswer);
  ASSERT_FALSE(bad.has_value());
  // The path begins with the element's index. The empty object at index 1 lacks answer, so the
  // fault is placed at "[1]" and not at a field that does not exist.
  EXPECT_EQ(bad.error().describe(), "[1]: missing field `answer`");
}

// Covers the policy used when parse_record gets no third argument: a repeated declared field is
// refused, a repeated undeclared member is skipped.
TEST(Record, RepeatedKeys) {
  struct Case {
    const RecordSpec* layout;
    std::string text;
    std::string error;  // describe(); empty when read
  };
  // The column is the closing quote of the second key: in {"content":"a","content":"b"} that key
  // covers bytes 16 to 24. A repeat is refused even if both values are equal or the first was
  // null. The path names the object that holds the repeat, and the message names the key, so a
  // repeated id in the first lead gives "leads[0]: duplicate field `id`".
  const std::vector<Case> cases = {
      {&kMessage, R"({"content":"a","content":"b"})", "duplicate field `content` at line 1 column 24"},
      {&kMessage, R"({"role":"a","content":"b","role":"a"})", "duplicate field `role` at line 1 column 32"},
      {&kParams, R"({"temperature":null,"temperature":1})", "duplicate field `temperature` at line 1 column 33"},
      {&kBatch, R"({"leads":[{"id":"a","id":"b"}]})", "leads[0]: duplicate field `id` at line 1 column 24"},
      // Undeclared keys may repeat: their members are skipped.
      {&kMessage, R"({"x":1,"x":[2],"role":"a","content":"b","x":{"x":3,"x":4}})", ""},
      // Inside an any-JSON value a repeated key is refused, as in every stored file.
      {&kOutbox, R"({"id":"a","sequence":0,"payload":{"k":{"a":1,"a":2}}})",
       "payload.k: duplicate key `a` at line 1 column 48"},
  };
  for (const auto& c : cases) {
    const auto read = parse_record(c.text, *c.layout);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.text << " -> " << show(read.error());
      continue;
    }
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().kind, Kind::Shape) << c.text;
    EXPECT_EQ(read.error().describe(), c.error);
  }
}

// AllRefused extends the refusal to undeclared members and to objects nested inside them.
TEST(Record, StoredFilesRefuseEveryRepeatedKey) {
  struct Case {
    std::string text;
    std::string error;  // describe(); empty when read
  };
  // A repeated declared field is called a "field", any other repeated name a "key". Repeats count
  // within one object only, so "y" may occur in two list elements and again at the top. A repeat
  // inside the undeclared "x" is reported without a path, while one inside the declared payload
  // carries "payload".
  const std::vector<Case> cases = {
      {R"({"id":"a","x":1,"x":2,"sequence":0,"payload":1})", "duplicate key `x` at line 1 column 19"},
      {R"({"id":"a","x":{"y":1,"y":2},"sequence":0,"payload":1})", "duplicate key `y` at line 1 column 24"},
      {R"({"id":"a","x":[{"y":1},{"y":2}],"y":3,"sequence":0,"payload":1})", ""},
      {R"({"id":"a","id":"b","sequence":0,"payload":1})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","sequence":0,"payload":{"k":1,"k":1}})", "payload: duplicate key `k` at line 1 column 43"},
  };
  for (const auto& c : cases) {
    const auto read = parse_record(c.text, kOutbox, RepeatedKeys::AllRefused);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.text << " -> " << show(read.error());
      continue;
    }
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().kind, Kind::Shape) << c.text;
    EXPECT_EQ(read.error().describe(), c.error);
  }
  // The policy reaches the elements of a list too: the second "z" of element 1 is refused although
  // kAnswer does not declare it.
  const auto list = parse_record_list(R"([{"answer":"a"},{"answer":"b","z":0,"z":0}])", kAnswer, RepeatedKeys::AllRefused);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().describe(), "[1]: duplicate key `z` at line 1 column 39");
}

// Covers text that is not valid JSON, and the rule that such a fault outranks a shape fault
// already found.
TEST(Record, SyntaxFaults) {
  // Together with the enclosing object, 511 arrays make 512 levels, the deepest nesting accepted,
  // and 512 arrays make 513, one too many.
  const std::string deep_ok = std::string(511, '[') + std::string(511, ']');
  const std::string deep_bad = std::string(512, '[') + std::string(512, ']');
  // When the text ends early, the position is that of the last byte, hence column 0 for empty text
  // and column 8 for {"role":. Otherwise it is mostly the byte that cannot continue the token: in
  // {"role":"a",} a trailing comma is reported at the brace, byte 13. A number out of range is
  // reported at its last digit. In the nesting cases, 33 and 30 are the lengths of the text before
  // the arrays, so adding 512 gives the bracket that opens level 513.
  const std::vector<ErrorCase> cases = {
      {&kMessage, "", Kind::Syntax, "", "EOF while parsing a value", 1, 0},
      {&kMessage, "  \n ", Kind::Syntax, "", "EOF while parsing a value", 2, 1},
      {&kMessage, "x", Kind::Syntax, "", "expected value", 1, 1},
      {&kMessage, "{", Kind::Syntax, "", "EOF while parsing an object", 1, 1},
      {&kMessage, R"({"role":)", Kind::Syntax, "", "EOF while parsing a value", 1, 8},
      {&kMessage, R"({"role":"a")", Kind::Syntax, "", "EOF while parsing an object", 1, 11},
      {&kMessage, R"({"role":"a)", Kind::Syntax, "", "EOF while parsing a string", 1, 10},
      {&kMessage, R"(["a",)", Kind::Syntax, "", "EOF while parsing a value", 1, 5},
      {&kMessage, R"(["a")", Kind::Syntax, "", "EOF while parsing a list", 1, 4},
      {&kMessage, R"({5:1})", Kind::Syntax, "", "key must be a string", 1, 2},
      {&kMessage, R"({"role" "a"})", Kind::Syntax, "", "expected `:`", 1, 9},
      {&kMessage, R"({"role":"a" "content":"b"})", Kind::Syntax, "", "expected `,` or `}`", 1, 13},
      {&kMessage, R"(["a" "b"])", Kind::Syntax, "", "expected `,` or `]`", 1, 6},
      {&kMessage, R"({"role":"a",})", Kind::Syntax, "", "trailing comma", 1, 13},
      {&kMessage, R"(["a","b",])", Kind::Syntax, "", "trailing comma", 1, 10},
      {&kMessage, R"({"role":"a","content":"b"} x)", Kind::Syntax, "", "trailing characters", 1, 28},
      {&kMessage, "{\"role\":\"a\",\"content\":\"b\"}\n\n{}", Kind::Syntax, "", "trailing characters", 3, 1},
      {&kMessage, "\xEF\xBB\xBF{\"role\":\"a\",\"content\":\"b\"}", Kind::Syntax, "", "unexpected byte-order mark", 1,
       1},
      {&kMessage, "{\"role\":\"a\xFF\",\"content\":\"b\"}", Kind::Syntax, "", "invalid UTF-8", 1, 11},
      {&kMessage, "{\"role\":\"\xC0\xAF\",\"content\":\"b\"}", Kind::Syntax, "", "invalid UTF-8", 1, 10},
      {&kMessage, "{\"role\":\"\xED\xA0\x80\",\"content\":\"b\"}", Kind::Syntax, "", "invalid UTF-8", 1, 10},
      {&kMessage, "{\"role\":\"a\tb\",\"content\":\"b\"}", Kind::Syntax, "",
       "control character (\\u0000-\\u001F) found while parsing a string", 1, 11},
      {&kMessage, R"({"role":"\x","content":"b"})", Kind::Syntax, "", "invalid escape", 1, 11},
      {&kMessage, R"({"role":"\u12G4","content":"b"})", Kind::Syntax, "", "invalid escape", 1, 14},
      {&kMessage, R"({"role":"\ud800","content":"b"})", Kind::Syntax, "", "invalid unicode code point", 1, 15},
      {&kMessage, R"({"role":"\udc00\u0041","content":"b"})", Kind::Syntax, "", "invalid unicode code point", 1, 15},
      {&kMessage, R"({"role":"\ud800\u0041","content":"b"})", Kind::Syntax, "", "invalid unicode code point", 1, 21},
      {&kMessage, R"({"role":tru})", Kind::Syntax, "", "invalid literal", 1, 12},
      {&kMessage, R"({"role":nul)", Kind::Syntax, "", "EOF while parsing a value", 1, 11},
      {&kParams, R"({"maxOutputTokens":01})", Kind::Syntax, "", "invalid number", 1, 21},
      {&kParams, R"({"maxOutputTokens":1.})", Kind::Syntax, "", "invalid number", 1, 22},
      {&kParams, R"({"maxOutputTokens":-})", Kind::Syntax, "", "invalid number", 1, 21},
      {&kParams, R"({"maxOutputTokens":1e})", Kind::Syntax, "", "invalid number", 1, 22},
      {&kParams, R"({"temperature":1e400})", Kind::Syntax, "", "number out of range", 1, 20},
      {&kParams, R"({"skipped":-1e400})", Kind::Syntax, "", "number out of range", 1, 17},
      // A fault of syntax anywhere wins over a fault of shape found before it.
      {&kMessage, R"({"role":5,"content":)", Kind::Syntax, "", "EOF while parsing a value", 1, 20},
      {&kMessage, R"({"role":5,"content":"x"}])", Kind::Syntax, "", "trailing characters", 1, 25},
      {&kMessage, R"({"content":"a","content":"b",,})", Kind::Syntax, "", "key must be a string", 1, 30},
      {&kMessage, R"({"x":[1,,2],"role":"a","content":"b"})", Kind::Syntax, "", "expected value", 1, 9},
      // Nesting counts every level, the record's own included, and undeclared members too.
      {&kOutbox, R"({"id":"a","sequence":0,"payload":)" + deep_bad + "}", Kind::Syntax, "",
       "recursion limit exceeded", 1, 33 + 512},
      {&kMessage, R"({"role":"a","content":"b","x":)" + deep_bad + "}", Kind::Syntax, "", "recursion limit exceeded",
       1, 30 + 512},
  };
  for (const auto& c : cases) {
    const auto read = parse_record(c.text, *c.layout);
    ASSERT_FALSE(read.has_value()) << c.text;
    const RecordError& e = read.error();
    EXPECT_EQ(e.kind, c.kind) << c.text << " -> " << show(e);
    // A syntax fault has no path, even when it lies deep inside a field or follows a shape fault
    // that would have had one.
    EXPECT_EQ(e.path, "") << c.text;
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.line, c.line) << c.text << " -> " << show(e);
    EXPECT_EQ(e.column, c.column) << c.text << " -> " << show(e);
  }
  // The accepting side of the nesting limit, for a declared any-JSON field and for an undeclared
  // member that is skipped.
  EXPECT_TRUE(parse_record(R"({"id":"a","sequence":0,"payload":)" + deep_ok + "}", kOutbox).has_value());
  EXPECT_TRUE(parse_record(R"({"role":"a","content":"b","x":)" + deep_ok + "}", kMessage).has_value());
}

TEST(Record, TextDecoding) {
  // Keys are compared after unescaping; white space of every JSON kind is allowed around tokens.
  const auto read = parse_record(" \t\r\n{\"\\u0072ole\" : \"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\\u0000\","
                                 "\r\n\"content\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}\n",
                                 kMessage);
  ASSERT_TRUE(read.has_value()) << show(read.error());
  // The s suffix keeps the final \0 in the expected string. Without it the literal would end at
  // that byte, and a decoder that dropped the NUL would pass.
  EXPECT_EQ(read->text("role"), "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\0"s);
  EXPECT_EQ(read->text("content"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

TEST(Record, NumbersAndBoundaries) {
  // The @ marks where a number is put in. Each form needs exactly one, because only the first is
  // replaced.
  const std::string lead = R"({"id":"a","pain_signals":[],"score":@})";
  const std::string outbox = R"({"id":"a","sequence":@,"payload":0})";
  // The last element tells whether the number is accepted. Integer fields go by how a number is
  // written as well as by its value: 1e2 equals 100 and would fit a u8, but its exponent makes it
  // a floating-point number, so it is refused. -0 is accepted as zero.
  const std::vector<std::tuple<const RecordSpec*, const std::string*, std::string, bool>> cases = {
      {&kLead, &lead, "0", true},
      {&kLead, &lead, "255", true},
      {&kLead, &lead, "-0", true},
      {&kLead, &lead, "256", false},
      {&kLead, &lead, "-1", false},
      {&kLead, &lead, "1.0", false},
      {&kLead, &lead, "1e2", false},
      {&kOutbox, &outbox, "0", true},
      {&kOutbox, &outbox, "4294967295", true},
      {&kOutbox, &outbox, "4294967296", false},
      {&kOutbox, &outbox, "-9223372036854775808", false},
  };
  for (const auto& [layout, form, value, ok] : cases) {
    std::string text = *form;
    text.replace(text.find('@'), 1, value);
    const auto read = parse_record(text, *layout);
    // Unlike the plain has_value() checks, this one can fail in either direction, so the message
    // looks at read before calling error().
    ASSERT_EQ(read.has_value(), ok) << text << (read ? "" : " -> " + show(read.error()));
    if (!ok) {
      EXPECT_EQ(read.error().kind, Kind::Shape) << text;
    }
  }
  // Any number becomes a 32-bit float.
  for (const auto& [text, want] : std::vector<std::pair<std::string, float>>{
           {"1", 1.0f},
           {"-3", -3.0f},
           {"0.1", 0.1f},
           {"2.5e1", 25.0f},
           {"1e-400", 0.0f},
           {"18446744073709551615", 18446744073709551615.0f}}) {
    const auto read = parse_record(R"({"temperature":)" + text + "}", kParams);
    ASSERT_TRUE(read.has_value()) << text << " -> " << show(read.error());
    // Exact comparison works because the expected literals are floats too: 0.1 must arrive as the
    // float nearest to 0.1. A number too small for the type, 1e-400, quietly becomes 0, whereas
    // SyntaxFaults expects 1e400 to be refused as out of range.
    EXPECT_EQ(read->number("temperature"), want) << text;
  }
}

// Integers in an any-JSON value survive exactly across the signed and unsigned 64-bit ranges. One
// step beyond, 18446744073709551616 turns into a floating-point number and loses digits.
TEST(Record, AnyJsonKeepsNumbersExact) {
  const auto read = parse_record(R"({"id":"a","sequence":1,"payload":{"u":18446744073709551615,)"
                                 R"("i":-9223372036854775808,"beyond":18446744073709551616,"neg":-0,"f":1.5,)"
                                 R"("e":1E+2,"s":[true,false,null,""]}})",
                                 kOutbox);
  ASSERT_TRUE(read.has_value()) << show(read.error());
  // The dump shows how numbers were classified: -0 became the integer 0, and 1E+2 became 100.0
  // because an exponent makes it floating point. Members appear sorted by key, not in input order.
  EXPECT_EQ(dump_compact(read->json("payload")),
            R"({"beyond":1.8446744073709552e+19,"e":100.0,"f":1.5,"i":-9223372036854775808,"neg":0,)"
            R"("s":[true,false,null,""],"u":18446744073709551615})");
  // The largest value of "u" does not fit a signed 64-bit integer, so it must be held as unsigned;
  // "i" below is the lowest signed value.
  EXPECT_TRUE(read->json("payload")["u"].is_number_unsigned());
  EXPECT_EQ(read->json("payload")["i"].get<std::int64_t>(), INT64_MIN);
}

TEST(Record, TopLevelList) {
  // The elements take three shapes: a plain object, the array form, and an object with an
  // undeclared extra member.
  const std::string text = "[\n  {\"answer\": \"a\"},\n  [\"b\"],\n  {\"answer\": \"c\", \"more\": 1}\n]";
  const auto list = parse_record_list(text, kAnswer);
  ASSERT_TRUE(list.has_value()) << show(list.error());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].text("answer"), "a");
  EXPECT_EQ((*list)[1].text("answer"), "b");
  EXPECT_EQ((*list)[2].text("answer"), "c");
  EXPECT_TRUE(parse_record_list("[]", kAnswer)->empty());

  const auto bad = parse_record_list("[\n  {\"answer\": \"a\"},\n  {\"answer\": 2}\n]", kAnswer);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().describe(), "[1].answer: invalid type: integer `2`, expected a string at line 3 column 14");
  const auto object = parse_record_list(R"({"answer":"a"})", kAnswer);
  ASSERT_FALSE(object.has_value());
  EXPECT_EQ(object.error().describe(), "invalid type: map, expected a sequence at line 1 column 1");

  // Element by element: the same records in the same order, and the same faults.
  std::vector<std::string> answers;
  // The callback gets a modifiable Record, so it can move the text out instead of copying it.
  const auto each = [&](Record& r) { answers.push_back(r.take_text("answer")); };
  ASSERT_TRUE(parse_record_list_each(text, kAnswer, RepeatedKeys::DeclaredRefused, each).has_value());
  // Must stay ahead of the loop below, which passes the same callback again and may append more
  // answers to this vector.
  EXPECT_EQ(answers, (std::vector<std::string>{"a", "b", "c"}));
  // Three faults at different stages: a bad field in a later element, a top-level value that is
  // not a list, and extra text after a complete list. The streaming form must report the same
  // error as the collecting form for each.
  for (const std::string faulty : {"[\n  {\"answer\": \"a\"},\n  {\"answer\": 2}\n]", "{\"answer\":\"a\"}", "[{\"answer\":\"a\"}] x"}) {
    const auto listed = parse_record_list(faulty, kAnswer);
    const auto streamed = parse_record_list_each(faulty, kAnswer, RepeatedKeys::DeclaredRefused, each);
    ASSERT_FALSE(streamed.has_value()) << faulty;
    EXPECT_EQ(show(streamed.error()), show(listed.error()));
  }
}

// A text map has no layout, so its rules differ from a record's: a repeated key is allowed and the
// last value wins ("pat" ends as "two"), and the empty string is a valid key.
TEST(Record, TextMap) {
  const auto map = parse_text_map(R"({"pat":"one","token":"t","pat":"two","":""})");
  ASSERT_TRUE(map.has_value()) << show(map.error());
  EXPECT_EQ(*map, (std::map<std::string, std::string>{{"", ""}, {"pat", "two"}, {"token", "t"}}));
  EXPECT_TRUE(parse_text_map("{}")->empty());

  // Values must be strings, and null is no exception, as no field here can be optional. Text after
  // the closing brace is refused just as it is for records.
  const std::vector<std::pair<std::string, std::string>> faults = {
      {R"({"pat":5})", "pat: invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"pat":null})", "pat: invalid type: null, expected a string at line 1 column 11"},
      {R"(["pat"])", "invalid type: sequence, expected a map at line 1 column 1"},
      {R"({"pat":"a"} {})", "trailing characters at line 1 column 13"},
  };
  for (const auto& [text, want] : faults) {
    const auto read = parse_text_map(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().describe(), want);
  }
}

}  // namespace
}  // namespace kova::support
