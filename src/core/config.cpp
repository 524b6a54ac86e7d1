/*
 * Turns config.json into an AppConfig and back, and settles which per-user directories hold it and
 * the local store. A load finds the directory, clears leftovers, narrows permissions, checks the
 * owner, reads up to a size limit, parses and then normalizes. A file it finds but cannot use is
 * moved aside, and the defaults stand in. A save serializes the whole configuration first and then
 * replaces the file under a path lock. The flag keep_unusable_config ties the two together:
 * read_config clears it, a failed move sets it, and save_config refuses to write while it is set.
 */
#include "core/config.hpp"

#include "core/product.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "support/xdg.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <vector>

namespace kova::core {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::string default_window_title() { return "Kova"; }

// The ordered JSON type keeps insertion order, so the order of these assignments is the order in
// the file. parse_project requires each of these five keys, so dropping one here would make the
// next start reject the file.
ordered_json project_to_json(const LocalProjectConfig& project) {
  ordered_json out = ordered_json::object();
  out["id"] = project.id;
  out["name"] = project.name;
  out["path"] = project.path;
  out["connected_at"] = project.connected_at;
  out["last_opened_at"] = project.last_opened_at;
  return out;
}

ordered_json config_to_json(const AppConfig& config) {
  // An empty optional is written as null, not left out; parse_config reads null and a missing key
  // alike, so the value survives a round trip.
  auto optional_text = [](const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
  };
  ordered_json out = ordered_json::object();
  out["server_url"] = config.server_url;
  out["window_title"] = config.window_title;
  out["node_id"] = config.node_id;
  out["show_menu_bar"] = config.show_menu_bar;
  out["hide_window_decorations"] = config.hide_window_decorations;
  out["local_project"] = config.local_project ? project_to_json(*config.local_project) : ordered_json(nullptr);
  // Set to an array before the loop so that an empty list is written as [] and not null, which
  // parse_config refuses for this key.
  out["local_projects"] = ordered_json::array();
  for (const auto& project : config.local_projects) out["local_projects"].push_back(project_to_json(project));
  out["kelvo_mcp_api_key"] = optional_text(config.kelvo_mcp_api_key);
  out["kelvo_mcp_pat"] = optional_text(config.kelvo_mcp_pat);
  return out;
}

std::string serialize_config(const AppConfig& config) { return support::dump_pretty(config_to_json(config)); }

namespace {

// `where` only labels the errors: for the third list entry it is "local_projects[2]", giving:
// local_projects[2] is missing "path".
std::expected<LocalProjectConfig, std::string> parse_project(const ordered_json& value, const std::string& where) {
  if (!value.is_object()) return std::unexpected(where + " must be an object");
  LocalProjectConfig project;
  // Pairs each key with the member it fills, so one loop applies the same rule to all five:
  // present and a string. Empty strings pass; normalize_config later fills an empty id.
  const std::pair<const char*, std::string*> fields[] = {{"id", &project.id},
                                                         {"name", &project.name},
                                                         {"path", &project.path},
                                                         {"connected_at", &project.connected_at},
                                                         {"last_opened_at", &project.last_opened_at}};
  for (const auto& [key, target] : fields) {
    auto it = value.find(key);
    if (it == value.end()) return std::unexpected(where + " is missing \"" + key + "\"");
    if (!it->is_string()) return std::unexpected(where + "." + key + " must be a string");
    *target = it->get<std::string>();
  }
  return project;
}

// A repeated key is a fault of the file's own objects, the top level and the projects; inside a value the file does
// not read, such as an unknown key's, it is that value's affair.
bool refuses_repeated_keys(const support::JsonLocation& where) {
  // An empty location is the top-level object itself.
  if (where.empty()) return true;
  const auto* key = std::get_if<std::string>(&where.front());
  // An index as the first step means the root is an array, which parse_config rejects afterwards
  // with its own message.
  if (!key) return false;
  if (where.size() == 1) return *key == "local_project";
  // {"local_projects", 2} is a project and matches; {"local_projects", 2, "extra"} is one level
  // too deep, so repeats there are tolerated.
  return where.size() == 2 && *key == "local_projects" && std::holds_alternative<std::size_t>(where[1]);
}

}  // namespace

// Stops at the first problem and returns its text, which read_config prints when it moves the file
// aside. Keys that are not looked up here are ignored, and a later save drops them, since
// config_to_json writes only known members.
std::expected<AppConfig, std::string> parse_config(std::string_view text) {
  if (!support::is_valid_utf8(text)) return std::unexpected("config.json is not valid UTF-8");
  auto parsed = support::parse_ordered_json_strict(text, refuses_repeated_keys);
  if (!parsed) return std::unexpected(parsed.error());
  const ordered_json& root = *parsed;
  if (!root.is_object()) return std::unexpected("config.json must hold one object");

  AppConfig config;
  // A missing optional key leaves `target` as it was, so a default must be in place before the
  // call. A present key of the wrong type is an error even when the key is optional.
  auto text_field = [&](const char* key, std::string& target, bool required) -> std::expected<void, std::string> {
    auto it = root.find(key);
    if (it == root.end()) {
      if (required) return std::unexpected(std::string("missing \"") + key + "\"");
      return {};
    }
    if (!it->is_string()) return std::unexpected(std::string("\"") + key + "\" must be a string");
    target = it->get<std::string>();
    return {};
  };
  // Null is refused here, unlike in optional_text_field; only a missing key keeps the default.
  auto bool_field = [&](const char* key, bool& target) -> std::expected<void, std::string> {
    auto it = root.find(key);
    if (it == root.end()) return {};
    if (!it->is_boolean()) return std::unexpected(std::string("\"") + key + "\" must be true or false");
    target = it->get<bool>();
    return {};
  };
  auto optional_text_field = [&](const char* key, std::optional<std::string>& target) -> std::expected<void, std::string> {
    auto it = root.find(key);
    if (it == root.end() || it->is_null()) return {};
    if (!it->is_string()) return std::unexpected(std::string("\"") + key + "\" must be a string or null");
    target = it->get<std::string>();
    return {};
  };

  // These values stand when the file lacks the keys. An empty node_id is what makes
  // normalize_config generate one.
  config.window_title = default_window_title();
  config.node_id.clear();
  // The one required key: an empty object {} fails with: missing "server_url".
  if (auto r = text_field("server_url", config.server_url, true); !r) return std::unexpected(r.error());
  if (auto r = text_field("window_title", config.window_title, false); !r) return std::unexpected(r.error());
  if (auto r = text_field("node_id", config.node_id, false); !r) return std::unexpected(r.error());
  if (auto r = bool_field("show_menu_bar", config.show_menu_bar); !r) return std::unexpected(r.error());
  if (auto r = bool_field("hide_window_decorations", config.hide_window_decorations); !r) return std::unexpected(r.error());
  if (auto it = root.find("local_project"); it != root.end() && !it->is_null()) {
    auto project = parse_project(*it, "local_project");
    if (!project) return std::unexpected(project.error());
    config.local_project = std::move(*project);
  }
  // The list may be missing but not null, while local_project above may be either.
  if (auto it = root.find("local_projects"); it != root.end()) {
    if (!it->is_array()) return std::unexpected("\"local_projects\" must be an array");
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto project = parse_project((*it)[i], "local_projects[" + std::to_string(i) + "]");
      if (!project) return std::unexpected(project.error());
      config.local_projects.push_back(std::move(*project));
    }
  }
  if (auto r = optional_text_field("kelvo_mcp_api_key", config.kelvo_mcp_api_key); !r) return std::unexpected(r.error());
  if (auto r = optional_text_field("kelvo_mcp_pat", config.kelvo_mcp_pat); !r) return std::unexpected(r.error());
  return config;
}

// An id of blanks only counts as missing. An id with other text is kept exactly as it is,
// surrounding blanks included.
bool ensure_local_project_id(LocalProjectConfig& project) {
  if (!support::trim(project.id).empty()) return false;
  project.id = support::uuid_v4();
  return true;
}

// Fills ids, makes the active project appear in the list with the same contents, and forces the
// menu bar off. A second run on the result changes nothing and returns false, so a file saved once
// in normal form is not rewritten at each start.
bool normalize_config(AppConfig& config) {
  bool changed = false;
  // The call stands on the right of |=, so it runs for each project; a short-circuiting || would
  // stop filling ids after the first change.
  for (auto& project : config.local_projects) changed |= ensure_local_project_id(project);
  if (config.local_project) {
    // The active project needs its id before the comparison below. If it and its list entry share
    // a path and both lack ids, they first get different ones, and the entry then takes the active
    // project's.
    changed |= ensure_local_project_id(*config.local_project);
    const LocalProjectConfig& active = *config.local_project;
    // Entries are matched by path, not id. Only the first match is brought in line; with no match
    // the active project is appended.
    auto entry = std::ranges::find_if(config.local_projects, [&](const auto& p) { return p.path == active.path; });
    if (entry == config.local_projects.end()) {
      config.local_projects.push_back(active);
      changed = true;
    } else if (*entry != active) {
      *entry = active;
      changed = true;
    }
  }
  if (support::trim(config.node_id).empty()) {
    config.node_id = "desktop-node-" + support::uuid_v4();
    changed = true;
  }
  // A file that says true is turned back to false and counts as changed, so the correction is
  // saved too.
  if (config.show_menu_bar) {
    config.show_menu_bar = false;
    changed = true;
  }
  return changed;
}

// --- directories -----------------------------------------------------------------------------------------------

namespace {

// A directory cell that is filled once and then never changes.
struct DirCell {
  // `once` admits a single writer, and `filled` lets readers test for the result without entering
  // call_once. `value` must be complete before `filled` is set and must not be touched afterwards,
  // because readers copy it without a lock.
  std::once_flag once;
  std::atomic<bool> filled{false};
  std::optional<fs::path> value;
};

// A function-local static is built on first use, so the cell is ready even if called during static
// initialization.
DirCell& config_cell() {
  static DirCell cell;
  return cell;
}
DirCell& store_cell() {
  static DirCell cell;
  return cell;
}

std::optional<fs::path> app_config_dir_named(std::string_view name) {
  auto base = support::config_home();
  if (!base) return std::nullopt;
  return *base / std::string(name);
}

// False for a link that leads nowhere, and for a path that cannot be examined.
bool exists_following_links(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// True for a link even when its target is gone, which the check above would miss.
bool exists_no_follow(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<fs::path> config_dir_location() { return app_config_dir_named(kAppDirName); }

// Migration runs before the path is handed out, so a caller that opens a file in it already sees
// the legacy contents. With no base directory nothing is moved and the result is empty.
std::optional<fs::path> compute_config_dir() {
  auto dir = config_dir_location();
  if (dir) migrate_legacy_desktop_config_dir(*dir);
  return dir;
}

void fill_config_dir_override() {
  auto& cell = config_cell();
  // An empty result is fixed as well: `filled` is set even when no directory was found, and later
  // calls do not try again.
  std::call_once(cell.once, [&] {
    cell.value = compute_config_dir();
    cell.filled.store(true, std::memory_order_release);
  });
}

std::optional<fs::path> get_config_dir() {
  auto& cell = config_cell();
  // The acquire load pairs with the release store in fill_config_dir_override, so a reader that
  // sees true also sees the finished value.
  if (cell.filled.load(std::memory_order_acquire)) return cell.value;
  return compute_config_dir();
}

// Same scheme as the configuration directory, but under the data home and without any migration.
void fill_local_store_dir_override() {
  auto& cell = store_cell();
  std::call_once(cell.once, [&] {
    auto base = support::data_home();
    if (base) cell.value = *base / std::string(kAppDirName);
    cell.filled.store(true, std::memory_order_release);
  });
}

std::optional<fs::path> get_local_store_dir() {
  auto& cell = store_cell();
  if (cell.filled.load(std::memory_order_acquire)) return cell.value;
  auto base = support::data_home();
  if (!base) return std::nullopt;
  return *base / std::string(kAppDirName);
}

void migrate_legacy_desktop_config_dir(const fs::path& new_dir) {
  auto legacy = app_config_dir_named(kLegacyAppDirName);
  if (!legacy) return;
  // Anything at the new path, even a broken link, stops the migration, so existing settings are
  // not replaced by legacy ones.
  if (exists_no_follow(new_dir) || exists_following_links(new_dir)) return;
  if (!exists_following_links(*legacy)) return;
  std::error_code ec;
  // Rename needs the parent to exist. An error here is not checked separately, because the rename
  // then fails and overwrites `ec`.
  fs::create_directories(new_dir.parent_path(), ec);
  // A rename cannot cross file systems, for example when one directory is a mount of its own; the
  // copy below then takes over and leaves the legacy directory where it is.
  fs::rename(*legacy, new_dir, ec);
  if (!ec) return;
  (void)copy_dir_all(*legacy, new_dir);
}

namespace {

// A FIFO or a device in the tree is refused rather than waited on or read without end.
std::expected<void, std::string> copy_one_file(const fs::path& source, const fs::path& destination) {
  if (auto copied = support::copy_regular_file(source, destination); !copied)
    return std::unexpected("Failed to copy " + source.string() + ": " + copied.error());
  return {};
}

}  // namespace

// Copies a tree depth first, or a single file when `source` is not a directory. It stops at the
// first failure and leaves what was already copied in place.
std::expected<void, std::string> copy_dir_all(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  // Captures `ec` by reference, so the message is that of the latest call; use it before another
  // call resets the code.
  auto fail = [&](const std::string& what) { return std::unexpected(what + ": " + ec.message()); };
  if (fs::is_directory(source, ec)) {
    fs::create_directories(destination, ec);
    if (ec) return fail("Failed to create " + destination.string());
    fs::directory_iterator it(source, ec);
    if (ec) return fail("Failed to list " + source.string());
    for (const auto& entry : it) {
      const auto target = destination / entry.path().filename();
      // A link to a directory is not descended into, so a link that points back up the tree cannot
      // make the recursion endless.
      const bool is_dir = entry.is_directory(ec) && !entry.is_symlink(ec);
      if (ec) return fail("Failed to read the type of " + entry.path().string());
      if (is_dir) {
        if (auto r = copy_dir_all(entry.path(), target); !r) return r;
        continue;
      }
      fs::create_directories(target.parent_path(), ec);
      if (ec) return fail("Failed to create " + target.parent_path().string());
      if (auto copied = copy_one_file(entry.path(), target); !copied) return copied;
    }
    return {};
  }
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return fail("Failed to create " + destination.parent_path().string());
  return copy_one_file(source, destination);
}

namespace {

// A save killed before its rename leaves a full copy of the configuration, tokens included, beside the file it
// was replacing; nothing else would ever remove it.
void remove_stale_config_temporaries(const fs::path& file) {
  // The same lock save_config holds while writing, so a temporary of a save in progress in this
  // process is not taken for a leftover.
  std::lock_guard lock(support::path_lock(file));
  support::remove_stale_temporaries(file);
  // When config.json is a link, saves replace its target, so leftovers can lie beside the target
  // too.
  if (auto target = support::resolve_symlinks(file); target && *target != file)
    support::remove_stale_temporaries(*target);
}

}  // namespace

namespace {

// Set when this run found a config.json it could not use and could not move aside: saving would destroy it.
std::atomic<bool> keep_unusable_config{false};

// A config.json that is there but cannot be used holds what the user had: it moves to a sibling of its own before
// anything can save over it, and one line says so.
void set_aside_unusable_config(const fs::path& file, const std::string& problem) {
  const std::string where = support::lossy_path_text(file);
  auto moved = support::set_aside(file, "unreadable", std::chrono::system_clock::now());
  if (moved) {
    std::cerr << "Could not use config " << where << ": " << problem << "; it was moved to "
              << support::lossy_path_text(*moved) << " and the default configuration is used\n";
    return;
  }
  // Set only when the move failed. After a successful move the name is free, and saving the
  // defaults there loses nothing.
  keep_unusable_config = true;
  std::cerr << "Could not use config " << where << ": " << problem << "; it could not be moved aside ("
            << moved.error() << "), so the default configuration is used and nothing is saved over it in this run\n";
}

// A folder or config.json that others may write lets them choose the server whose page gets the bridge: it is closed
// before the file is read, with one line that says so.
void narrow_config(const fs::path& dir, const fs::path& file) {
  // The group-write and other-write bits: 0644 & 022 is 0, while 0664 & 022 is 020.
  constexpr mode_t kWritableByOthers = 022;
  std::vector<support::Narrowing> narrowed;
  if (auto n = support::narrow_if_ours(dir, support::NarrowKind::Folder, 0700, kWritableByOthers))
    narrowed.push_back(std::move(*n));
  if (auto n = support::narrow_if_ours(file, support::NarrowKind::File, 0600, kWritableByOthers))
    narrowed.push_back(std::move(*n));
  if (narrowed.empty()) return;
  std::cerr << "The configuration in " << support::lossy_path_text(dir)
            << " could be changed by other users: " << support::narrowing_text(narrowed) << "\n";
}

}  // namespace

LoadedConfig read_config() {
  LoadedConfig out;
  // Each read judges the file anew; a refusal from an earlier read does not outlast it.
  keep_unusable_config = false;
  auto dir = get_config_dir();
  if (!dir) return out;
  const fs::path file = *dir / "config.json";
  // Cleanup and narrowing come before the file is examined, so they also happen when the file then
  // turns out missing or unusable.
  remove_stale_config_temporaries(file);
  narrow_config(*dir, file);
  struct stat seen {};
  // Looks at the link itself, not its target, because the owner of the link decides what it points
  // to. A missing file is a first run: defaults, no message, `loaded` false.
  if (::lstat(file.c_str(), &seen) != 0) return out;
  // Another user's file, or their link, says what they want the app to load; what a link of ours leads to is checked
  // as it is read.
  if (seen.st_uid != ::geteuid()) {
    set_aside_unusable_config(file, "It belongs to another user");
    return out;
  }
  // A link of ours that leads nowhere is left in place and gives the defaults, so a later save can
  // still write through it.
  if (!exists_following_links(file)) return out;
  auto text = support::read_file(file, kConfigMaxBytes, ::geteuid());
  if (!text) {
    set_aside_unusable_config(file, text.error());
    return out;
  }
  auto parsed = parse_config(*text);
  if (!parsed) {
    set_aside_unusable_config(file, parsed.error());
    return out;
  }
  out.config = std::move(*parsed);
  // Normalizing happens in memory only; needs_save tells the caller that the file is behind.
  out.needs_save = normalize_config(out.config);
  out.loaded = true;
  return out;
}

// If the save fails, needs_save stays true and the completed configuration is still returned, so
// the app can run with it.
LoadedConfig load_config() {
  LoadedConfig out = read_config();
  if (out.needs_save && save_config(out.config)) out.needs_save = false;
  return out;
}

std::expected<void, std::string> save_config(const AppConfig& config) {
  auto dir = get_config_dir();
  if (!dir) return std::unexpected("Could not determine config directory");
  if (auto made = support::make_private_dirs(*dir); !made)
    return std::unexpected("Failed to create config dir: " + made.error());
  // The text is built and measured before the file is touched, so a failure here leaves the old
  // config.json intact. The limit is inclusive: 1048576 bytes pass, 1048577 are refused.
  std::string text;
  try {
    text = serialize_config(config);
  } catch (const std::exception& e) {
    // The JSON library reports trouble by throwing; it becomes an error value here, like the other
    // failures of this function.
    return std::unexpected(std::string("Failed to serialize config: ") + e.what());
  }
  // The next start would take a longer file for a broken one and start as on a first run.
  if (text.size() > kConfigMaxBytes)
    return std::unexpected("Failed to write config: it would take " + std::to_string(text.size()) +
                           " bytes, more than the " + std::to_string(kConfigMaxBytes) + " a start reads");
  const fs::path file = *dir / "config.json";
  if (keep_unusable_config)
    return std::unexpected("Failed to write config: " + support::lossy_path_text(file) +
                           " could not be read and is kept as it is until the app starts again");
  std::lock_guard lock(support::path_lock(file));
  // A config.json linked from elsewhere (a managed dotfile) stays a link; its target gets the new content.
  if (auto written = support::atomic_write(file, text, 0600, support::OnSymlink::Follow); !written)
    return std::unexpected("Failed to write config: " + written.error());
  return {};
}

}  // namespace kova::core
