#pragma once
// Requests and answers of the bridge as plain values, so the handling is a function the HTTP server calls and that
// tests and the fuzzer call without sockets.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova::local_control_server {

// Header names as sent; among headers of one name the order of arrival is kept.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // the raw request target, query included
  Headers headers;
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;          // also for HEAD: the connection leaves it out of the answer
  std::string allow;         // the Allow header of a 405; empty otherwise
  // A large body that answers to requests arriving together share instead of `body`.
  std::shared_ptr<const std::string> shared_body{};
  std::string retry_after{};  // the Retry-After header of a 503, in seconds; empty otherwise

  std::string_view body_text() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
};

// The first header of that name (compared without regard to case), or null.
const std::string* find_header(const Headers& headers, std::string_view name);

// ASCII letters compared without regard to case, as header names and media types are.
bool iequals(std::string_view a, std::string_view b);

// Without the spaces and tabs around it, as a header value is read.
std::string_view trim_ows(std::string_view text);

// A token as methods, header names and media types are made of: one or more of the letters, digits and
// "!#$%&'*+-.^_`|~".
bool is_token(std::string_view text);

HttpResponse empty_response(int status);
HttpResponse text_response(int status, std::string text);  // "text/plain; charset=utf-8"

}  // namespace kova::local_control_server
