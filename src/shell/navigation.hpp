#pragma once
// Addresses on the configured server, and the page commands that send a window to one.
#include "core/state.hpp"
#include "framework/host.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kova::shell {

// The base URL with its whole path replaced by `path` (percent-encoded as a path must be) and no query or fragment;
// none when the base does not parse.
std::optional<std::string> build_navigation_url(std::string_view base, std::string_view path);

// Sends the calling window's webview to `path` on the configured server; does nothing when the URL cannot be built.
void navigate_to(framework::Host& app, core::ConfigState& state, const framework::WebviewRef& caller,
                 std::string_view path);

}  // namespace kova::shell
