#pragma once
// The configured server URL, the reachability probe, the record of its last answer and the watcher.
#include "core/state.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kova::shell {

inline constexpr std::string_view kConnectivityEvent = "kova://connectivity-changed";
inline constexpr std::chrono::milliseconds kProbeTimeout{4000};
inline constexpr std::chrono::milliseconds kWatchReachableInterval{15000};
inline constexpr std::chrono::milliseconds kWatchUnreachableInterval{3000};
// The most bytes of an answer a probe reads before it stops.
inline constexpr std::size_t kProbeReadLimit = 64 << 10;

using EmitFn = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// Validates and normalises a server URL as stored in the configuration.
std::expected<std::string, std::string> normalize_server_url(std::string_view input);

std::string get_server_url(core::ConfigState& state);
std::expected<std::string, std::string> set_server_url(core::ConfigState& state, std::string_view url);

struct UrlProbeResult {
  bool reachable = false;
  std::optional<std::string> error;
};
UrlProbeResult probe_url_value(const std::string& url, std::chrono::milliseconds timeout = kProbeTimeout);

// Stores the result and emits the connectivity event on the first result and on every change.
void record_reachability(core::ConfigState& state, const EmitFn& emit, bool reachable,
                         const std::optional<std::string>& error);

std::expected<void, std::string> check_server_reachable(core::ConfigState& state, const EmitFn& emit,
                                                        std::chrono::milliseconds timeout = kProbeTimeout);

// Probes the configured server for the life of the process: at once, then every 15 s while reachable and every
// 3 s while not.
void spawn_connectivity_watcher(std::shared_ptr<core::ConfigState> state, EmitFn emit);

}  // namespace kova::shell
