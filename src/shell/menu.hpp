#pragma once
// The application menu and the tray icon, and what their items do.
#include "core/state.hpp"
#include "framework/host.hpp"
#include "framework/menu.hpp"

#include <expected>
#include <optional>
#include <string>

namespace kova::shell {

// Adds the application's items to a starting menu (the framework's default one when there is none).
framework::Menu build_app_menu(std::optional<framework::Menu> starting, core::ConfigState& state);
std::expected<void, std::string> setup_app_menu(framework::Host& app, core::ConfigState& state);

framework::TrayOptions tray_options(std::string icon_png);
std::expected<void, std::string> setup_tray_icon(framework::Host& app);

void register_desktop_menu_events(framework::Host& app, core::ConfigState& state);
void handle_menu_event(framework::Host& app, core::ConfigState& state, const std::string& id);
void handle_tray_menu_event(framework::Host& app, core::ConfigState& state, const std::string& id);

}  // namespace kova::shell
