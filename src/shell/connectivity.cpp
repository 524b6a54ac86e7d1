/*
 * Keeps the configured server URL in one normal form and finds out whether that server answers. A
 * URL is validated and trimmed before it is saved; a probe sends HEAD and, after some failures,
 * GET. The one-off check and the endless watcher both hand the probe's result to the same
 * recorder, which keeps the last known state under its own lock and emits an event when that state
 * is new or has changed. The watcher reads the URL anew each round, so a saved change needs no
 * restart.
 */
#include "shell/connectivity.hpp"

#include "framework/tasks.hpp"
#include "support/http.hpp"
#include "support/unicode.hpp"
#include "support/url.hpp"

#include <algorithm>
#include <thread>

namespace kova::shell {

namespace {

// Whether the authority of an http(s) URL's text holds a user-information part with a colon. The parser drops an
// empty password, and an empty user name with it, so "https://:@host" parses to the same URL as "https://host".
bool text_has_password(std::string_view text) {
  std::string kept;
  for (const char c : text)
    if (c != '\t' && c != '\n' && c != '\r') kept.push_back(c);
  std::string_view rest(kept);
  rest.remove_prefix(std::min(rest.find(':') + 1, rest.size()));
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  const auto at = authority.rfind('@');
  return at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos;
}

}  // namespace

std::expected<std::string, std::string> normalize_server_url(std::string_view input) {
  const std::string_view trimmed = support::trim(input);
  if (trimmed.empty()) return std::unexpected("Server URL cannot be empty");
  auto url = support::Url::parse(trimmed);
  constexpr std::string_view kInvalid = "Server URL must be a valid http or https URL";
  if (!url) return std::unexpected(std::string(kInvalid));
  if ((url->scheme() != "http" && url->scheme() != "https") || url->hostname().empty())
    return std::unexpected(std::string(kInvalid));
  if (!url->username().empty() || !url->password().empty() || text_has_password(trimmed))
    return std::unexpected("Server URL must not include credentials");
  if (url->query() || url->fragment()) return std::unexpected("Server URL must not include a query or fragment");
  std::string_view path = url->pathname();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  url->set_pathname(std::string(path));
  std::string text = url->href();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string get_server_url(core::ConfigState& state) { return state.server_url(); }

std::expected<std::string, std::string> set_server_url(core::ConfigState& state, std::string_view input) {
  auto normalized = normalize_server_url(input);
  if (!normalized) return normalized;
  // Held through the change, the save and the mark, so no other holder of this lock sees one step
  // without the next.
  std::unique_lock lock(state.config.lock);
  state.config.value.server_url = *normalized;
  if (auto saved = core::save_config(state.config.value); !saved) return std::unexpected(saved.error());
  core::mark_config_persisted(state);
  return state.config.value.server_url;
}

UrlProbeResult probe_url_value(const std::string& url_text, std::chrono::milliseconds timeout) {
  auto url = support::Url::parse(url_text);
  if (!url) return {false, "Invalid URL: " + url.error()};
  if (url->scheme() != "http" && url->scheme() != "https") return {false, "URL must use http or https"};
  support::HttpRequest request;
  request.url = url->href();
  request.method = "HEAD";
  request.head = true;
  request.follow_redirects = true;
  request.total_timeout = timeout;
  // Only the status counts: a server that answers with an endless stream must not be buffered.
  request.stop_after = kProbeReadLimit;
  auto head = support::http_request(request);
  if (head) return {true, std::nullopt};
  if (support::is_setup_failure(head.error())) return {false, "Failed to build HTTP client: " + head.error().message};
  using Kind = support::HttpErrorKind;
  // GET would meet the same obstacle after these failures. A timeout is final too, which keeps a
  // slow server from costing the full timeout twice.
  if (head.error().kind == Kind::Timeout || head.error().kind == Kind::Connect || head.error().kind == Kind::Resolve ||
      !head.error().connected)
    return {false, head.error().message};
  // The connection was made and then broke (a server that drops HEAD requests): ask once more with GET.
  request.method = "GET";
  request.head = false;
  auto get = support::http_request(request);
  if (get) return {true, std::nullopt};
  return {false, "HEAD failed: " + head.error().message + "; GET failed: " + get.error().message};
}

void record_reachability(core::ConfigState& state, const EmitFn& emit, bool reachable,
                         const std::optional<std::string>& error) {
  std::optional<bool> previous;
  {
    // Reads and replaces the value under one lock, so two threads that report the same change
    // cannot both see the old value. The lock is released before emit runs, so the callback may
    // take it.
    std::unique_lock lock(state.last_known_reachable.lock);
    previous = state.last_known_reachable.value;
    state.last_known_reachable.value = reachable;
  }
  // The previous value is empty before the first result, so that one goes out. A new error text
  // alone, with the server still unreachable, emits nothing.
  if (previous && *previous == reachable) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast below would turn into
  // a huge number.
  const auto ms = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  nlohmann::ordered_json status;
  status["reachable"] = reachable;
  status["checked_at_ms"] = static_cast<std::uint64_t>(ms);
  status["error"] = reachable || !error ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(*error);
  if (emit) emit(kConnectivityEvent, status);
}

std::expected<void, std::string> check_server_reachable(core::ConfigState& state, const EmitFn& emit,
                                                        std::chrono::milliseconds timeout) {
  const std::string url = get_server_url(state);
  auto result = probe_url_value(url, timeout);
  record_reachability(state, emit, result.reachable, result.error);
  if (result.reachable) return {};
  return std::unexpected(result.error.value_or(url + " is not reachable"));
}

void spawn_connectivity_watcher(std::shared_ptr<core::ConfigState> state, EmitFn emit) {
  // The loop has no exit, so the closure shares ownership of the state instead of borrowing it.
  framework::TaskRuntime::spawn_dedicated([state = std::move(state), emit = std::move(emit)] {
    for (;;) {
      auto result = probe_url_value(get_server_url(*state));
      record_reachability(*state, emit, result.reachable, result.error);
      // The pause starts when the probe has finished, so a slow answer lengthens the round.
      std::this_thread::sleep_for(result.reachable ? kWatchReachableInterval : kWatchUnreachableInterval);
    }
  });
}

}  // namespace kova::shell
