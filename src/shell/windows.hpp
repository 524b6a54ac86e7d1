#pragma once
// The application's top-level windows after start: focus, extra windows, the two window settings and the toggles,
// and the page commands that move a window around the configured server.
#include "core/state.hpp"
#include "framework/host.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kova::shell {

inline constexpr std::uint64_t kFullscreenDebounceMs = 300;

void focus_main_window(framework::Host& app, core::ConfigState& state);
void trigger_new_window(framework::Host& app, core::ConfigState& state);
std::expected<void, std::string> new_window(framework::Host& app, core::ConfigState& state);
std::expected<void, std::string> open_vimra_window(framework::Host& app, core::ConfigState& state);

// Hides the window's menu bar and, when the setting asks for it, its decorations; never the reverse.
void apply_settings_to_window(framework::Host& app, core::ConfigState& state, std::string_view window_label);

void handle_menu_bar_toggle(framework::Host& app, core::ConfigState& state);
void toggle_menu_bar(framework::Host& app, core::ConfigState& state);
void handle_decorations_toggle(framework::Host& app, core::ConfigState& state);

// True when a request at `now_ms` acts: 300 ms or more after the previous request (which it replaces either way).
bool fullscreen_debounce_passes(std::atomic<std::uint64_t>& last_toggle_ms, std::uint64_t now_ms);
void handle_fullscreen_toggle(framework::Host& app);

std::string settings_address(core::ConfigState& state);
void open_settings(framework::Host& app, core::ConfigState& state);
void navigate_main_window_to_path(framework::Host& app, core::ConfigState& state, std::string_view path);
void open_main_app(framework::Host& app, core::ConfigState& state);

void go_back(framework::Host& app, const framework::WebviewRef& caller);
void go_forward(framework::Host& app, const framework::WebviewRef& caller);
void reload_page(framework::Host& app, const framework::WebviewRef& caller);
std::expected<void, std::string> start_drag_window(framework::Host& app, const framework::WebviewRef& caller);

}  // namespace kova::shell
