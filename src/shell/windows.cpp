/*
 * Opens further top-level windows on the configured server, applies the two saved window settings
 * and moves the main window between pages. The configuration is shared state: toggles change it
 * under an exclusive lock, release that lock and then push the new value to the open windows,
 * while readers take a shared lock. Windows are created on the main thread, either with the caller
 * waiting for the result or from a background task that drops errors. Extra windows get a random
 * label, so code that looks for "main" does not find them.
 */
#include "shell/windows.hpp"

#include "framework/tasks.hpp"
#include "shell/navigation.hpp"
#include "support/url.hpp"
#include "support/uuid.hpp"

namespace kova::shell {

namespace {

// Windows start without focus, so a caller that wants the new window in front has to focus it
// itself, as trigger_new_window does.
framework::WindowOptions webview_window(std::string label, std::string title, std::string url) {
  framework::WindowOptions options;
  options.label = std::move(label);
  options.title = std::move(title);
  options.url = std::move(url);
  options.width = 1200;
  options.height = 800;
  options.min_width = 800;
  options.min_height = 600;
  options.background = framework::Rgba{26, 26, 46, 255};
  options.focus = false;
  return options;
}

// A system clock set before the epoch gives 0, because the cast to unsigned would turn a negative
// count into a huge time.
std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Time of the latest fullscreen request, accepted or not. The initial 0 lets the first request
// through under any ordinary clock.
std::atomic<std::uint64_t> g_last_toggle_ms{0};

// Builds one of the app's extra windows on the main thread and applies the window settings to it.
std::expected<void, std::string> open_webview_window(framework::Host& app, core::ConfigState& state,
                                                     const std::string& label, const char* title,
                                                     const std::string& url) {
  // Capturing by reference works only because get() blocks until the lambda has run; without that
  // wait, label, title and url could be gone by then.
  return framework::run_on_main(app, [&]() -> std::expected<void, std::string> {
           auto created = app.create_window(webview_window(label, title, url));
           if (!created) return std::unexpected(created.error());
           apply_settings_to_window(app, state, label);
           return {};
         })
      .get();
}

// Inverts one switch of the configuration and saves it; a failed save keeps the new value in memory.
bool flip_and_save(core::ConfigState& state, bool core::AppConfig::*flag) {
  // Held exclusively across the flip, the save and the read of the result, so two toggles at once
  // cannot lose a flip or save in the wrong order. Callers touch the windows only after it is
  // released.
  std::unique_lock lock(state.config.lock);
  state.config.value.*flag = !(state.config.value.*flag);
  (void)core::save_config(state.config.value);
  return state.config.value.*flag;
}

}  // namespace

void apply_settings_to_window(framework::Host& app, core::ConfigState& state, std::string_view window_label) {
  // The shared lock stays held through the host calls below, so nothing they run on this thread
  // may take it exclusively.
  std::shared_lock lock(state.config.lock);
  (void)app.set_menu_bar_visible(window_label, false);
  if (state.config.value.hide_window_decorations) (void)app.set_decorations(window_label, false);
}

// Returns before the window exists. Unlike new_window, it reports neither a bad server URL nor a
// failed creation, and it focuses the window once it is there.
void trigger_new_window(framework::Host& app, core::ConfigState& state) {
  const std::string server_url = state.server_url();
  // The state and the application live as long as the process, so the task may hold them by reference.
  framework::TaskRuntime::global().spawn([&app, &state, server_url] {
    const std::string label = "kova-" + support::uuid_v4();
    auto url = support::Url::parse(server_url);
    if (!url) return;
    // Captures label and href by value. The wait keeps the background task, not the caller of
    // trigger_new_window, busy until the main thread is done.
    framework::run_on_main(app, [&app, &state, label, href = url->href()] {
      auto created = app.create_window(webview_window(label, "Kova", href));
      if (!created) return;
      apply_settings_to_window(app, state, label);
      (void)app.focus_window(label);
    }).wait();
  });
}

std::expected<void, std::string> new_window(framework::Host& app, core::ConfigState& state) {
  // Uses the server URL as it is at the time of the call and opens its parsed, normalised form
  // rather than the raw string.
  const std::string server_url = state.server_url();
  auto url = support::Url::parse(server_url);
  if (!url) return std::unexpected("Invalid URL: " + url.error());
  return open_webview_window(app, state, "kova-" + support::uuid_v4(), "Kova", url->href());
}

// Same path as new_window, but at a fixed page of the server and with its own label prefix, which
// tells these windows apart from the "kova-" ones.
std::expected<void, std::string> open_vimra_window(framework::Host& app, core::ConfigState& state) {
  auto address = build_navigation_url(state.server_url(), "/api/vimra/launch");
  if (!address) return std::unexpected("Invalid server URL");
  return open_webview_window(app, state, "vimra-" + support::uuid_v4(), "Vimra", *address);
}

void focus_main_window(framework::Host& app, core::ConfigState& state) {
  // The replacement window gets a "kova-" label, not "main", so this test stays false for later
  // calls as well.
  if (!app.has_window("main")) {
    trigger_new_window(app, state);
    return;
  }
  (void)app.focus_window("main");
}

void handle_menu_bar_toggle(framework::Host& app, core::ConfigState& state) {
  const bool shown = flip_and_save(state, &core::AppConfig::show_menu_bar);
  // Works on every open window, with the value flip_and_save returned and no lock held.
  for (const auto& label : app.window_labels()) (void)app.set_menu_bar_visible(label, shown);
}

void toggle_menu_bar(framework::Host& app, core::ConfigState& state) {
  handle_menu_bar_toggle(app, state);
  bool shown = false;
  {
    // The handler returns nothing, so the value is read back for the check mark. The inner scope
    // drops the lock before the host is called.
    std::shared_lock lock(state.config.lock);
    shown = state.config.value.show_menu_bar;
  }
  (void)app.set_menu_item_checked("show_menu_bar", shown);
}

void handle_decorations_toggle(framework::Host& app, core::ConfigState& state) {
  const bool hidden = flip_and_save(state, &core::AppConfig::hide_window_decorations);
  // The setting says whether to hide, the host call whether to show, hence the negation.
  for (const auto& label : app.window_labels()) (void)app.set_decorations(label, !hidden);
}

// The exchange stores each request's time even when it is refused, so a held key keeps pushing the
// limit forward. After an accepted request at 1000, those at 1200 and 1450 are 200 and 250 ms late
// and fail; one at 1750 is exactly 300 ms after the last and passes. A clock that went back counts
// as 0 ms elapsed and also fails.
bool fullscreen_debounce_passes(std::atomic<std::uint64_t>& last_toggle_ms, std::uint64_t now) {
  const std::uint64_t previous = last_toggle_ms.exchange(now);
  const std::uint64_t elapsed = now < previous ? 0 : now - previous;
  return elapsed >= kFullscreenDebounceMs;
}

void handle_fullscreen_toggle(framework::Host& app) {
  if (!fullscreen_debounce_passes(g_last_toggle_ms, now_ms())) return;
  std::optional<std::string> target;
  for (const auto& label : app.window_labels()) {
    if (app.is_focused(label)) {
      target = label;
      break;
    }
  }
  // With no focused window the main one is used; if that is missing too, the request does nothing,
  // though it has already restarted the debounce.
  if (!target && app.has_window("main")) target = "main";
  if (!target) return;
  // When the current state cannot be read, the window is sent to fullscreen.
  auto fullscreen = app.is_fullscreen(*target);
  (void)app.set_fullscreen(*target, fullscreen ? !*fullscreen : true);
}

std::string settings_address(core::ConfigState& state) {
  std::optional<std::string> origin;
  {
    std::shared_lock lock(state.current_origin.lock);
    origin = state.current_origin.value;
  }
  if (origin) {
    if (auto url = support::Url::parse(*origin)) {
      url->set_query(std::nullopt);
      url->set_fragment("settings");
      url->set_pathname("/");
      return url->href();
    }
  }
  return "kova://localhost/#settings";
}

void open_settings(framework::Host& app, core::ConfigState& state) {
  const std::string address = settings_address(state);
  if (!app.has_window("main")) return;
  (void)app.navigate("main", address);
}

void navigate_main_window_to_path(framework::Host& app, core::ConfigState& state, std::string_view path) {
  const std::string server_url = state.server_url();
  // Neither a missing main window nor an address that cannot be built is reported.
  if (!app.has_window("main")) return;
  if (auto address = build_navigation_url(server_url, path)) (void)app.navigate("main", *address);
}

// If "main" is missing, the first call starts a new window at the server URL and the second finds
// nothing to navigate.
void open_main_app(framework::Host& app, core::ConfigState& state) {
  focus_main_window(app, state);
  navigate_main_window_to_path(app, state, "/");
}

void go_back(framework::Host& app, const framework::WebviewRef& caller) {
  (void)app.eval(caller.window_label, "window.history.back()");
}

void go_forward(framework::Host& app, const framework::WebviewRef& caller) {
  (void)app.eval(caller.window_label, "window.history.forward()");
}

void reload_page(framework::Host& app, const framework::WebviewRef& caller) {
  (void)app.eval(caller.window_label, "window.location.reload()");
}

std::expected<void, std::string> start_drag_window(framework::Host& app, const framework::WebviewRef& caller) {
  // Blocks the caller until the main thread has started the drag, which keeps the captured
  // references alive and lets its error be returned.
  return framework::run_on_main(app, [&] { return app.start_drag(caller.window_label); }).get();
}

}  // namespace kova::shell
