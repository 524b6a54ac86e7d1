#pragma once
// The app core's own page commands: configuration, debug log, bootstrap state, node identity and the MCP tokens.
#include "core/state.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace kova::core {

std::expected<void, std::string> reset_config(ConfigState& state);
std::expected<void, std::string> open_config_file();
std::expected<void, std::string> open_config_directory();
std::expected<std::string, std::string> get_config_path_cmd();

// The level and the message of a front-end log line are each cut to this size.
inline constexpr std::size_t kLogFieldMaxBytes = 64 << 10;
void log_from_frontend(ConfigState& state, const std::string& level, const std::string& message);
std::unique_ptr<LogFile> init_debug_log_file();
void handle_open_debug_log();
// The file URL the Debug menu hands to the desktop's opener for a log path.
std::string debug_log_file_url(const std::filesystem::path& path);

nlohmann::ordered_json get_bootstrap_state(ConfigState& state);
nlohmann::ordered_json get_local_node_identity(ConfigState& state);
std::optional<std::string> get_kelvo_mcp_api_key(ConfigState& state);
std::optional<std::string> get_kelvo_mcp_pat(ConfigState& state);
std::expected<void, std::string> set_kelvo_mcp_api_key(ConfigState& state, std::optional<std::string> api_key);
std::expected<void, std::string> set_kelvo_mcp_pat(ConfigState& state, std::optional<std::string> pat);

// How long the Debug and Help menus wait for the desktop's opener before they go on without it.
inline constexpr std::chrono::milliseconds kOpenerWaitLimit = std::chrono::seconds(60);
// Runs "xdg-open" with one argument and waits for it, for at most `limit`, ignoring failures.
void open_in_default_browser(const std::string& target, std::chrono::milliseconds limit = kOpenerWaitLimit);

}  // namespace kova::core
