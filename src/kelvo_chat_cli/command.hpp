#pragma once
// The command line of a chat job per model, and the registration of the server's MCP endpoints with the program.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelvo_chat_cli/runner.hpp"

namespace kova::kelvo_chat_cli {

inline constexpr std::string_view kCodexModel = "kova-local/codex";
inline constexpr std::string_view kClaudeModel = "kova-local/claude-code";
inline constexpr std::string_view kWexilModel = "kova-local/wexil";
inline constexpr std::string_view kBridgeDescriptorVariable = "KOVA_DESKTOP_BRIDGE_DESCRIPTOR";
// A registration command that never ends must not hold the job for ever.
inline constexpr std::chrono::seconds kRegistrationLimit{120};

// Finds the wexil program the way the local-project features do.
using ProgramLookup = std::function<std::optional<std::filesystem::path>()>;

struct BuildOptions {
  ProgramLookup find_wexil;  // none: "wexil" along PATH
  std::chrono::seconds registration_limit = kRegistrationLimit;  // per registration command
};

// The first PATH entry holding a regular file of that name (an empty entry is the working directory).
std::optional<std::filesystem::path> resolve_executable(std::string_view name);

// <data home>/kova-desktop/kova-desktop-bridge.json, where the local bridge describes itself.
std::optional<std::filesystem::path> bridge_descriptor_path();

// The server URL without its trailing "/" characters, and the two MCP endpoints below it.
std::string mcp_tools_url(std::string_view server_url);
std::string mcp_kova_url(std::string_view server_url);

// The program, arguments, working directory and environment of one job. Registers the server's MCP endpoints with
// the program first; a failed registration is a warning on standard error, never a failure.
std::expected<CliCommand, std::string> build_kelvo_chat_command(
    std::string_view model_id, const std::string& prompt, const std::filesystem::path& working_dir,
    const std::optional<std::string>& mcp_api_key, const std::optional<std::string>& mcp_pat,
    std::string_view server_url, const std::optional<std::filesystem::path>& image_dir,
    const std::vector<std::filesystem::path>& image_paths, const BuildOptions& options = {});

struct KelvoChatCliAvailability {
  bool claude = false;
  bool codex = false;
  bool wexil = false;
};
KelvoChatCliAvailability get_kelvo_chat_cli_availability(const ProgramLookup& find_wexil = {});
nlohmann::ordered_json to_json(const KelvoChatCliAvailability& availability);

// Merges the "kova-tools" entry into wexil's own configuration file, wexil.json under the configuration home.
std::expected<void, std::string> setup_wexil_mcp(const std::string& mcp_api_key, std::string_view server_url);

}  // namespace kova::kelvo_chat_cli
