/*
 * Feeds literal texts to the JSON readers and checks either the document they build or the error
 * text they return. Tables of bad input go through expect_rejected, which runs each text through
 * the plain and the ordered reader and wants the same message from both. Later tests cover
 * parse_json_value, where a repeated key overwrites, and a rule that decides object by object
 * whether a repeat is an error. The last tests fix the exact bytes of the dump functions.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kova::support {
namespace {

using namespace std::string_literals;
using nlohmann::json;
using nlohmann::ordered_json;

struct ErrorCase {
  std::string text;
  std::string error;  // expected to appear in the message
};

// Both parsers share the checks; each case is run through both.
void expect_rejected(const ErrorCase& c) {
  // The plain message needs to contain the expected part, and the ordered one must equal the plain
  // one, so both are covered. A failing ASSERT returns from this helper alone, and the calling
  // loop goes on with its next case.
  const auto plain = parse_json_strict(c.text);
  ASSERT_FALSE(plain.has_value()) << c.text;
  EXPECT_NE(plain.error().find(c.error), std::string::npos) << c.text << " -> " << plain.error();
  const auto ordered = parse_ordered_json_strict(c.text);
  ASSERT_FALSE(ordered.has_value()) << c.text;
  EXPECT_EQ(ordered.error(), plain.error()) << c.text;
}

TEST(ParseJsonStrict, BuildsTheSameDocumentAsNlohmann) {
  // The two integers are the largest unsigned and the smallest signed 64-bit values, and the last
  // escape pair must be joined into one code point.
  const std::string text = R"( {"a": [1, -2, 3.5, "x", true, false, null, {"b": [], "c": {}}],
      "big": 18446744073709551615, "neg": -9223372036854775808, "s": "\u00e9\ud83d\ude00",
      "nested": [[[{"k": [{"k": 1}]}]]]} )";
  const auto parsed = parse_json_strict(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, json::parse(text));
  // Equality in nlohmann compares numbers across types, so it could hold for a float too; the
  // kinds are checked separately.
  EXPECT_TRUE((*parsed)["big"].is_number_unsigned());
  EXPECT_TRUE((*parsed)["neg"].is_number_integer());
}

TEST(ParseJsonStrict, ScalarsAtTopLevel) {
  for (const std::string text : {"0", "-1.5e3", "\"s\"", "true", "null", " 12 "}) {
    const auto parsed = parse_json_strict(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, json::parse(text));
  }
}

TEST(ParseJsonStrict, RejectsDuplicateKeysAtEveryLevel) {
  // The repeats are found at the root, in a nested object and inside an array, also with another
  // key in between. The last message shows the key escaped again: the key is q followed by a
  // quote, printed with its backslash.
  const std::vector<ErrorCase> cases = {
      {R"({"server_url": 1, "server_url": 2})", R"(duplicate key "server_url")"},
      {R"({"x": {"a": 1, "b": 2, "a": 3}})", R"(duplicate key "a")"},
      {R"([{"ok": 1}, {"a": [], "a": {}}])", R"(duplicate key "a")"},
      // The parent's keys are still known after a child object closes.
      {R"({"a": {"b": 1}, "a": 2})", R"(duplicate key "a")"},
      {R"({"a": 1, "\u0061": 2})", R"(duplicate key "a")"},  // equal after unescaping
      {R"({"q\"": 1, "q\"": 2})", R"(duplicate key "q\"")"},
  };
  for (const auto& c : cases) expect_rejected(c);
}

TEST(ParseJsonStrict, SameKeyInDifferentObjectsIsFine) {
  // Keys are compared within one object, so siblings, parents and children may share a name.
  for (const std::string text : {R"({"a": {"k": 1}, "b": {"k": 2}, "k": 3})", R"([{"a": 1}, {"a": 2}])",
                                 R"({"a": {"a": {"a": 1}}})"}) {
    EXPECT_TRUE(parse_json_strict(text).has_value()) << text;
    EXPECT_TRUE(parse_ordered_json_strict(text).has_value()) << text;
  }
}

TEST(ParseJsonStrict, RejectsAnythingAroundTheValue) {
  // Offsets count bytes from zero and point at the first byte after the value that is not JSON
  // white space. In {"a": 1} x the value takes bytes 0 to 7, the space is byte 8 and the x is byte
  // 9. The texts holding a NUL need the s suffix: a plain literal would be cut at that byte and
  // leave a valid document.
  const std::vector<ErrorCase> cases = {
      {R"({"a": 1} x)", "trailing characters at offset 9"},
      {"[1] 2", "trailing characters at offset 4"},
      {"\"a\"  \"b\"", "trailing characters at offset 5"},
      {"1 2", "trailing characters at offset 2"},
      {"12x", "trailing characters at offset 2"},
      {"true false", "trailing characters at offset 5"},
      {"{}{}", "trailing characters at offset 2"},
      {"[]\f", "trailing characters at offset 2"},  // form feed is no JSON white space
      {"{\"a\": 1}\0{\"b\": 2}"s, "trailing characters at offset 8"},  // the lexer stops at a NUL byte
      {"12 \0"s, "trailing characters at offset 3"},
      {"\xEF\xBB\xBF{}", "byte-order mark at the start"},
      {"\f{}", "syntax error"},
      {"\xC2\xA0{}", "syntax error"},
      {"", "unexpected end of input"},
      {" \n ", "unexpected end of input"},
      {"[1,]", "syntax error"},
      {"{\"a\":1", "unexpected end of input"},
  };
  for (const auto& c : cases) expect_rejected(c);
}

TEST(ParseJsonStrict, MessagesLeaveOutTheExceptionTag) {
  const auto result = parse_json_strict("[1,]");
  ASSERT_FALSE(result.has_value());
  // The what() text of nlohmann's exceptions starts with this bracketed tag, so it has to be
  // stripped before the message is returned.
  EXPECT_EQ(result.error().find("[json.exception"), std::string::npos) << result.error();
}

TEST(ParseJsonStrict, AcceptsJsonWhiteSpaceAround) {
  const auto parsed = parse_json_strict(" \t\r\n{\"a\": 1}\r\n\t ");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ((*parsed)["a"], 1);
}

TEST(ParseJsonStrict, RejectsInvalidUtf8) {
  // Strings are checked whether they are keys or values. The same bad byte outside a string is not
  // part of any token, so it counts as a syntax error instead.
  const std::vector<ErrorCase> cases = {
      {"\"a\xFF\"", "ill-formed UTF-8"},
      {"{\"k\xC0\xAF\": 1}", "ill-formed UTF-8"},  // overlong '/' in a key
      {"\"\xED\xA0\x80\"", "ill-formed UTF-8"},     // an encoded surrogate
      {R"("\ud800")", "surrogate"},                 // a lone escaped surrogate
      {"[\xFF]", "syntax error"},
  };
  for (const auto& c : cases) expect_rejected(c);
}

TEST(ParseJsonStrict, DeepNestingFailsCleanly) {
  const std::size_t deep = 100000;
  // This text also ends too early, so getting the depth message shows that the limit is applied
  // while reading, before the end is reached.
  expect_rejected({std::string(deep, '['), "nesting deeper than 512 levels"});
  expect_rejected({std::string(deep, '[') + std::string(deep, ']'), "nesting deeper than 512 levels"});
  std::string objects;
  for (std::size_t i = 0; i < deep; ++i) objects += "{\"a\":";
  expect_rejected({objects, "nesting deeper than 512 levels"});

  // The parser and the builder keep their own stacks, so even without the limit a deep
  // document neither overflows nor crashes when it is destroyed.
  EXPECT_TRUE(parse_json_strict(std::string(deep, '[') + std::string(deep, ']'), SIZE_MAX).has_value());

  // The limit is inclusive: exactly kMaxJsonDepth brackets pass and one more pair fails.
  const std::string at_limit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json_strict(at_limit).has_value());
  EXPECT_FALSE(parse_json_strict("[" + at_limit + "]").has_value());
  EXPECT_TRUE(parse_json_strict("[[[]]]", 3).has_value());
  // Objects and arrays count alike, even when empty: three brackets plus {} make four levels.
  EXPECT_EQ(parse_json_strict("[[[{}]]]", 3).error(), "nesting deeper than 3 levels");
}

TEST(ParseOrderedJsonStrict, KeepsMemberOrder) {
  const auto parsed = parse_ordered_json_strict(R"({"z": 1, "a": {"y": 2, "b": 3}, "m": [4]})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // A plain json object sorts its keys and would print a, m, z here.
  EXPECT_EQ(parsed->dump(), R"({"z":1,"a":{"y":2,"b":3},"m":[4]})");
}

TEST(ParseJsonValue, ARepeatedKeyKeepsItsLastValueAtEveryLevel) {
  // The later value replaces the whole earlier one, whatever its type: in the second case the
  // object under "a", with its inner "b", gives way to a string, and the outer "b" is untouched.
  const std::vector<std::pair<std::string, json>> cases = {
      {R"({"a": 1, "a": 2})", json{{"a", 2}}},
      {R"({"a": {"b": [1]}, "b": 0, "a": "flat"})", json{{"a", "flat"}, {"b", 0}}},
      {R"([{"k": 1, "k": {"x": 1, "x": [2]}}])", json::array({json{{"k", {{"x", json::array({2})}}}}})},
      {R"({"a": 1, "\u0061": 3})", json{{"a", 3}}},
  };
  for (const auto& [text, expected] : cases) {
    const auto parsed = parse_json_value(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, expected) << text;
  }
  // Everything else is still refused as the strict reader refuses it.
  for (const std::string text : {R"({"a": 1} x)", "\xEF\xBB\xBF{}", "\"\xFF\"", "[[[{}]]]"}) {
    // The depth of 3 matters for the last text, which has four levels; the others fail at any
    // depth.
    EXPECT_FALSE(parse_json_value(text, 3).has_value()) << text;
  }
}

TEST(ParseOrderedJsonStrict, ARuleNamesTheObjectsThatRefuseARepeatedKey) {
  std::vector<JsonLocation> asked;
  // Answering true makes a repeated key in that object an error, while false lets the last value
  // win. Array elements are located by index from zero, so the second element of "list" is 1.
  const RepeatedKeyRule only_second_element = [&](const JsonLocation& where) {
    asked.push_back(where);
    return where == JsonLocation{std::string("list"), std::size_t{1}};
  };
  const std::string text = R"({"a": {"b": [{}, [[{}]]]}, "list": [{"k": 1, "k": 2}, {"k": 3}], "a": 5})";
  const auto parsed = parse_ordered_json_strict(text, only_second_element);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // A repeated member keeps the place of its first occurrence.
  EXPECT_EQ(parsed->dump(), R"({"a":5,"list":[{"k":2},{"k":3}]})");
  using L = JsonLocation;
  // The rule is asked once per object, outer before inner, even for an empty object; arrays are
  // not asked about but add their index to the path. The {} inside [[{}]] is element 0 of element
  // 0 of element 1 of "b".
  EXPECT_EQ(asked, (std::vector<JsonLocation>{L{}, L{"a"}, L{"a", "b", std::size_t{0}},
                                              L{"a", "b", std::size_t{1}, std::size_t{0}, std::size_t{0}},
                                              L{"list", std::size_t{0}}, L{"list", std::size_t{1}}}));

  // The rule appends to the same vector on this call too, so the comparison above has to come
  // first.
  const auto refused = parse_ordered_json_strict(R"({"list": [{}, {"k": 1, "k": 2}]})", only_second_element);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), R"(duplicate key "k")");
}

TEST(DumpJson, PrettyFormOfStoredFiles) {
  const auto doc = parse_ordered_json_strict(R"({"b": [1, {"c": null}], "a": "\u00fc", "e": {}, "f": []})");
  ASSERT_TRUE(doc.has_value());
  // Nesting indents by two spaces, empty containers stay on one line, non-ASCII text is written as
  // raw UTF-8 and no newline ends the text.
  EXPECT_EQ(dump_pretty(*doc),
            "{\n  \"b\": [\n    1,\n    {\n      \"c\": null\n    }\n  ],\n  \"a\": \"\xC3\xBC\",\n"
            "  \"e\": {},\n  \"f\": []\n}");
  EXPECT_EQ(dump_pretty(json{{"k", 1}}), "{\n  \"k\": 1\n}");
}

TEST(DumpJson, InvalidUtf8IsReplacedNotThrown) {
  // The value is built directly because the readers would refuse it. The literal is split since a
  // hex escape takes in all hex digits that follow, and b is one. By default nlohmann's dump
  // throws on such a string; here each bad byte becomes U+FFFD, the bytes EF BF BD.
  const json bad = {{"name", "a\xFF" "b"}};
  EXPECT_EQ(dump_compact(bad), "{\"name\":\"a\xEF\xBF\xBD" "b\"}");
  EXPECT_EQ(dump_pretty(bad), "{\n  \"name\": \"a\xEF\xBF\xBD" "b\"\n}");
  EXPECT_EQ(dump_pretty(ordered_json{{"name", "\xC0"}}), "{\n  \"name\": \"\xEF\xBF\xBD\"\n}");
}

}  // namespace
}  // namespace kova::support
