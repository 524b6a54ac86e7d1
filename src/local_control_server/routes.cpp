/*
 * Declares the bridge's request records, its route table and the handlers that answer with fixed
 * text, and turns JSON values into responses. Request matching walks route_table(), where a row
 * ties a method and path to a handler and to the record spec of its body, or to null when no body
 * is read. Fixed answers are built on first use and copied into each response, while the pack and
 * panel handlers pass their values to json_response(). The table and the tool list are separate
 * arrays, so a change to a bridge route may be needed in both.
 */
#include "local_control_server/routes.hpp"

#include <array>
#include <string>

#include "local_control_server/leads.hpp"
#include "local_control_server/outreach.hpp"
#include "local_control_server/panel_routes.hpp"

namespace kova::local_control_server {

using support::FieldKind;
using support::Presence;
using support::RecordSpec;

// company is the one field here with neither Optional nor Defaulted. The body is parsed before
// bridge_save_lead runs, so one that breaks this spec is answered with 422 and does not reach the
// handler.
const RecordSpec kSaveLeadRequest{.name = "SaveLeadRequest",
                                  .fields = {{"id", FieldKind::Text, Presence::Optional},
                                             {"company", FieldKind::Text},
                                             {"role_title", FieldKind::Text, Presence::Optional},
                                             {"source_url", FieldKind::Text, Presence::Optional},
                                             {"niche", FieldKind::Text, Presence::Optional},
                                             {"pain_signals", FieldKind::TextList, Presence::Defaulted},
                                             {"tools", FieldKind::TextList, Presence::Defaulted},
                                             {"fit_notes", FieldKind::Text, Presence::Optional},
                                             {"contact_route", FieldKind::Text, Presence::Optional},
                                             {"score", FieldKind::U8, Presence::Optional},
                                             {"status", FieldKind::Text, Presence::Optional}}};

// All six fields are Optional, so the spec by itself demands neither a lead_id nor a company.
const RecordSpec kDraftOutreachRequest{.name = "DraftOutreachRequest",
                                       .fields = {{"lead_id", FieldKind::Text, Presence::Optional},
                                                  {"company", FieldKind::Text, Presence::Optional},
                                                  {"role_title", FieldKind::Text, Presence::Optional},
                                                  {"pain_signal", FieldKind::Text, Presence::Optional},
                                                  {"offer", FieldKind::Text, Presence::Optional},
                                                  {"sender_name", FieldKind::Text, Presence::Optional}}};

const RecordSpec kQueueOutreachRequest{.name = "QueueOutreachRequest",
                                       .fields = {{"lead_id", FieldKind::Text, Presence::Optional},
                                                  {"send_after", FieldKind::Text, Presence::Optional},
                                                  {"channel", FieldKind::Text, Presence::Optional},
                                                  {"recipient", FieldKind::Text, Presence::Optional},
                                                  {"message", FieldKind::Text}}};

// url is Optional because open and toggle share this record and pass a missing url on to the
// panel; navigate tests for it itself and answers 400.
const RecordSpec kBrowserUrlRequest{.name = "BrowserUrlRequest",
                                    .fields = {{"url", FieldKind::Text, Presence::Optional}}};

const RecordSpec kInstallPackRequest{.name = "InstallPackRequest", .fields = {{"pack_name", FieldKind::Text}}};

namespace {

// The answers of the read-only routes never change, so each is serialised once. The texts are never destroyed: a
// request still being answered while the process exits finds them intact.
const std::string& health_body() {
  // A local static is initialised once even when several threads make the first call together, so
  // no lock is needed here.
  static const std::string* body = new std::string(nlohmann::json{{"status", "ok"}}.dump());
  return *body;
}

const std::string& status_body() {
  // ordered_json keeps the keys as listed, giving {"version":"0.0.0-dev","logged_in":null}; plain
  // json would sort logged_in first.
  static const std::string* body =
      new std::string(nlohmann::ordered_json{{"version", "0.0.0-dev"}, {"logged_in", nullptr}}.dump());
  return *body;
}

const std::string& bridge_health_body() {
  static const std::string* body =
      new std::string(nlohmann::json{{"bridge", "kova_bridge"}, {"status", "ok"}, {"version", 1}}.dump());
  return *body;
}

const std::string& context_body() {
  // The nesting decides the JSON shape: the capabilities are a list of plain strings and become an
  // array, while safety holds a list of name and value pairs and becomes an object.
  static const std::string* body = new std::string(
      nlohmann::json{{"app", "Kova Desktop"},
                     {"bridge", "kova_bridge"},
                     {"capabilities",
                      {"lead_storage", "lead_scoring", "outreach_drafting", "outreach_queue", "browser_panel"}},
                     {"safety",
                      {{"auto_send", false}, {"outreach_send", "queued_only"}, {"requires_user_review", true}}}}
          .dump());
  return *body;
}

struct Tool {
  const char* name;
  const char* method;
  const char* path;
};

// Lists the "/kova-bridge/" rows of kRoutes except "/kova-bridge/tools", which serves this list.
// Nothing checks the two arrays against each other. The size is written out: adding a tool means
// raising 13, and a size above the number of rows would leave entries with null pointers at the
// end.
constexpr std::array<Tool, 13> kTools{{
    {"kova_bridge.health", "GET", "/kova-bridge/health"},
    {"kova_bridge.get_context", "GET", "/kova-bridge/context"},
    {"kova_bridge.save_lead", "POST", "/kova-bridge/leads"},
    {"kova_bridge.list_leads", "GET", "/kova-bridge/leads"},
    {"kova_bridge.score_leads", "POST", "/kova-bridge/leads/score"},
    {"kova_bridge.draft_outreach", "POST", "/kova-bridge/outreach/draft"},
    {"kova_bridge.queue_outreach", "POST", "/kova-bridge/outreach/queue"},
    {"kova_bridge.get_outreach_queue", "GET", "/kova-bridge/outreach/queue"},
    {"kova_bridge.browser_open", "POST", "/kova-bridge/browser/open"},
    {"kova_bridge.browser_close", "POST", "/kova-bridge/browser/close"},
    {"kova_bridge.browser_toggle", "POST", "/kova-bridge/browser/toggle"},
    {"kova_bridge.browser_navigate", "POST", "/kova-bridge/browser/navigate"},
    {"kova_bridge.browser_status", "GET", "/kova-bridge/browser/status"},
}};

const std::string& tools_body() {
  static const std::string* body = [] {
    // Starting from array() keeps the value an array even if there were no tools; a default json
    // would be null.
    nlohmann::json tools = nlohmann::json::array();
    for (const auto& tool : kTools) {
      tools.push_back({{"method", tool.method}, {"name", tool.name}, {"path", tool.path}});
    }
    return new std::string(nlohmann::json{{"auth", "bearer"},
                                          {"name", "kova_bridge"},
                                          {"tools", std::move(tools)},
                                          {"transport", "local-http"},
                                          {"version", 1}}
                               .dump());
  }();
  return *body;
}

HttpResponse json_text(const std::string& body) { return HttpResponse{200, "application/json", body, {}}; }

// A route whose handler is null is not built yet. The last two values: served without the token, a fixed text.
constexpr std::array<Route, 17> kRoutes{{
    {"GET", "/health", nullptr, health, true, true},
    {"GET", "/status", nullptr, status, false, true},
    {"POST", "/install-pack", &kInstallPackRequest, install_pack},
    {"GET", "/kova-bridge/tools", nullptr, bridge_tools, false, true},
    {"GET", "/kova-bridge/health", nullptr, bridge_health, false, true},
    {"GET", "/kova-bridge/context", nullptr, bridge_context, false, true},
    {"GET", "/kova-bridge/leads", nullptr, bridge_list_leads},
    {"POST", "/kova-bridge/leads", &kSaveLeadRequest, bridge_save_lead},
    {"POST", "/kova-bridge/leads/score", nullptr, bridge_score_leads},
    {"POST", "/kova-bridge/outreach/draft", &kDraftOutreachRequest, bridge_draft_outreach},
    {"GET", "/kova-bridge/outreach/queue", nullptr, bridge_list_outreach_queue},
    {"POST", "/kova-bridge/outreach/queue", &kQueueOutreachRequest, bridge_queue_outreach},
    {"POST", "/kova-bridge/browser/open", &kBrowserUrlRequest, bridge_browser_open},
    {"POST", "/kova-bridge/browser/close", nullptr, bridge_browser_close},
    {"POST", "/kova-bridge/browser/toggle", &kBrowserUrlRequest, bridge_browser_toggle},
    {"POST", "/kova-bridge/browser/navigate", &kBrowserUrlRequest, bridge_browser_navigate},
    {"GET", "/kova-bridge/browser/status", nullptr, bridge_browser_status},
}};

}  // namespace

// The span points at a constexpr array with static storage, so pointers to its rows, such as
// Admission::route, stay valid for the whole run. Row order shows in the Allow header and decides
// which row admit() sees first for a path.
std::span<const Route> route_table() { return kRoutes; }

// Text from files may hold invalid UTF-8; an answer replaces it instead of failing.
HttpResponse json_response(const nlohmann::json& value, int status) {
  return HttpResponse{status, "application/json", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                      {}};
}

// A separate overload, because converting to plain json would sort the keys; through it
// install_pack's answer keeps the order success, output, error.
HttpResponse json_response(const nlohmann::ordered_json& value, int status) {
  return HttpResponse{status, "application/json",
                      value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), {}};
}

// These five handlers ignore the call and need neither state nor body. Their rows are the ones
// flagged as fixed text, so an answer that began to vary would have to lose that flag.
HttpResponse health(const RouteCall&) { return json_text(health_body()); }
HttpResponse status(const RouteCall&) { return json_text(status_body()); }
HttpResponse bridge_health(const RouteCall&) { return json_text(bridge_health_body()); }
HttpResponse bridge_context(const RouteCall&) { return json_text(context_body()); }
HttpResponse bridge_tools(const RouteCall&) { return json_text(tools_body()); }

}  // namespace kova::local_control_server
