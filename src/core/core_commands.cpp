/*
 * Carries out the commands on the configuration, the stored credentials and the front-end debug
 * log. Handlers that read or change settings go through the shared ConfigState: readers take the
 * config lock shared, while writers hold it exclusively until the file is saved, so memory and
 * file change in the same order. Handlers that open a file or folder work from the configuration
 * directory alone. The log has its own lock and gets lines only in debug mode.
 */
#include "core/core_commands.hpp"

#include "framework/opener.hpp"
#include "support/fs.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace kova::core {

namespace fs = std::filesystem;

namespace {
// A link whose target is gone counts as missing.
bool exists_following_links(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Saves the configuration under the `config` write lock the caller holds; marks it stored when asked and saved.
std::expected<void, std::string> save_locked(ConfigState& state, const AppConfig& config, bool marks_stored) {
  auto saved = save_config(config);
  // The mark follows only a successful save, since get_bootstrap_state relies on it to say that a
  // configuration exists.
  if (saved && marks_stored) mark_config_persisted(state);
  return saved;
}
}  // namespace

// The defaults carry an empty node_id and no projects or credentials, and are saved that way; the
// next load generates a new node_id through normalize_config.
std::expected<void, std::string> reset_config(ConfigState& state) {
  std::unique_lock lock(state.config.lock);
  state.config.value = AppConfig{};
  return save_locked(state, state.config.value, true);
}

std::expected<void, std::string> open_config_file() {
  auto dir = get_config_dir();
  if (!dir) return std::unexpected("Could not determine config path");
  const fs::path path = *dir / "config.json";
  // Writes a default file so that there is something to open. The configuration in memory and the
  // persisted mark stay as they are.
  if (!exists_following_links(path)) {
    if (auto saved = save_config(AppConfig{}); !saved) return saved;
  }
  if (auto started = framework::open_externally(path.string()); !started)
    return std::unexpected("Failed to open config: " + started.error());
  return {};
}

std::expected<void, std::string> open_config_directory() {
  auto dir = get_config_dir();
  if (!dir) return std::unexpected("Could not determine config directory");
  if (auto made = support::make_private_dirs(*dir); !made)
    return std::unexpected("Failed to create config dir: " + made.error());
  if (auto started = framework::open_externally(dir->string()); !started)
    return std::unexpected("Failed to open directory: " + started.error());
  return {};
}

// Gives the path whether or not the file exists.
std::expected<std::string, std::string> get_config_path_cmd() {
  auto dir = get_config_dir();
  if (!dir) return std::unexpected("Could not determine config path");
  return support::lossy_path_text(*dir / "config.json");
}

void log_from_frontend(ConfigState& state, const std::string& level, const std::string& message) {
  if (!state.debug_mode) return;
  // A page could otherwise write whole forged lines into the log, or fill it with one call.
  const std::string upper_level = support::to_upper(support::truncate_utf8(level, kLogFieldMaxBytes));
  // Level "warn" becomes "[time] [WARN] message". The level is cut before upper-casing, so a huge
  // one is not converted whole, and limited again because escaping can lengthen it.
  const std::string line = "[" + support::format_utc_timestamp() + "] [" +
                           support::escape_controls(upper_level, kLogFieldMaxBytes) + "] " +
                           support::escape_controls(message, kLogFieldMaxBytes);
  std::cerr << line << '\n' << std::flush;
  // Held for the whole write, so the text and line break of one call are not mixed with another's.
  std::lock_guard lock(state.debug_log_file.lock);
  // Without an open log file the line has still gone to standard error.
  if (auto& file = state.debug_log_file.value; file && file->file) {
    std::fwrite(line.data(), 1, line.size(), file->file);
    std::fputc('\n', file->file);
    // Flushed per line, so the last messages before a crash are not lost in the stdio buffer.
    std::fflush(file->file);
  }
}

// A null result means logging goes on without a file; log_from_frontend checks for it.
std::unique_ptr<LogFile> init_debug_log_file() {
  auto dir = get_config_dir();
  if (!dir) return nullptr;
  (void)support::make_private_dirs(*dir);
  const fs::path path = *dir / "frontend_debug.log";
  // Earlier versions made the log under the umask, for any local user to read what the pages print.
  if (auto narrowed = support::narrow_if_ours(path, support::NarrowKind::File, 0600))
    std::cerr << "The front-end log " << support::lossy_path_text(path)
              << " could be read by other users: " << support::narrowing_text({*narrowed}) << "\n";
  auto fd = support::open_for_append(path, 0600);
  if (!fd) {
    std::cerr << "Failed to open " << support::lossy_path_text(path) << ": " << fd.error() << "\n";
    return nullptr;
  }
  // On success the stream owns the descriptor and closing the stream closes both; on failure the
  // descriptor is still ours and must be closed here.
  std::FILE* file = ::fdopen(*fd, "a");
  if (!file) {
    ::close(*fd);
    return nullptr;
  }
  return std::make_unique<LogFile>(file);
}

std::string debug_log_file_url(const fs::path& path) {
  std::string text = support::lossy_path_text(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  std::size_t start = text.find_first_not_of('/');
  return "file:///" + (start == std::string::npos ? std::string() : text.substr(start));
}

void handle_open_debug_log() {
  auto dir = get_config_dir();
  if (!dir) return;
  const fs::path path = *dir / "frontend_debug.log";
  if (!exists_following_links(path)) {
    // Dumping the path as a JSON string quotes it and escapes control characters, so the message
    // stays on one line.
    std::cerr << "[KOVA DEBUG] Log file does not exist yet: " << nlohmann::json(support::lossy_path_text(path)).dump()
              << '\n';
    return;
  }
  open_in_default_browser(debug_log_file_url(path));
}

void open_in_default_browser(const std::string& target, std::chrono::milliseconds limit) {
  framework::open_externally_and_wait(target, limit);
}

nlohmann::ordered_json get_bootstrap_state(ConfigState& state) {
  const std::string server_url = state.server_url();
  bool persisted = false;
  {
    // The inner scope releases this lock before the file system is consulted.
    std::shared_lock lock(state.config_persisted.lock);
    persisted = state.config_persisted.value;
  }
  bool exists = false;
  // config_exists needs both the mark and the file: a file deleted while the app runs reports
  // false, and so does a file on disk without the mark.
  if (persisted) {
    if (auto dir = get_config_dir()) exists = exists_following_links(*dir / "config.json");
  }
  nlohmann::ordered_json out;
  out["server_url"] = server_url;
  out["config_exists"] = exists;
  return out;
}

nlohmann::ordered_json get_local_node_identity(ConfigState& state) {
  std::shared_lock lock(state.config.lock);
  nlohmann::ordered_json out;
  out["node_id"] = state.config.value.node_id;
  return out;
}

// Returns a copy made under the lock, so the caller may keep it while a setter changes the
// original.
std::optional<std::string> get_kelvo_mcp_api_key(ConfigState& state) {
  std::shared_lock lock(state.config.lock);
  return state.config.value.kelvo_mcp_api_key;
}

std::optional<std::string> get_kelvo_mcp_pat(ConfigState& state) {
  std::shared_lock lock(state.config.lock);
  return state.config.value.kelvo_mcp_pat;
}

// An empty optional clears the key, which is saved as null. The new value stays in memory even if
// saving fails, and the persisted mark is left alone.
std::expected<void, std::string> set_kelvo_mcp_api_key(ConfigState& state, std::optional<std::string> api_key) {
  std::unique_lock lock(state.config.lock);
  state.config.value.kelvo_mcp_api_key = std::move(api_key);
  return save_locked(state, state.config.value, false);
}

std::expected<void, std::string> set_kelvo_mcp_pat(ConfigState& state, std::optional<std::string> pat) {
  std::unique_lock lock(state.config.lock);
  state.config.value.kelvo_mcp_pat = std::move(pat);
  return save_locked(state, state.config.value, false);
}

}  // namespace kova::core
