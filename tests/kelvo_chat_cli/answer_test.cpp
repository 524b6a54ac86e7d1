/*
 * Checks how the output of three command-line chat programs, one JSON record per line, becomes a
 * single answer or an error. Small builders make the records, tables run them through the three
 * parsers, and both outcomes are folded into one string for comparison. For claude and codex the
 * answer is the closing text plus an image found in tool output; for wexil the usable texts are
 * joined. The later tests take the parts alone: reading line by line, finding image markdown in
 * text and in nested JSON, and searching for a string value.
 */
#include "kelvo_chat_cli/answer.hpp"

#include <gtest/gtest.h>

#include "support/json.hpp"

namespace kova::kelvo_chat_cli {
namespace {

using nlohmann::json;

constexpr const char* kClaudeNone = "Claude completed without an assistant response or a generated image result.";
constexpr const char* kCodexNone = "Codex completed without an assistant response or a generated image result.";
constexpr const char* kWexilNone = "wexil did not return an assistant response.";
constexpr const char* kImage = "![a cat](https://img.test/cat.png)";

// dump() without an indent writes no raw line breaks and escapes those inside strings, so each
// value stays on exactly one line, as the parsers expect.
std::string lines(std::initializer_list<json> values) {
  std::string out;
  for (const auto& v : values) out += v.dump() + "\n";
  return out;
}

json assistant(json content) { return {{"type", "assistant"}, {"message", {{"content", std::move(content)}}}}; }
json user(json content) { return {{"type", "user"}, {"message", {{"content", std::move(content)}}}}; }
json text_part(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
json result(const std::string& text) { return {{"type", "result"}, {"result", text}}; }
// The id is json rather than a string so that a row can pass the number 7 and show that such a
// call is not matched.
json tool_use(const std::string& name, json id) { return {{"type", "tool_use"}, {"name", name}, {"id", std::move(id)}}; }
json tool_result(const std::string& id, json content) {
  return {{"type", "tool_result"}, {"tool_use_id", id}, {"content", std::move(content)}};
}
json completed(json item) { return {{"type", "item.completed"}, {"item", std::move(item)}}; }
json agent_message(const std::string& text) { return {{"type", "agent_message"}, {"text", text}}; }
json wexil_text(json text) { return {{"type", "text"}, {"part", {{"text", std::move(text)}}}}; }

// The prefix keeps an error apart from an answer that happens to have the same words, so one
// expected column covers both outcomes.
std::string answer_or_error(const std::expected<std::string, std::string>& r) { return r ? *r : "ERROR: " + r.error(); }

// The markdown member as the CLI hands a tool's JSON result over: as text inside a text part.
json image_content(const std::string& markdown = kImage) {
  // dump() turns the inner object into a string, so the markdown can only be reached by parsing
  // JSON a second time.
  return json::array({{{"type", "text"}, {"text", json{{"markdown", markdown}}.dump()}}});
}

// An image counts only when a tool_result carries the id of an earlier generate_image call, whose
// name may have an "mcp__x__" prefix. It goes after the text with a blank line between, unless the
// text already holds it. In the row with joined parts, "  one " and "two\n" are trimmed, the
// tab-only part is dropped, and a line break joins the rest into "one\ntwo". A record with a
// repeated key is dropped whole, so neither "x" nor "y" becomes the answer.
TEST(ClaudeAnswer, Table) {
  const std::string err = std::string("ERROR: ") + kClaudeNone;
  const struct {
    const char* name;
    std::string output;
    std::string expected;
  } cases[] = {
      {"empty output", "", err},
      {"result wins over assistant texts", lines({assistant({text_part("A")}), assistant({text_part("B")}), result("C")}), "C"},
      {"the last assistant text", lines({assistant({text_part("A")}), assistant({text_part("B")})}), "B"},
      {"parts of one line joined, trimmed", lines({assistant({text_part("  one "), text_part("\t"), text_part("two\n")})}),
       "one\ntwo"},
      {"blank parts keep the earlier text", lines({assistant({text_part("A")}), assistant({text_part(" \u3000 ")})}), "A"},
      {"blank result keeps the text", lines({assistant({text_part("A")}), result("  ")}), "A"},
      {"CRLF lines and noise", "not json\r\n" + assistant({text_part("A")}).dump() + "\r\n[1]\n{\"type\":5}\n", "A"},
      {"duplicate keys are no record", "{\"type\":\"result\",\"result\":\"x\",\"result\":\"y\"}\n", err},
      {"last line without line end", result("R").dump(), "R"},
      {"image then done",
       lines({assistant({tool_use("mcp__kova-tools__generate_image", "t1")}), user({tool_result("t1", image_content())}),
              result("Done.")}),
       std::string("Done.\n\n") + kImage},
      {"bare generate_image tool",
       lines({assistant({tool_use("generate_image", "t1")}), user({tool_result("t1", image_content())})}), kImage},
      {"a result of another call adds nothing",
       lines({assistant({tool_use("mcp__x__generate_image", "t1")}), user({tool_result("t2", image_content())}),
              result("Done.")}),
       "Done."},
      {"no image tool, no image",
       lines({assistant({tool_use("mcp__x__generate_images", "t1")}), user({tool_result("t1", image_content())})}), err},
      {"a tool use without string id adds nothing",
       lines({assistant({tool_use("generate_image", 7)}), user({tool_result("7", image_content())})}), err},
      {"image already in the text",
       lines({assistant({tool_use("generate_image", "t1")}), user({tool_result("t1", image_content())}),
              result(std::string("Here: ") + kImage)}),
       std::string("Here: ") + kImage},
      {"a later image replaces the earlier",
       lines({assistant({tool_use("generate_image", "t1"), tool_use("generate_image", "t2")}),
              user({tool_result("t1", image_content("![1](a)"))}), user({tool_result("t2", image_content("![2](b)"))})}),
       "![2](b)"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_or_error(parse_claude_answer(c.output)), c.expected) << c.name;
}

// Only completed items count, and the last message that is not blank wins. The image may come
// before the text in the output, yet it is placed after it in the answer.
TEST(CodexAnswer, Table) {
  const std::string err = std::string("ERROR: ") + kCodexNone;
  const json image_call = {{"type", "mcp_tool_call"},
                           {"tool", "generate_image"},
                           {"result", {{"content", image_content()}}}};
  // Differs from image_call only in the tool's name. The image markdown is there all the same, so
  // the error expected for it shows that the name decides.
  const json image_call_unnamed = {{"type", "mcp_tool_call"}, {"tool", "draw"}, {"result", {{"content", image_content()}}}};
  const struct {
    const char* name;
    std::string output;
    std::string expected;
  } cases[] = {
      {"empty output", "", err},
      {"the later message", lines({completed(agent_message("first")), completed(agent_message(" second "))}), "second"},
      {"started items are skipped",
       lines({{{"type", "item.started"}, {"item", agent_message("early")}}, completed(agent_message("late"))}), "late"},
      {"only started items", lines({{{"type", "item.started"}, {"item", agent_message("early")}}}), err},
      {"blank message keeps the earlier", lines({completed(agent_message("A")), completed(agent_message(" "))}), "A"},
      {"image and text", lines({completed(image_call), completed(agent_message("Made it."))}),
       std::string("Made it.\n\n") + kImage},
      {"image alone", lines({completed(image_call)}), kImage},
      {"an image without generate_image anywhere adds nothing", lines({completed(image_call_unnamed)}), err},
      {"an item that is not an object", lines({{{"type", "item.completed"}, {"item", "text"}}}), err},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_or_error(parse_codex_answer(c.output)), c.expected) << c.name;
}

// Unlike the other two formats, a later text does not replace an earlier one: "one" and " two "
// are trimmed and joined. A text of another type, such as 5, is skipped without spoiling the rest.
TEST(WexilAnswer, Table) {
  const std::string err = std::string("ERROR: ") + kWexilNone;
  const struct {
    const char* name;
    std::string output;
    std::string expected;
  } cases[] = {
      {"empty output", "", err},
      {"texts joined in order", lines({wexil_text("one"), {{"type", "step_finish"}}, wexil_text(" two ")}), "one\ntwo"},
      {"blank texts only", lines({wexil_text("  "), wexil_text("\n")}), err},
      {"a text that is no string", lines({wexil_text(5), wexil_text("ok")}), "ok"},
      {"no image is looked for", lines({wexil_text(kImage)}), kImage},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_or_error(parse_wexil_answer(c.output)), c.expected) << c.name;
}

TEST(AnswerReader, LineByLineIsTheWholeParse) {
  const std::string claude = lines({assistant({tool_use("generate_image", "t1"), text_part("A")}),
                                    user({tool_result("t1", image_content())}), result("B")});
  // Here the content sits directly in the item, not under "result" as in the table above, so the
  // image has to be found at either place.
  const json image_call = {{"type", "mcp_tool_call"}, {"tool", "generate_image"}, {"content", image_content()}};
  const std::string codex = lines({completed(agent_message("A")), completed(image_call)});
  const std::string wexil = lines({wexil_text("one"), wexil_text("two")});
  const std::pair<AnswerFormat, std::string> cases[] = {
      {AnswerFormat::claude, claude}, {AnswerFormat::codex, codex}, {AnswerFormat::wexil, wexil}};
  for (const auto& [format, output] : cases) {
    AnswerReader reader(format);
    // Each piece keeps its line break: for "ab\ncd\n" the first call gets 3 characters from 0 and
    // the next starts at 3. Since lines() ends every record with a break, nothing is left over
    // after the loop.
    for (std::size_t begin = 0, end; (end = output.find('\n', begin)) != std::string::npos; begin = end + 1) {
      reader.feed(std::string_view(output).substr(begin, end + 1 - begin));
    }
    const auto whole = format == AnswerFormat::claude  ? parse_claude_answer(output)
                       : format == AnswerFormat::codex ? parse_codex_answer(output)
                                                       : parse_wexil_answer(output);
    EXPECT_EQ(answer_or_error(reader.answer()), answer_or_error(whole));
    // Two equal errors would also pass the comparison above, so this makes sure that a real answer
    // was compared.
    EXPECT_TRUE(whole.has_value());
  }
}

// The trimmed line must be the image and nothing else, and the first such line wins. The text in
// the brackets may be empty, but a target in parentheses is required.
TEST(ImageMarkdownLine, Table) {
  const struct {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {kImage, kImage},
      {"first\nsecond\n   ![x](y)  \nlater ![z](w)", "![x](y)"},
      {"![x](y)\r\n", "![x](y)"},
      {"![no target]", std::nullopt},
      {"![x](y) and more words", std::nullopt},
      {"text ![x](y)", std::nullopt},
      {"![](y)", "![](y)"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(image_markdown_line(c.text), c.expected) << c.text;
}

// A "markdown" member goes before "a" although it sorts after it. Otherwise members are visited by
// name, because nlohmann::json keeps objects sorted, whatever order a row lists them in. The row
// with JSON inside strings needs two more parses: the outer text gives an object, and its "inner"
// string gives an array with the image.
TEST(ExtractImageMarkdown, Table) {
  const struct {
    const char* name;
    json value;
    std::optional<std::string> expected;
  } cases[] = {
      {"markdown member first", {{"a", "![a](1)"}, {"markdown", "![m](2)"}}, "![m](2)"},
      {"else members in name order", {{"b", "![b](2)"}, {"a", "![a](1)"}}, "![a](1)"},
      {"a markdown member without image is searched like the rest", {{"markdown", "plain"}, {"z", "![z](1)"}}, "![z](1)"},
      {"arrays in order", json::array({1, "no", {{"x", "![x](1)"}}, "![y](2)"}), "![x](1)"},
      {"JSON text inside strings", json(R"(  {"inner": "[\"![deep](1)\"]"}  )"), "![deep](1)"},
      {"broken JSON text", json(R"({"inner": )"), std::nullopt},
      {"scalars", json::array({1, true, nullptr, 2.5}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_image_markdown(c.value), c.expected) << c.name;
}

TEST(ExtractImageMarkdown, StopsAtTheDepthLimitAcrossNestedText) {
  // Arrays around a string that holds arrays as JSON text: neither document alone is too deep, both together may be.
  auto nest = [](std::size_t outer, std::size_t inner) {
    // With inner = 2 this is the text [["![deep](1)"]], a plain string until the search parses it.
    json value = std::string(inner, '[') + "\"![deep](1)\"" + std::string(inner, ']');
    // json::array makes the nesting explicit; a brace list around a single json value may copy it
    // instead of wrapping it.
    for (std::size_t i = 0; i < outer; ++i) value = json::array({value});
    return value;
  };
  // The depth carries on into the parsed text: 200 + 200 levels still pass, but 300 + 300 do not.
  // Counting afresh for each text would let both through.
  EXPECT_EQ(extract_image_markdown(nest(200, 200)), "![deep](1)");
  EXPECT_EQ(extract_image_markdown(nest(300, 300)), std::nullopt);
  json plain = "![deep](1)";
  for (std::size_t i = 0; i < support::kMaxJsonDepth; ++i) plain = json::array({plain});
  EXPECT_EQ(extract_image_markdown(plain), "![deep](1)");
  // One array more than kMaxJsonDepth is the first depth refused, so the limit itself is still
  // allowed.
  EXPECT_EQ(extract_image_markdown(json::array({plain})), std::nullopt);
}

TEST(JsonContainsString, Table) {
  EXPECT_TRUE(json_contains_string("generate_image"));
  EXPECT_TRUE(json_contains_string({{"a", {1, {{"b", "generate_image"}}}}}));
  EXPECT_FALSE(json_contains_string({{"generate_image", 1}}));  // names are not values
  // nlohmann::json makes an object from a brace list only if every element is a pair starting with
  // a string, so this is an array of two strings. Neither equals the name exactly, and no part
  // match or trimming is done.
  EXPECT_FALSE(json_contains_string({"generate_images", " generate_image"}));
  EXPECT_FALSE(json_contains_string(nullptr));
}

}  // namespace
}  // namespace kova::kelvo_chat_cli
