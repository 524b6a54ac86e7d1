#pragma once
// The page-load hook: runs for every webview when a load starts and when it has finished.
#include "core/state.hpp"
#include "framework/host.hpp"
#include "shell/injected_scripts.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kova::shell {

bool is_vimra_window_label(std::string_view label);

// The scripts one event evaluates, in the order they are evaluated.
std::vector<InjectedScript> scripts_for_page_load(framework::LoadEvent event, bool app_page, bool vimra_window,
                                                  bool debug_mode);

// The hook without the framework: writes the debug lines, records the webview's current URL when the loaded page is
// an app page outside a social-posting window, and answers the scripts to evaluate. `current_url` is the webview's
// URL or why it could not be read.
std::vector<InjectedScript> prepare_page_load(core::ConfigState& state, std::string_view webview_label,
                                              framework::LoadEvent event, std::string_view payload_url,
                                              const std::expected<std::string, std::string>& current_url);

void handle_page_load(framework::Host& app, core::ConfigState& state, const framework::WebviewRef& webview,
                      framework::LoadEvent event, const std::string& url);

}  // namespace kova::shell
