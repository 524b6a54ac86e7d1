/*
 * Builds the program path, arguments, environment and folder for one chat job, and makes sure the
 * program knows the MCP servers the job may use. build_kelvo_chat_command picks the program by
 * model id, lays out that program's arguments and, for each key it was given, has a missing server
 * registered before it returns. An unknown model or a program that is not found is an error, while
 * a failed registration only prints a warning and the command is still returned. Registration runs
 * the program itself and waits for it, one job at a time per program.
 */
#include "kelvo_chat_cli/command.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include "support/fs.hpp"
#include "support/process.hpp"
#include "support/unicode.hpp"
#include "support/xdg.hpp"

namespace kova::kelvo_chat_cli {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kToolsServer = "kova-tools";
constexpr std::string_view kKovaServer = "kova";
// Codex is registered with this variable's name and finds the key in the job's environment, so the
// registration and the command must use the same constant.
constexpr std::string_view kTokenVariable = "KOVA_MCP_TOKEN";
constexpr std::string_view kPatVariable = "KOVA_PAT";
constexpr std::string_view kImageNote =
    "\n\nThe user attached these images (local copies you can open with your Read tool): ";

void warn(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Calls fn with each line of the text, without its "\n" and a "\r" right before it.
template <typename F>
bool any_line(std::string_view text, F&& fn) {
  // Stops at the first line fn accepts; an empty text gives false.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (fn(line)) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

// Runs one registration command of the program to its end with our own working directory and environment.
class Registrar {
 public:
  Registrar(const fs::path& program, std::chrono::seconds limit) : program_(program), limit_(limit) {}

  // The listing's standard output whatever its exit code; none when it did not start or did not end in time.
  std::optional<std::string> list() const {
    auto result = run({"mcp", "list"});
    if (!result || result->timed_out) return std::nullopt;
    return support::lossy_utf8(result->out);
  }

  // The cause of a failed add: the system's text, the time-out, or the program's standard error.
  std::expected<void, std::string> add(std::vector<std::string> args) const {
    // Callers pass only what follows "mcp add"; args is taken by value so the two words can go in
    // front.
    args.insert(args.begin(), {"mcp", "add"});
    auto result = run(args);
    if (!result) return std::unexpected(result.error());
    if (result->timed_out) return std::unexpected("timed out after " + std::to_string(limit_.count()) + " seconds");
    if (result->exit_code != 0) return std::unexpected(support::lossy_utf8(result->err));
    return {};
  }

 private:
  std::expected<support::ProcessResult, std::string> run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{program_.native()};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run_process(argv, {}, limit_);
  }

  // Held by reference, so the path must outlive the Registrar.
  const fs::path& program_;
  std::chrono::seconds limit_;
};

// Jobs built at the same time would otherwise both add a missing server, and the second add fails.
std::mutex& registration_lock(std::string_view program) {
  // One lock per program lets a Codex and a Claude registration run side by side.
  static std::mutex codex;
  static std::mutex claude;
  return program == "codex" ? codex : claude;
}

void register_with_codex(const Registrar& codex, const std::optional<std::string>& api_key,
                         const std::optional<std::string>& pat, std::string_view server_url) {
  // Held from the listing to the end of the add, since a job that listed in between would still
  // see the server missing. It may cover four commands in a row, each with its own time limit,
  // while other jobs wait.
  std::lock_guard lock(registration_lock("codex"));
  if (api_key) {
    auto listing = codex.list();
    // Without a listing the server counts as missing and the add is tried; at worst that ends in a
    // warning.
    if (!listing || listing->find(kToolsServer) == std::string::npos) {
      auto added = codex.add({std::string(kToolsServer), "--url", mcp_tools_url(server_url), "--bearer-token-env-var",
                              std::string(kTokenVariable)});
      if (!added) warn("Warning: Failed to setup Codex MCP: Failed to add Codex MCP: " + added.error());
    }
  }
  if (pat) {
    auto listing = codex.list();
    // The whole first word is compared because "kova" is also the start of "kova-tools"; a plain
    // search would take that line for this server and skip the add.
    const bool listed = listing && any_line(*listing, [](std::string_view line) {
                          return support::first_word(line) == kKovaServer;
                        });
    // The add runs only when the server is not listed, as the left side of the condition is tested
    // first.
    if (!listed && !codex.add({std::string(kKovaServer), "--url", mcp_kova_url(server_url), "--bearer-token-env-var",
                               std::string(kPatVariable)})) {
      warn("Warning: Failed to setup Codex Kova MCP: Could not add the Kova MCP server to Codex.");
    }
  }
}

void register_with_claude(const Registrar& claude, const std::optional<std::string>& api_key,
                          const std::optional<std::string>& pat, std::string_view server_url) {
  std::lock_guard lock(registration_lock("claude"));
  if (api_key) {
    auto listing = claude.list();
    if (!listing || listing->find(kToolsServer) == std::string::npos) {
      // Unlike Codex, Claude is given the finished header with the key in it, so its command needs
      // no token variables in the environment.
      auto added = claude.add({"--transport", "http", std::string(kToolsServer), mcp_tools_url(server_url), "--header",
                               "Authorization: Bearer " + *api_key, "-s", "user"});
      if (!added) warn("Warning: Failed to setup Claude MCP: Failed to add Claude MCP: " + added.error());
    }
  }
  if (pat) {
    auto listing = claude.list();
    // The colon keeps a "kova-tools:" line from counting as this server.
    const bool listed = listing && any_line(*listing, [](std::string_view line) { return line.starts_with("kova:"); });
    if (!listed && !claude.add({"--transport", "http", std::string(kKovaServer), mcp_kova_url(server_url), "--header",
                                "Authorization: Bearer " + *pat, "-s", "user"})) {
      warn("Warning: Failed to setup Claude Kova MCP: Could not add the Kova MCP server to Claude Code.");
    }
  }
}

// The callers append a path that starts with "/", so "host//" must become "host" to give
// "host/mcp" and not "host///mcp". The result is a view into url.
std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

std::optional<fs::path> find_wexil(const ProgramLookup& lookup) {
  // A lookup supplied by the caller replaces the search by name completely, even when it finds
  // nothing.
  return lookup ? lookup() : resolve_executable("wexil");
}

}  // namespace

std::optional<fs::path> resolve_executable(std::string_view name) {
  // Takes bare program names only; a name with a slash would be a path, not something to search
  // for.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  auto found = support::resolve_program(name);
  // The job runs in another folder, where a path relative to ours would name another file.
  std::error_code ec;
  if (found && found->is_relative()) found = fs::absolute(*found, ec);
  // If the absolute path cannot be formed, the program counts as not found, which is better than
  // returning a path that means something else in the job's folder.
  if (ec) return std::nullopt;
  return found;
}

std::optional<fs::path> bridge_descriptor_path() {
  auto dir = support::app_data_dir("kova-desktop");
  // Gives only the place where the file would be; whether it exists is for the caller to check.
  if (!dir) return std::nullopt;
  return *dir / "kova-desktop-bridge.json";
}

std::string mcp_tools_url(std::string_view server_url) {
  return std::string(without_trailing_slashes(server_url)) + "/mcp/sales-actions/mcp";
}

std::string mcp_kova_url(std::string_view server_url) {
  return std::string(without_trailing_slashes(server_url)) + "/mcp";
}

std::expected<CliCommand, std::string> build_kelvo_chat_command(
    std::string_view model_id, const std::string& prompt, const fs::path& working_dir,
    const std::optional<std::string>& mcp_api_key, const std::optional<std::string>& mcp_pat,
    std::string_view server_url, const std::optional<fs::path>& image_dir, const std::vector<fs::path>& image_paths,
    const BuildOptions& options) {
  const auto descriptor = bridge_descriptor_path();
  struct stat st {};
  // The path is tested first because there may be no data folder. The file is looked for once per
  // command, so one that appears later is seen by the next job.
  const bool descriptor_present = descriptor && ::stat(descriptor->c_str(), &st) == 0;

  std::optional<fs::path> program;
  if (model_id == kCodexModel) {
    program = resolve_executable("codex");
    if (!program) return std::unexpected(std::string("Codex CLI is not installed on this desktop."));
  } else if (model_id == kClaudeModel) {
    program = resolve_executable("claude");
    if (!program) return std::unexpected(std::string("Claude Code CLI is not installed on this desktop."));
  } else if (model_id == kWexilModel) {
    program = find_wexil(options.find_wexil);
    if (!program) return std::unexpected(std::string("wexil CLI is not installed on this desktop."));
  } else {
    // Returned before any argument is built or any server is registered, so a wrong model id has
    // no side effects.
    return std::unexpected("Unsupported kelvo chat model: " + std::string(model_id));
  }

  CliCommand command{*program, {}, working_dir, {}};
  // A variable inherited from whoever started us would point at a descriptor that is not there.
  command.env.emplace_back(kBridgeDescriptorVariable,
                           descriptor_present ? std::optional<std::string>(descriptor->native()) : std::nullopt);
  auto& args = command.args;
  // The programs read a prompt that starts with "-" as an option unless "--" comes first.
  const bool needs_separator = prompt.starts_with('-');
  const Registrar registrar(*program, options.registration_limit);

  if (model_id == kCodexModel) {
    // Approval settings are added only for servers whose key came with this job, and they go
    // before "exec" as options of the program itself.
    if (mcp_pat) args.insert(args.end(), {"-c", R"(mcp_servers.kova.default_tools_approval_mode="approve")"});
    if (mcp_api_key) args.insert(args.end(), {"-c", R"(mcp_servers.kova-tools.default_tools_approval_mode="approve")"});
    args.insert(args.end(), {"exec", "--json", "--skip-git-repo-check", "--cd", working_dir.native()});
    for (const auto& path : image_paths) args.insert(args.end(), {"--image", path.native()});
    // Since --image can take several values, a prompt right after it would be read as one more
    // file. One image and the prompt "hi" give: --image a.png -- hi.
    if (!image_paths.empty() || needs_separator) args.emplace_back("--");
    args.push_back(prompt);
    // A missing key is passed on as an entry without a value, in the same way as the missing
    // descriptor above.
    command.env.emplace_back(kPatVariable, mcp_pat);
    command.env.emplace_back(kTokenVariable, mcp_api_key);
    register_with_codex(registrar, mcp_api_key, mcp_pat, server_url);
  } else if (model_id == kClaudeModel) {
    // --add-dir takes a list of folders, so it is put ahead of the other options, where "-p" ends
    // the list and the prompt cannot be taken for a folder.
    if (image_dir) args.insert(args.end(), {"--add-dir", image_dir->native()});
    args.insert(args.end(), {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "auto"});
    if (needs_separator) args.emplace_back("--");
    // Images reach Claude as paths named in the prompt, for example "...: /a.png, /b.png". The
    // note goes at the end, so the first character is still the one needs_separator was worked out
    // from; with an empty prompt the text starts with a line break, not a "-".
    std::string text = prompt;
    if (!image_paths.empty()) {
      text += kImageNote;
      for (std::size_t i = 0; i < image_paths.size(); ++i) {
        text += (i == 0 ? "" : ", ") + support::lossy_path_text(image_paths[i]);
      }
    }
    args.push_back(std::move(text));
    // Done before returning, so the servers are in place by the time the caller can start the job.
    register_with_claude(registrar, mcp_api_key, mcp_pat, server_url);
  } else {
    args.insert(args.end(), {"run", "--format", "json"});
    if (needs_separator) args.emplace_back("--");
    args.push_back(prompt);
    if (mcp_api_key) {
      // A failure here costs the job its tools but not its answer, so it is only reported.
      if (auto set_up = setup_wexil_mcp(*mcp_api_key, server_url); !set_up) {
        warn("Warning: Failed to setup wexil MCP: " + set_up.error());
      }
    }
  }
  return command;
}

KelvoChatCliAvailability get_kelvo_chat_cli_availability(const ProgramLookup& find_wexil_program) {
  // The values are matched to the members by position. As all three are bool, a changed order
  // would still compile and report the wrong program. The lookups are those of
  // build_kelvo_chat_command, so true means a job would find its program too, given the same wexil
  // lookup.
  return {resolve_executable("claude").has_value(), resolve_executable("codex").has_value(),
          find_wexil(find_wexil_program).has_value()};
}

nlohmann::ordered_json to_json(const KelvoChatCliAvailability& availability) {
  return {{"claude", availability.claude}, {"codex", availability.codex}, {"wexil", availability.wexil}};
}

}  // namespace kova::kelvo_chat_cli
