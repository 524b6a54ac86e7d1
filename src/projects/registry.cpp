/*
 * Keeps the registered project folders and the active one, both inside the shared configuration.
 * The active project is a copy of its list entry, so code that changes an entry must copy it over
 * again before saving. Readers copy what they need under the shared lock; writers hold the
 * exclusive lock across the change, the save and the persisted mark. Connecting goes from the
 * picker through path resolution, a lookup by path and, for a new folder with contents, a question
 * to the user, before the project is registered.
 */
#include "projects/registry.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "framework/dialogs.hpp"
#include "support/fs.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace kova::projects {
namespace fs = std::filesystem;
namespace {

// Resolves links and ".." so that one folder reached by different routes gives one path, which the
// lookup by path relies on. When that fails, for example because nothing exists there, the path is
// used as given.
fs::path canonical_or_given(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// Compares timestamps as text, which follows time only while they share one fixed-width UTC form.
// Both users sort stably, so equal times keep the configuration's order.
bool newer_first(const std::string& a, const std::string& b) { return a > b; }

// Re-activates a registered entry; the caller holds the config write lock.
std::expected<std::optional<core::LocalProjectConfig>, std::string> reactivate(core::ConfigState& state,
                                                                              core::LocalProjectConfig& entry) {
  // The time is set before the entry is copied, so the list entry and the active copy carry the
  // same one.
  touch_local_project(entry);
  state.config.value.local_project = entry;
  if (auto saved = core::save_config(state.config.value); !saved) return std::unexpected(saved.error());
  core::mark_config_persisted(state);
  return std::optional<core::LocalProjectConfig>(entry);
}

// Compares the path text exactly, so callers pass a resolved path. The pointer leads into the list
// itself: use it only under the configuration lock and before anything is added to the list.
core::LocalProjectConfig* find_by_path(core::AppConfig& config, const std::string& path) {
  auto it = std::ranges::find_if(config.local_projects, [&](const auto& p) { return p.path == path; });
  return it == config.local_projects.end() ? nullptr : &*it;
}

}  // namespace

Json to_json(const LocalProjectSummary& summary) {
  return {{"id", summary.id},
          {"name", summary.name},
          {"connected_at", summary.connected_at},
          {"last_opened_at", summary.last_opened_at}};
}

Json to_json(const LocalProjectFolderSelection& selection) {
  return {{"path", selection.path}, {"name", selection.name}, {"is_non_empty", selection.is_non_empty}};
}

Json to_json(const LocalProjectFolderCheck& check) {
  return {{"path", check.path},
          {"exists", check.exists},
          {"is_directory", check.is_directory},
          {"is_empty", check.is_empty}};
}

Json to_json(const std::vector<core::LocalProjectConfig>& projects) {
  Json list = Json::array();
  for (const auto& project : projects) list.push_back(core::project_to_json(project));
  return list;
}

Json to_json(const std::vector<LocalProjectSummary>& summaries) {
  Json list = Json::array();
  for (const auto& summary : summaries) list.push_back(to_json(summary));
  return list;
}

// The folder path is left out of a summary. The values are matched by position, so their order
// must follow the struct's members.
LocalProjectSummary summary_of(const core::LocalProjectConfig& project) {
  return {project.id, project.name, project.connected_at, project.last_opened_at};
}

std::vector<core::LocalProjectConfig> list_local_projects(core::ConfigState& state) {
  std::vector<core::LocalProjectConfig> projects;
  {
    // The lock covers only the copying. Sorting works on the copy, so the order in the
    // configuration does not change.
    std::shared_lock lock(state.config.lock);
    projects = state.config.value.local_projects;
  }
  std::ranges::stable_sort(projects, newer_first, &core::LocalProjectConfig::last_opened_at);
  return projects;
}

std::vector<LocalProjectSummary> list_local_project_summaries(core::ConfigState& state) {
  std::vector<LocalProjectSummary> summaries;
  {
    std::shared_lock lock(state.config.lock);
    for (const auto& project : state.config.value.local_projects) summaries.push_back(summary_of(project));
  }
  std::ranges::stable_sort(summaries, newer_first, &LocalProjectSummary::last_opened_at);
  return summaries;
}

// Returns a copy, which stays usable after the lock is released.
std::optional<core::LocalProjectConfig> get_local_project(core::ConfigState& state) {
  std::shared_lock lock(state.config.lock);
  return state.config.value.local_project;
}

std::optional<LocalProjectSummary> get_local_project_summary(core::ConfigState& state) {
  // This call takes and releases the lock itself, so a caller must not already hold it: a
  // shared_mutex cannot be locked again by the thread that owns it.
  auto project = get_local_project(state);
  if (!project) return std::nullopt;
  return summary_of(*project);
}

std::expected<bool, std::string> is_directory_empty(const fs::path& path) {
  // The deleter closes the directory on every way out, and is not run when opening failed.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return std::unexpected(std::string("Failed to inspect folder contents: ") + std::strerror(errno));
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // therefore cleared before each call; a leftover value would make an empty folder look
    // occupied.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    // An entry that cannot be read is still an entry.
    if (!entry) return errno == 0;
    // Hidden files count as contents: a folder holding only ".git" is not empty.
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return false;
  }
}

LocalProjectFolderCheck validate_project_local_folder(std::string_view path_text) {
  const fs::path path{std::string(path_text)};
  LocalProjectFolderCheck check;
  // The reported path is the resolved one, while the tests below look at the path as given. Both
  // lead to the same folder, since stat follows links.
  check.path = support::lossy_path_text(canonical_or_given(path));
  struct stat st {};
  check.exists = !path.empty() && ::stat(path.c_str(), &st) == 0;
  if (check.exists) {
    check.is_directory = S_ISDIR(st.st_mode);
    // A folder whose contents cannot be read is reported as not empty, the cautious answer.
    if (check.is_directory) check.is_empty = is_directory_empty(path).value_or(false);
  }
  return check;
}

// Falls back to the whole path when there is no last component or it is not valid UTF-8, so a name
// can be a full path with replacement characters.
std::string local_project_name_from_path(const fs::path& path) {
  auto last = shell::path_last_component(path);
  if (last && support::is_valid_utf8(*last)) return *last;
  return support::lossy_path_text(path);
}

void touch_local_project(core::LocalProjectConfig& project) { project.last_opened_at = support::format_utc_timestamp(); }

core::LocalProjectConfig build_local_project_config(const fs::path& folder) {
  // Name and path both come from the resolved folder, so a folder picked through a link is named
  // after the link's target.
  const fs::path canonical = canonical_or_given(folder);
  // The clock is read once, so a new project's two times are equal.
  const std::string now = support::format_utc_timestamp();
  core::LocalProjectConfig project;
  project.id = support::uuid_v4();
  project.name = local_project_name_from_path(canonical);
  project.path = support::lossy_path_text(canonical);
  project.connected_at = now;
  project.last_opened_at = now;
  return project;
}

// Expects the caller to hold the configuration's write lock, and does not save. An entry with the
// same path is replaced whole, its id included; otherwise the project is appended.
void update_local_project_registry(core::AppConfig& config, const core::LocalProjectConfig& project) {
  if (auto* entry = find_by_path(config, project.path)) {
    *entry = project;
  } else {
    config.local_projects.push_back(project);
  }
  config.local_project = project;
}

bool confirm_non_empty_local_project(const fs::path& folder, const std::string& zenity,
                                     std::chrono::milliseconds limit) {
  const std::string text = "The folder '" + support::lossy_path_text(folder) +
                           "' already contains files. Kova will build into this folder and may update existing files. "
                           "Continue?";
  auto answer = framework::ask_yes_no("Use existing project folder?", text, zenity, limit);
  if (!answer) {
    std::fprintf(stderr, "[local-projects] the folder question got no answer from %s: %s\n", zenity.c_str(),
                 answer.error().c_str());
    // No answer counts as a refusal, so a dialog that fails to run never leads to building into an
    // occupied folder.
    return false;
  }
  return *answer;
}

// Has three outcomes: an error, an empty optional when the user cancels or declines, and a
// selection. Nothing is registered here.
std::expected<std::optional<LocalProjectFolderSelection>, std::string> pick_project_local_folder(
    const shell::FolderPicker& picker, const ConfirmFn& confirm) {
  auto picked = picker("Choose a local project folder");
  if (!picked) return std::unexpected(picked.error());
  if (!*picked) return std::optional<LocalProjectFolderSelection>{};
  const fs::path folder = canonical_or_given(**picked);
  auto empty = is_directory_empty(folder);
  if (!empty) return std::unexpected(empty.error());
  if (!*empty && !confirm(folder)) return std::optional<LocalProjectFolderSelection>{};
  return std::optional<LocalProjectFolderSelection>(
      LocalProjectFolderSelection{support::lossy_path_text(folder), local_project_name_from_path(folder), !*empty});
}

// An empty optional means the user cancelled the picker or declined the question; the
// configuration is then unchanged.
std::expected<std::optional<core::LocalProjectConfig>, std::string> connect_local_project(
    core::ConfigState& state, const shell::FolderPicker& picker, const ConfirmFn& confirm) {
  auto picked = picker("Connect a local project folder");
  if (!picked) return std::unexpected(picked.error());
  if (!*picked) return std::optional<core::LocalProjectConfig>{};
  const fs::path folder = canonical_or_given(**picked);
  // A path stored with replacement characters would name another folder, or none.
  if (!support::is_valid_utf8(folder.native())) {
    return std::unexpected(std::string("The selected local project path is not valid UTF-8."));
  }
  const std::string& path_text = folder.native();
  {
    std::unique_lock lock(state.config.lock);
    // A folder that is already registered becomes active again without the question and keeps its
    // id. The surrounding block ends the lock before the folder is inspected.
    if (auto* entry = find_by_path(state.config.value, path_text)) return reactivate(state, *entry);
  }

  // The question may stay open for a long time, so it runs without the configuration lock.
  auto empty = is_directory_empty(folder);
  if (!empty) return std::unexpected(empty.error());
  if (!*empty && !confirm(folder)) return std::optional<core::LocalProjectConfig>{};
  core::LocalProjectConfig project = build_local_project_config(folder);
  core::ensure_local_project_id(project);

  // Held to the end of the function, so the second lookup, the registration and the save cannot be
  // interleaved with another writer.
  std::unique_lock lock(state.config.lock);
  // Another connection may have registered the folder while the question was open.
  if (auto* entry = find_by_path(state.config.value, project.path)) return reactivate(state, *entry);
  update_local_project_registry(state.config.value, project);
  if (auto saved = core::save_config(state.config.value); !saved) return std::unexpected(saved.error());
  core::mark_config_persisted(state);
  return std::optional<core::LocalProjectConfig>(project);
}

std::expected<LocalProjectSummary, std::string> set_active_local_project(core::ConfigState& state,
                                                                         const std::string& project_id) {
  std::unique_lock lock(state.config.lock);
  auto& projects = state.config.value.local_projects;
  auto it = std::ranges::find_if(projects, [&](const auto& p) { return p.id == project_id; });
  if (it == projects.end()) return std::unexpected(std::string("Project not found"));
  touch_local_project(*it);
  state.config.value.local_project = *it;
  // Taken while the lock is held, because the iterator leads into the shared list.
  const LocalProjectSummary summary = summary_of(*it);
  if (auto saved = core::save_config(state.config.value); !saved) return std::unexpected(saved.error());
  core::mark_config_persisted(state);
  return summary;
}

// Clears only the active project. Its entry stays in the list and can be made active again by id.
// With no active project the configuration is still saved.
std::expected<void, std::string> disconnect_local_project(core::ConfigState& state) {
  std::unique_lock lock(state.config.lock);
  state.config.value.local_project.reset();
  if (auto saved = core::save_config(state.config.value); !saved) return std::unexpected(saved.error());
  core::mark_config_persisted(state);
  return {};
}

std::expected<std::string, std::string> active_local_project_path(core::ConfigState& state) {
  // Works on a copy, so the file system checks below run without the configuration lock.
  auto project = get_local_project(state);
  if (!project) return std::unexpected(std::string("Connect and select a local project folder first."));
  std::error_code ec;
  // The path is resolved afresh on each call, since the folder may have been moved or deleted
  // since it was connected.
  const fs::path canonical = fs::canonical(fs::path(project->path), ec);
  if (ec) return std::unexpected(std::string("The selected local project folder is no longer available."));
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(std::string("The selected local project is not a folder."));
  }
  // The stored path was valid text, but a link now on its way may resolve to a name that is not,
  // so the result is tested again.
  if (!support::is_valid_utf8(canonical.native())) {
    return std::unexpected(std::string("The selected local project path is not valid UTF-8."));
  }
  return canonical.native();
}

}  // namespace kova::projects
