#pragma once
// The registry of local projects: folders the page connected, one of them active.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/state.hpp"
#include "framework/dialogs.hpp"
#include "shell/folders.hpp"

namespace kova::projects {

using Json = nlohmann::ordered_json;

struct LocalProjectSummary {
  std::string id;
  std::string name;
  std::string connected_at;
  std::string last_opened_at;
  bool operator==(const LocalProjectSummary&) const = default;
};

struct LocalProjectFolderSelection {
  std::string path;
  std::string name;
  bool is_non_empty = false;
};

struct LocalProjectFolderCheck {
  std::string path;
  bool exists = false;
  bool is_directory = false;
  bool is_empty = false;
};

Json to_json(const LocalProjectSummary& summary);
Json to_json(const LocalProjectFolderSelection& selection);
Json to_json(const LocalProjectFolderCheck& check);
Json to_json(const std::vector<core::LocalProjectConfig>& projects);
Json to_json(const std::vector<LocalProjectSummary>& summaries);

// Asks whether a folder that already holds files may be used; true only on Yes.
using ConfirmFn = std::function<bool(const std::filesystem::path& folder)>;

std::vector<core::LocalProjectConfig> list_local_projects(core::ConfigState& state);
std::vector<LocalProjectSummary> list_local_project_summaries(core::ConfigState& state);
std::optional<core::LocalProjectConfig> get_local_project(core::ConfigState& state);
std::optional<LocalProjectSummary> get_local_project_summary(core::ConfigState& state);
LocalProjectFolderCheck validate_project_local_folder(std::string_view path);

// Both run off the main thread: the picker and the question wait for the user.
std::expected<std::optional<LocalProjectFolderSelection>, std::string> pick_project_local_folder(
    const shell::FolderPicker& picker, const ConfirmFn& confirm);
std::expected<std::optional<core::LocalProjectConfig>, std::string> connect_local_project(
    core::ConfigState& state, const shell::FolderPicker& picker, const ConfirmFn& confirm);

std::expected<LocalProjectSummary, std::string> set_active_local_project(core::ConfigState& state,
                                                                         const std::string& project_id);
std::expected<void, std::string> disconnect_local_project(core::ConfigState& state);

// The canonical folder of the active project, checked to be a reachable directory with a UTF-8 path.
std::expected<std::string, std::string> active_local_project_path(core::ConfigState& state);

LocalProjectSummary summary_of(const core::LocalProjectConfig& project);
core::LocalProjectConfig build_local_project_config(const std::filesystem::path& folder);
void update_local_project_registry(core::AppConfig& config, const core::LocalProjectConfig& project);
void touch_local_project(core::LocalProjectConfig& project);
std::string local_project_name_from_path(const std::filesystem::path& path);
std::expected<bool, std::string> is_directory_empty(const std::filesystem::path& path);

// The Yes/No question, shown by the desktop's zenity; a question that gets no answer counts as No, with one line on
// standard error.
bool confirm_non_empty_local_project(const std::filesystem::path& folder, const std::string& zenity = "zenity",
                                     std::chrono::milliseconds limit = framework::kQuestionLimit);

}  // namespace kova::projects
