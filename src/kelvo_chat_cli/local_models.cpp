/*
 * Lists the models that Ollama and LM Studio serve, and sends them chats over HTTP. Both paths
 * build their request with request_to, which sets the limits and the proxy rule, and pick values
 * out of the JSON with member. Listing passes over a server that fails and goes on with what it
 * has, while a chat turns the failure into a text for its caller. Nothing is kept between calls;
 * the LM Studio address is read from the environment each time.
 */
#include "kelvo_chat_cli/local_models.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include "support/http.hpp"
#include "support/json.hpp"
#include "support/unicode.hpp"
#include "support/url.hpp"

namespace kova::kelvo_chat_cli {

const support::RecordSpec kLocalMessageSpec{
    .name = "LocalMessage",
    .fields = {{"role", support::FieldKind::Text}, {"content", support::FieldKind::Text}},
    .array_form = true};

namespace {

// Also the answer when request_to refuses the address or the reply isn't valid JSON.
constexpr std::string_view kUnreachable = "Could not reach the local model";

bool is_loopback(const support::Url& url) {
  switch (url.host_kind()) {
    case support::HostKind::IPv4: return (*url.ipv4() >> 24) == 127;
    case support::HostKind::IPv6: return *url.ipv6() == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    case support::HostKind::Domain: {
      const std::string_view host = url.hostname();
      // The leading dot accepts "a.localhost" but keeps "notlocalhost" out.
      return host == "localhost" || host.ends_with(".localhost");
    }
    default: return false;
  }
}

// The request for one address, or none for an address that is no http or https URL: libcurl would guess a scheme
// for "127.0.0.1:1234" and send it anyway.
std::optional<support::HttpRequest> request_to(const std::string& address, std::chrono::milliseconds limit,
                                               std::size_t body_cap) {
  auto url = support::Url::parse(address);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return std::nullopt;
  support::HttpRequest request;
  // The parsed form is sent, not the raw text, so the request goes to the same host that
  // is_loopback judges.
  request.url = url->href();
  request.total_timeout = limit;
  request.max_body = body_cap;
  // A proxy on another machine would take a loopback address for its own, so these requests must
  // go direct.
  request.no_proxy = is_loopback(*url);
  // Only a 2xx answer has a body worth reading; any other status is the whole answer.
  request.read_past_status = support::is_success;
  return request;
}

// Null means no object or no such key; a member holding JSON null still gives a pointer, so
// callers check the type as well. The pointer leads into value and is good only while that
// document lives.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Appends in the server's order and leaves out unchanged on any failure. With the keys "models"
// and "name", {"models":[{"name":"a"},{"name":""},{}]} adds only "a".
void add_models(std::vector<LocalModel>& out, std::string_view source, const std::string& address,
                std::string_view list_key, std::string_view name_key, const LocalModelOptions& options) {
  auto request = request_to(address, options.list_limit, options.list_body_cap);
  if (!request) return;
  auto answer = support::http_request(*request);
  if (!answer || !support::is_success(answer->status)) return;
  auto body = support::parse_json_strict(answer->body);
  if (!body) return;
  const nlohmann::json* items = member(*body, list_key);
  if (!items || !items->is_array()) return;
  for (const auto& item : *items) {
    const nlohmann::json* name = member(item, name_key);
    if (name && name->is_string() && !name->get_ref<const std::string&>().empty()) {
      out.push_back({std::string(source), name->get<std::string>()});
    }
  }
}

// Ollama answers with message.content, LM Studio with choices[0].message.content; further choices
// are ignored. The result may be something other than a string and points into body.
const nlohmann::json* reply_text(const nlohmann::json& body, bool ollama) {
  if (ollama) {
    const nlohmann::json* message = member(body, "message");
    return message ? member(*message, "content") : nullptr;
  }
  const nlohmann::json* choices = member(body, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return nullptr;
  const nlohmann::json* message = member(choices->front(), "message");
  return message ? member(*message, "content") : nullptr;
}

// A host name that doesn't resolve counts as a failed connection, so it too reads as a server that
// isn't running.
std::string failure_text(std::string_view source, const support::HttpError& error) {
  return local_model_connection_error(source, error.kind == support::HttpErrorKind::Timeout,
                                      error.kind == support::HttpErrorKind::Connect ||
                                          error.kind == support::HttpErrorKind::Resolve);
}

}  // namespace

// Reads the fields kLocalMessageSpec declares, so a renamed field must change in both places.
LocalMessage local_message_of(const support::Record& record) {
  return {record.text("role"), record.text("content")};
}

std::string lm_studio_base() {
  const char* raw = std::getenv(std::string(kLmStudioUrlVariable).c_str());
  // The view points into the environment's own storage; the text is copied only on return. A value
  // that is unset, blank or not UTF-8 gives the default.
  std::string_view value = raw && support::is_valid_utf8(raw) ? support::trim(raw) : std::string_view();
  if (value.empty()) return std::string(kDefaultLmStudioBase);
  while (value.ends_with('/')) value.remove_suffix(1);
  while (value.ends_with("/v1")) value.remove_suffix(3);
  return std::string(value);
}

// Cuts out each block with its tags: "a<think>b</think>c" gives "ac". Blocks don't nest, the first
// closing tag ends one, and a closing tag without an opening one stays in the text.
std::string strip_think_blocks(std::string_view text) {
  constexpr std::string_view kOpen = "<think>";
  constexpr std::string_view kClose = "</think>";
  std::string out;
  std::string_view rest = text;
  for (;;) {
    const auto open = rest.find(kOpen);
    if (open == std::string_view::npos) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, open));
    const auto close = rest.find(kClose, open + kOpen.size());
    // A block that never closes takes the rest of the text with it: "Hi <think>hmm" gives "Hi".
    if (close == std::string_view::npos) break;
    rest.remove_prefix(close + kClose.size());
  }
  return std::string(support::trim(out));
}

std::string local_model_connection_error(std::string_view source, bool timed_out, bool connecting) {
  if (timed_out) return "Timed out";
  if (connecting) {
    // Any source but Ollama gets the LM Studio text; run_local_model_chat has refused unknown
    // sources before it gets here.
    return source == kOllamaSource ? "Ollama isn't running on this computer"
                                   : "LM Studio isn't running on this computer";
  }
  return std::string(kUnreachable);
}

// The servers are asked one after the other, Ollama first, so two silent ones can cost about twice
// list_limit.
std::vector<LocalModel> list_local_models(const LocalModelOptions& options) {
  std::vector<LocalModel> out;
  add_models(out, kOllamaSource, options.ollama_base + "/api/tags", "models", "name", options);
  add_models(out, kLmStudioSource, lm_studio_base() + "/v1/models", "data", "id", options);
  return out;
}

nlohmann::ordered_json to_json(const std::vector<LocalModel>& models) {
  // Made an array from the start, so that no models give [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& model : models) out.push_back({{"source", model.source}, {"name", model.name}});
  return out;
}

std::expected<std::string, std::string> run_local_model_chat(std::string_view source, std::string_view model,
                                                             const std::vector<LocalMessage>& messages,
                                                             const LocalModelOptions& options) {
  const bool ollama = source == kOllamaSource;
  if (!ollama && source != kLmStudioSource) return std::unexpected("Unsupported local model source");
  const std::string address = ollama ? options.ollama_base + "/api/chat" : lm_studio_base() + "/v1/chat/completions";

  // A plain json object writes its members in byte order, as the servers are sent them.
  nlohmann::json body = {{"messages", nlohmann::json::array()}, {"model", model}, {"stream", false}};
  // Only Ollama is sent this member; strip_think_blocks still runs on the replies of both sources.
  if (ollama) body["think"] = false;
  for (const auto& message : messages) {
    body["messages"].push_back({{"content", message.content}, {"role", message.role}});
  }

  auto request = request_to(address, options.chat_limit, options.chat_body_cap);
  if (!request) return std::unexpected(std::string(kUnreachable));
  request->method = "POST";
  request->headers = {{"Content-Type", "application/json"}};
  request->body = support::dump_compact(body);
  auto answer = support::http_request(*request);
  if (!answer) {
    // Tested before failure_text, which has no text of its own for a client that could not be set
    // up.
    if (support::is_setup_failure(answer.error())) {
      return std::unexpected("Could not initialize the local model client");
    }
    if (answer.error().kind == support::HttpErrorKind::TooLarge) {
      return std::unexpected("Local model response was too large (over " + std::to_string(options.chat_body_cap) +
                             " bytes)");
    }
    return std::unexpected(failure_text(source, answer.error()));
  }
  // Must come before the general status check, which would report only "HTTP 404" and not name the
  // model.
  if (answer->status == 404) return std::unexpected("Model not found: " + std::string(model));
  if (!support::is_success(answer->status)) {
    return std::unexpected("Local model request failed (HTTP " + std::to_string(answer->status) + ")");
  }
  // The request set "stream" to false, so the body is parsed whole as one JSON document.
  auto reply = support::parse_json_strict(answer->body);
  if (!reply) return std::unexpected(std::string(kUnreachable));
  const nlohmann::json* text = reply_text(*reply, ollama);
  if (!text || !text->is_string()) return std::unexpected("Local model returned an invalid response");
  return strip_think_blocks(text->get_ref<const std::string&>());
}

}  // namespace kova::kelvo_chat_cli
