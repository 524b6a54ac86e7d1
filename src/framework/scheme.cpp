// The built-in origin kova://localhost: the built-in pages under their completed policy, and the endpoint that
// takes page calls through the checks of call_check.hpp.
#include "framework/application_impl.hpp"
#include "framework/bridge_script.hpp"
#include "framework/main_thread.hpp"
#include "framework/tasks.hpp"
#include "support/url.hpp"

namespace kova::framework {

namespace {

constexpr std::string_view kCallPrefix = "/__ipc/";

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string mime_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".json")) return "application/json";
  if (ends(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

// Every response names its type itself: the engine drops the type it was given once custom headers are set.
void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type, std::string body,
            const Headers& headers) {
  GBytesPtr bytes{g_bytes_new(body.data(), body.size())};
  auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = GRef<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(soup_headers, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : headers) soup_message_headers_replace(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void not_found(WebKitURISchemeRequest* request) { finish(request, 404, "text/plain; charset=utf-8", "Not found", {}); }

Headers answer_headers(const std::optional<std::string>& origin) {
  Headers headers{{"Cache-Control", "no-store"}};
  if (origin) headers.emplace_back("Access-Control-Allow-Origin", *origin);
  return headers;
}

void refuse(WebKitURISchemeRequest* request, const CallRefusal& refusal, const std::optional<std::string>& origin) {
  finish(request, refusal.status, "application/json", json_text(refusal.text), answer_headers(origin));
}

std::shared_ptr<Responder> make_responder(WebKitURISchemeRequest* request, const std::optional<std::string>& origin) {
  auto held = GRef<WebKitURISchemeRequest>::retain(request);
  return std::make_shared<Responder>([held, origin](int status, std::string text) {
    auto send = [held, origin, status, text = std::move(text)]() mutable {
      finish(held.get(), status, "application/json", std::move(text), answer_headers(origin));
    };
    if (is_main_thread()) {
      send();
    } else {
      post_to_main(std::move(send));
    }
  });
}

}  // namespace

void Application::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  auto url = support::Url::parse(webkit_uri_scheme_request_get_uri(request));
  // Only kova://localhost exists, so no second built-in origin can be made up by a page.
  if (!url || url->hostname() != kBuiltinHost || url->port()) return not_found(request);
  const std::string path(url->pathname());
  if (path.starts_with(kCallPrefix)) {
    self->handle_call(request, path);
  } else {
    self->serve_asset(request, path);
  }
}

void Application::Impl::serve_asset(WebKitURISchemeRequest* request, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  const std::string resource = context.resource_prefix + std::string(path.substr(1));
  GBytesPtr data{g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)};
  if (!data) return not_found(request);
  gsize size = 0;
  const auto* raw = static_cast<const char*>(g_bytes_get_data(data.get(), &size));
  std::string body(raw, size);
  const std::string mime = mime_type_for(path);
  Headers headers{{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}};
  if (mime != "text/html") return finish(request, 200, mime, std::move(body), headers);
  auto page = complete_page(body, context.csp, inline_script_hashes(body), make_nonce(), {std::string(kBuiltinOrigin)});
  headers.emplace_back("Content-Security-Policy", page.policy);
  finish(request, 200, "text/html; charset=utf-8", std::move(page.html), headers);
}

CallSite Application::Impl::site_of(const Webview& entry) const {
  const char* uri = entry.view ? webkit_web_view_get_uri(entry.view) : nullptr;
  return CallSite{entry.bridge, CallerPlace{entry.ref.window_label, entry.own},
                  uri ? caller_origin_of_url(uri) : std::nullopt};
}

void Application::Impl::handle_call(WebKitURISchemeRequest* request, std::string_view path) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  auto header = [&](const char* name) -> std::optional<std::string> {
    const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto origin_header = header("Origin");

  if (method && std::string_view(method) == "OPTIONS") {
    // The CORS preflight runs nothing; the real call is checked in full below.
    Headers cors{{"Access-Control-Allow-Methods", "POST"},
                 {"Access-Control-Allow-Headers", "Content-Type, Kova-Invoke, Kova-Document"},
                 {"Access-Control-Max-Age", "600"}};
    if (origin_header) cors.emplace_back("Access-Control-Allow-Origin", *origin_header);
    return finish(request, 204, "text/plain", "", cors);
  }
  const std::string command = support::percent_decode(path.substr(kCallPrefix.size()));
  CallRequest call{method ? method : "", command, header("Kova-Invoke"), origin_header, std::nullopt};
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  Webview* caller = view ? find_view(view) : nullptr;
  if (caller) call.site = site_of(*caller);
  auto checked = CallRules(context.permissions, known_commands).check(call);
  if (!checked) return refuse(request, checked.error(), origin_header);

  std::string body;
  if (auto stream = GRef<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request))) {
    char buffer[65536];
    for (;;) {
      const gssize n = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, nullptr);
      if (n <= 0) break;
      body.append(buffer, static_cast<std::size_t>(n));
      if (body.size() > kMaxCallBody) return refuse(request, body_too_large(command), origin_header);
    }
  }

  auto responder = make_responder(request, origin_header);
  const std::uint64_t caller_id = caller->ref.id;
  std::string document = header("Kova-Document").value_or("");
  if (body.size() <= kMainThreadBodyLimit) {
    return run_call(*checked, parse_call_body(command, body), caller_id, std::move(document), responder);
  }
  TaskRuntime::global().spawn([this, checked = std::move(*checked), body = std::move(body), caller_id,
                               document = std::move(document), responder]() mutable {
    auto args = std::make_shared<std::expected<Json, CallRefusal>>(parse_call_body(checked.command, body));
    std::string().swap(body);
    framework::post_to_main([this, checked = std::move(checked), args, caller_id, document = std::move(document),
                             responder]() mutable {
      run_call(checked, std::move(*args), caller_id, std::move(document), responder);
    });
  });
}

void Application::Impl::run_call(const CheckedCall& checked, std::expected<Json, CallRefusal> args,
                                 std::uint64_t caller_id, std::string document,
                                 const std::shared_ptr<Responder>& responder) {
  if (!args) return responder->reject(args.error().text);
  auto it = webviews.find(caller_id);
  if (it == webviews.end()) return responder->reject(command_not_allowed_text(checked.command));
  Webview& caller = it->second;
  if (!document.empty()) caller.document = document;
  if (checked.framework) return run_framework_command(checked.command, *args, caller, responder);
  Invocation invocation{checked.command, std::move(*args), caller.ref, responder, std::move(document)};
  if (!handler || !handler(invocation)) responder->reject(command_not_found_text(checked.command));
}

void Application::Impl::run_framework_command(const std::string& command, const Json& args, Webview& caller,
                                              const std::shared_ptr<Responder>& responder) {
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto invalid = [&](const char* key, const char* cause) {
    responder->reject(invalid_argument_text(command, key, cause));
  };
  if (command == kListenCommand || command == kUnlistenCommand) {
    auto event = text_arg("event");
    if (!event) return invalid("event", "expected a string");
    auto id = args.find("id");
    if (id == args.end() || !id->is_number_unsigned()) return invalid("id", "expected an unsigned integer");
    const auto listener = id->get<std::uint64_t>();
    if (command == kListenCommand) {
      caller.listens[*event].insert(listener);
    } else if (auto it = caller.listens.find(*event); it != caller.listens.end()) {
      it->second.erase(listener);
      if (it->second.empty()) caller.listens.erase(it);
    }
    return responder->resolve(nullptr);
  }
  if (command == kEmitCommand || command == kEmitToCommand) {
    auto event = text_arg("event");
    if (!event) return invalid("event", "expected a string");
    Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
    if (command == kEmitCommand) {
      owner->emit(*event, payload);
    } else {
      auto target = text_arg("target");
      if (!target) return invalid("target", "expected a string");
      owner->emit_to(*target, *event, payload);
    }
    return responder->resolve(nullptr);
  }
  if (command == kStartDraggingCommand) {
    if (auto started = owner->start_drag(caller.ref.window_label); !started) return responder->reject(started.error());
    return responder->resolve(nullptr);
  }
  if (command == kOpenUrlCommand) {
    auto url = text_arg("url");
    if (!url) return invalid("url", "expected a string");
    // The application decides what may be opened; without its opener nothing is.
    if (!url_opener) return responder->reject(command_not_found_text(command));
    if (auto opened = url_opener(*url); !opened) return responder->reject(opened.error());
    return responder->resolve(nullptr);
  }
  responder->reject(command_not_found_text(command));
}

}  // namespace kova::framework
