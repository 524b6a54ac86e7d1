#pragma once
// The persisted application configuration (config.json) and the per-user directories.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kova::core {

struct LocalProjectConfig {
  std::string id;
  std::string name;
  std::string path;
  std::string connected_at;
  std::string last_opened_at;
  bool operator==(const LocalProjectConfig&) const = default;
};

struct AppConfig {
  std::string server_url = "http://127.0.0.1:3000";
  std::string window_title = "Kova";
  std::string node_id;
  bool show_menu_bar = false;
  bool hide_window_decorations = false;
  std::optional<LocalProjectConfig> local_project;
  std::vector<LocalProjectConfig> local_projects;
  std::optional<std::string> kelvo_mcp_api_key;
  std::optional<std::string> kelvo_mcp_pat;
  bool operator==(const AppConfig&) const = default;
};

std::string default_window_title();

nlohmann::ordered_json project_to_json(const LocalProjectConfig& project);
nlohmann::ordered_json config_to_json(const AppConfig& config);
// The exact text of config.json: two-space indentation, no final line break.
std::string serialize_config(const AppConfig& config);
// The reading rules of config.json: one object, no key repeated in it or in a project, types as declared, server_url
// required.
std::expected<AppConfig, std::string> parse_config(std::string_view text);

// Gives a project an id when it has none; true when the id changed.
bool ensure_local_project_id(LocalProjectConfig& project);

// Brings a loaded configuration to its normal form; true when anything changed (it is then saved back).
bool normalize_config(AppConfig& config);

// The configuration directory: fixed once the set-up step has filled it, computed afresh (migration included)
// before that.
std::optional<std::filesystem::path> get_config_dir();
void fill_config_dir_override();
std::optional<std::filesystem::path> compute_config_dir();
// Where the configuration directory is, without moving the legacy one into place.
std::optional<std::filesystem::path> config_dir_location();
// The data directory of the local store, fixed the same way.
std::optional<std::filesystem::path> get_local_store_dir();
void fill_local_store_dir_override();

void migrate_legacy_desktop_config_dir(const std::filesystem::path& new_dir);
std::expected<void, std::string> copy_dir_all(const std::filesystem::path& source, const std::filesystem::path& destination);

// config.json is read only up to this size; a longer file is treated as unreadable.
inline constexpr std::size_t kConfigMaxBytes = 1 << 20;

struct LoadedConfig {
  AppConfig config;
  bool loaded = false;
  // The file lacked something reading it filled in (a node id, a project's id); it is due to be saved back.
  bool needs_save = false;
};
// Reads config.json and completes what it lacks, without writing it. A config.json that is there but cannot be used
// is moved aside to "config.json.unreadable-<UTC time>" with a line on standard error; where it cannot be moved,
// save_config refuses to write over it for the rest of the run.
LoadedConfig read_config();
// read_config(), and the completed configuration saved back when it changed.
LoadedConfig load_config();
std::expected<void, std::string> save_config(const AppConfig& config);

}  // namespace kova::core
