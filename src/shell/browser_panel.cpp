/*
 * Docks a child webview at the right edge of the main window and keeps a flag that says whether it
 * is shown. The public calls first take the step lock, then hand their webview work to the main
 * thread and wait for it; the flag changes only after that work succeeded. Closing hides the
 * webview rather than destroying it, so a later open finds it again. Addresses pass through one
 * parser that lets only http and https through.
 */
#include "shell/browser_panel.hpp"

#include "support/unicode.hpp"
#include "support/url.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <mutex>

namespace kova::shell {

namespace {

using Outcome = std::expected<void, std::string>;

constexpr const char* kNoMainWindow = "Main window is not available";
// How often a caller waiting for the main thread looks whether the loop has ended meanwhile.
constexpr auto kLoopEndCheck = std::chrono::milliseconds(20);

// Runs `fn` on the main thread and waits for its result, unless the main loop ends first: work posted after that
// never runs. `fn` may outlive the wait, so it captures by value what it uses.
template <typename F>
auto on_main(framework::Host& host, core::ConfigState& state, F fn) -> decltype(fn()) {
  using R = decltype(fn());
  // R must be a std::expected with a string error, since this text is returned in place of fn's
  // result.
  if (state.main_loop_ended) return R(std::unexpected(kNoMainWindow));
  auto result = framework::run_on_main(host, std::move(fn));
  // A plain get() could block forever if the loop ended after the work was posted, so the wait is
  // cut into short slices with a look at the flag between them.
  while (result.wait_for(kLoopEndCheck) != std::future_status::ready) {
    if (state.main_loop_ended) return R(std::unexpected(kNoMainWindow));
  }
  try {
    return result.get();
  } catch (const std::future_error&) {
    // The loop dropped the work without running it.
    return R(std::unexpected(kNoMainWindow));
  }
}

// Open, close, toggle and navigate each run as one step for every caller, pages and the bridge alike, so two
// toggles at once never both open. The main thread never takes it: a step holding it may be waiting for the main
// thread.
std::unique_lock<std::mutex> one_step(framework::Host& host) {
  static std::mutex steps;
  // An empty lock owns no mutex and releases nothing, so callers can hold the result the same way
  // on either thread.
  if (host.is_main_thread()) return {};
  return std::unique_lock(steps);
}

// Called after the webview work has succeeded and while the caller still holds its step, so the
// next step sees the flag that matches the panel.
void set_flag(core::ConfigState& state, bool open) {
  std::lock_guard lock(state.browser_panel_visible.lock);
  state.browser_panel_visible.value = open;
}

}  // namespace

// Works in logical units: 34% of the width, kept between 360 and 560, at full height. A 2400 by
// 1600 area at scale 2 is 1200 by 800, giving a width of 408 at x 792. A logical width of 900
// gives 306, raised to 360; 2000 gives 680, cut to 560. scale must not be zero.
PanelRect browser_panel_rect(double physical_width, double physical_height, double scale) {
  const double W = physical_width / scale;
  const double H = physical_height / scale;
  double w = 0.34 * W;
  w = std::max(w, 360.0);
  w = std::min(w, 560.0);
  // Comes last so that it wins over the 360 minimum: in a window 300 wide the panel takes all 300
  // and starts at x 0.
  w = std::min(w, W);
  return PanelRect{std::max(0.0, W - w), 0.0, w, H};
}

std::expected<PanelRect, std::string> browser_panel_bounds(framework::Host& app, std::string_view window_label) {
  auto scale = app.scale_factor(window_label);
  if (!scale) return std::unexpected(scale.error());
  auto size = app.inner_size(window_label);
  if (!size) return std::unexpected(size.error());
  return browser_panel_rect(size->first, size->second, *scale);
}

std::expected<std::string, std::string> parse_browser_panel_url(const std::optional<std::string>& url) {
  std::string text;
  const std::string_view trimmed = url ? support::trim(*url) : std::string_view();
  if (trimmed.empty()) {
    text = kBrowserPanelDefaultUrl;
  } else if (trimmed.find("://") != std::string_view::npos) {
    text = trimmed;
  } else {
    text = "https://" + std::string(trimmed);
  }
  auto parsed = support::Url::parse(text);
  if (!parsed) return std::unexpected("Invalid browser URL: " + parsed.error());
  if (parsed->scheme() != "http" && parsed->scheme() != "https")
    return std::unexpected("Browser panel only supports http and https URLs");
  return parsed->href();
}

std::optional<std::string> browser_panel_preset_url(std::string_view name) {
  std::string key(support::trim(name));
  if (key.empty()) return std::nullopt;
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the cast to unsigned char.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (key == "chatgpt" || key == "chat-gpt") return std::string(kBrowserPanelDefaultUrl);
  if (key == "claude") return "https://claude.ai/new";
  if (key == "github" || key == "git-hub") return "https://github.com/";
  if (key == "linkedin" || key == "linked-in") return "https://www.linkedin.com/";
  return std::nullopt;
}

// Does nothing when the window or the panel is missing. Failures are dropped, so the panel keeps
// its old place and the open or navigate that called this goes on.
void resize_browser_panel(framework::Host& app) {
  if (!app.has_window("main") || !app.has_webview(kBrowserPanelLabel)) return;
  auto bounds = browser_panel_bounds(app, "main");
  if (!bounds) return;
  (void)app.set_child_bounds(kBrowserPanelLabel, *bounds);
}

bool browser_panel_status_for_app(core::ConfigState& state) {
  std::lock_guard lock(state.browser_panel_visible.lock);
  return state.browser_panel_visible.value;
}

namespace {

// Creates the webview on first use and afterwards shows the existing one again. url is parsed only
// when a webview is created; one that already exists keeps the page it has.
Outcome open_panel(framework::Host& app, core::ConfigState& state, const std::optional<std::string>& url) {
  // url is copied because the work may still be queued after the caller has stopped waiting and
  // its string is gone.
  auto opened = on_main(app, state, [&app, url]() -> Outcome {
    if (!app.has_window("main")) return std::unexpected(kNoMainWindow);
    if (!app.has_webview(kBrowserPanelLabel)) {
      auto address = parse_browser_panel_url(url);
      if (!address) return std::unexpected(address.error());
      auto bounds = browser_panel_bounds(app, "main");
      if (!bounds) return std::unexpected(bounds.error());
      auto created = app.create_child_webview("main", std::string(kBrowserPanelLabel), *address, *bounds);
      if (!created) return std::unexpected(created.error());
    }
    // The window may have changed size since an existing webview was last placed, so it is fitted
    // again before it is shown.
    resize_browser_panel(app);
    if (auto shown = app.set_webview_visible(kBrowserPanelLabel, true); !shown) return shown;
    return app.focus_webview(kBrowserPanelLabel);
  });
  if (!opened) return opened;
  // Reached only when showing and focusing both worked; after a failure the flag keeps its earlier
  // value.
  set_flag(state, true);
  return {};
}

Outcome close_panel(framework::Host& app, core::ConfigState& state) {
  auto hidden = on_main(app, state, [&app]() -> Outcome {
    // A panel that was never created counts as closed, so closing twice or before the first open
    // succeeds.
    if (!app.has_webview(kBrowserPanelLabel)) return {};
    return app.set_webview_visible(kBrowserPanelLabel, false);
  });
  if (!hidden) return hidden;
  set_flag(state, false);
  return {};
}

Outcome navigate_panel(framework::Host& app, core::ConfigState& state, const std::string& url) {
  // Parsed before going to the main thread, so a bad address fails at once, even when no panel
  // exists.
  auto address = parse_browser_panel_url(url);
  if (!address) return std::unexpected(address.error());
  return on_main(app, state, [&app, address = std::move(*address)]() -> Outcome {
    // Tests that the webview exists, not that it is visible: a hidden panel is navigated and stays
    // hidden.
    if (!app.has_webview(kBrowserPanelLabel)) return std::unexpected("Browser panel is not open");
    if (auto navigated = app.navigate(kBrowserPanelLabel, address); !navigated) return navigated;
    resize_browser_panel(app);
    return {};
  });
}

}  // namespace

Outcome browser_panel_open_for_app(framework::Host& app, core::ConfigState& state,
                                   const std::optional<std::string>& url) {
  auto step = one_step(app);
  return open_panel(app, state, url);
}

Outcome browser_panel_close_for_app(framework::Host& app, core::ConfigState& state) {
  auto step = one_step(app);
  return close_panel(app, state);
}

// Returns the new state: true after opening, false after closing.
std::expected<bool, std::string> browser_panel_toggle_for_app(framework::Host& app, core::ConfigState& state,
                                                              const std::optional<std::string>& url) {
  auto step = one_step(app);
  // Read while the step is held. Of two toggles from other threads on a closed panel, the first
  // opens it and sets the flag before the second looks, so the second closes it.
  if (browser_panel_status_for_app(state)) {
    if (auto closed = close_panel(app, state); !closed) return std::unexpected(closed.error());
    return false;
  }
  if (auto opened = open_panel(app, state, url); !opened) return std::unexpected(opened.error());
  return true;
}

Outcome browser_panel_navigate_for_app(framework::Host& app, core::ConfigState& state, const std::string& url) {
  auto step = one_step(app);
  return navigate_panel(app, state, url);
}

Outcome browser_panel_open_preset(framework::Host& app, core::ConfigState& state, std::string_view preset) {
  auto address = browser_panel_preset_url(preset);
  // An unknown name fails before the step is taken, so it never waits for another caller.
  if (!address) return std::unexpected("Unknown browser panel preset");
  auto step = one_step(app);
  // Uses the inner functions because the step is already held; the public ones would lock the same
  // non-recursive mutex again on this thread.
  if (browser_panel_status_for_app(state)) return navigate_panel(app, state, *address);
  return open_panel(app, state, *address);
}

}  // namespace kova::shell
