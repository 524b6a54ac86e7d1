#include "framework/application.hpp"

#include "framework/bridge_script.hpp"
#include "framework/call_check.hpp"
#include "framework/delivery.hpp"
#include "framework/gref.hpp"
#include "framework/main_thread.hpp"
#include "framework/tray.hpp"
#include "framework/tasks.hpp"
#include "framework/window_state.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "support/url.hpp"
#include "support/xdg.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

namespace kova::framework {

namespace {

constexpr std::string_view kIpcPrefix = "/__ipc/";

struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantRef = std::unique_ptr<GVariant, VariantUnref>;

std::string mime_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext; };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".json")) return "application/json";
  if (ends(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

}  // namespace

struct Application::Impl {
  struct Webview {
    WebviewRef ref;
    GtkWidget* window = nullptr;   // the GtkWindow that holds it
    GtkWidget* overlay = nullptr;  // the window's overlay (own webviews only)
    WebKitWebView* view = nullptr;
    bool own = true;
    bool bridge = true;
    GtkWidget* menubar = nullptr;
    Application::Rect bounds;  // child webviews: where the overlay places them
    // One delivery at a time per page; what arrives meanwhile waits here, already serialised, for `document`.
    bool delivery_in_flight = false;
    PageQueue queue;
    std::string document;
    GtkAccelGroup* accel_group = nullptr;
    // Events the current document listens to, each with the listener ids the page registered.
    std::map<std::string, std::set<std::uint64_t>, std::less<>> listens;
  };

  struct PendingDelivery {
    std::optional<std::string> target_label;   // events: none means every listening webview
    std::optional<std::uint64_t> channel_webview;  // channel values go to exactly one webview
    std::string event;
    std::string item_json;  // one element of the delivery batch, already serialised
    std::string document;   // channel values: the document the channel belongs to
  };

  Application* owner = nullptr;
  AppContext context;
  CommandHandler handler;
  std::set<std::string, std::less<>> known_commands;
  std::vector<std::function<void(Application&)>> setup_hooks;
  std::vector<std::function<void(Application&)>> exit_hooks;
  std::vector<std::function<bool(Application&, const NavigationRequest&)>> navigation_hooks;
  std::vector<std::function<void(Application&, const WebviewRef&, LoadEvent, const std::string&)>> load_hooks;
  std::function<std::optional<std::string>()> window_state_path;
  std::vector<std::function<std::optional<bool>(Application&, const WebviewRef&, PermissionKind, const std::string&)>>
      permission_hooks;
  std::vector<std::function<void(Application&, const std::string&)>> menu_hooks;
  std::vector<std::function<void(Application&, const std::string&)>> tray_menu_hooks;
  std::vector<std::function<void(Application&)>> tray_click_hooks;
  std::optional<Menu> menu;
  // Check items of every rendered menu bar, by item id, so a mark set in one window shows in all.
  std::map<std::string, std::vector<GtkCheckMenuItem*>> check_widgets;
  std::unique_ptr<Tray> tray;
  WindowStates window_states;

  GRef<WebKitWebContext> web_context;
  GRef<WebKitUserContentManager> bridged_content;
  std::uint64_t next_webview_id = 1;
  std::map<std::uint64_t, Webview> webviews;
  std::map<std::string, std::uint64_t, std::less<>> by_label;
  std::map<std::string, std::string> html_hashes_cache;

  std::mutex delivery_mutex;
  std::vector<PendingDelivery> pending;
  bool flush_scheduled = false;
  DeliveryLimits delivery_limits;
  DeliveryBudget budget{delivery_limits.backlog};
  std::function<std::expected<void, std::string>(std::string_view)> url_opener;

  int exit_status = 0;
  bool running = false;
  bool exiting = false;

  Webview* find(std::string_view label) {
    auto it = by_label.find(label);
    if (it == by_label.end()) return nullptr;
    auto wit = webviews.find(it->second);
    return wit == webviews.end() ? nullptr : &wit->second;
  }
  Webview* find_view(WebKitWebView* view) {
    for (auto& [id, entry] : webviews)
      if (entry.view == view) return &entry;
    return nullptr;
  }

  std::string resolve_url(std::string_view url) const {
    if (url.find(':') != std::string_view::npos) return std::string(url);
    std::string out = "kova://localhost/";
    while (!url.empty() && url.front() == '/') url.remove_prefix(1);
    out.append(url);
    return out;
  }

  // --- built-in pages and the IPC endpoint ---------------------------------------------------------------------

  static void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type, std::string body,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
    auto* bytes = g_bytes_new(body.data(), body.size());
    GRef<GInputStream> stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GRef<WebKitURISchemeResponse> response =
        GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(soup_headers, "Content-Type", content_type.c_str());
    for (const auto& [name, value] : headers) soup_message_headers_replace(soup_headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  void serve_asset(WebKitURISchemeRequest* request, std::string_view path) {
    if (path.empty() || path == "/") path = "/index.html";
    const std::string resource = context.resource_prefix + std::string(path.substr(1));
    GError* error = nullptr;
    GBytes* data = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (!data) {
      if (error) g_error_free(error);
      finish(request, 404, "text/plain; charset=utf-8", "Not found", {});
      return;
    }
    gsize size = 0;
    const auto* raw = static_cast<const char*>(g_bytes_get_data(data, &size));
    std::string body(raw, size);
    g_bytes_unref(data);
    const std::string mime = mime_type_for(path);
    std::vector<std::pair<std::string, std::string>> headers{{"X-Content-Type-Options", "nosniff"},
                                                              {"Cache-Control", "no-store"}};
    if (mime == "text/html") {
      auto hashes = inline_script_hashes(body);
      auto page = complete_page(body, context.csp, hashes, make_nonce(), {std::string(kBuiltinOrigin)});
      headers.emplace_back("Content-Security-Policy", page.policy);
      finish(request, 200, "text/html; charset=utf-8", std::move(page.html), headers);
      return;
    }
    finish(request, 200, mime, std::move(body), headers);
  }

  static void refuse(WebKitURISchemeRequest* request, const CallRefusal& refusal,
                     const std::optional<std::string>& origin) {
    std::vector<std::pair<std::string, std::string>> headers{{"Cache-Control", "no-store"}};
    if (origin) headers.emplace_back("Access-Control-Allow-Origin", *origin);
    finish(request, refusal.status, "application/json", json_text(refusal.text), headers);
  }

  CallSite site_of(const Webview& entry) const {
    const char* uri = entry.view ? webkit_web_view_get_uri(entry.view) : nullptr;
    return CallSite{entry.bridge, CallerPlace{entry.ref.window_label, entry.own},
                    uri ? caller_origin_of_url(uri) : std::nullopt};
  }

  bool framework_command_allowed(std::string_view command, const Webview& caller, const CallerOrigin& origin) const {
    return context.permissions.allows(command, CallerPlace{caller.ref.window_label, caller.own}, origin);
  }

  void handle_ipc(WebKitURISchemeRequest* request, std::string_view path) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    auto header = [&](const char* name) -> std::optional<std::string> {
      const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
      return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const auto origin_header = header("Origin");

    if (method && std::string_view(method) == "OPTIONS") {
      // The CORS preflight runs nothing; the real call is checked in full below.
      std::vector<std::pair<std::string, std::string>> cors{
          {"Access-Control-Allow-Methods", "POST"},
          {"Access-Control-Allow-Headers", "Content-Type, Kova-Invoke, Kova-Document"},
          {"Access-Control-Max-Age", "600"}};
      if (origin_header) cors.emplace_back("Access-Control-Allow-Origin", *origin_header);
      finish(request, 204, "text/plain", "", cors);
      return;
    }
    const std::string command = support::percent_decode(path.substr(kIpcPrefix.size()));
    CallRequest call{method ? method : "", command, header("Kova-Invoke"), origin_header, std::nullopt};
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    Webview* caller = view ? find_view(view) : nullptr;
    if (caller) call.site = site_of(*caller);
    auto checked = CallRules(context.permissions, known_commands).check(call);
    if (!checked) return refuse(request, checked.error(), origin_header);

    std::string body;
    if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
      GRef<GInputStream> owned = GRef<GInputStream>::adopt(stream);
      char buffer[65536];
      for (;;) {
        gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0) break;
        body.append(buffer, static_cast<std::size_t>(n));
        if (body.size() > kMaxCallBody) return refuse(request, body_too_large(command), origin_header);
      }
    }

    auto responder = make_responder(request, origin_header);
    const std::uint64_t caller_id = caller->ref.id;
    std::string document = header("Kova-Document").value_or("");
    if (body.size() <= kMainThreadBodyLimit) {
      run_call(*checked, parse_call_body(command, body), caller_id, std::move(document), responder);
      return;
    }
    TaskRuntime::global().spawn([this, checked = std::move(*checked), body = std::move(body), caller_id,
                                 document = std::move(document), responder]() mutable {
      auto args = std::make_shared<std::expected<Json, CallRefusal>>(parse_call_body(checked.command, body));
      std::string().swap(body);
      post_to_main([this, checked = std::move(checked), args, caller_id, document = std::move(document),
                    responder]() mutable {
        run_call(checked, std::move(*args), caller_id, std::move(document), responder);
      });
    });
  }

  static std::shared_ptr<Responder> make_responder(WebKitURISchemeRequest* request,
                                                   const std::optional<std::string>& origin_header) {
    GRef<WebKitURISchemeRequest> held = GRef<WebKitURISchemeRequest>::retain(request);
    std::string allow_origin = origin_header.value_or("");
    return std::make_shared<Responder>([held, allow_origin](int status, std::string text) {
      auto send = [held, allow_origin, status, text = std::move(text)]() mutable {
        std::vector<std::pair<std::string, std::string>> out{{"Cache-Control", "no-store"}};
        if (!allow_origin.empty()) out.emplace_back("Access-Control-Allow-Origin", allow_origin);
        finish(held.get(), status, "application/json", std::move(text), out);
      };
      if (is_main_thread()) {
        send();
      } else {
        post_to_main(std::move(send));
      }
    });
  }

  // Runs a checked call on the main thread, once its arguments are parsed.
  void run_call(const CheckedCall& checked, std::expected<Json, CallRefusal> args, std::uint64_t caller_id,
                std::string document, const std::shared_ptr<Responder>& responder) {
    if (!args) return responder->reject(args.error().text);
    auto it = webviews.find(caller_id);
    if (it == webviews.end()) return responder->reject(command_not_allowed_text(checked.command));
    Webview& caller = it->second;
    if (!document.empty()) caller.document = document;
    if (checked.framework) return run_framework_command(checked.command, *args, caller, responder);
    Invocation invocation{checked.command, std::move(*args), caller.ref, responder, std::move(document)};
    if (!handler || !handler(invocation)) responder->reject(command_not_found_text(checked.command));
  }

  void run_framework_command(const std::string& command, const Json& args, Webview& caller,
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

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto url = support::Url::parse(webkit_uri_scheme_request_get_uri(request));
    // Only kova://localhost exists, so no second built-in origin can be made up by a page.
    if (!url || url->hostname() != kBuiltinHost || url->port()) {
      finish(request, 404, "text/plain; charset=utf-8", "Not found", {});
      return;
    }
    const std::string path(url->pathname());
    if (path.rfind(kIpcPrefix, 0) == 0) {
      self->handle_ipc(request, path);
    } else {
      self->serve_asset(request, path);
    }
  }

  // --- events ---------------------------------------------------------------------------------------------------

  void queue(PendingDelivery delivery) {
    budget.add(delivery.item_json.size());
    bool schedule = false;
    {
      std::lock_guard lock(delivery_mutex);
      pending.push_back(std::move(delivery));
      if (!flush_scheduled) flush_scheduled = schedule = true;
    }
    if (schedule) post_to_main([this] { flush(); });
  }

  void flush() {
    std::vector<PendingDelivery> batch;
    {
      std::lock_guard lock(delivery_mutex);
      batch.swap(pending);
      flush_scheduled = false;
    }
    for (auto& [id, entry] : webviews) {
      if (!entry.bridge || !entry.view) continue;
      std::optional<bool> holds_listen;
      for (const auto& delivery : batch) {
        if (delivery.channel_webview) {
          if (*delivery.channel_webview != id || delivery.document != entry.document) continue;
        } else {
          if (delivery.target_label && *delivery.target_label != entry.ref.label) continue;
          if (!entry.listens.contains(delivery.event)) continue;
          if (!holds_listen) {
            const char* uri = webkit_web_view_get_uri(entry.view);
            auto origin = uri ? caller_origin_of_url(uri) : std::nullopt;
            holds_listen = origin && framework_command_allowed(kListenCommand, entry, *origin);
          }
          if (!*holds_listen) continue;
        }
        budget.add(delivery.item_json.size());
        entry.queue.push(delivery.item_json);
      }
      if (!entry.delivery_in_flight) send_queued(entry);
    }
    std::size_t flushed = 0;
    for (const auto& delivery : batch) flushed += delivery.item_json.size();
    budget.release(flushed);
  }

  // Hands the page its oldest queued items as one JSON text argument: the function body stays the same every time,
  // so the engine compiles it once and no page-chosen text ever becomes code.
  void send_queued(Webview& entry) {
    if (entry.queue.empty() || !entry.view) return;
    auto batch = entry.queue.take_batch(delivery_limits.batch);
    entry.delivery_in_flight = true;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, "b", g_variant_new_take_string(g_strndup(batch.json.data(), batch.json.size())));
    g_variant_dict_insert_value(&dict, "d", g_variant_new_string(entry.document.c_str()));
    // The call only borrows the arguments, so the floating reference is ours to sink and drop.
    VariantRef args(g_variant_ref_sink(g_variant_dict_end(&dict)));
    struct Pending {
      Impl* impl;
      std::uint64_t id;
      std::size_t bytes;
    };
    webkit_web_view_call_async_javascript_function(
        entry.view, std::string(delivery_function_body()).c_str(), -1, args.get(), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
            g_object_unref(value);
          pending->impl->budget.release(pending->bytes);
          auto it = pending->impl->webviews.find(pending->id);
          if (it == pending->impl->webviews.end()) return;
          it->second.delivery_in_flight = false;
          pending->impl->send_queued(it->second);
        },
        new Pending{this, entry.ref.id, batch.bytes});
  }

  // --- webviews and windows -------------------------------------------------------------------------------------

  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    Webview* entry = self->find_view(view);
    if (!entry) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    NavigationRequest nav;
    nav.webview = entry->ref;
    nav.url = webkit_uri_request_get_uri(request);
    nav.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    nav.user_gesture = webkit_navigation_action_is_user_gesture(action);
    for (auto& hook : self->navigation_hooks) {
      if (!hook(*self->owner, nav)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    if (nav.new_window) {
      // A new-window request that no hook stopped loads where it was asked for.
      webkit_policy_decision_ignore(decision);
      webkit_web_view_load_uri(view, nav.url.c_str());
      return TRUE;
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    Webview* entry = self->find_view(view);
    if (!entry) return;
    const char* uri = webkit_web_view_get_uri(view);
    const std::string url = uri ? uri : "";
    if (event == WEBKIT_LOAD_COMMITTED) {
      // A new document listens to nothing until it asks, and nothing queued for the old one reaches it.
      entry->listens.clear();
      self->budget.release(entry->queue.clear());
      entry->document.clear();
      return;
    }
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const WebviewRef ref = entry->ref;
    for (auto& hook : self->load_hooks)
      hook(*self->owner, ref, event == WEBKIT_LOAD_STARTED ? LoadEvent::Started : LoadEvent::Finished, url);
  }

  void remember_geometry(const Webview& entry) {
    if (!entry.own || !entry.window) return;
    GtkWindow* window = GTK_WINDOW(entry.window);
    WindowGeometry geometry;
    geometry.maximized = gtk_window_is_maximized(window);
    if (geometry.maximized) {
      // Keep the size the window had before it was maximised.
      if (auto it = window_states.find(entry.ref.window_label); it != window_states.end()) {
        geometry.width = it->second.width;
        geometry.height = it->second.height;
        geometry.x = it->second.x;
        geometry.y = it->second.y;
      }
    }
    if (!geometry.maximized || geometry.width <= 0) {
      gtk_window_get_size(window, &geometry.width, &geometry.height);
      int x = 0, y = 0;
      gtk_window_get_position(window, &x, &y);
      geometry.x = x;
      geometry.y = y;
    }
    if (geometry.width > 0 && geometry.height > 0) window_states[entry.ref.window_label] = geometry;
  }

  void save_window_state_file() {
    if (!window_state_path) return;
    auto path = window_state_path();
    if (!path) return;
    if (auto saved = save_window_states(*path, window_states); !saved)
      std::fprintf(stderr, "Failed to save window state: %s\n", saved.error().c_str());
  }

  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (auto& [id, entry] : self->webviews)
      if (entry.own && entry.window == window) self->remember_geometry(entry);
    self->save_window_state_file();
    return FALSE;
  }

  static void on_destroy(GtkWidget* window, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (auto it = self->webviews.begin(); it != self->webviews.end();) {
      if (it->second.window == window) {
        if (it->second.accel_group) g_object_unref(it->second.accel_group);
        self->budget.release(it->second.queue.clear());
        self->by_label.erase(it->second.ref.label);
        it = self->webviews.erase(it);
      } else {
        ++it;
      }
    }
    bool any_window = false;
    for (auto& [id, entry] : self->webviews) any_window = any_window || entry.own;
    if (!any_window && self->running) self->owner->exit(0);
  }

  static gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (auto& [id, entry] : self->webviews) {
      if (entry.own || GTK_WIDGET(entry.view) != widget) continue;
      allocation->x = static_cast<int>(entry.bounds.x);
      allocation->y = static_cast<int>(entry.bounds.y);
      allocation->width = std::max(1, static_cast<int>(entry.bounds.width));
      allocation->height = std::max(1, static_cast<int>(entry.bounds.height));
      return TRUE;
    }
    return FALSE;
  }

  static void add_document_start_script(WebKitUserContentManager* content, std::string_view source) {
    const std::string text(source);
    WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  WebKitWebView* make_webview(bool bridge) {
    GRef<WebKitUserContentManager> content = bridged_content;
    if (!bridge) {
      content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
      add_document_start_script(content.get(), frame_guard_script());
    }
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                              "user-content-manager", content.get(), nullptr));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
    apply_webview_settings(view);
    return view;
  }

  static void apply_webview_settings(WebKitWebView* view) {
    if (WebKitInputMethodContext* im = webkit_web_view_get_input_method_context(view))
      webkit_input_method_context_set_enable_preedit(im, FALSE);
    // Still honoured by the engine we ship on, though marked for removal.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (WebKitWebContext* context = webkit_web_view_get_context(view))
      webkit_web_context_set_use_system_appearance_for_scrollbars(context, FALSE);
#pragma GCC diagnostic pop
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    if (!settings) return;
    webkit_settings_set_enable_webgl(settings, TRUE);
    webkit_settings_set_enable_webaudio(settings, TRUE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_page_cache(settings, TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, TRUE);
  }

  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    Webview* entry = self->find_view(view);
    if (!entry) return FALSE;
    const PermissionKind kind =
        WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) ? PermissionKind::UserMedia : PermissionKind::Other;
    const char* uri = webkit_web_view_get_uri(view);
    const std::string url = uri ? uri : "";
    const WebviewRef ref = entry->ref;
    for (auto& hook : self->permission_hooks) {
      auto answer = hook(*self->owner, ref, kind, url);
      if (!answer) continue;
      if (*answer) {
        webkit_permission_request_allow(request);
      } else {
        webkit_permission_request_deny(request);
      }
      return TRUE;
    }
    return FALSE;
  }

  // --- menus ----------------------------------------------------------------------------------------------------

  struct MenuAction {
    Impl* impl;
    GtkWidget* window;
    MenuItem item;
  };

  static void free_action(gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }

  Webview* own_entry_of_window(GtkWidget* window) {
    for (auto& [id, entry] : webviews)
      if (entry.own && entry.window == window) return &entry;
    return nullptr;
  }

  void run_menu_action(const MenuAction& action) {
    const MenuItem& item = action.item;
    if (item.kind == MenuItemKind::Standard) {
      Webview* entry = own_entry_of_window(action.window);
      GtkWindow* window = GTK_WINDOW(action.window);
      auto edit = [&](const char* command) {
        if (entry && entry->view) webkit_web_view_execute_editing_command(entry->view, command);
      };
      switch (item.standard) {
        case StandardItem::CloseWindow: gtk_window_close(window); break;
        case StandardItem::Quit: owner->exit(0); break;
        case StandardItem::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
        case StandardItem::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
        case StandardItem::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
        case StandardItem::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
        case StandardItem::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
        case StandardItem::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
        case StandardItem::Minimize: gtk_window_iconify(window); break;
        case StandardItem::Maximize:
          if (gtk_window_is_maximized(window)) {
            gtk_window_unmaximize(window);
          } else {
            gtk_window_maximize(window);
          }
          break;
        case StandardItem::About: show_about(window); break;
      }
      return;
    }
    for (auto& hook : menu_hooks) hook(*owner, item.id);
  }

  void show_about(GtkWindow* parent) {
    gtk_show_about_dialog(parent, "program-name", context.name.c_str(), "version", context.version.c_str(), nullptr);
  }

  static void on_menu_activate(GtkMenuItem* widget, gpointer data) {
    auto* action = static_cast<MenuAction*>(data);
    if (action->item.kind == MenuItemKind::Check) {
      const bool checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
      action->impl->sync_check(action->item.id, checked);
    }
    action->impl->run_menu_action(*action);
  }

  static gboolean on_accelerator(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    auto* action = static_cast<MenuAction*>(data);
    if (action->item.kind == MenuItemKind::Check) {
      // A check item's shortcut flips its mark the way a click would.
      bool checked = false;
      auto it = action->impl->check_widgets.find(action->item.id);
      if (it != action->impl->check_widgets.end() && !it->second.empty())
        checked = !gtk_check_menu_item_get_active(it->second.front());
      action->impl->sync_check(action->item.id, checked);
    }
    action->impl->run_menu_action(*action);
    return TRUE;
  }

  void sync_check(const std::string& id, bool checked) {
    if (menu) {
      for (auto& top : menu->items) {
        if (top.id == id && top.kind == MenuItemKind::Check) top.checked = checked;
        for (auto& child : top.children)
          if (child.id == id && child.kind == MenuItemKind::Check) child.checked = checked;
      }
    }
    auto it = check_widgets.find(id);
    if (it == check_widgets.end()) return;
    for (GtkCheckMenuItem* widget : it->second) {
      if (gtk_check_menu_item_get_active(widget) == checked) continue;
      g_signal_handlers_block_matched(widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(on_menu_activate),
                                      nullptr);
      gtk_check_menu_item_set_active(widget, checked);
      g_signal_handlers_unblock_matched(widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                        reinterpret_cast<gpointer>(on_menu_activate), nullptr);
    }
  }

  static void on_check_destroyed(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (auto& [id, widgets] : self->check_widgets) std::erase(widgets, GTK_CHECK_MENU_ITEM(widget));
  }

  GtkWidget* build_menu_item(const MenuItem& item, GtkWidget* window, GtkAccelGroup* accel_group) {
    if (item.kind == MenuItemKind::Separator) return gtk_separator_menu_item_new();
    const std::string text = item.kind == MenuItemKind::Standard && item.text.empty()
                                 ? standard_item_text(item.standard, context.name)
                                 : item.text;
    GtkWidget* widget = item.kind == MenuItemKind::Check ? gtk_check_menu_item_new_with_label(text.c_str())
                                                         : gtk_menu_item_new_with_label(text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.kind == MenuItemKind::Submenu) {
      GtkWidget* menu_widget = gtk_menu_new();
      for (const auto& child : item.children)
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_widget), build_menu_item(child, window, accel_group));
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), menu_widget);
      return widget;
    }
    if (item.kind == MenuItemKind::Check) {
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
      check_widgets[item.id].push_back(GTK_CHECK_MENU_ITEM(widget));
      g_signal_connect(widget, "destroy", G_CALLBACK(on_check_destroyed), this);
    }
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_menu_activate), new MenuAction{this, window, item},
                          free_action, GConnectFlags(0));
    const std::string accel = gtk_accelerator(item.accelerator);
    guint key = 0;
    GdkModifierType mods{};
    if (!accel.empty()) gtk_accelerator_parse(accel.c_str(), &key, &mods);
    if (key != 0) {
      GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
      if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
      // Editing shortcuts stay with the page, which handles them itself; the others work while the bar is hidden.
      const bool editing = item.kind == MenuItemKind::Standard && item.standard != StandardItem::CloseWindow &&
                           item.standard != StandardItem::Quit;
      if (!editing && item.enabled) {
        GClosure* closure = g_cclosure_new(G_CALLBACK(on_accelerator), new MenuAction{this, window, item}, free_action);
        gtk_accel_group_connect(accel_group, key, mods, GTK_ACCEL_VISIBLE, closure);
      }
    }
    return widget;
  }

  void render_menu(Webview& entry) {
    if (!entry.own || !entry.window) return;
    GtkWidget* box = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(entry.window), "kova-box"));
    if (!box) return;
    bool visible = false;
    if (entry.menubar) {
      visible = gtk_widget_get_visible(entry.menubar);
      gtk_widget_destroy(entry.menubar);
      entry.menubar = nullptr;
    }
    if (entry.accel_group) {
      gtk_window_remove_accel_group(GTK_WINDOW(entry.window), entry.accel_group);
      g_object_unref(entry.accel_group);
      entry.accel_group = nullptr;
    }
    if (!menu) return;
    entry.accel_group = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(entry.window), entry.accel_group);
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& item : menu->items)
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_menu_item(item, entry.window, entry.accel_group));
    // The bar keeps the theme's own background so its text stays readable over a dark window colour.
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "menubar { background-color: @theme_bg_color; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
    gtk_widget_set_no_show_all(bar, TRUE);
    gtk_widget_set_visible(bar, visible);
    entry.menubar = bar;
  }

  std::expected<WebviewRef, std::string> create_window(const WindowOptions& options) {
    if (options.label.empty()) return std::unexpected("A window needs a label");
    if (by_label.contains(options.label)) return std::unexpected("A webview with label " + options.label + " already exists");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    gtk_window_set_resizable(GTK_WINDOW(window), options.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), options.decorations);
    if (options.min_width > 0 || options.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = options.min_width;
      hints.min_height = options.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (auto it = window_states.find(options.label); it != window_states.end()) {
      gtk_window_set_default_size(GTK_WINDOW(window), it->second.width, it->second.height);
      if (it->second.x && it->second.y) gtk_window_move(GTK_WINDOW(window), *it->second.x, *it->second.y);
      if (it->second.maximized) gtk_window_maximize(GTK_WINDOW(window));
    }
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* overlay = gtk_overlay_new();
    WebKitWebView* view = make_webview(options.bridge);
    if (options.background) {
      GdkRGBA color{options.background->r / 255.0, options.background->g / 255.0, options.background->b / 255.0,
                    options.background->a / 255.0};
      webkit_web_view_set_background_color(view, &color);
      GtkCssProvider* css = gtk_css_provider_new();
      char rule[96];
      std::snprintf(rule, sizeof rule, "window { background-color: #%02x%02x%02x; }", options.background->r,
                    options.background->g, options.background->b);
      gtk_css_provider_load_from_data(css, rule, -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(css);
    }
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), this);
    gtk_box_pack_end(GTK_BOX(box), overlay, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    g_object_set_data(G_OBJECT(window), "kova-box", box);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);

    Webview entry;
    entry.ref = WebviewRef{next_webview_id++, options.label, options.label};
    entry.window = window;
    entry.overlay = overlay;
    entry.view = view;
    entry.own = true;
    entry.bridge = options.bridge;
    const WebviewRef ref = entry.ref;
    by_label[options.label] = ref.id;
    auto& stored = webviews.emplace(ref.id, std::move(entry)).first->second;

    gtk_widget_show_all(window);
    render_menu(stored);
    if (options.focus) gtk_window_present(GTK_WINDOW(window));
    webkit_web_view_load_uri(view, resolve_url(options.url).c_str());
    return ref;
  }

  void build_context() {
    std::string data_dir, cache_dir;
    if (auto data = support::data_home()) data_dir = (*data / context.identifier).string();
    if (auto home = support::home_dir()) {
      const char* xdg_cache = g_getenv("XDG_CACHE_HOME");
      cache_dir = (xdg_cache && g_path_is_absolute(xdg_cache)) ? std::string(xdg_cache) + "/" + context.identifier
                                                                : (*home / ".cache" / context.identifier).string();
    }
    GRef<WebKitWebsiteDataManager> manager = GRef<WebKitWebsiteDataManager>::adopt(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(),
                     "base-cache-directory", cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr)));
    web_context = GRef<WebKitWebContext>::adopt(
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(), nullptr)));
    webkit_web_context_register_uri_scheme(web_context.get(), std::string(kBuiltinScheme).c_str(), on_scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kBuiltinScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kBuiltinScheme).c_str());

    bridged_content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    add_document_start_script(bridged_content.get(), frame_guard_script());
    add_document_start_script(bridged_content.get(), bridge_script());
  }
};

Application::Application(AppContext context) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->context = std::move(context);
}

Application::~Application() = default;

void Application::set_command_handler(CommandHandler handler) { impl_->handler = std::move(handler); }
void Application::set_known_commands(std::vector<std::string> names) {
  impl_->known_commands.clear();
  for (auto& name : names) impl_->known_commands.insert(std::move(name));
}
void Application::on_setup(std::function<void(Application&)> fn) { impl_->setup_hooks.push_back(std::move(fn)); }
void Application::on_exit(std::function<void(Application&)> fn) { impl_->exit_hooks.push_back(std::move(fn)); }
void Application::on_navigation(std::function<bool(Application&, const NavigationRequest&)> fn) {
  impl_->navigation_hooks.push_back(std::move(fn));
}
void Application::on_page_load(std::function<void(Application&, const WebviewRef&, LoadEvent, const std::string&)> fn) {
  impl_->load_hooks.push_back(std::move(fn));
}
void Application::set_window_state_file(std::function<std::optional<std::string>()> path_provider) {
  impl_->window_state_path = std::move(path_provider);
}

int Application::run() {
  mark_main_thread();
  g_set_prgname(impl_->context.identifier.c_str());
  g_set_application_name(impl_->context.name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Failed to initialise GTK: no display\n");
    return 1;
  }
  impl_->build_context();
  if (impl_->window_state_path) {
    if (auto path = impl_->window_state_path()) impl_->window_states = load_window_states(*path);
  }
  impl_->running = true;
  // A session logout or a terminal's Ctrl+C ends the loop the normal way, so exit hooks and window state still run.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add(sig, [](gpointer data) -> gboolean {
      static_cast<Application*>(data)->exit(0);
      return G_SOURCE_CONTINUE;
    }, this);
  }
  for (const auto& options : impl_->context.windows) {
    if (auto created = impl_->create_window(options); !created) {
      std::fprintf(stderr, "Failed to create window %s: %s\n", options.label.c_str(), created.error().c_str());
      return 1;
    }
  }
  for (auto& hook : impl_->setup_hooks) hook(*this);
  if (!impl_->exiting) gtk_main();
  impl_->running = false;
  for (auto& [id, entry] : impl_->webviews) impl_->remember_geometry(entry);
  impl_->save_window_state_file();
  for (auto& hook : impl_->exit_hooks) hook(*this);
  return impl_->exit_status;
}

void Application::exit(int status) {
  // No page takes batches once the loop ends, so no producer may wait for one.
  impl_->budget.close();
  post_to_main([this, status] {
    if (impl_->exiting) return;
    impl_->exiting = true;
    impl_->exit_status = status;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

namespace {
std::string event_item(std::string_view event, const Json& payload) {
  return "{\"e\":" + Json(event).dump(-1, ' ', false, Json::error_handler_t::replace) +
         ",\"p\":" + payload.dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
}
}  // namespace

void Application::emit(std::string_view event, const Json& payload) {
  impl_->queue(Impl::PendingDelivery{std::nullopt, std::nullopt, std::string(event), event_item(event, payload), {}});
}

void Application::emit_to(std::string_view webview_label, std::string_view event, const Json& payload) {
  impl_->queue(
      Impl::PendingDelivery{std::string(webview_label), std::nullopt, std::string(event), event_item(event, payload), {}});
}

void Application::send_channel(const ChannelRef& channel, const Json& value) {
  impl_->queue(Impl::PendingDelivery{std::nullopt, channel.webview.id, {},
                                     "{\"c\":" + std::to_string(channel.id) + ",\"p\":" +
                                         value.dump(-1, ' ', false, Json::error_handler_t::replace) + "}",
                                     channel.document});
}

void Application::wait_for_delivery_room() {
  if (!is_main_thread()) impl_->budget.wait_for_room();
}

void Application::set_url_opener(std::function<std::expected<void, std::string>(std::string_view)> opener) {
  impl_->url_opener = std::move(opener);
}

void Application::on_permission_request(
    std::function<std::optional<bool>(Application&, const WebviewRef&, PermissionKind, const std::string&)> fn) {
  impl_->permission_hooks.push_back(std::move(fn));
}
void Application::on_menu_event(std::function<void(Application&, const std::string&)> fn) {
  impl_->menu_hooks.push_back(std::move(fn));
}
void Application::on_tray_menu_event(std::function<void(Application&, const std::string&)> fn) {
  impl_->tray_menu_hooks.push_back(std::move(fn));
}
void Application::on_tray_click(std::function<void(Application&)> fn) { impl_->tray_click_hooks.push_back(std::move(fn)); }

void Application::set_menu(Menu menu) {
  impl_->menu = std::move(menu);
  impl_->check_widgets.clear();
  for (auto& [id, entry] : impl_->webviews) impl_->render_menu(entry);
}

std::optional<Menu> Application::menu() const { return impl_->menu; }

bool Application::set_menu_item_checked(std::string_view id, bool checked) {
  if (!impl_->menu) return false;
  for (const auto& top : impl_->menu->items) {
    if (top.kind != MenuItemKind::Submenu) continue;
    for (const auto& child : top.children) {
      if (child.kind == MenuItemKind::Check && child.id == id) {
        impl_->sync_check(child.id, checked);
        return true;
      }
    }
  }
  return false;
}

std::expected<void, std::string> Application::set_tray(TrayOptions options) {
  auto tray = Tray::create(std::move(options), [this](const std::string& id) {
    if (id == Tray::kQuitId) {
      exit(0);
      return;
    }
    for (auto& hook : impl_->tray_menu_hooks) hook(*this, id);
  });
  if (!tray) return std::unexpected(tray.error());
  impl_->tray = std::move(*tray);
  return {};
}

std::expected<void, std::string> Application::set_menu_bar_visible(std::string_view label, bool visible) {
  auto* entry = impl_->find(label);
  if (!entry || !entry->own) return std::unexpected("Window " + std::string(label) + " not found");
  if (entry->menubar) gtk_widget_set_visible(entry->menubar, visible);
  return {};
}

std::expected<void, std::string> Application::set_decorations(std::string_view label, bool decorated) {
  auto* entry = impl_->find(label);
  if (!entry || !entry->own) return std::unexpected("Window " + std::string(label) + " not found");
  gtk_window_set_decorated(GTK_WINDOW(entry->window), decorated);
  return {};
}

std::expected<bool, std::string> Application::is_fullscreen(std::string_view label) const {
  auto* entry = impl_->find(label);
  if (!entry || !entry->own) return std::unexpected("Window " + std::string(label) + " not found");
  GdkWindow* gdk = gtk_widget_get_window(entry->window);
  if (!gdk) return std::unexpected("Window " + std::string(label) + " is not shown");
  return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

std::expected<void, std::string> Application::set_fullscreen(std::string_view label, bool fullscreen) {
  auto* entry = impl_->find(label);
  if (!entry || !entry->own) return std::unexpected("Window " + std::string(label) + " not found");
  if (fullscreen) {
    gtk_window_fullscreen(GTK_WINDOW(entry->window));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(entry->window));
  }
  return {};
}

bool Application::is_focused(std::string_view label) const {
  auto* entry = impl_->find(label);
  return entry && entry->own && gtk_window_is_active(GTK_WINDOW(entry->window));
}

bool Application::has_window(std::string_view label) const {
  auto* entry = impl_->find(label);
  return entry && entry->own;
}

std::expected<void, std::string> Application::start_drag(std::string_view label) {
  auto* entry = impl_->find(label);
  if (!entry || !entry->window) return std::unexpected("Window " + std::string(label) + " not found");
  GdkDisplay* display = gtk_widget_get_display(entry->window);
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::unexpected("No pointer to move the window with");
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(entry->window), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  return {};
}

std::expected<WebviewRef, std::string> Application::create_child_webview(std::string_view window_label, std::string label,
                                                                        std::string url, Rect bounds) {
  auto* parent = impl_->find(window_label);
  if (!parent || !parent->own || !parent->overlay) return std::unexpected("Window " + std::string(window_label) + " not found");
  if (impl_->by_label.contains(label)) return std::unexpected("A webview with label " + label + " already exists");
  WebKitWebView* view = impl_->make_webview(false);
  Impl::Webview entry;
  entry.ref = WebviewRef{impl_->next_webview_id++, label, std::string(window_label)};
  entry.window = parent->window;
  entry.view = view;
  entry.own = false;
  entry.bridge = false;
  entry.bounds = bounds;
  GtkWidget* overlay = parent->overlay;
  const WebviewRef ref = entry.ref;
  impl_->by_label[label] = ref.id;
  impl_->webviews.emplace(ref.id, std::move(entry));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, impl_->resolve_url(url).c_str());
  return ref;
}

std::expected<void, std::string> Application::set_child_bounds(std::string_view label, Rect bounds) {
  auto* entry = impl_->find(label);
  if (!entry || entry->own) return std::unexpected("Webview " + std::string(label) + " not found");
  entry->bounds = bounds;
  gtk_widget_queue_resize(GTK_WIDGET(entry->view));
  return {};
}

std::expected<void, std::string> Application::set_webview_visible(std::string_view label, bool visible) {
  auto* entry = impl_->find(label);
  if (!entry) return std::unexpected("Webview " + std::string(label) + " not found");
  gtk_widget_set_visible(GTK_WIDGET(entry->view), visible);
  return {};
}

std::expected<void, std::string> Application::focus_webview(std::string_view label) {
  auto* entry = impl_->find(label);
  if (!entry) return std::unexpected("Webview " + std::string(label) + " not found");
  gtk_widget_grab_focus(GTK_WIDGET(entry->view));
  return {};
}

std::expected<double, std::string> Application::scale_factor(std::string_view window_label) const {
  auto* entry = impl_->find(window_label);
  if (!entry || !entry->own) return std::unexpected("Window " + std::string(window_label) + " not found");
  return static_cast<double>(gtk_widget_get_scale_factor(entry->window));
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> Application::inner_size(
    std::string_view window_label) const {
  auto* entry = impl_->find(window_label);
  if (!entry || !entry->own || !entry->overlay) return std::unexpected("Window " + std::string(window_label) + " not found");
  const int scale = gtk_widget_get_scale_factor(entry->window);
  int width = gtk_widget_get_allocated_width(entry->overlay);
  int height = gtk_widget_get_allocated_height(entry->overlay);
  if (width <= 1 || height <= 1) gtk_window_get_size(GTK_WINDOW(entry->window), &width, &height);
  return std::make_pair(static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale));
}

std::expected<WebviewRef, std::string> Application::create_window(const WindowOptions& options) {
  return impl_->create_window(options);
}

bool Application::has_webview(std::string_view label) const { return impl_->find(label) != nullptr; }

std::optional<std::string> Application::webview_url(std::string_view label) const {
  auto* entry = impl_->find(label);
  if (!entry) return std::nullopt;
  const char* uri = webkit_web_view_get_uri(entry->view);
  if (!uri) return std::nullopt;
  return std::string(uri);
}

std::expected<void, std::string> Application::navigate(std::string_view label, std::string_view url) {
  auto* entry = impl_->find(label);
  if (!entry) return std::unexpected("Webview " + std::string(label) + " not found");
  webkit_web_view_load_uri(entry->view, impl_->resolve_url(url).c_str());
  return {};
}

std::expected<void, std::string> Application::eval(std::string_view label, std::string_view script) {
  auto* entry = impl_->find(label);
  if (!entry) return std::unexpected("Webview " + std::string(label) + " not found");
  const std::string text(script);
  webkit_web_view_evaluate_javascript(entry->view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

void Application::evaluate(std::string_view label, std::string_view script,
                           std::function<void(std::expected<std::string, std::string>)> done) {
  auto* entry = impl_->find(label);
  if (!entry) {
    done(std::unexpected("Webview " + std::string(label) + " not found"));
    return;
  }
  using Done = std::function<void(std::expected<std::string, std::string>)>;
  const std::string text(script);
  webkit_web_view_evaluate_javascript(
      entry->view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> callback(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string message = error ? error->message : "the script failed";
          if (error) g_error_free(error);
          (*callback)(std::unexpected(message));
          return;
        }
        char* json = jsc_value_to_json(value, 0);
        std::string out = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*callback)(out);
      },
      new Done(std::move(done)));
}

std::expected<void, std::string> Application::focus_window(std::string_view label) {
  auto* entry = impl_->find(label);
  if (!entry || !entry->window) return std::unexpected("Window " + std::string(label) + " not found");
  gtk_window_deiconify(GTK_WINDOW(entry->window));
  gtk_widget_show(entry->window);
  gtk_window_present(GTK_WINDOW(entry->window));
  return {};
}

std::vector<std::string> Application::webview_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, id] : impl_->by_label) labels.push_back(label);
  return labels;
}

std::vector<std::string> Application::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [id, entry] : impl_->webviews)
    if (entry.own) labels.push_back(entry.ref.window_label);
  return labels;
}

const AppContext& Application::context() const { return impl_->context; }

void* Application::native_window(std::string_view label) const {
  auto* entry = impl_->find(label);
  return entry ? entry->window : nullptr;
}

void* Application::native_webview(std::string_view label) const {
  auto* entry = impl_->find(label);
  return entry ? entry->view : nullptr;
}

}  // namespace kova::framework
