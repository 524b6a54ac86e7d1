/*
 * Runs on each webview load event: it works out which scripts to inject, updates the recorded
 * current page and reapplies window settings. handle_page_load does the framework calls, while
 * prepare_page_load takes plain values and returns the script list, so the decisions can be
 * exercised without a running webview. The page recorded here is what the navigation policy later
 * compares destinations with.
 */
#include "shell/page_load.hpp"

#include "shell/navigation_policy.hpp"
#include "shell/windows.hpp"
#include "support/url.hpp"

#include <algorithm>
#include <iostream>

namespace kova::shell {

namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

// Tells a webview that does not exist from one that has no address yet; the text ends up in the
// debug log.
std::expected<std::string, std::string> read_current_url(const framework::Host& app, std::string_view label) {
  if (auto url = app.webview_url(label)) return *url;
  if (!app.has_webview(label)) return std::unexpected("Webview " + std::string(label) + " not found");
  return std::unexpected(std::string("the webview has no URL yet"));
}

}  // namespace

bool is_vimra_window_label(std::string_view label) { return label.starts_with("vimra-"); }

// The connectivity overlay waits for the finished event. A finished app page outside a vimra
// window, with debug off, gets four scripts: link intercept, verification patch, overlay, menu
// keys. The same page at its start gets three.
std::vector<InjectedScript> scripts_for_page_load(framework::LoadEvent event, bool app_page, bool vimra_window,
                                                  bool debug_mode) {
  std::vector<InjectedScript> scripts{InjectedScript::ChatLinkIntercept, InjectedScript::WaitingOnVerificationPatch};
  if (event == framework::LoadEvent::Finished && app_page && !vimra_window)
    scripts.push_back(InjectedScript::ConnectivityOverlay);
  if (debug_mode) scripts.push_back(InjectedScript::ConsoleCapture);
  scripts.push_back(InjectedScript::MenuKeyHandler);
  return scripts;
}

// Two addresses are in play: the event's payload URL decides whether this is an app page, but the
// webview's own current URL is what gets recorded.
std::vector<InjectedScript> prepare_page_load(core::ConfigState& state, std::string_view webview_label,
                                              framework::LoadEvent event, std::string_view payload_url,
                                              const std::expected<std::string, std::string>& current_url) {
  const bool vimra_window = is_vimra_window_label(webview_label);
  const bool app_page = is_app_page_url(state, payload_url);
  if (state.debug_mode) {
    std::cerr << "[nav-debug] page_load webview=" << webview_label
              << " event=" << (event == framework::LoadEvent::Started ? "Started" : "Finished")
              << " payload_url=" << payload_url << " is_vimra_window=" << flag(vimra_window) << "\n";
  }
  // A failed read is carried over as a parse failure, so one branch below handles both. Neither
  // stops the scripts from being chosen.
  const auto current = current_url ? support::Url::parse(*current_url)
                                   : std::expected<support::Url, std::string>(std::unexpect, current_url.error());
  if (!current) {
    if (state.debug_mode)
      std::cerr << "[nav-debug] page_load current_url_read_failed webview=" << webview_label
                << " error=" << current.error() << "\n";
  } else if (app_page && !vimra_window) {
    record_current_page(state, *current);
  }
  return scripts_for_page_load(event, app_page, vimra_window, state.debug_mode);
}

void handle_page_load(framework::Host& app, core::ConfigState& state, const framework::WebviewRef& webview,
                      framework::LoadEvent event, const std::string& url) {
  // The current URL is read before any script runs, so the record cannot reflect what the scripts
  // do.
  const auto scripts = prepare_page_load(state, webview.label, event, url, read_current_url(app, webview.label));
  // A script that fails to evaluate leaves the others to run.
  for (InjectedScript script : scripts) (void)app.eval(webview.label, injected_script_source(script));
  // Only a window's own webview shares its label with the window; the docked browser panel has no window of its own.
  const auto windows = app.window_labels();
  if (std::find(windows.begin(), windows.end(), webview.label) != windows.end())
    apply_settings_to_window(app, state, webview.label);
}

}  // namespace kova::shell
