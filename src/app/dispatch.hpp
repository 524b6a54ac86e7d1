#pragma once
// The page command table: every command a page can call, its kind, its arguments in decoding order and its handler.
#include "app/state.hpp"
#include "framework/application.hpp"
#include "framework/invoke.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::app {

using Json = nlohmann::ordered_json;

enum class ArgType { Text, OptionalText, U16, JsonValue, TextArray, Record, RecordArray, OptionalRecordArray, Channel };
enum class FieldType { Text, OptionalText, U16, OptionalNumber, OptionalU32 };

struct RecordField {
  std::string_view key;
  FieldType type;
};

struct RecordSpec {
  std::string_view name;
  std::vector<RecordField> fields;
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
  const RecordSpec* record = nullptr;  // for the record kinds
};

enum class CommandKind { Sync, Async };

struct CommandContext;

// Arguments after decoding, in the table's order; absent optional values are null.
class Args {
 public:
  Args() = default;
  explicit Args(std::vector<Json> values) : values_(std::move(values)) {}
  const std::string& text(std::size_t i) const { return values_.at(i).get_ref<const std::string&>(); }
  std::optional<std::string> optional_text(std::size_t i) const;
  std::uint16_t u16(std::size_t i) const { return values_.at(i).get<std::uint16_t>(); }
  const Json& json(std::size_t i) const { return values_.at(i); }
  std::vector<std::string> texts(std::size_t i) const { return values_.at(i).get<std::vector<std::string>>(); }
  framework::ChannelRef channel(std::size_t i, const CommandContext& context) const;
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<Json> values_;
};

struct CommandContext {
  ConfigState& state;
  framework::Application* app = nullptr;  // none in unit tests
  framework::WebviewRef caller;
  std::string document;  // the calling document, for the channels it hands over
};

using Outcome = std::expected<Json, std::string>;
using Handler = std::function<Outcome(CommandContext&, const Args&)>;

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  std::vector<ArgSpec> args;
  Handler handler;
};

const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

// Decodes page arguments in order; the first that does not fit gives the invalid-arguments text.
std::expected<Args, std::string> decode_args(const CommandSpec& entry, const Json& args);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view cause);

// Handles one page call: false for a name the table does not hold (the framework then answers not found).
bool dispatch_page_command(framework::Invocation& call, ConfigState& state, framework::Application* app);

// The error a command answers while the feature behind it is not part of this build.
std::string unavailable_text(std::string_view command);

}  // namespace kova::app
