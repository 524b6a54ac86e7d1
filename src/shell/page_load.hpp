#pragma once
// The page-load hook: runs for every webview when a load starts and when it has finished.
#include "app/state.hpp"
#include "framework/application.hpp"

namespace kova::shell {

bool is_vimra_window_label(std::string_view label);

void handle_page_load(framework::Application& app, app::ConfigState& state, const framework::WebviewRef& webview,
                      framework::LoadEvent event, const std::string& url);

}  // namespace kova::shell
