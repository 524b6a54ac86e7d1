#pragma once
// Our small desktop-webview framework over GTK 3 and WebKitGTK 4.1: the event loop, windows and webviews by label,
// built-in pages, the page bridge with its permission check, events and channels, and the hooks features register.
// Every member function must be called on the main thread unless it says otherwise.
#include "framework/csp.hpp"
#include "framework/invoke.hpp"
#include "framework/menu.hpp"
#include "framework/permissions.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::framework {

struct Rgba {
  unsigned char r = 255, g = 255, b = 255, a = 255;
};

struct WindowOptions {
  std::string label;
  std::string url;  // absolute, or a path of the built-in pages such as "index.html"
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  std::optional<Rgba> background;
  bool decorations = true;
  bool resizable = true;
  bool focus = true;
  bool bridge = true;  // false: the page gets no page bridge at all
};

struct AppContext {
  std::string name;
  std::string version;
  std::string identifier;  // reverse-domain application identifier
  std::vector<WindowOptions> windows;  // created when the event loop is ready
  std::string resource_prefix;         // GResource path of the built-in pages, ending in "/"
  CspDirectives csp;
  PermissionTable permissions;
};

enum class LoadEvent { Started, Finished };

struct NavigationRequest {
  WebviewRef webview;
  std::string url;
  bool new_window = false;  // the page asked for a new window (target _blank, window.open)
  bool user_gesture = false;
};

// What a page asked to emit, or what the host emits.
struct EventTarget {
  std::optional<std::string> webview_label;  // none: every listening webview
};

enum class PermissionKind { UserMedia, Other };

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::string icon_png;  // PNG bytes; empty for none
  std::vector<MenuItem> menu;  // normal, check, separator and the standard quit item
};

// The handle features hold: queries and actions on windows, webviews and events. Thread-safe calls say so.
class Application {
 public:
  explicit Application(AppContext context);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Registration, before run().
  void set_command_handler(CommandHandler handler);
  // The names the command handler holds; a call of any other name is answered as not found before the check.
  void set_known_commands(std::vector<std::string> names);
  void on_setup(std::function<void(Application&)> fn);
  void on_exit(std::function<void(Application&)> fn);
  // Return false to stop the navigation; new-window requests that are not stopped load in the requesting webview.
  void on_navigation(std::function<bool(Application&, const NavigationRequest&)> fn);
  void on_page_load(std::function<void(Application&, const WebviewRef&, LoadEvent, const std::string& url)> fn);
  void set_window_state_file(std::function<std::optional<std::string>()> path_provider);
  // Return true to allow, false to deny, none to leave the request to the engine's own handling.
  void on_permission_request(
      std::function<std::optional<bool>(Application&, const WebviewRef&, PermissionKind, const std::string& url)> fn);
  void on_menu_event(std::function<void(Application&, const std::string& id)> fn);
  void on_tray_menu_event(std::function<void(Application&, const std::string& id)> fn);
  void on_tray_click(std::function<void(Application&)> fn);

  // Builds the windows and runs the event loop until exit() or the last window closes; returns the exit status.
  int run();
  // Ends the event loop; the exit hooks run once before run() returns. Thread-safe.
  void exit(int status = 0);

  // Events (thread-safe): delivered, in order, to the webviews whose current document listens to `event` and whose
  // page still holds the listen grant.
  void emit(std::string_view event, const Json& payload);
  void emit_to(std::string_view webview_label, std::string_view event, const Json& payload);
  void send_channel(const ChannelRef& channel, const Json& value);
  // Holds a producer thread back while the pages are behind with what was emitted; returns at once on the main
  // thread and once the application is exiting. Thread-safe.
  void wait_for_delivery_room();

  // What a page's open-URL request goes through; the opener's error text is the page's answer.
  void set_url_opener(std::function<std::expected<void, std::string>(std::string_view url)> opener);

  // Windows and webviews.
  std::expected<WebviewRef, std::string> create_window(const WindowOptions& options);
  bool has_webview(std::string_view label) const;
  std::optional<std::string> webview_url(std::string_view label) const;
  std::expected<void, std::string> navigate(std::string_view label, std::string_view url);
  std::expected<void, std::string> eval(std::string_view label, std::string_view script);
  // Runs `script` in the webview's page and hands its value back as JSON text, or the script's error.
  void evaluate(std::string_view label, std::string_view script,
                std::function<void(std::expected<std::string, std::string>)> done);
  std::expected<void, std::string> focus_window(std::string_view label);
  std::vector<std::string> webview_labels() const;
  std::vector<std::string> window_labels() const;

  // The application-wide menu: every window shows it, windows created later too.
  void set_menu(Menu menu);
  std::optional<Menu> menu() const;
  // Sets the mark of the first check item with `id` in a top-level submenu; false when there is none.
  bool set_menu_item_checked(std::string_view id, bool checked);
  std::expected<void, std::string> set_tray(TrayOptions options);

  // Window operations, by the label of the window.
  std::expected<void, std::string> set_menu_bar_visible(std::string_view label, bool visible);
  std::expected<void, std::string> set_decorations(std::string_view label, bool decorated);
  std::expected<bool, std::string> is_fullscreen(std::string_view label) const;
  std::expected<void, std::string> set_fullscreen(std::string_view label, bool fullscreen);
  bool is_focused(std::string_view label) const;
  // A pointer-driven move of the window, as a title bar starts one.
  std::expected<void, std::string> start_drag(std::string_view label);
  bool has_window(std::string_view label) const;

  // Child webviews docked inside a window (over its own webview, which they never move or resize).
  struct Rect {
    double x = 0, y = 0, width = 0, height = 0;  // logical pixels, relative to the window's content area
  };
  std::expected<WebviewRef, std::string> create_child_webview(std::string_view window_label, std::string label,
                                                              std::string url, Rect bounds);
  std::expected<void, std::string> set_child_bounds(std::string_view label, Rect bounds);
  std::expected<void, std::string> set_webview_visible(std::string_view label, bool visible);
  std::expected<void, std::string> focus_webview(std::string_view label);
  std::expected<double, std::string> scale_factor(std::string_view window_label) const;
  // The content area in physical pixels.
  std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> inner_size(std::string_view window_label) const;

  const AppContext& context() const;
  // The GTK objects behind a label, for framework code that extends a window (menus, docked webviews).
  void* native_window(std::string_view label) const;
  void* native_webview(std::string_view label) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kova::framework
