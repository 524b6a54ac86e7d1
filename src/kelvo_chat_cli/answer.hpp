#pragma once
// Turning the JSON lines a chat program printed into the one answer the page shows.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kova::kelvo_chat_cli {

enum class AnswerFormat { claude, codex, wexil };

// Reads one program's standard output as it arrives, so the answer is ready when the program ends. Feeding the
// output in pieces that end with "\n" gives what the parse_*_answer function of the format gives for all of it.
class AnswerReader {
 public:
  explicit AnswerReader(AnswerFormat format) : format_(format) {}
  void feed(std::string_view text);
  std::expected<std::string, std::string> answer() const;

 private:
  void line(const nlohmann::json& value);

  AnswerFormat format_;
  std::optional<std::string> text_;
  std::optional<std::string> image_;
  std::vector<std::string> image_calls_;
};

// The answer of each program's stream, or its fixed text when the stream holds none.
std::expected<std::string, std::string> parse_claude_answer(std::string_view output);
std::expected<std::string, std::string> parse_codex_answer(std::string_view output);
std::expected<std::string, std::string> parse_wexil_answer(std::string_view output);

// The first Markdown image line anywhere in the value, depth first: an object's "markdown" member before its other
// members, and JSON text inside strings read as JSON again, at most kMaxJsonDepth levels down in all.
std::optional<std::string> extract_image_markdown(const nlohmann::json& value);

// The first line of the text that, trimmed, starts with "![", holds "](" and ends with ")"; trimmed.
std::optional<std::string> image_markdown_line(std::string_view text);

// True when some string inside the value is exactly "generate_image".
bool json_contains_string(const nlohmann::json& value);

}  // namespace kova::kelvo_chat_cli
