#pragma once
// Which links leave the window for the desktop's default handler, and the record of the page the app is on.
#include "core/state.hpp"
#include "framework/host.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace kova::support {
class Url;
}

namespace kova::shell {

bool is_product_domain(std::string_view host);
bool is_app_page_url(core::ConfigState& state, std::string_view url);
bool same_origin(const support::Url& a, const support::Url& b);
bool is_chat_session_url(const support::Url& url);
bool is_vimra_embed(const support::Url& url);
bool should_open_in_external_browser(const support::Url& current, const support::Url& destination);

// Stores the page as the current one: the full URL, then its origin form (path "/", no query, no fragment).
void record_current_page(core::ConfigState& state, const support::Url& url);

// The navigation hook: false blocks the navigation (the destination went to the desktop instead).
bool handle_navigation(core::ConfigState& state, const framework::NavigationRequest& request);

// Hands a URL to the desktop's default handler without waiting; the error is the cause when no handler could be
// started.
std::expected<void, std::string> open_url_externally(const std::string& url);
std::expected<void, std::string> open_in_browser(std::string_view url);
std::expected<void, std::string> notify_page_navigated(core::ConfigState& state, std::string_view url);

}  // namespace kova::shell
