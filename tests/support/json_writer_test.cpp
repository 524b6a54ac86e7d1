/*
 * Checks the JSON writer against nlohmann's serializer: a helper walks a document and replays it
 * as writer calls, and the text must equal dump_pretty in one layout and dump() in the other. The
 * sample documents concentrate on escapes, empty containers and nesting. A separate test shows
 * that ill-formed UTF-8 in a text or a key leaves the writer invalid.
 */
#include "support/json_writer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json.hpp"

namespace kova::support {
namespace {

using nlohmann::ordered_json;

// Writes a document through the writer, member by member, as a record's own writer would.
void write(JsonWriter& out, const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::object:
      out.begin_object();
      for (const auto& [key, member] : value.items()) {
        out.key(key);
        write(out, member);
      }
      out.end_object();
      break;
    case ordered_json::value_t::array:
      out.begin_array();
      for (const auto& element : value) write(out, element);
      out.end_array();
      break;
    case ordered_json::value_t::string: out.text(value.get_ref<const std::string&>()); break;
    case ordered_json::value_t::boolean: out.boolean(value.get<bool>()); break;
    case ordered_json::value_t::number_unsigned:
    // Both integer kinds are read as unsigned, so sample documents must hold no negative number:
    // -1 would be written as 18446744073709551615. A float would fall through to null and not
    // match either.
    case ordered_json::value_t::number_integer: out.number(value.get<std::uint64_t>()); break;
    default: out.null(); break;
  }
}

std::string every_control() {
  std::string text;
  for (int c = 0; c < 0x20; ++c) text += static_cast<char>(c);
  // Adds characters next to the escaped range: quote and backslash need an escape, while DEL and
  // the slash are written as they are.
  return text + "\x7F\"\\/";
}

// Each byte that needs an escape, and some that do not, at every offset of texts longer than the eight bytes the
// writer looks at together.
ordered_json every_offset() {
  ordered_json texts = ordered_json::array();
  for (const char special : {'\x01', '\x1f', '"', '\\', '\n', '\x7f', ' ', '\x80'}) {
    // Nineteen bytes make two groups of eight and three left over, so each special byte is tried
    // in both groups and in the tail.
    for (std::size_t at = 0; at < 18; ++at) {
      std::string text(19, 'a');
      text[at] = special;
      // A lone 0x80 is not valid UTF-8, so a two-byte character takes its place; at offset 7 it
      // lies across bytes 7 and 8.
      if (special == '\x80') text.replace(at, 1, "\xC3\xA9");
      texts.push_back(text);
    }
  }
  return texts;
}

TEST(JsonWriter, WritesTheStoredAndTheCompactLayoutsByteForByte) {
  const std::vector<ordered_json> documents = {
      every_offset(),
      ordered_json::array(),
      ordered_json::object(),
      ordered_json::parse(R"([[], {}, [[]], {"a": {}}])"),
      ordered_json::parse(R"({"leads": []})"),
      {{{"id", "1"}, {"tags", ordered_json::array()}, {"notes", nullptr}, {"score", 255}, {"ok", true}},
       {{"id", "Zürich ✓ 東京 😀"}, {"tags", {"a", "", "ü"}}, {"notes", "two\nlines"}, {"score", 0}, {"ok", false}}},
      {{"controls", every_control()}},
      {{every_control(), 18446744073709551615ull}},
  };
  for (const auto& document : documents) {
    SCOPED_TRACE(document.dump());
    JsonWriter pretty(JsonWriter::Layout::Pretty);
    write(pretty, document);
    EXPECT_TRUE(pretty.valid());
    EXPECT_EQ(pretty.take(), dump_pretty(document));
    JsonWriter compact(JsonWriter::Layout::Compact);
    write(compact, document);
    EXPECT_EQ(compact.take(), document.dump());
  }
}

TEST(JsonWriter, InvalidUtf8MakesTheOutputInvalid) {
  for (const std::string bad : {"\xFF", "a\xC3", "\xED\xA0\x80", "ok \xC3\xA9 \x80"}) {
    JsonWriter out(JsonWriter::Layout::Compact);
    // The array is closed after the bad text, so the writer has to remember the failure until
    // valid() is asked.
    out.begin_array().text("fine").text(bad).end_array();
    EXPECT_FALSE(out.valid()) << testing::PrintToString(bad);
  }
  JsonWriter key(JsonWriter::Layout::Compact);
  key.begin_object().key("\xC0\xAF").null().end_object();
  EXPECT_FALSE(key.valid());
}

}  // namespace
}  // namespace kova::support
