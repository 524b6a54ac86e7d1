#pragma once
// The one record of shared data of the process. Every member has a lock of its own; when two are held together,
// `config` is taken before `config_persisted`, and no other pair is nested.
#include "core/config.hpp"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace kova::local_coding_agent {
struct TerminalSessionHandle;
struct LocalProjectServer;
struct LocalProjectSessionMapping;
}  // namespace kova::local_coding_agent

namespace kova::core {

// An open append-only file, closed when dropped.
struct LogFile {
  std::FILE* file = nullptr;
  explicit LogFile(std::FILE* f) : file(f) {}
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() {
    if (file) std::fclose(file);
  }
};

template <typename T, typename Lock = std::mutex>
struct Guarded {
  mutable Lock lock;
  T value{};
};

struct ConfigState {
  explicit ConfigState(bool debug) : debug_mode(debug) {}

  Guarded<AppConfig, std::shared_mutex> config;
  Guarded<std::optional<std::string>, std::shared_mutex> current_origin;
  Guarded<std::optional<std::string>, std::shared_mutex> current_url;
  Guarded<std::unique_ptr<LogFile>> debug_log_file;
  Guarded<std::map<std::string, std::shared_ptr<local_coding_agent::TerminalSessionHandle>>> terminal_sessions;
  Guarded<std::shared_ptr<local_coding_agent::LocalProjectServer>> local_project_server;
  Guarded<std::map<std::string, std::shared_ptr<local_coding_agent::LocalProjectSessionMapping>>> local_project_sessions;
  Guarded<bool> browser_panel_visible;
  // Set by the application's exit hook: work posted to the main thread after the loop ended never runs, so nobody
  // may wait for it.
  std::atomic<bool> main_loop_ended{false};
  Guarded<bool, std::shared_mutex> config_persisted;
  Guarded<std::optional<bool>, std::shared_mutex> last_known_reachable;
  const bool debug_mode;

  AppConfig config_snapshot() const {
    std::shared_lock lock(config.lock);
    return config.value;
  }
  std::string server_url() const {
    std::shared_lock lock(config.lock);
    return config.value.server_url;
  }
};

// Marks the configuration as stored (after a successful save made under the `config` write lock).
inline void mark_config_persisted(ConfigState& state) {
  std::unique_lock lock(state.config_persisted.lock);
  state.config_persisted.value = true;
}

}  // namespace kova::core
