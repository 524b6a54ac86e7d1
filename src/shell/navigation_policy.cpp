/*
 * Decides whether a navigation stays in the webview or goes to the desktop's handler, judging the
 * destination by the page the app was last known to be on. That page lives in shared state:
 * notify_page_navigated and page loads write it through record_current_page, and handle_navigation
 * reads it. A navigation is therefore judged by the last recorded page, so the record must be kept
 * up to date for the rules to apply.
 */
#include "shell/navigation_policy.hpp"

#include "core/product.hpp"
#include "framework/opener.hpp"
#include "support/url.hpp"

#include <iostream>

namespace kova::shell {

namespace {
const char* flag(bool value) { return value ? "true" : "false"; }

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }
}  // namespace

// Matches the domain itself or a subdomain on a label boundary. Were the domain example.com,
// a.example.com would pass and badexample.com would fail, as the character before the suffix is
// not a dot. The size test keeps that index from wrapping.
bool is_product_domain(std::string_view host) {
  const std::string_view domain = core::kProductDomain;
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// Compares effective ports, so an explicit default port equals an omitted one. Two URLs without a
// host can still match, on scheme and port alone.
bool same_origin(const support::Url& a, const support::Url& b) {
  if (a.scheme() != b.scheme()) return false;
  const bool a_host = a.host_kind() != support::HostKind::None;
  const bool b_host = b.host_kind() != support::HostKind::None;
  if (a_host != b_host || (a_host && a.hostname() != b.hostname())) return false;
  return a.port_or_default() == b.port_or_default();
}

// The fixed hosts are accepted on whatever port they use, while the configured server must match
// by whole origin. Text that does not parse is not an app page; a URL with a scheme other than
// http or https is.
bool is_app_page_url(core::ConfigState& state, std::string_view text) {
  auto url = support::Url::parse(text);
  if (!url) return false;
  if (!is_web_scheme(url->scheme())) return true;
  const std::string_view host = url->hostname();
  if (is_product_domain(host)) return true;
  if (host == core::kBuiltinHttpHost || host == "localhost" || host == "127.0.0.1") return true;
  const std::string server_url = state.server_url();
  auto server = support::Url::parse(server_url);
  return server && same_origin(*url, *server);
}

bool is_chat_session_url(const support::Url& url) {
  if (!url.pathname().starts_with("/app") || !url.query()) return false;
  for (const auto& [name, value] : url.query_pairs())
    if (name == "chatId") return true;
  return false;
}

bool is_vimra_embed(const support::Url& url) { return url.pathname() == "/app/vimra"; }

// The chat rule is tested first and wins when both match: /app/vimra?chatId=1 is judged by origin,
// not by product domain. From other pages nothing is sent out, and schemes other than web, mailto
// and tel stay in the webview.
bool should_open_in_external_browser(const support::Url& current, const support::Url& destination) {
  const std::string_view scheme = destination.scheme();
  if (is_chat_session_url(current)) {
    if (scheme == "mailto" || scheme == "tel") return true;
    if (is_web_scheme(scheme)) return !same_origin(current, destination);
    return false;
  }
  if (is_vimra_embed(current)) {
    if (scheme == "mailto" || scheme == "tel") return true;
    if (is_web_scheme(scheme)) return !is_product_domain(destination.hostname());
    return false;
  }
  return false;
}

// Each field has its own lock, and the first is released before the second is taken, so the two
// are never held together.
void record_current_page(core::ConfigState& state, const support::Url& url) {
  {
    std::unique_lock lock(state.current_url.lock);
    state.current_url.value = url.href();
  }
  support::Url origin = url;
  origin.set_query(std::nullopt);
  origin.set_fragment(std::nullopt);
  origin.set_pathname("/");
  std::unique_lock lock(state.current_origin.lock);
  state.current_origin.value = origin.href();
}

std::expected<void, std::string> open_url_externally(const std::string& url) {
  return framework::open_externally(url);
}

bool handle_navigation(core::ConfigState& state, const framework::NavigationRequest& request) {
  // The URL is copied out under the shared lock, so parsing, logging and starting the handler run
  // without holding up writers.
  std::optional<std::string> current_text;
  {
    std::shared_lock lock(state.current_url.lock);
    current_text = state.current_url.value;
  }
  if (!current_text) {
    if (state.debug_mode)
      std::cerr << "[nav-debug] current_url is None (never set yet) - webview=" << request.webview.label
                << " destination=" << request.url << "\n";
    return true;
  }
  auto current = support::Url::parse(*current_text);
  auto destination = support::Url::parse(request.url);
  // With either side unreadable there is nothing to compare, so the navigation goes ahead.
  if (!current || !destination) return true;
  const bool external = should_open_in_external_browser(*current, *destination);
  if (state.debug_mode) {
    std::cerr << "[nav-debug] navigation webview=" << request.webview.label << " current_url=" << current->href()
              << " destination=" << destination->href() << " scheme=" << destination->scheme()
              << " is_chat_session=" << flag(is_chat_session_url(*current))
              << " is_vimra_embed=" << flag(is_vimra_embed(*current))
              << " destination_is_kova_domain=" << flag(is_product_domain(destination->hostname()))
              << " same_origin=" << flag(same_origin(*current, *destination))
              << " should_open_externally=" << flag(external) << "\n";
  }
  if (!external) return true;
  const bool opened = open_url_externally(destination->href()).has_value();
  if (state.debug_mode)
    std::cerr << "[nav-debug] external_open destination=" << destination->href() << " result=" << flag(opened) << "\n";
  if (!opened) std::cerr << "Failed to open external URL in default browser: " << destination->href() << "\n";
  // The navigation is blocked even when the handler failed to start; the webview then stays on its
  // page and the failure is only logged.
  return false;
}

// Checks the scheme against a short list before handing over the parser's form of the URL, not the
// caller's text. The cause of a failed start is replaced by a fixed message.
std::expected<void, std::string> open_in_browser(std::string_view text) {
  auto url = support::Url::parse(text);
  if (!url) return std::unexpected("Invalid URL");
  const std::string_view scheme = url->scheme();
  if (!is_web_scheme(scheme) && scheme != "mailto" && scheme != "tel" && scheme != "kovadesign")
    return std::unexpected("Unsupported URL scheme");
  if (!open_url_externally(url->href())) return std::unexpected(std::string("Failed to open URL in default browser"));
  return {};
}

// Text that does not parse returns the parser's error and leaves the recorded page as it was.
std::expected<void, std::string> notify_page_navigated(core::ConfigState& state, std::string_view text) {
  auto url = support::Url::parse(text);
  if (!url) return std::unexpected(url.error());
  if (state.debug_mode)
    std::cerr << "[nav-debug] route_sync url=" << url->href() << " is_chat_session=" << flag(is_chat_session_url(*url))
              << " is_vimra_embed=" << flag(is_vimra_embed(*url)) << "\n";
  record_current_page(state, *url);
  return {};
}

}  // namespace kova::shell
