#pragma once
// The browser panel routes: open, close, toggle, navigate and status of the panel docked in the main window, through
// the desktop shell's panel operations. Each action but status first writes one "[kova-bridge]" line.
#include <optional>
#include <string>
#include <string_view>

#include "local_control_server/routes.hpp"
#include "local_control_server/server_state.hpp"

namespace kova::local_control_server {

// The body of open, toggle and navigate, read by kBrowserUrlRequest.
struct BrowserUrlRequest {
  std::optional<std::string> url{};

  static BrowserUrlRequest from_record(const support::Record& record) { return {record.optional_text("url")}; }
};

// The shell's operations on `app` and `config`; without an application, no_panel_ops().
PanelOps shell_panel_ops(framework::Host* app, core::ConfigState* config);
// Every operation fails with "Main window is not available" and the panel reads as closed.
PanelOps no_panel_ops();

// The text as a double-quoted literal with backslash escapes: \" \\ \n \r \t \0, other control characters as \u{1b}.
std::string debug_quoted(std::string_view text);
// "None", or Some("…") around debug_quoted.
std::string debug_optional(const std::optional<std::string>& text);
// The same escapes without quotes, a double quote left as it is.
std::string escape_unquoted(std::string_view text);

HttpResponse bridge_browser_open(const RouteCall& call);
HttpResponse bridge_browser_close(const RouteCall& call);
HttpResponse bridge_browser_toggle(const RouteCall& call);
HttpResponse bridge_browser_navigate(const RouteCall& call);
HttpResponse bridge_browser_status(const RouteCall& call);

}  // namespace kova::local_control_server
