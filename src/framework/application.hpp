#pragma once
// Our small desktop-webview framework over GTK 3 and WebKitGTK 4.1: the event loop, windows and webviews by label,
// built-in pages, the page bridge with its permission check, events and channels, and the hooks features register.
// Every member function must be called on the main thread unless it says otherwise.
#include "framework/csp.hpp"
#include "framework/host.hpp"
#include "framework/invoke.hpp"
#include "framework/paths.hpp"
#include "framework/permissions.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::framework {

struct AppContext {
  std::string name;
  std::string version;
  std::string identifier;  // reverse-domain application identifier
  std::vector<WindowOptions> windows;  // created when the event loop is ready
  std::string resource_prefix;         // GResource path of the built-in pages, ending in "/"
  std::string icon_resource;           // GResource path of the application's icon (PNG); empty for none
  CspDirectives csp;
  PermissionTable permissions;
  // What each web process may hold before the engine ends it (web_memory.hpp); none: chosen from the machine's memory.
  std::uint32_t web_memory_limit_mib = 0;
};

class Application final : public Host {
 public:
  explicit Application(AppContext context);
  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Registration, before run().
  void set_command_handler(CommandHandler handler);
  // The names the command handler holds; a call of any other name is answered as not found before the check.
  void set_known_commands(std::vector<std::string> names);
  // Plugins' set-up steps run once, in registration order, before the windows and the set-up hooks.
  void register_plugin(Plugin plugin);
  void on_setup(std::function<void(Application&)> fn);
  void on_exit(std::function<void(Application&)> fn);
  // Return false to stop the navigation; new-window requests that are not stopped load in the requesting webview.
  void on_navigation(std::function<bool(Application&, const NavigationRequest&)> fn);
  void on_page_load(std::function<void(Application&, const WebviewRef&, LoadEvent, const std::string& url)> fn);
  void set_window_state_file(std::function<std::optional<std::string>()> path_provider);
  // Return true to allow, false to deny, none to leave the request to the engine's own handling.
  void on_permission_request(
      std::function<std::optional<bool>(Application&, const WebviewRef&, PermissionKind, const std::string& url)> fn);
  // The folders the application uses, as the pages' folder lookup names them; asked for at each lookup. The
  // engine's cache folder stands for the cache when the application names none.
  void set_app_folders(std::function<AppFolders()> folders);
  // What a page's open-URL request goes through; the opener's error text is the page's answer.
  void set_url_opener(std::function<Result(std::string_view url)> opener);

  // Builds the windows and runs the event loop until exit() or the last window closes; returns the exit status.
  int run();

  // Host.
  void emit(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view webview_label, std::string_view event, const Json& payload) override;
  void send_channel(const ChannelRef& channel, const Json& value) override;
  using Host::wait_for_delivery_room;
  void wait_for_delivery_room(std::chrono::steady_clock::time_point until) override;
  // Bytes emitted that the pages have not taken yet (any thread).
  std::size_t delivery_backlog() const;
  void post_to_main(std::function<void()> fn) override;
  bool is_main_thread() const override;
  void exit(int status = 0) override;
  ManagedState& managed_state() override { return managed_; }

  std::expected<WebviewRef, std::string> create_window(const WindowOptions& options) override;
  bool has_window(std::string_view label) const override;
  bool has_webview(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  std::optional<std::string> webview_url(std::string_view label) const override;
  Result navigate(std::string_view label, std::string_view url) override;
  Result eval(std::string_view label, std::string_view script) override;
  void evaluate(std::string_view label, std::string_view script,
                std::function<void(std::expected<std::string, std::string>)> done) override;
  Result focus_window(std::string_view label) override;
  Result set_menu_bar_visible(std::string_view label, bool visible) override;
  Result set_decorations(std::string_view label, bool decorated) override;
  std::expected<bool, std::string> is_fullscreen(std::string_view label) const override;
  Result set_fullscreen(std::string_view label, bool fullscreen) override;
  bool is_focused(std::string_view label) const override;
  Result start_drag(std::string_view label) override;

  std::expected<WebviewRef, std::string> create_child_webview(std::string_view window_label, std::string label,
                                                              std::string url, Rect bounds) override;
  Result set_child_bounds(std::string_view label, Rect bounds) override;
  Result set_webview_visible(std::string_view label, bool visible) override;
  Result focus_webview(std::string_view label) override;
  std::expected<double, std::string> scale_factor(std::string_view window_label) const override;
  std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> inner_size(
      std::string_view window_label) const override;

  void set_menu(Menu menu) override;
  std::optional<Menu> menu() const override;
  bool set_menu_item_checked(std::string_view id, bool checked) override;
  void on_menu_event(std::function<void(Host&, const std::string& id)> fn) override;
  Result set_tray(TrayOptions options) override;
  void on_tray_menu_event(std::function<void(Host&, const std::string& id)> fn) override;
  void on_tray_click(std::function<void(Host&)> fn) override;

  void show_folder_dialog(const std::string& title, std::function<void(FolderDialogAnswer)> on_answer) override;
  void request_clipboard_image(std::function<void(ClipboardAnswer)> done) override;

  std::vector<std::string> webview_labels() const;
  const AppContext& context() const;
  // The GTK objects behind a label, for framework code and tests that look at a window's widgets.
  void* native_window(std::string_view label) const;
  void* native_webview(std::string_view label) const;
  // How many objects the webview's current documents (the top one and its frames') made through the framework's
  // commands still live.
  std::size_t page_resource_count(std::string_view label) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::vector<Plugin> plugins_;
  ManagedState managed_;
};

}  // namespace kova::framework
