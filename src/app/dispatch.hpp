#pragma once
// The page command table: every command a page can call, its kind, which pages hold it, its arguments in decoding
// order and its handler. One row per command builds both the dispatch and the permission check.
#include "app/args.hpp"
#include "core/state.hpp"
#include "framework/host.hpp"
#include "framework/invoke.hpp"
#include "kelvo_chat_cli/job.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kova::app {

enum class CommandKind { Sync, Async };

// Who may call a command: the built-in pages, the remote app (the cloud server, and the development server's two
// addresses), both, or no page at all.
enum class Holders { NoPage, AppPages, BuiltInPages, BuiltInAndCloud, RemoteApp, Cloud };

struct CommandContext {
  core::ConfigState& state;
  framework::Host& host;
  framework::WebviewRef caller;
  std::string document;  // the calling document, for the channels it hands over
  // The call's one answer, for a synchronous command that hands the rest of its work to a task (answer_from_task);
  // null when the handler is called without a page call.
  std::shared_ptr<framework::Responder> responder = nullptr;
  bool answered_from_task = false;
};

using Outcome = std::expected<Json, std::string>;
using Handler = std::function<Outcome(CommandContext&, const Args&)>;

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  Holders holders;
  std::vector<ArgSpec> args;
  Handler handler;
};

const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

// What a chat job of a page gets: the configured server, and the pages' events, waited for within the job's limit.
kelvo_chat_cli::KelvoChatContext chat_job_context(core::ConfigState& state, framework::Host& host);

// Handles one page call: false for a name the table does not hold (the framework then answers not found).
bool dispatch_page_command(framework::Invocation& call, core::ConfigState& state, framework::Host& host);

}  // namespace kova::app
