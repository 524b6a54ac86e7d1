#pragma once
// The bridge's route table: every path and method it serves, the record its JSON body is read into, and the
// handler. Adding a route's behaviour means putting its handler into the table in routes.cpp.
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "local_control_server/http.hpp"
#include "local_control_server/server_state.hpp"
#include "support/record.hpp"

namespace kova::local_control_server {

// What a handler gets: the shared state and, for a route with a body record, the body read into it.
struct RouteCall {
  const ServerState& state;
  const support::Record* body = nullptr;
};

using RouteHandler = HttpResponse (*)(const RouteCall& call);

struct Route {
  std::string_view method;  // "GET" (which also serves HEAD) or "POST"
  std::string_view path;    // compared exactly with the request's path
  // The record the JSON body is read into before the handler runs; null: the route does not read its body.
  const support::RecordSpec* body = nullptr;
  RouteHandler handler = nullptr;  // null: not built yet, answered 501 with an empty body
  bool open = false;               // served without the token check
  // Answers a text made once, at once and without a body: the connection's own thread answers it, as it answers a
  // refusal, since handing it to a thread of the pool and back costs more than the answer.
  bool fixed = false;
};

std::span<const Route> route_table();

// The request bodies.
extern const support::RecordSpec kSaveLeadRequest;
extern const support::RecordSpec kDraftOutreachRequest;
extern const support::RecordSpec kQueueOutreachRequest;
extern const support::RecordSpec kBrowserUrlRequest;
extern const support::RecordSpec kInstallPackRequest;

// POST "/install-pack" (packs.cpp).
HttpResponse install_pack(const RouteCall& call);

// Compact JSON with status `status` and the content type "application/json".
HttpResponse json_response(const nlohmann::json& value, int status = 200);
HttpResponse json_response(const nlohmann::ordered_json& value, int status = 200);

// The read-only routes.
HttpResponse health(const RouteCall& call);
HttpResponse status(const RouteCall& call);
HttpResponse bridge_health(const RouteCall& call);
HttpResponse bridge_context(const RouteCall& call);
HttpResponse bridge_tools(const RouteCall& call);

}  // namespace kova::local_control_server
