/*
 * Binds the browser panel operations to the desktop shell through closures that keep plain
 * pointers to the host and the config, so both must outlive the returned operations.
 */
#include "core/state.hpp"
#include "local_control_server/panel_routes.hpp"
#include "shell/browser_panel.hpp"

namespace kova::local_control_server {

PanelOps shell_panel_ops(framework::Host* app, core::ConfigState* config) {
  // The closures dereference these pointers unchecked, so one missing pointer is enough to choose
  // the fallback.
  if (app == nullptr || config == nullptr) return no_panel_ops();
  return PanelOps{
      .open = [app, config](const std::optional<std::string>& url) {
        return shell::browser_panel_open_for_app(*app, *config, url);
      },
      .close = [app, config] { return shell::browser_panel_close_for_app(*app, *config); },
      .toggle = [app, config](const std::optional<std::string>& url) {
        return shell::browser_panel_toggle_for_app(*app, *config, url);
      },
      .navigate = [app, config](const std::string& url) {
        return shell::browser_panel_navigate_for_app(*app, *config, url);
      },
      .status = [config] { return shell::browser_panel_status_for_app(*config); },
  };
}

}  // namespace kova::local_control_server
