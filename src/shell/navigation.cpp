/*
 * Builds a page address from the server URL in the configuration state and points the calling
 * window at it. The URL is asked for on each call and not kept here, and a navigation error is
 * dropped.
 */
#include "shell/navigation.hpp"

#include "support/url.hpp"

namespace kova::shell {

std::optional<std::string> build_navigation_url(std::string_view base, std::string_view path) {
  auto url = support::Url::parse(base);
  if (!url) return std::nullopt;
  url->set_pathname(path);
  url->set_query(std::nullopt);
  url->set_fragment(std::nullopt);
  return url->href();
}

void navigate_to(framework::Host& app, core::ConfigState& state, const framework::WebviewRef& caller,
                 std::string_view path) {
  const std::string server_url = state.server_url();
  auto target = build_navigation_url(server_url, path);
  if (!target) return;
  (void)app.navigate(caller.window_label, *target);
}

}  // namespace kova::shell
