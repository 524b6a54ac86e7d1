/*
 * Decides how a request is answered, in two stages. admit() works from the method, target and
 * headers and yields either a refusal or a route; run_route() then checks and parses the body and
 * calls the handler. The split lets a connection refuse a request before reading its body, while
 * handle_request() runs both stages in sequence. run_route() makes no token check of its own, so
 * its route must come from admit(). The token is shared state, read under a shared lock.
 */
#include "local_control_server/request.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>

#include "support/record.hpp"

namespace kova::local_control_server {
namespace {

constexpr std::string_view kBearer = "Bearer ";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}


// application/json, or an application type whose subtype ends in "+json"; parameters do not matter.
bool is_json_content_type(const std::string* header) {
  if (header == nullptr) return false;
  std::string_view essence = trim_ows(std::string_view(*header).substr(0, header->find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !iequals(type, "application")) return false;
  // The size test demands something before the suffix: "problem+json" passes, a bare "+json" does
  // not.
  return iequals(subtype, "json") ||
         (subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json"));
}

bool is_scheme(std::string_view text) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return !text.empty() && alpha(text.front()) && std::all_of(text.begin(), text.end(), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// The path a target names: an origin-form target up to its query, or the path of an absolute-form one
// ("http://127.0.0.1:1234/status?x" names "/status"), as a client sends it when it takes the bridge for a proxy.
std::string_view target_path(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  const auto scheme_end = path.find("://");
  if (path.starts_with('/') || scheme_end == std::string_view::npos || !is_scheme(path.substr(0, scheme_end))) {
    return path;
  }
  const auto slash = path.find('/', scheme_end + 3);
  return slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
}

std::string allowed_methods(std::string_view path) {
  std::string allow;
  for (const auto& route : route_table()) {
    if (route.path != path) continue;
    if (!allow.empty()) allow += ", ";
    allow += route.method;
    // admit() accepts HEAD wherever GET matches, so the header has to list it:
    // "/kova-bridge/leads" gives "GET, HEAD, POST".
    if (route.method == "GET") allow += ", HEAD";
  }
  return allow;
}

HttpResponse method_not_allowed(std::string_view path) {
  HttpResponse response = empty_response(405);
  response.allow = allowed_methods(path);
  return response;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_token(std::string_view text) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

const std::string* find_header(const Headers& headers, std::string_view name) {
  // Of duplicate headers the first one wins. The returned pointer refers into `headers` and is
  // good only while that list is alive and unchanged.
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return &value;
  }
  return nullptr;
}

HttpResponse empty_response(int status) { return HttpResponse{status, {}, {}, {}}; }

HttpResponse text_response(int status, std::string text) {
  return HttpResponse{status, "text/plain; charset=utf-8", std::move(text), {}};
}

bool check_auth(const ServerState& state, const Headers& headers) {
  const std::string* header = find_header(headers, "Authorization");
  if (header == nullptr || !is_header_text(*header)) return false;
  // Held until the comparison is done, because `token` below is a reference to the shared string,
  // not a copy.
  std::shared_lock lock(state.token->lock);
  const std::string& token = state.token->value;
  const std::string_view value = *header;
  // The equal total length together with the prefix means that exactly token.size() bytes follow,
  // so the comparison below stays within both texts.
  if (value.size() != kBearer.size() + token.size() || !value.starts_with(kBearer)) return false;
  return CRYPTO_memcmp(value.data() + kBearer.size(), token.data(), token.size()) == 0;
}

Admission admit(const ServerState& state, std::string_view method, std::string_view target, const Headers& headers) {
  const std::string_view path = target_path(target);
  // A GET route serves HEAD the same way; the connection leaves the body out.
  const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;

  const Route* same_path = nullptr;
  const Route* match = nullptr;
  for (const auto& route : route_table()) {
    if (route.path != path) continue;
    // The first row with this path supplies the open flag, so rows that share a path must agree on
    // it.
    if (same_path == nullptr) same_path = &route;
    if (route.method == wanted) match = &route;
  }
  const bool open = same_path != nullptr && same_path->open;
  // The token check precedes the 404 and 405 answers: without a valid token an unknown path gives
  // 401, the same as a known one. POST "/health" skips the check because its path is open, and
  // gets 405.
  if (!open && !check_auth(state, headers)) return {empty_response(401), nullptr};
  if (same_path == nullptr) return {empty_response(404), nullptr};
  if (match == nullptr) return {method_not_allowed(path), nullptr};
  if (match->body != nullptr && !is_json_content_type(find_header(headers, "Content-Type"))) {
    return {text_response(415, "Expected request with `Content-Type: application/json`"), nullptr};
  }
  return {std::nullopt, match};
}

HttpResponse run_route(const ServerState& state, const Route& route, const Body& body) {
  // Such a route ignores the body, even one over the limit, and its handler gets a null record
  // pointer.
  if (route.body == nullptr) {
    if (route.handler == nullptr) return empty_response(501);
    return route.handler(RouteCall{state, nullptr});
  }
  // Comes before parsing because an oversized body arrives with empty text, which would otherwise
  // be judged as if the client had sent nothing.
  if (body.over_limit) return text_response(413, "Failed to buffer the request body: length limit exceeded");
  auto record = support::parse_record(body.text, *route.body);
  if (!record) {
    if (record.error().kind == support::RecordErrorKind::Syntax) {
      return text_response(400, "Failed to parse the request body as JSON: " + record.error().located());
    }
    return text_response(422, "Failed to deserialize the JSON body into the target type: " + record.error().describe());
  }
  if (route.handler == nullptr) return empty_response(501);
  // The record lives in this frame, so the pointer given to the handler is good only until the
  // handler returns.
  return route.handler(RouteCall{state, &*record});
}

HttpResponse handle_request(const ServerState& state, const HttpRequest& request) {
  Admission admission = admit(state, request.method, request.target, request.headers);
  if (admission.answer) return std::move(*admission.answer);
  Body body;
  // The limit is 2 << 20 = 2,097,152 bytes; a body of exactly that size is accepted, and one byte
  // more is flagged without copying the text.
  if (request.body.size() > kMaxBodyBytes) {
    body.over_limit = true;
  } else {
    body.text = request.body;
  }
  return run_route(state, *admission.route, body);
}

}  // namespace kova::local_control_server
