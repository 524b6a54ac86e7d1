// Windows, their own webviews and the docked child webviews: creation, the engine's navigation, load and
// permission signals, the window operations of Host, and window state saved when windows close.
#include "framework/application_impl.hpp"
#include "framework/bridge_script.hpp"

#include <algorithm>
#include <cstdio>

namespace kova::framework {

// Asked before a navigation or a new window goes ahead. TRUE tells WebKit that the decision was
// made here; FALSE leaves it to the engine's default handling.
gboolean Application::Impl::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // The signal also comes for responses, whose decision is not a navigation decision, so the cast
  // below holds only for these two types.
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
  // The first hook that refuses ends the matter: the request is dropped and the hooks after it are
  // not asked.
  for (auto& hook : self->navigation_hooks) {
    if (!hook(*self->owner, nav)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  if (nav.new_window) {
    // A new-window request that no hook stopped loads where it was asked for.
    webkit_policy_decision_ignore(decision);
    // This starts a navigation of its own, so the hooks are asked about the same address again,
    // now with new_window false.
    webkit_web_view_load_uri(view, nav.url.c_str());
    return TRUE;
  }
  return FALSE;
}

// Started and finished loads are passed on to the load hooks; a commit is used here alone, and a
// redirect is ignored.
void Application::Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  Webview* entry = self->find_view(view);
  if (!entry) return;
  const char* uri = webkit_web_view_get_uri(view);
  const std::string url = uri ? uri : "";
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document listens to nothing until it asks, nothing queued for the old one reaches it, and what the old
    // one and its frames made goes with them, whether or not the frames' bridges could say they went.
    self->drop_documents(*entry);
    return;
  }
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  // Copied because a hook may close the window, upon which on_destroy erases the entry this would
  // otherwise point into.
  const WebviewRef ref = entry->ref;
  for (auto& hook : self->load_hooks)
    hook(*self->owner, ref, event == WEBKIT_LOAD_STARTED ? LoadEvent::Started : LoadEvent::Finished, url);
}

namespace {

// A page whose web process dies is loaded again once; when the process dies again this soon after, the page is left
// on an error page, so a page that takes its process down each time is not loaded over and over.
constexpr std::chrono::seconds kSecondLossWithin{30};

// The limit matters to one reason only. The return after the switch answers for a reason outside
// the three named, which a newer engine could send.
std::string loss_text(WebKitWebProcessTerminationReason reason, std::uint32_t memory_limit_mib) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "was ended for its memory (past the " + std::to_string(memory_limit_mib) + " MiB a web process may hold)";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended";
  }
  return "ended";
}

// Makes text fit for both HTML content and a quoted attribute, as lost_page_html puts an address
// inside href. Going character by character keeps its own output from being escaped twice: a"b&c
// becomes a&quot;b&amp;c.
std::string html_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The error page stands for the lost address, but without a base address of its own its document has no origin, so
// it holds no command; it runs no script and holds no data of the page: a link to the lost address is all it offers.
std::string lost_page_html(std::string_view url) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
         "<title>This page stopped working</title><style>body{font:15px/1.5 sans-serif;max-width:36em;margin:15vh auto;"
         "padding:0 1em;color:#333}a{display:inline-block;padding:.4em 1.2em;border-radius:4px;background:#2d6cdf;"
         "color:#fff;text-decoration:none}</style></head><body><h1>This page stopped working</h1>"
         "<p>The process that showed it ended twice within " +
         std::to_string(kSecondLossWithin.count()) +
         " seconds, so it was not loaded again.</p><p><a href=\"" + html_text(url) +
         "\">Reload</a></p></body></html>";
}

}  // namespace

// What the dead process held goes, as on a new document: its listeners, what waited for it and what it made. The
// window then loads its page again, or after a second loss soon after shows the error page.
void Application::Impl::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                                  gpointer data) {
  auto* self = static_cast<Impl*>(data);
  Webview* entry = self->find_view(view);
  // While the application is exiting, the loss of a web process is expected and must not start a
  // new load.
  if (!entry || self->exiting) return;
  self->drop_documents(*entry);
  const char* uri = webkit_web_view_get_uri(view);
  const std::string url = uri ? uri : "";
  // A steady clock keeps the interval right when the system time is changed in between.
  const auto now = std::chrono::steady_clock::now();
  // The earlier loss must be read before the next line overwrites it. With losses at 0, 20 and 60
  // seconds, the second comes 20 seconds after the first and gets the error page, while the third
  // comes 40 seconds after the second and is loaded again.
  const bool again = entry->process_lost && now - *entry->process_lost < kSecondLossWithin;
  entry->process_lost = now;
  const std::string place = entry->own ? "Window " + entry->ref.window_label
                                       : "Webview " + entry->ref.label + " of window " + entry->ref.window_label;
  const std::string loss = loss_text(reason, self->web_memory_limit_mib);
  // Without an address there is nothing the error page could link to, so such a view is reloaded
  // even on a quick second loss.
  if (!again || url.empty()) {
    std::fprintf(stderr, "%s: the page's web process %s; loading %s again\n", place.c_str(), loss.c_str(),
                 url.c_str());
    webkit_web_view_reload(view);
    return;
  }
  std::fprintf(stderr, "%s: the page's web process %s again within %lld s; showing an error page for %s\n",
               place.c_str(), loss.c_str(), static_cast<long long>(kSecondLossWithin.count()), url.c_str());
  // Giving the lost address as the content's address keeps it as the view's own, so webview_url
  // still answers it while the error page is up.
  webkit_web_view_load_alternate_html(view, lost_page_html(url).c_str(), url.c_str(), nullptr);
}

// Puts the window's current geometry into window_states, keyed by window label. Docked webviews
// are passed over, since they share the window of the entry that owns it. Nothing is written to
// disk here; callers save afterwards.
void Application::Impl::remember_geometry(const Webview& entry) {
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
  // Also taken for a maximised window with no remembered size, whose width is still 0: its present
  // size is then the best there is. A maximised window with a remembered 800 by 600 keeps that.
  if (!geometry.maximized || geometry.width <= 0) {
    gtk_window_get_size(window, &geometry.width, &geometry.height);
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    geometry.x = x;
    geometry.y = y;
  }
  // window_states_from_json would drop an entry without a positive size, so none is stored and an
  // earlier state stays as it was.
  if (geometry.width > 0 && geometry.height > 0) window_states[entry.ref.window_label] = geometry;
}

// No callback, or a callback without a path, means that state is not kept, which is no error. A
// failed write is only reported, as the window closes regardless.
void Application::Impl::save_window_state_file() {
  if (!window_state_path) return;
  auto path = window_state_path();
  if (!path) return;
  if (auto saved = save_window_states(*path, window_states); !saved)
    std::fprintf(stderr, "Failed to save window state: %s\n", saved.error().c_str());
}

// Runs when the user asks to close a window, before it is destroyed, while its size and position
// can still be read. on_destroy saves nothing, so a window destroyed without this event leaves its
// last geometry unrecorded.
gboolean Application::Impl::on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  for (auto& [id, entry] : self->webviews)
    if (entry.own && entry.window == window) self->remember_geometry(entry);
  self->save_window_state_file();
  // FALSE lets GTK go on and destroy the window; TRUE would keep it open.
  return FALSE;
}

void Application::Impl::on_destroy(GtkWidget* window, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // The window's own webview and those docked in it share the same window pointer, so this one
  // pass removes them together. erase gives the next iterator, which keeps the loop valid.
  for (auto it = self->webviews.begin(); it != self->webviews.end();) {
    if (it->second.window == window) {
      self->drop_documents(it->second);
      // The label is read from the entry, so the index must be cleared before the entry itself is
      // erased.
      self->by_label.erase(it->second.ref.label);
      it = self->webviews.erase(it);
    } else {
      ++it;
    }
  }
  bool any_window = false;
  for (auto& [id, entry] : self->webviews) any_window = any_window || entry.own;
  // Closing the last window ends the application with code 0, but only while it is running. Docked
  // webviews do not count as windows.
  if (!any_window && self->running) self->owner->exit(0);
}

// The overlay asks this for the place of each child laid over it. TRUE means the rectangle was
// filled in from the webview's stored bounds; FALSE leaves an unknown widget to the overlay's own
// placing.
gboolean Application::Impl::on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  for (auto& [id, entry] : self->webviews) {
    if (entry.own || GTK_WIDGET(entry.view) != widget) continue;
    allocation->x = static_cast<int>(entry.bounds.x);
    allocation->y = static_cast<int>(entry.bounds.y);
    // The cast drops the fraction, so a width of 0.6 would become 0; the lower bound of 1 keeps
    // the allocation from being empty.
    allocation->width = std::max(1, static_cast<int>(entry.bounds.width));
    allocation->height = std::max(1, static_cast<int>(entry.bounds.height));
    return TRUE;
  }
  return FALSE;
}

// Adds a script that runs in every frame before the page's own scripts. With a world name it runs
// in that isolated script world, which shares the document with the page but not its global
// variables; null means the page's own world.
void Application::Impl::add_document_start_script(WebKitUserContentManager* content, std::string_view source,
                                                  const char* world) {
  // A string_view need not end in a null character, which the C functions rely on, hence the copy.
  const std::string text(source);
  ToolkitOwned<WebKitUserScript, webkit_user_script_unref, "WebKitUserScript"> script{
      world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)};
  // The manager takes a reference of its own, so the one held here can be dropped at the end of
  // the function.
  webkit_user_content_manager_add_script(content, script.get());
}

// Builds a view with its scripts, signal handlers and settings, but puts it in no container and
// loads nothing. The content manager goes back through the out parameter for the entry to keep.
// The view comes with a floating reference, which the container it is added to takes over.
WebKitWebView* Application::Impl::make_webview(bool bridge, GRef<WebKitUserContentManager>& content) {
  content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // Every webview gets this script, with or without the bridge. Scripts run in the order they are
  // added, so it comes before the bridge's.
  add_document_start_script(content.get(), frame_guard_script());
  if (bridge) {
    add_document_start_script(content.get(), bridge_script());
    // The handler lives only in the bridge's own world: the page's world has no way to post to it.
    const std::string world(kBridgeWorld);
    add_document_start_script(content.get(), bridge_shim_script(), world.c_str());
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kBridgeHandler,
                                                                            world.c_str());
    // The part after the double colon must be the name the handler was registered under, or
    // on_script_message would not be called for its messages.
    g_signal_connect(content.get(), "script-message-with-reply-received::kovaInvoke",
                     G_CALLBACK(on_script_message), this);
  }
  // The context and the content manager can be given only at construction, so the manager has to
  // be ready before the view is made.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                            "user-content-manager", content.get(), nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
  apply_webview_settings(view);
  return view;
}

void Application::Impl::apply_webview_settings(WebKitWebView* view) {
  // With preedit off, text still being composed is not shown inside the page, which receives the
  // finished text.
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
  // The toggle_devtools command checks this setting and refuses while it is off.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, TRUE);
}

// Puts the request to the hooks in turn, and the first one with an answer decides. When none has
// one, FALSE leaves the request to WebKit, which denies it by default.
gboolean Application::Impl::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  Webview* entry = self->find_view(view);
  if (!entry) return FALSE;
  // Anything but a request for camera, microphone or screen capture is folded into one kind, so a
  // hook cannot tell location from notifications.
  const PermissionKind kind =
      WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) ? PermissionKind::UserMedia : PermissionKind::Other;
  const char* uri = webkit_web_view_get_uri(view);
  const std::string url = uri ? uri : "";
  const WebviewRef ref = entry->ref;
  for (auto& hook : self->permission_hooks) {
    auto answer = hook(*self->owner, ref, kind, url);
    // The answer has three states: empty passes the question to the next hook, while true and
    // false both settle it. Testing the optional alone would take a denial for a grant.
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

// Builds the window from the outside in, registers its webview, then shows it and starts the load.
// The checks come before any widget is made, so a refused call leaves nothing behind.
std::expected<WebviewRef, std::string> Application::Impl::create_window(const WindowOptions& options) {
  if (options.label.empty()) return std::unexpected("A window needs a label");
  // Windows and docked webviews share one set of labels, so a window cannot take the label of a
  // docked webview either.
  if (by_label.contains(options.label)) return std::unexpected("A webview with label " + options.label + " already exists");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  gtk_window_set_resizable(GTK_WINDOW(window), options.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), options.decorations);
  // One of the two is enough to set the hint; with a minimum width of 400 alone, the height hint
  // stays 0.
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // A saved state wins over the size in the options because it is applied after them. The size is
  // set even for a maximised window, as that is what it returns to when it is unmaximised.
  if (auto it = window_states.find(options.label); it != window_states.end()) {
    gtk_window_set_default_size(GTK_WINDOW(window), it->second.width, it->second.height);
    if (it->second.x && it->second.y) gtk_window_move(GTK_WINDOW(window), *it->second.x, *it->second.y);
    if (it->second.maximized) gtk_window_maximize(GTK_WINDOW(window));
  }
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* overlay = gtk_overlay_new();
  GRef<WebKitUserContentManager> content;
  WebKitWebView* view = make_webview(options.bridge, content);
  if (options.background) {
    // Colour channels run from 0 to 255 here and from 0 to 1 in GDK, so 51 becomes 0.2.
    GdkRGBA color{options.background->r / 255.0, options.background->g / 255.0, options.background->b / 255.0,
                  options.background->a / 255.0};
    webkit_web_view_set_background_color(view, &color);
    auto css = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
    char rule[96];
    // The window behind the view gets the same colour without the alpha, so a translucent view
    // background lies over a solid one.
    std::snprintf(rule, sizeof rule, "window { background-color: #%02x%02x%02x; }", options.background->r,
                  options.background->g, options.background->b);
    gtk_css_provider_load_from_data(css.get(), rule, -1, nullptr);
    // The provider is attached to this window's style context alone, so other windows keep their
    // own background.
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), this);
  // Packing from the end keeps the overlay at the bottom of the box, below anything packed from
  // the start later on.
  gtk_box_pack_end(GTK_BOX(box), overlay, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_object_set_data(G_OBJECT(window), "kova-box", box);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);

  Webview entry;
  // For a window's own webview the label and the window label are the same; the counter gives
  // every webview, docked ones included, a fresh id.
  entry.ref = WebviewRef{next_webview_id++, options.label, options.label};
  entry.content = std::move(content);
  entry.window = window;
  entry.overlay = overlay;
  entry.view = view;
  entry.own = true;
  entry.bridge = options.bridge;
  // Taken before the entry is moved into the map below, as it is needed for the index and the
  // return value.
  const WebviewRef ref = entry.ref;
  by_label[options.label] = ref.id;
  // The entry must be in place before the window is shown and the load begins. The signal handlers
  // look their webview up and do nothing when they don't find it, so the first navigation would
  // otherwise pass without the hooks being asked.
  auto& stored = webviews.emplace(ref.id, std::move(entry)).first->second;

  gtk_widget_show_all(window);
  render_menu(stored);
  if (options.focus) gtk_window_present(GTK_WINDOW(window));
  webkit_web_view_load_uri(view, resolve_url(options.url).c_str());
  return ref;
}

std::expected<WebviewRef, std::string> Application::create_window(const WindowOptions& options) {
  return impl_->create_window(options);
}

bool Application::has_window(std::string_view label) const { return impl_->window(label).has_value(); }

bool Application::has_webview(std::string_view label) const { return impl_->find(label) != nullptr; }

// Each window has one entry marked as its own, so picking those gives every window once, however
// many webviews are docked in it.
std::vector<std::string> Application::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [id, entry] : impl_->webviews)
    if (entry.own) labels.push_back(entry.ref.window_label);
  return labels;
}

// Taken from the label index, so docked webviews are listed beside the windows' own.
std::vector<std::string> Application::webview_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, id] : impl_->by_label) labels.push_back(label);
  return labels;
}

// No value can mean two things: the label is unknown, or the webview has no address yet.
std::optional<std::string> Application::webview_url(std::string_view label) const {
  const auto* entry = impl_->find(label);
  const char* uri = entry ? webkit_web_view_get_uri(entry->view) : nullptr;
  if (!uri) return std::nullopt;
  return std::string(uri);
}

// Success means that the load was started, not that the page arrived; the load and policy handlers
// follow it from there.
Result Application::navigate(std::string_view label, std::string_view url) {
  auto entry = impl_->webview(label);
  if (!entry) return std::unexpected(entry.error());
  webkit_web_view_load_uri((*entry)->view, impl_->resolve_url(url).c_str());
  return {};
}

// Starts the script and returns without waiting. No callback is passed, so its value and its
// errors are lost; evaluate is the way to get them.
Result Application::eval(std::string_view label, std::string_view script) {
  auto entry = impl_->webview(label);
  if (!entry) return std::unexpected(entry.error());
  const std::string text(script);
  webkit_web_view_evaluate_javascript((*entry)->view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

// An unknown label calls done at once, before this returns; otherwise done is called later, when
// the script has finished, with its value as JSON or an error.
void Application::evaluate(std::string_view label, std::string_view script,
                           std::function<void(std::expected<std::string, std::string>)> done) {
  auto entry = impl_->webview(label);
  if (!entry) return done(std::unexpected(entry.error()));
  using Done = std::function<void(std::expected<std::string, std::string>)>;
  const std::string text(script);
  webkit_web_view_evaluate_javascript(
      (*entry)->view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // The callback was moved to the heap because evaluate returns long before the script ends.
        // Taking it back into a unique_ptr frees it on the error path too.
        std::unique_ptr<Done> callback(static_cast<Done*>(data));
        GErrorSlot error;
        HandedValue value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
        if (!value) return (*callback)(std::unexpected(error.message("the script failed")));
        // A value without a JSON form, such as undefined, gives a null pointer, which is reported
        // as the text null.
        GCharPtr json{jsc_value_to_json(value.get(), 0)};
        (*callback)(std::string(json ? json.get() : "null"));
      },
      new Done(std::move(done)));
}

// The three calls cover the ways a window can be out of sight: minimised, hidden, or behind
// others. Presenting comes last, when the window is there to be raised.
Result Application::focus_window(std::string_view label) {
  auto entry = impl_->window(label);
  if (!entry) return std::unexpected(entry.error());
  GtkWindow* window = GTK_WINDOW((*entry)->window);
  gtk_window_deiconify(window);
  gtk_widget_show((*entry)->window);
  gtk_window_present(window);
  return {};
}

Result Application::set_menu_bar_visible(std::string_view label, bool visible) {
  auto entry = impl_->window(label);
  if (!entry) return std::unexpected(entry.error());
  // A window without a menu bar is no error; the call then succeeds and changes nothing.
  if ((*entry)->menubar) gtk_widget_set_visible((*entry)->menubar, visible);
  return {};
}

Result Application::set_decorations(std::string_view label, bool decorated) {
  auto entry = impl_->window(label);
  if (!entry) return std::unexpected(entry.error());
  gtk_window_set_decorated(GTK_WINDOW((*entry)->window), decorated);
  return {};
}

std::expected<bool, std::string> Application::is_fullscreen(std::string_view label) const {
  auto entry = impl_->window(label);
  if (!entry) return std::unexpected(entry.error());
  GdkWindow* gdk = gtk_widget_get_window((*entry)->window);
  // A window that is not realized has no state to read and gives an error here, where the page's
  // is_fullscreen command answers false.
  if (!gdk) return std::unexpected("Window " + std::string(label) + " is not shown");
  return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

// Only a request to the window manager, so is_fullscreen may still tell the old state right after
// it.
Result Application::set_fullscreen(std::string_view label, bool fullscreen) {
  auto entry = impl_->window(label);
  if (!entry) return std::unexpected(entry.error());
  if (fullscreen) {
    gtk_window_fullscreen(GTK_WINDOW((*entry)->window));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW((*entry)->window));
  }
  return {};
}

// An unknown label answers false, just like a window without the focus.
bool Application::is_focused(std::string_view label) const {
  auto entry = impl_->window(label);
  return entry && gtk_window_is_active(GTK_WINDOW((*entry)->window));
}

// The label names a webview, and the window that holds it is what moves, so a docked webview can
// drag its surrounding window.
Result Application::start_drag(std::string_view label) {
  auto entry = impl_->webview(label);
  if (!entry || !(*entry)->window) return std::unexpected("Window " + std::string(label) + " not found");
  GtkWidget* window = (*entry)->window;
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::unexpected("No pointer to move the window with");
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // From here the window manager moves the window with the pointer, as if the primary button had
  // gone down at these screen coordinates. No event is at hand to take a time from, hence the
  // current time.
  gtk_window_begin_move_drag(GTK_WINDOW(window), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  return {};
}

// Docks a second webview over the window's own, at the given bounds. It is made without the
// bridge, so its pages get neither the bridge scripts nor the message handler.
std::expected<WebviewRef, std::string> Application::create_child_webview(std::string_view window_label,
                                                                        std::string label, std::string url,
                                                                        Rect bounds) {
  auto parent = impl_->window(window_label);
  if (!parent || !(*parent)->overlay) return std::unexpected("Window " + std::string(window_label) + " not found");
  if (impl_->by_label.contains(label)) return std::unexpected("A webview with label " + label + " already exists");
  GRef<WebKitUserContentManager> content;
  WebKitWebView* view = impl_->make_webview(false, content);
  Impl::Webview entry;
  entry.content = std::move(content);
  entry.ref = WebviewRef{impl_->next_webview_id++, label, std::string(window_label)};
  // The parent's window is shared, and on_destroy uses this pointer to remove the docked webview
  // along with it.
  entry.window = (*parent)->window;
  entry.view = view;
  entry.own = false;
  entry.bridge = false;
  entry.bounds = bounds;
  GtkWidget* overlay = (*parent)->overlay;
  const WebviewRef ref = entry.ref;
  impl_->by_label[label] = ref.id;
  // Registered before the view joins the overlay, because on_child_position reads the bounds from
  // this entry and the navigation hooks depend on it as well.
  impl_->webviews.emplace(ref.id, std::move(entry));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, impl_->resolve_url(url).c_str());
  return ref;
}

Result Application::set_child_bounds(std::string_view label, Rect bounds) {
  auto* entry = impl_->find(label);
  // A window's own webview fills the overlay and has no bounds to set, so its label is refused
  // like an unknown one.
  if (!entry || entry->own) return std::unexpected("Webview " + std::string(label) + " not found");
  entry->bounds = bounds;
  // Storing the bounds moves nothing by itself. The queued resize makes the overlay lay out again
  // and ask on_child_position, which reads the new values.
  gtk_widget_queue_resize(GTK_WIDGET(entry->view));
  return {};
}

Result Application::set_webview_visible(std::string_view label, bool visible) {
  auto entry = impl_->webview(label);
  if (!entry) return std::unexpected(entry.error());
  // Hides or shows the view alone; the window around it stays as it is.
  gtk_widget_set_visible(GTK_WIDGET((*entry)->view), visible);
  return {};
}

Result Application::focus_webview(std::string_view label) {
  auto entry = impl_->webview(label);
  if (!entry) return std::unexpected(entry.error());
  gtk_widget_grab_focus(GTK_WIDGET((*entry)->view));
  return {};
}

std::expected<double, std::string> Application::scale_factor(std::string_view window_label) const {
  auto entry = impl_->window(window_label);
  if (!entry) return std::unexpected(entry.error());
  // GTK reports whole factors, so a fractional desktop scale does not show here.
  return static_cast<double>(gtk_widget_get_scale_factor((*entry)->window));
}

// The size of the area below the menu bar, in physical pixels: 800 by 600 at scale 2 gives 1600 by
// 1200. The page command of the same name answers logical pixels instead.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> Application::inner_size(
    std::string_view window_label) const {
  auto entry = impl_->window(window_label);
  if (!entry || !(*entry)->overlay) return std::unexpected("Window " + std::string(window_label) + " not found");
  const int scale = gtk_widget_get_scale_factor((*entry)->window);
  int width = gtk_widget_get_allocated_width((*entry)->overlay);
  int height = gtk_widget_get_allocated_height((*entry)->overlay);
  // Before the first layout the overlay has no more than a placeholder allocation of one pixel, so
  // the window's own size is used until then.
  if (width <= 1 || height <= 1) gtk_window_get_size(GTK_WINDOW((*entry)->window), &width, &height);
  return std::make_pair(static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale));
}

// The pointer is lent and not handed over: it holds until the window is destroyed. For a docked
// webview it is the window it sits in, and null stands for an unknown label.
void* Application::native_window(std::string_view label) const {
  const auto* entry = impl_->find(label);
  return entry ? entry->window : nullptr;
}

void* Application::native_webview(std::string_view label) const {
  const auto* entry = impl_->find(label);
  return entry ? entry->view : nullptr;
}

// Adds up the resources of every document recorded for the webview. An unknown label gives 0, the
// same as a webview that holds none.
std::size_t Application::page_resource_count(std::string_view label) const {
  const auto* entry = impl_->find(label);
  std::size_t count = 0;
  if (entry)
    for (const auto& [name, document] : entry->documents) count += document.resources.size();
  return count;
}

}  // namespace kova::framework
