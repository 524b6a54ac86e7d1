/*
 * Reduces the JSON lines of a chat program to one answer: its text, its generated image line, or
 * both. AnswerReader::feed cuts the output into lines, parses each and hands the records to
 * line(), which picks the fields to read by format and updates text_ and image_; answer() then
 * joins the two or returns a fixed error. Records must arrive in printed order, since a Claude
 * tool result counts only after the call whose id it names, and later text or images replace
 * earlier ones except for wexil, where text adds up.
 */
#include "kelvo_chat_cli/answer.hpp"

#include <algorithm>
#include <vector>

#include "support/json.hpp"
#include "support/unicode.hpp"

namespace kova::kelvo_chat_cli {
namespace {

using nlohmann::json;

constexpr std::string_view kImageToolName = "generate_image";

// Calls fn with each line: pieces between "\n", without a "\r" right before it, the last one even without "\n".
template <typename F>
void for_each_line(std::string_view text, F&& fn) {
  // Text that ends in "\n" gives no extra empty line at the end: "a\r\nb\n" calls fn with "a" and
  // "b". A last "\r" with no "\n" after it stays in the line.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Each line that is one JSON document; the others are not the program's records and are skipped.
template <typename F>
void for_each_json_line(std::string_view output, F&& fn) {
  for_each_line(output, [&](std::string_view line) {
    // The parsed value dies when fn returns, so whatever fn keeps must be a copy.
    if (auto value = support::parse_json_strict(line)) fn(*value);
  });
}

// The value at a path of object members, like the JSON pointer "/a/b".
const json* at(const json& value, std::initializer_list<std::string_view> path) {
  // The result points into value and lives no longer than it; a missing member or a step through a
  // non-object gives null.
  const json* current = &value;
  for (auto key : path) {
    if (!current->is_object()) return nullptr;
    auto it = current->find(std::string(key));
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return current;
}

std::optional<std::string_view> string_at(const json& value, std::initializer_list<std::string_view> path) {
  const json* found = at(value, path);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get_ref<const std::string&>();
}

// A string member that is non-empty once trimmed, trimmed.
std::optional<std::string> trimmed_text(const json& value, std::initializer_list<std::string_view> path) {
  auto text = string_at(value, path);
  if (!text) return std::nullopt;
  const std::string_view trimmed = support::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A missing or non-string "type" yields nullopt, which equals no string, so such a record is false
// here instead of an error.
bool has_type(const json& value, std::string_view type) { return string_at(value, {"type"}) == type; }

std::optional<std::string> extract_at_depth(const json& value, std::size_t depth) {
  // One depth count covers both nested values and JSON unpacked from strings, so text wrapped in
  // text many times still ends.
  if (depth > support::kMaxJsonDepth) return std::nullopt;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto line = image_markdown_line(text)) return line;
    const std::string_view trimmed = support::trim(text);
    // Only text that looks like an object or array is parsed again; a plain sentence or a number
    // ends the search here.
    if (!trimmed.starts_with('{') && !trimmed.starts_with('[')) return std::nullopt;
    // The parser gets just the levels still left. The check at the top keeps depth at or below the
    // limit, so the subtraction cannot go below zero.
    auto parsed = support::parse_json_strict(trimmed, support::kMaxJsonDepth - depth);
    if (!parsed) return std::nullopt;
    return extract_at_depth(*parsed, depth + 1);
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (auto line = extract_at_depth(element, depth + 1)) return line;
    }
    return std::nullopt;
  }
  if (value.is_object()) {
    // When "markdown" holds no image line itself, the loop below visits it again as an ordinary
    // member, where JSON text inside it is unpacked too.
    if (auto markdown = string_at(value, {"markdown"})) {
      if (auto line = image_markdown_line(*markdown)) return line;
    }
    // nlohmann::json keeps members sorted by name, so with several images the first name in that
    // order wins, not the first one printed.
    for (const auto& [name, member] : value.items()) {
      if (auto line = extract_at_depth(member, depth + 1)) return line;
    }
  }
  return std::nullopt;
}

std::expected<std::string, std::string> combine(const std::optional<std::string>& text,
                                                const std::optional<std::string>& image, std::string_view none) {
  if (!text && !image) return std::unexpected(std::string(none));
  if (!text) return *image;
  // A text that already quotes the image line is returned alone, so the page does not show the
  // image twice. Text "Done" with image "![a](b)" becomes "Done", an empty line, then "![a](b)".
  if (!image || text->find(*image) != std::string::npos) return *text;
  return *text + "\n\n" + *image;
}

bool is_image_tool(std::string_view name) {
  // Accepts a prefixed name such as "mcp__x__generate_image", but not "my_generate_image", which
  // has a single underscore before the name.
  return name == kImageToolName || name.ends_with("__" + std::string(kImageToolName));
}

}  // namespace

std::optional<std::string> image_markdown_line(std::string_view text) {
  std::optional<std::string> found;
  for_each_line(text, [&](std::string_view line) {
    // for_each_line cannot be stopped from inside, so the lines after the first match are passed
    // over here.
    if (found) return;
    const std::string_view trimmed = support::trim(line);
    if (trimmed.starts_with("![") && trimmed.find("](") != std::string_view::npos && trimmed.ends_with(')')) {
      found = std::string(trimmed);
    }
  });
  return found;
}

std::optional<std::string> extract_image_markdown(const json& value) { return extract_at_depth(value, 0); }

bool json_contains_string(const json& value) {
  // Compares string values with the fixed tool name; the loop below goes over an object's values,
  // so a member that merely has this name as its key does not count.
  if (value.is_string()) return value.get_ref<const std::string&>() == kImageToolName;
  if (value.is_array() || value.is_object()) {
    for (const auto& element : value) {
      if (json_contains_string(element)) return true;
    }
  }
  return false;
}

void AnswerReader::feed(std::string_view text) {
  // Nothing is carried over to the next call, so a record cut between two calls is lost.
  for_each_json_line(text, [this](const json& value) { line(value); });
}

void AnswerReader::line(const json& value) {
  switch (format_) {
    case AnswerFormat::claude:
      if (has_type(value, "assistant")) {
        const json* content = at(value, {"message", "content"});
        if (!content || !content->is_array()) return;
        std::string joined;
        for (const auto& part : *content) {
          if (!has_type(part, "text")) continue;
          if (auto piece = trimmed_text(part, {"text"})) joined += (joined.empty() ? "" : "\n") + *piece;
        }
        // The last message with text wins. One that holds only tool calls leaves the earlier text
        // in place.
        if (!joined.empty()) text_ = std::move(joined);
        for (const auto& part : *content) {
          if (!has_type(part, "tool_use")) continue;
          auto name = string_at(part, {"name"});
          auto id = string_at(part, {"id"});
          // The id is copied because the view points into the record, while the matching result
          // comes in a later one.
          if (name && id && is_image_tool(*name)) image_calls_.emplace_back(*id);
        }
      } else if (has_type(value, "user")) {
        if (image_calls_.empty()) return;
        const json* content = at(value, {"message", "content"});
        if (!content || !content->is_array()) return;
        for (const auto& part : *content) {
          if (!has_type(part, "tool_result")) continue;
          auto id = string_at(part, {"tool_use_id"});
          // Only results of remembered image calls are searched; otherwise an image line in a file
          // that another tool read would pass for a generated image.
          if (!id || std::find(image_calls_.begin(), image_calls_.end(), *id) == image_calls_.end()) continue;
          if (auto found = extract_image_markdown(part)) image_ = std::move(found);
        }
      } else if (has_type(value, "result")) {
        // The closing record overrides the text gathered from messages, unless it is missing or
        // blank.
        if (auto result = trimmed_text(value, {"result"})) text_ = std::move(result);
      }
      return;
    case AnswerFormat::codex: {
      if (!has_type(value, "item.completed")) return;
      const json* item = at(value, {"item"});
      if (!item) return;
      if (has_type(*item, "agent_message")) {
        if (auto message = trimmed_text(*item, {"text"})) text_ = std::move(message);
      } else if (has_type(*item, "mcp_tool_call") && json_contains_string(*item)) {
        if (auto found = extract_image_markdown(*item)) image_ = std::move(found);
      }
      return;
    }
    case AnswerFormat::wexil:
      if (!has_type(value, "text")) return;
      if (auto piece = trimmed_text(value, {"part", "text"})) {
        // Each record adds a piece instead of replacing the text: "a" and then "b" give "a\nb".
        // Blank pieces are dropped and add no line.
        if (text_) {
          *text_ += '\n';
          *text_ += *piece;
        } else {
          text_ = std::move(piece);
        }
      }
      return;
  }
}

std::expected<std::string, std::string> AnswerReader::answer() const {
  switch (format_) {
    case AnswerFormat::claude:
      return combine(text_, image_, "Claude completed without an assistant response or a generated image result.");
    case AnswerFormat::codex:
      return combine(text_, image_, "Codex completed without an assistant response or a generated image result.");
    case AnswerFormat::wexil:
      if (!text_) return std::unexpected(std::string("wexil did not return an assistant response."));
      return *text_;
  }
  // Reached only if format_ holds a value outside the enum; without it the function could end
  // without returning.
  return std::unexpected(std::string("unknown answer format"));
}

namespace {
std::expected<std::string, std::string> parse_as(AnswerFormat format, std::string_view output) {
  // The whole output goes in as one piece, so a last record without "\n" is read as well.
  AnswerReader reader(format);
  reader.feed(output);
  return reader.answer();
}
}  // namespace

std::expected<std::string, std::string> parse_claude_answer(std::string_view output) {
  return parse_as(AnswerFormat::claude, output);
}

std::expected<std::string, std::string> parse_codex_answer(std::string_view output) {
  return parse_as(AnswerFormat::codex, output);
}

std::expected<std::string, std::string> parse_wexil_answer(std::string_view output) {
  return parse_as(AnswerFormat::wexil, output);
}

}  // namespace kova::kelvo_chat_cli
