#include "shell/page_load.hpp"

#include <iostream>

namespace kova::shell {

bool is_vimra_window_label(std::string_view label) { return label.starts_with("vimra-"); }

void handle_page_load(framework::Application&, app::ConfigState& state, const framework::WebviewRef& webview,
                      framework::LoadEvent event, const std::string& url) {
  if (state.debug_mode) {
    std::cerr << "[nav-debug] page_load webview=" << webview.label
              << " event=" << (event == framework::LoadEvent::Started ? "Started" : "Finished") << " payload_url=" << url
              << " is_vimra_window=" << (is_vimra_window_label(webview.window_label) ? "true" : "false") << "\n"
              << std::flush;
  }
}

}  // namespace kova::shell
