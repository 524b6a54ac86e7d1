#pragma once
// The browser panel: one outside web page docked on the right of the main window, opened, closed, navigated and
// queried by pages and by the local bridge.
#include "core/state.hpp"
#include "framework/host.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kova::shell {

inline constexpr std::string_view kBrowserPanelLabel = "kova-browser-panel";
inline constexpr std::string_view kBrowserPanelDefaultUrl = "https://chatgpt.com/";

using PanelRect = framework::Rect;

// The panel rectangle for a content area of `physical_width` × `physical_height` at `scale`.
PanelRect browser_panel_rect(double physical_width, double physical_height, double scale);
std::expected<PanelRect, std::string> browser_panel_bounds(framework::Host& app, std::string_view window_label);
std::expected<std::string, std::string> parse_browser_panel_url(const std::optional<std::string>& url);
std::optional<std::string> browser_panel_preset_url(std::string_view name);

void resize_browser_panel(framework::Host& app);
bool browser_panel_status_for_app(core::ConfigState& state);
// These carry their webview work over to the main thread. Called from other threads, each is one step: no other open,
// close, toggle or navigate runs in the middle of it. Once the main loop has ended they fail at once with
// "Main window is not available".
std::expected<void, std::string> browser_panel_open_for_app(framework::Host& app, core::ConfigState& state,
                                                            const std::optional<std::string>& url);
std::expected<void, std::string> browser_panel_close_for_app(framework::Host& app, core::ConfigState& state);
std::expected<bool, std::string> browser_panel_toggle_for_app(framework::Host& app, core::ConfigState& state,
                                                              const std::optional<std::string>& url);
std::expected<void, std::string> browser_panel_navigate_for_app(framework::Host& app, core::ConfigState& state,
                                                                const std::string& url);
std::expected<void, std::string> browser_panel_open_preset(framework::Host& app, core::ConfigState& state,
                                                           std::string_view preset);

}  // namespace kova::shell
