#pragma once
// What features ask of the application: windows and webviews by label, events, menus and the tray, dialogs, the
// clipboard and the main thread. Feature code holds a Host and never sees the toolkit; the application implements
// it, and tests stand in a fake.
#include "framework/clipboard.hpp"
#include "framework/dialogs.hpp"
#include "framework/invoke.hpp"
#include "framework/menu.hpp"
#include "framework/plugin.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::string icon_png;        // PNG bytes; empty for none
  std::vector<MenuItem> menu;  // normal, check, separator and the standard quit item
};

// Where a docked child webview sits: logical pixels, relative to the window's content area.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

// What the hooks the application registers are told.
enum class LoadEvent { Started, Finished };

struct NavigationRequest {
  WebviewRef webview;
  std::string url;
  bool new_window = false;  // the page asked for a new window (target _blank, window.open)
  bool user_gesture = false;
};

enum class PermissionKind { UserMedia, Other };

using Result = std::expected<void, std::string>;

class Host {
 public:
  virtual ~Host() = default;

  // --- any thread ---
  // Delivered, in order, to the webviews whose current document listens to `event` and still holds the listen grant.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  virtual void emit_to(std::string_view webview_label, std::string_view event, const Json& payload) = 0;
  virtual void send_channel(const ChannelRef& channel, const Json& value) = 0;
  // Holds a producer thread back while the pages are behind with what was emitted, at most until `until`, so a
  // producer with a time limit still keeps it; returns at once on the main thread and once the application is
  // exiting.
  virtual void wait_for_delivery_room(std::chrono::steady_clock::time_point until) = 0;
  void wait_for_delivery_room() { wait_for_delivery_room(std::chrono::steady_clock::time_point::max()); }
  virtual void post_to_main(std::function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;
  // Ends the event loop; the exit hooks run once before the loop's caller goes on.
  virtual void exit(int status = 0) = 0;
  // What the plugins' set-up steps placed there, by type.
  virtual ManagedState& managed_state() = 0;

  // --- main thread only, from here on ---
  virtual std::expected<WebviewRef, std::string> create_window(const WindowOptions& options) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual bool has_webview(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual std::optional<std::string> webview_url(std::string_view label) const = 0;
  virtual Result navigate(std::string_view label, std::string_view url) = 0;
  virtual Result eval(std::string_view label, std::string_view script) = 0;
  // Runs `script` in the webview's page and hands its value back as JSON text, or the script's error.
  virtual void evaluate(std::string_view label, std::string_view script,
                        std::function<void(std::expected<std::string, std::string>)> done) = 0;
  virtual Result focus_window(std::string_view label) = 0;
  virtual Result set_menu_bar_visible(std::string_view label, bool visible) = 0;
  virtual Result set_decorations(std::string_view label, bool decorated) = 0;
  virtual std::expected<bool, std::string> is_fullscreen(std::string_view label) const = 0;
  virtual Result set_fullscreen(std::string_view label, bool fullscreen) = 0;
  virtual bool is_focused(std::string_view label) const = 0;
  // A pointer-driven move of the window, as a title bar starts one.
  virtual Result start_drag(std::string_view label) = 0;

  // Child webviews docked inside a window, over its own webview, which they never move or resize.
  virtual std::expected<WebviewRef, std::string> create_child_webview(std::string_view window_label, std::string label,
                                                                      std::string url, Rect bounds) = 0;
  virtual Result set_child_bounds(std::string_view label, Rect bounds) = 0;
  virtual Result set_webview_visible(std::string_view label, bool visible) = 0;
  virtual Result focus_webview(std::string_view label) = 0;
  virtual std::expected<double, std::string> scale_factor(std::string_view window_label) const = 0;
  // The content area in physical pixels.
  virtual std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> inner_size(
      std::string_view window_label) const = 0;

  // The application-wide menu: every window shows it, windows created later too.
  virtual void set_menu(Menu menu) = 0;
  virtual std::optional<Menu> menu() const = 0;
  // Sets the mark of the first check item with `id` in a top-level submenu; false when there is none.
  virtual bool set_menu_item_checked(std::string_view id, bool checked) = 0;
  virtual void on_menu_event(std::function<void(Host&, const std::string& id)> fn) = 0;
  virtual Result set_tray(TrayOptions options) = 0;
  virtual void on_tray_menu_event(std::function<void(Host&, const std::string& id)> fn) = 0;
  virtual void on_tray_click(std::function<void(Host&)> fn) = 0;

  // The native folder chooser over window "main"; `on_answer` runs once on the main thread, or is dropped uncalled
  // when the dialog goes away without an answer.
  virtual void show_folder_dialog(const std::string& title, std::function<void(FolderDialogAnswer)> on_answer) = 0;
  // The clipboard's image, without a nested main loop; `done` runs once, or is dropped when it cannot complete.
  virtual void request_clipboard_image(std::function<void(ClipboardAnswer)> done) = 0;
};

// Runs `fn` on the host's main thread and hands its result back; on the main thread it runs at once, so a
// main-thread caller never waits on itself.
template <typename F>
auto run_on_main(Host& host, F fn) -> std::future<decltype(fn())> {
  using R = decltype(fn());
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto future = task->get_future();
  if (host.is_main_thread()) {
    (*task)();
  } else {
    host.post_to_main([task] { (*task)(); });
  }
  return future;
}

}  // namespace kova::framework
