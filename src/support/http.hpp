#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova::support {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Zero means no limit (for long-lived event streams).
  std::chrono::milliseconds total_timeout{10000};
  std::optional<std::chrono::milliseconds> connect_timeout;
  bool follow_redirects = false;
  // Bypasses every proxy, including ones named by the environment; set for loopback requests.
  bool no_proxy = false;
  // e.g. "http://user:pw@host:port"; it then applies to every host, whatever no_proxy says.
  std::optional<std::string> proxy;
  // "host:port:addr" entries that pin a name to an address.
  std::vector<std::string> resolve;
  // Allowed schemes, for the first request and for redirects; "http,https" when unset.
  std::optional<std::string> protocols;
  std::size_t max_body = SIZE_MAX;
  // The most bytes of the answer (heads and body) that are read. A body that reaches it, the
  // body of a followed redirect included, is cut there and the transfer ends with no error,
  // keeping the status (for a caller that only needs to know that a server answers); a head
  // that reaches it is TooLarge.
  std::size_t stop_after = SIZE_MAX;
  bool head = false;
  // Asked with the final status as soon as its status line has arrived (that of a redirect that is followed, or of
  // an interim 1xx, is not final); false ends the transfer there with no error, no headers and no body, so a slow,
  // endless or oversized rest cannot hold up or fail an answer the status alone gives. Unset: all is read.
  std::function<bool(long status)> read_past_status;
};

struct HttpResponse {
  long status = 0;
  // Of the final response only (after redirects), names in lower case, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string effective_url;
  bool connected = false;
  // The body was cut at the request's stop_after.
  bool cut = false;
};

enum class HttpErrorKind { Timeout, Connect, Resolve, TooLarge, Cancelled, Other };

struct HttpError {
  HttpErrorKind kind;
  std::string message;  // the cause, e.g. libcurl's "Failed to connect to ... : Connection refused"
  bool connected;       // whether a TCP connection was made before the failure
};

// The request never got as far as the network: no handle could be made, or no memory for its lists.
bool is_setup_failure(const HttpError& error);

// One request with its own handle; safe to call from several threads at once.
std::expected<HttpResponse, HttpError> http_request(const HttpRequest& request);

// Streams the response: on_headers(status, headers) once the final head has arrived, then
// on_data(chunk) for each chunk as it arrives. Either returning false ends the transfer
// early, which is no error: the status is returned. Setting *cancel ends it too (noticed
// within about a second, when libcurl next reports progress) and gives Cancelled.
std::expected<long, HttpError> http_stream(
    const HttpRequest& request,
    std::function<bool(long, const std::vector<std::pair<std::string, std::string>>&)> on_headers,
    std::function<bool(std::string_view)> on_data, const std::atomic<bool>* cancel = nullptr);

// "404 Not Found": the code and its standard reason phrase, or the code alone when it has none.
std::string http_status_text(long status);
inline bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace kova::support
