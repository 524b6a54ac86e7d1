/*
 * Carries browser panel requests to the PanelOps callbacks in the server state and turns their
 * results into JSON. An action handler logs the request, with its url if it takes one, calls one
 * operation and answers with the open state, a plain ok, or a 500 holding the operation's error
 * text. Logged urls pass through escaped(), so a newline in a url cannot split a log line.
 * no_panel_ops() fills the same callbacks with fixed failures, which lets the handlers call them
 * without a check.
 */
#include "local_control_server/panel_routes.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/product.hpp"

namespace kova::local_control_server {
namespace {

constexpr const char* kNoMainWindow = "Main window is not available";

// Backslash escapes of the control characters (C0, DEL and C1) and of the backslash; of the double quote too when
// `quote` is set. Texts reach here as valid UTF-8, so a C1 control is the byte pair C2 80..9F.
std::string escaped(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size() + 2);
  auto code = [&out](unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u{%x}", value);
    out += buffer;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\\': out += "\\\\"; continue;
      case '"':
        out += quote ? "\\\"" : "\"";
        continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      code(byte);
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      code(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

void log_line(const RouteCall& call, std::string line) {
  if (call.state.log) call.state.log(line);
}

HttpResponse failure(const std::string& error) {
  return json_response(nlohmann::json{{"error", error}, {"ok", false}}, 500);
}

HttpResponse open_answer(bool open) { return json_response(nlohmann::json{{"ok", true}, {"open", open}}); }

// Dereferences call.body, so it is for handlers whose route has a record spec; close and status
// are called with a null body.
std::optional<std::string> url_of(const RouteCall& call) { return BrowserUrlRequest::from_record(*call.body).url; }

}  // namespace

PanelOps no_panel_ops() {
  // The closures hold their own copies of this lambda, so they may outlive the call. Its
  // std::unexpected converts to the void and the bool result alike, which is why each closure
  // spells out its return type.
  auto missing = [] { return std::unexpected(std::string(kNoMainWindow)); };
  return PanelOps{
      .open = [missing](const std::optional<std::string>&) -> std::expected<void, std::string> { return missing(); },
      .close = [missing]() -> std::expected<void, std::string> { return missing(); },
      .toggle = [missing](const std::optional<std::string>&) -> std::expected<bool, std::string> { return missing(); },
      .navigate = [missing](const std::string&) -> std::expected<void, std::string> { return missing(); },
      .status = [] { return false; },
  };
}

std::string debug_quoted(std::string_view text) { return "\"" + escaped(text, true) + "\""; }

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quoted(*text) + ")" : std::string("None");
}

std::string escape_unquoted(std::string_view text) { return escaped(text, false); }

HttpResponse bridge_browser_open(const RouteCall& call) {
  const auto url = url_of(call);
  log_line(call, "[kova-bridge] browser_open url=" + debug_optional(url));
  if (auto opened = call.state.panel.open(url); !opened) return failure(opened.error());
  return open_answer(true);
}

HttpResponse bridge_browser_close(const RouteCall& call) {
  log_line(call, "[kova-bridge] browser_close");
  if (auto closed = call.state.panel.close(); !closed) return failure(closed.error());
  return open_answer(false);
}

HttpResponse bridge_browser_toggle(const RouteCall& call) {
  const auto url = url_of(call);
  log_line(call, "[kova-bridge] browser_toggle url=" + debug_optional(url));
  // The answer passes on the operation's own result, whereas open and close answer a fixed true or
  // false.
  auto open = call.state.panel.toggle(url);
  if (!open) return failure(open.error());
  return open_answer(*open);
}

HttpResponse bridge_browser_navigate(const RouteCall& call) {
  const auto url = url_of(call);
  // A missing url is refused before the log line is written and before the panel is asked.
  if (!url) return json_response(nlohmann::json{{"error", "url is required"}, {"ok", false}}, 400);
  log_line(call, "[kova-bridge] browser_navigate url=" + escape_unquoted(*url));
  if (auto navigated = call.state.panel.navigate(*url); !navigated) return failure(navigated.error());
  return json_response(nlohmann::json{{"ok", true}});
}

HttpResponse bridge_browser_status(const RouteCall& call) {
  return json_response(nlohmann::json{{"automation", "panel_open_navigate_status_v1"},
                                      {"ok", true},
                                      {"open", call.state.panel.status()},
                                      {"surface", std::string(core::kFrameworkName) + "_child_webview"}});
}

}  // namespace kova::local_control_server
