#pragma once
// The bridge: a token-protected HTTP/1 server on 127.0.0.1 through which local tools reach the application. It
// is started once, in the background, by the set-up step; a failed start leaves the application running without it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "local_control_server/connection.hpp"
#include "local_control_server/server_state.hpp"

namespace kova::local_control_server {

// The sales-agent store key of the bridge token.
inline constexpr std::string_view kTokenKey = "local_control_server_token";

// The stored token, or a new one (three UUID v4s joined with "-", 110 characters) stored first.
std::expected<std::string, std::string> get_or_create_token();

// `<data dir>/kova-desktop-bridge.json`, worked out afresh on every call.
std::expected<std::filesystem::path, std::string> bridge_descriptor_path();

// Replaces the descriptor with where the bridge listens and which token to send, as pretty JSON, mode 0600.
std::expected<void, std::string> write_bridge_descriptor(std::uint16_t port, std::string_view token);

struct StartOptions {
  framework::Host* app = nullptr;
  core::ConfigState* config = nullptr;
  // The browser panel operations; unset: the desktop shell's on `app` and `config`.
  std::optional<PanelOps> panel{};
  ConnectionLimits limits{};
  // Where the "[KOVA LOCAL CONTROL]" and "[kova-bridge]" lines go; unset: standard error, one write per line.
  std::function<void(const std::string& line)> log{};
  // Runs once the descriptor is written and before serving starts, with the port (tests).
  std::function<void(std::uint16_t port)> before_serve{};
};

// A started bridge. It accepts connections on a thread of its own and answers them on its own pool until stop()
// or until the handle is dropped.
class Bridge {
 public:
  struct Impl;
  explicit Bridge(std::shared_ptr<Impl> impl);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  std::uint16_t port() const;
  const ServerState& state() const;
  // Closes the listener and every connection that waits, and returns once the answers under way are out.
  void stop();

 private:
  std::shared_ptr<Impl> impl_;
};

// The start steps, each logged as the bridge's diagnostic lines say; null when a step failed.
std::unique_ptr<Bridge> start_bridge(StartOptions options);

// What the set-up step runs as a background task; `app` and `config` live as long as the process.
void start_server(framework::Host* app, core::ConfigState* config);

// Writes the descriptor of the bridge start_server runs once more, after the data folder that held it was removed
// (the page's store clear), so local tools still find the running bridge; a bridge still starting writes it again
// once it runs. A failure is logged.
void republish_bridge_descriptor();

}  // namespace kova::local_control_server
