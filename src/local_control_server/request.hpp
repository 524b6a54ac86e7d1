#pragma once
// How the bridge answers a request, in the order its rules apply: the open health path, the token check, path and
// method matching, the content type, the body's size, its syntax and its shape, then the route's handler.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "local_control_server/http.hpp"
#include "local_control_server/routes.hpp"
#include "local_control_server/server_state.hpp"

namespace kova::local_control_server {

// The longest body a route reads.
inline constexpr std::size_t kMaxBodyBytes = 2u << 20;

// True when the first "Authorization" header is exactly "Bearer <token>"; a value holding any byte other than a tab
// or visible ASCII counts as no header. The token is compared in constant time.
bool check_auth(const ServerState& state, const Headers& headers);

// What the request line and headers alone decide, before any body is read: an answer (a refusal, or the open
// health route), or the route to run once its body, if it reads one, is in.
struct Admission {
  std::optional<HttpResponse> answer;
  const Route* route = nullptr;
};

Admission admit(const ServerState& state, std::string_view method, std::string_view target, const Headers& headers);

// The body as the connection read it.
struct Body {
  std::string text;
  bool over_limit = false;  // longer than kMaxBodyBytes; `text` is then empty
};

// Reads the body into the route's record, when it has one, and runs the handler.
HttpResponse run_route(const ServerState& state, const Route& route, const Body& body);

// Both steps for a request whose whole body is at hand.
HttpResponse handle_request(const ServerState& state, const HttpRequest& request);

}  // namespace kova::local_control_server
