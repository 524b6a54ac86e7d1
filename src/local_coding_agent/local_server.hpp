#pragma once
// The one local `wexil` server of the application, the page sessions mapped onto it, and the requests that make
// workspaces and agent sessions there.
#include "core/state.hpp"
#include "support/http.hpp"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace kova::local_coding_agent {

inline constexpr std::chrono::seconds kServerStartLimit{20};
inline constexpr std::chrono::milliseconds kHealthPause{200};
inline constexpr std::chrono::seconds kHealthProbeTimeout{2};
inline constexpr std::chrono::seconds kServerConnectTimeout{10};
inline constexpr std::chrono::seconds kSessionRequestTimeout{30};
inline constexpr std::chrono::seconds kSessionControlTimeout{10};
// Replies we read whole; nothing the server legitimately answers comes near this.
inline constexpr std::size_t kMaxReplyBytes = 16u << 20;

struct LocalServerLimits {
  std::chrono::milliseconds start = kServerStartLimit;
  std::chrono::milliseconds pause = kHealthPause;
  std::chrono::milliseconds probe = kHealthProbeTimeout;
  // Given to the server's client: workspace, initialisation and session requests, then cancel and close.
  std::chrono::milliseconds request = kSessionRequestTimeout;
  std::chrono::milliseconds control = kSessionControlTimeout;
};

// The server process. It leads its own process group, so a kill also ends what it started; once it has been
// reaped (or handed to the reaper) its pid is never signalled again, since the number may belong to someone else.
class ServerProcess {
 public:
  explicit ServerProcess(pid_t pid) : pid_(pid) {}
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // None while it runs; the wait status once it has ended; an error when it cannot be asked.
  std::expected<std::optional<int>, std::string> try_wait();
  // SIGKILL to the group; a background thread reaps it. Does nothing once the process is gone.
  void kill();
  // Whether kill() has been called on it.
  bool killed();

 private:
  // The exit step may kill a server whose starter is still asking it whether it has ended.
  std::mutex mutex_;
  pid_t pid_;
  bool gone_ = false;
  bool killed_ = false;
};

// Every request to one server goes through here: loopback only, never through a proxy.
struct LocalProjectClient {
  std::string base_url;  // "http://127.0.0.1:<port>/v1"
  std::chrono::milliseconds connect_timeout = kServerConnectTimeout;
  std::chrono::milliseconds request_timeout = kSessionRequestTimeout;
  std::chrono::milliseconds control_timeout = kSessionControlTimeout;

  support::HttpRequest request(std::string method, std::string_view path, std::chrono::milliseconds timeout) const;
  std::expected<support::HttpResponse, support::HttpError> send(std::string method, std::string_view path,
                                                                std::optional<std::string> json_body,
                                                                std::chrono::milliseconds timeout) const;
};

struct LocalProjectServer {
  LocalProjectServer(std::unique_ptr<ServerProcess> process, std::uint16_t port, std::string client_id,
                     LocalProjectClient client);

  core::Guarded<std::unique_ptr<ServerProcess>> child;
  std::uint16_t port;
  std::string client_id;
  LocalProjectClient client;
  core::Guarded<std::set<std::string>> initialized_workspaces;
};

struct LocalProjectSessionMapping {
  std::string workspace_id;
  std::string session_id;
  std::string project_path;
  std::string client_id;
  bool operator==(const LocalProjectSessionMapping&) const = default;
};

std::string local_project_base_url(std::uint16_t port);
std::filesystem::path wexil_server_log_path(std::uint16_t port);

// One path segment, percent-encoded so that an id from the server can never change the path it is put into.
std::string encode_path_segment(std::string_view text);

std::expected<std::uint16_t, std::string> find_free_local_port();
// The log is created 0600 without following links, and refused when it is not a plain file of ours.
std::expected<std::unique_ptr<ServerProcess>, std::string> spawn_wexil_server_process(std::uint16_t port);
std::expected<void, std::string> wait_for_wexil_server_healthy(const LocalProjectClient& client, ServerProcess& child,
                                                               const LocalServerLimits& limits = {});
std::expected<std::shared_ptr<LocalProjectServer>, std::string> ensure_local_project_server(
    core::ConfigState& state, const LocalServerLimits& limits = {});

std::expected<nlohmann::json, std::string> local_project_response_json(const support::HttpResponse& reply);
std::expected<void, std::string> ensure_local_project_agent_initialized(LocalProjectServer& server,
                                                                        const std::string& workspace_id);
std::expected<std::pair<std::string, std::string>, std::string> create_local_project_session(
    LocalProjectServer& server, const std::string& project_path);
std::expected<std::pair<std::shared_ptr<LocalProjectServer>, LocalProjectSessionMapping>, std::string>
get_or_create_local_project_mapping(core::ConfigState& state, const std::string& session_key,
                                    const std::string& project_path, const LocalServerLimits& limits = {});

std::expected<void, std::string> cancel_local_project_message(core::ConfigState& state, const std::string& session_key);
void close_local_project_session(core::ConfigState& state, const std::string& session_key);
// At exit: the server leaves its slot and is killed, and so is a server still starting; the session mappings stay.
// Once the state's main loop has ended, no further server is started.
void kill_all_local_project_sessions(core::ConfigState& state);

}  // namespace kova::local_coding_agent
