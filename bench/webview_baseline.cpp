// The yardstick for the whole-program benchmarks: one GTK window with one bare WebKitWebView on a context of its
// own, the kova scheme serving the built-in pages straight from their GResource bundle, and a raw echo handler. It
// holds none of the framework, so what it costs is what any webview application costs here.
//
//   webview_baseline [--then URL [--relay]]
//                                  loads kova://localhost/index.html and prints a line each time a page finished
//                                  loading; with --then it loads URL 500 ms after that first page finished, as the
//                                  app's bootstrap page moves on to the server page; with --relay every page also
//                                  makes one call through the isolated-world relay, so the view carries what the
//                                  bridge's transport costs any view (a script world per frame, a JavaScript
//                                  context in this process for the message)
//   webview_baseline --echo CALLS [PAGE]
//                                  times CALLS sequential round trips of a raw script message with reply in PAGE (by
//                                  default the bundled echo.html) and prints the page's figures as one JSON line on
//                                  stdout; "via=text" in PAGE's query posts the calls as JSON text, "via=relay" sends
//                                  them through a relay in an isolated script world, the bridge's transport bare;
//                                  "via=async" times echoes answered from a worker thread instead, the bare form of a
//                                  command that finishes off the main thread
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

extern "C" void kova_pages_register_resource(void);
extern "C" void kova_bench_pages_register_resource(void);

namespace {

constexpr const char* kPagesPrefix = "/cloud/kova/desktop/pages/";
constexpr const char* kBenchPagesPrefix = "/cloud/kova/desktop/bench-pages/";
// A page that never reports must not hold the benchmark run forever.
constexpr guint kEchoTimeoutSeconds = 120;

// The bootstrap page waits this long before it moves on; the bare view waits as long after its first page.
constexpr guint kThenDelayMs = 500;
// The isolated script world the relay runs in; the page's own world cannot reach its message handler.
constexpr const char* kRelayWorld = "bench-relay";
// With --relay, the one call each top-level page makes through the relay once it is parsed.
constexpr const char* kOneRelayCall =
    "if (window === window.top) document.addEventListener('DOMContentLoaded', function () {"
    " document.dispatchEvent(new CustomEvent('__bench_call', { detail: '1\\n{\"v\":1}' })); });";

struct Baseline {
  std::string prefix;  // the GResource folder the kova scheme serves
  std::string then;    // the page to load after the first one, if any
  bool then_pending = false;
  WebKitWebView* view = nullptr;
  int status = 0;
};

const char* mime_type_for(std::string_view name) {
  if (name.ends_with(".html")) return "text/html";
  if (name.ends_with(".js")) return "text/javascript";
  if (name.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* self = static_cast<const Baseline*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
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

// One worker that answers echoes off the main thread: the reply goes back through an idle callback, since the engine
// takes replies on the main thread only. What an asynchronous command cannot avoid, with nothing else around it.
class AsyncEcho {
 public:
  AsyncEcho() {
    std::thread([this] {
      for (;;) {
        Job job;
        {
          std::unique_lock lock(mutex_);
          ready_.wait(lock, [this] { return !jobs_.empty(); });
          job = jobs_.front();
          jobs_.pop_front();
        }
        // At the priority the framework posts its answers with, so the floor takes the same path.
        g_idle_add_full(G_PRIORITY_DEFAULT, answer, new Job(job), nullptr);
      }
    }).detach();
  }

  void push(JSCValue* value, WebKitScriptMessageReply* reply) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Job{JSC_VALUE(g_object_ref(value)), webkit_script_message_reply_ref(reply)});
    ready_.notify_one();
  }

 private:
  struct Job {
    JSCValue* value = nullptr;
    WebKitScriptMessageReply* reply = nullptr;
  };
  static gboolean answer(gpointer data) {
    auto* job = static_cast<Job*>(data);
    webkit_script_message_reply_return_value(job->reply, job->value);
    webkit_script_message_reply_unref(job->reply);
    g_object_unref(job->value);
    delete job;
    return G_SOURCE_REMOVE;
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
};

gboolean on_echo_async(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<AsyncEcho*>(data)->push(value, reply);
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

gboolean load_then(gpointer data) {
  auto* self = static_cast<Baseline*>(data);
  const std::string url = std::exchange(self->then, std::string());
  webkit_web_view_load_uri(self->view, url.c_str());
  return G_SOURCE_REMOVE;
}

// Prints the line the app prints with --debug, so the driver times both programs by the same text.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  std::fprintf(stderr, "[nav-debug] page_load webview=main event=Finished payload_url=%s\n", uri ? uri : "");
  std::fflush(stderr);
  auto* self = static_cast<Baseline*>(data);
  if (self->then.empty() || self->then_pending) return;
  self->then_pending = true;
  g_timeout_add(kThenDelayMs, load_then, self);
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
  std::string then;
  bool relay_calls = false;
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--echo") == 0) {
    echo_calls = std::strtol(argv[2], nullptr, 10);
    if (argc == 4) echo_page = argv[3];
  } else if ((argc == 3 || (argc == 4 && std::strcmp(argv[3], "--relay") == 0)) && std::strcmp(argv[1], "--then") == 0) {
    then = argv[2];
    relay_calls = argc == 4;
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--then URL [--relay] | --echo CALLS [PAGE]]\n", argv[0]);
    return 2;
  }
  const bool echo_mode = echo_calls > 0;
  gtk_init(&argc, &argv);
  kova_pages_register_resource();
  kova_bench_pages_register_resource();
  Baseline baseline{echo_mode ? kBenchPagesPrefix : kPagesPrefix, then};

  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, nullptr));
  webkit_web_context_register_uri_scheme(context, "kova", serve, &baseline, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "kova");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kova");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const bool relay = relay_calls || (echo_mode && echo_page.find("via=relay") != std::string::npos);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", relay ? kRelayWorld : nullptr);
  g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(on_echo), nullptr);
  if (relay) {
    GBytes* shim = g_resources_lookup_data((std::string(kBenchPagesPrefix) + "relay-shim.js").c_str(),
                                           G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    const std::string source(static_cast<const char*>(g_bytes_get_data(shim, nullptr)), g_bytes_get_size(shim));
    g_bytes_unref(shim);
    WebKitUserScript* script =
        webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kRelayWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  if (relay_calls) {
    WebKitUserScript* call = webkit_user_script_new(kOneRelayCall, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, call);
    webkit_user_script_unref(call);
  }
  if (echo_mode) {
    if (echo_page.find("via=async") != std::string::npos) {
      webkit_user_content_manager_register_script_message_handler_with_reply(content, "echoAsync", nullptr);
      g_signal_connect(content, "script-message-with-reply-received::echoAsync", G_CALLBACK(on_echo_async),
                       new AsyncEcho());
    }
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
  baseline.view = view;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &baseline);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);

  const std::string url =
      echo_mode ? echo_page + (echo_page.find('?') == std::string::npos ? "?" : "&") + "calls=" + std::to_string(echo_calls)
                : std::string("kova://localhost/index.html");
  webkit_web_view_load_uri(view, url.c_str());
  gtk_main();
  return baseline.status;
}
