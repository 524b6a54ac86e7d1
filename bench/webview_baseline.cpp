// The yardstick for the whole-program benchmarks: one GTK window with one bare WebKitWebView on a context of its
// own, the kova scheme serving the built-in pages straight from their GResource bundle, and a raw echo handler. It
// holds none of the framework, so what it costs is what any webview application costs here.
//
//   webview_baseline               loads kova://localhost/index.html and prints a line when it finished loading
//   webview_baseline --echo CALLS [PAGE]
//                                  times CALLS sequential echo round trips in PAGE (by default the bundled
//                                  echo.html) and prints the page's figures as one JSON line on stdout; with
//                                  "via=fetch" in PAGE's query the page echoes through a fetch over the kova scheme
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern "C" void kova_pages_register_resource(void);
extern "C" void kova_bench_pages_register_resource(void);

namespace {

constexpr const char* kPagesPrefix = "/cloud/kova/desktop/pages/";
constexpr const char* kBenchPagesPrefix = "/cloud/kova/desktop/bench-pages/";
// A page that never reports must not hold the benchmark run forever.
constexpr guint kEchoTimeoutSeconds = 120;

struct Baseline {
  std::string prefix;  // the GResource folder the kova scheme serves
  int status = 0;
};

const char* mime_type_for(std::string_view name) {
  if (name.ends_with(".html")) return "text/html";
  if (name.ends_with(".js")) return "text/javascript";
  if (name.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

void finish(WebKitURISchemeRequest* request, guint status, const char* content_type, std::string body,
            const char* allow_origin, bool preflight) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (allow_origin) soup_message_headers_replace(headers, "Access-Control-Allow-Origin", allow_origin);
  if (preflight) {
    soup_message_headers_replace(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_replace(headers, "Access-Control-Allow-Headers", "Content-Type, Kova-Invoke");
    soup_message_headers_replace(headers, "Access-Control-Max-Age", "600");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The same request and answer the page bridge makes over the kova scheme, with nothing between them, so the cost of
// the transport can be told apart from the cost of the framework on it.
void serve_fetch_echo(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::strcmp(method, "OPTIONS") == 0) {
    finish(request, 204, "text/plain", "", origin, true);
    return;
  }
  std::string body;
  if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
    char buffer[65536];
    for (gssize n; (n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr)) > 0;)
      body.append(buffer, static_cast<std::size_t>(n));
    g_object_unref(stream);
  }
  finish(request, 200, "application/json", std::move(body), origin, false);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* self = static_cast<const Baseline*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path && std::strcmp(path, "/__echo") == 0) {
    serve_fetch_echo(request);
    return;
  }
  std::string name = (!path || !*path || std::strcmp(path, "/") == 0) ? "index.html" : path + 1;
  const std::string resource = self->prefix + name;
  GError* error = nullptr;
  gsize size = 0;
  if (!g_resources_get_info(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &size, nullptr, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_resources_open_stream(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime_type_for(name));
  g_object_unref(stream);
}

gboolean on_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

gboolean on_report(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* json = jsc_value_to_json(value, 0);
  std::printf("%s\n", json ? json : "null");
  std::fflush(stdout);
  g_free(json);
  JSCValue* done = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, done);
  g_object_unref(done);
  gtk_main_quit();
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  std::fprintf(stderr, "[nav-debug] page_load webview=main event=Finished payload_url=%s\n", uri ? uri : "");
  std::fflush(stderr);
}

gboolean on_timeout(gpointer data) {
  std::fprintf(stderr, "webview_baseline: the echo page never reported\n");
  static_cast<Baseline*>(data)->status = 3;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  long echo_calls = 0;
  std::string echo_page = "kova://localhost/echo.html";
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--echo") == 0) {
    echo_calls = std::strtol(argv[2], nullptr, 10);
    if (argc == 4) echo_page = argv[3];
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--echo CALLS [PAGE]]\n", argv[0]);
    return 2;
  }
  const bool echo_mode = echo_calls > 0;
  gtk_init(&argc, &argv);
  kova_pages_register_resource();
  kova_bench_pages_register_resource();
  Baseline baseline{echo_mode ? kBenchPagesPrefix : kPagesPrefix};

  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, nullptr));
  webkit_web_context_register_uri_scheme(context, "kova", serve, &baseline, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "kova");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kova");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(on_echo), nullptr);
  if (echo_mode) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "report", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::report", G_CALLBACK(on_report), nullptr);
    g_timeout_add_seconds(kEchoTimeoutSeconds, on_timeout, &baseline);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "webview baseline");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);

  const std::string url =
      echo_mode ? echo_page + (echo_page.find('?') == std::string::npos ? "?" : "&") + "calls=" + std::to_string(echo_calls)
                : std::string("kova://localhost/index.html");
  webkit_web_view_load_uri(view, url.c_str());
  gtk_main();
  return baseline.status;
}
