/*
 * Starts, runs and ends the desktop application around the GTK main loop, and holds the lookups
 * that turn a label into a webview entry. Hooks, handlers and providers are stored in the shared
 * Impl first; run() then prepares GTK and the WebKit context, sets up plugins, creates the windows
 * and calls the set-up hooks before it enters the loop. exit() posts the request that ends that
 * loop, after which run() saves the window state and calls the exit hooks. Whatever a hook must
 * influence therefore has to be registered before run() reaches that stage.
 */
#include "framework/application_impl.hpp"
#include "framework/bridge_script.hpp"
#include "framework/main_thread.hpp"
#include "framework/web_memory.hpp"
#include "support/xdg.hpp"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>

namespace kova::framework {

// Goes from label to id to entry and gives null if either step fails. The entry sits in a
// std::map, so the pointer survives other insertions and removals but not the removal of this
// entry.
Application::Impl::Webview* Application::Impl::find(std::string_view label) {
  auto it = by_label.find(label);
  if (it == by_label.end()) return nullptr;
  auto wit = webviews.find(it->second);
  return wit == webviews.end() ? nullptr : &wit->second;
}

const Application::Impl::Webview* Application::Impl::find(std::string_view label) const {
  return const_cast<Impl*>(this)->find(label);
}

// Accepts only a window's own webview: the label of a docked child exists, yet gets the same "not
// found" answer as an unknown one. Use webview() where both kinds are allowed.
std::expected<Application::Impl::Webview*, std::string> Application::Impl::window(std::string_view label) {
  Webview* entry = find(label);
  if (!entry || !entry->own) return std::unexpected("Window " + std::string(label) + " not found");
  return entry;
}

std::expected<const Application::Impl::Webview*, std::string> Application::Impl::window(std::string_view label) const {
  return const_cast<Impl*>(this)->window(label);
}

std::expected<Application::Impl::Webview*, std::string> Application::Impl::webview(std::string_view label) {
  Webview* entry = find(label);
  if (!entry) return std::unexpected("Webview " + std::string(label) + " not found");
  return entry;
}

Application::Impl::Webview* Application::Impl::find_view(WebKitWebView* view) {
  for (auto& [id, entry] : webviews)
    if (entry.view == view) return &entry;
  return nullptr;
}

std::string Application::Impl::resolve_url(std::string_view url) const {
  if (url.find(':') != std::string_view::npos) return std::string(url);
  std::string out = "kova://localhost/";
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  out.append(url);
  return out;
}

bool Application::Impl::holds_grant(std::string_view command, const Webview& entry, const CallerOrigin& origin) const {
  // The grant depends on the window's label, on whether the caller is that window's own webview or
  // a docked one, and on the caller's origin, so two webviews in one window can get different
  // answers.
  return context.permissions.allows(command, CallerPlace{entry.ref.window_label, entry.own}, origin);
}

void Application::Impl::build_context() {
  // Without a home folder the path stays empty and is passed as null below, which leaves the
  // choice of folder to WebKit.
  std::string data_dir;
  if (auto data = support::data_home()) data_dir = (*data / context.identifier).string();
  if (auto cache = support::cache_home()) cache_dir = (*cache / context.identifier).string();
  GRef<WebKitWebsiteDataManager> manager = GRef<WebKitWebsiteDataManager>::adopt(WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(),
                   "base-cache-directory", cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr)));
  // Left as it comes, the engine measures a web process every 30 s and never ends one, so a page that allocates
  // without end takes the machine's memory.
  web_memory_limit_mib = context.web_memory_limit_mib ? context.web_memory_limit_mib
                                                      : default_web_memory_limit_mib(machine_memory_bytes());
  using MemorySettings = ToolkitOwned<WebKitMemoryPressureSettings, webkit_memory_pressure_settings_free,
                                      "WebKitMemoryPressureSettings">;
  // The thresholds are fractions of the limit and must rise from conservative to strict. With a
  // limit of 1000 MiB, memory is released gently from 330 MiB and aggressively from 500 MiB, and
  // the process is ended at 1000 MiB.
  const MemorySettings memory(webkit_memory_pressure_settings_new());
  webkit_memory_pressure_settings_set_memory_limit(memory.get(), web_memory_limit_mib);
  webkit_memory_pressure_settings_set_conservative_threshold(memory.get(), 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(memory.get(), 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(memory.get(), 1.0);
  webkit_memory_pressure_settings_set_poll_interval(memory.get(), kWebMemoryPollSeconds);
  // Both properties can be given only at construction, so the data manager and the memory settings
  // have to be complete before this point.
  web_context = GRef<WebKitWebContext>::adopt(WEBKIT_WEB_CONTEXT(g_object_new(
      WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(), "memory-pressure-settings", memory.get(), nullptr)));
  webkit_web_context_register_uri_scheme(web_context.get(), std::string(kBuiltinScheme).c_str(), on_scheme_request,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context.get());
  // Marking the scheme secure keeps built-in pages from being treated as insecure content, and
  // enabling CORS lets requests to it from other origins go through the CORS checks.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kBuiltinScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kBuiltinScheme).c_str());

}

Application::Application(AppContext context) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->context = std::move(context);
}

Application::~Application() {
  // The toolkit keeps the windows and their webviews past the application, so nothing of theirs may call it after.
  for (auto& [id, entry] : impl_->webviews) {
    // Handlers are matched by their data pointer, so only those connected with this Impl are
    // removed. The window is listed for own webviews only, since a docked child merely sits in a
    // window that an own webview already covers.
    for (gpointer object : {gpointer(entry.view), gpointer(entry.content.get()), gpointer(entry.overlay),
                            gpointer(entry.own ? entry.window : nullptr)})
      if (object) g_signal_handlers_disconnect_by_data(object, impl_.get());
  }
}

void Application::set_command_handler(CommandHandler handler) { impl_->handler = std::move(handler); }

void Application::set_known_commands(std::vector<std::string> names) {
  impl_->known_commands.clear();
  for (auto& name : names) impl_->known_commands.insert(std::move(name));
}

void Application::register_plugin(Plugin plugin) { plugins_.push_back(std::move(plugin)); }

void Application::on_setup(std::function<void(Application&)> fn) { impl_->setup_hooks.push_back(std::move(fn)); }

void Application::on_exit(std::function<void(Application&)> fn) { impl_->exit_hooks.push_back(std::move(fn)); }

void Application::on_navigation(std::function<bool(Application&, const NavigationRequest&)> fn) {
  impl_->navigation_hooks.push_back(std::move(fn));
}

void Application::on_page_load(std::function<void(Application&, const WebviewRef&, LoadEvent, const std::string&)> fn) {
  impl_->load_hooks.push_back(std::move(fn));
}

// The provider is only stored here; run() asks it for the path, and an answer of none leaves the
// loaded window states empty.
void Application::set_window_state_file(std::function<std::optional<std::string>()> path_provider) {
  impl_->window_state_path = std::move(path_provider);
}

void Application::on_permission_request(
    std::function<std::optional<bool>(Application&, const WebviewRef&, PermissionKind, const std::string&)> fn) {
  impl_->permission_hooks.push_back(std::move(fn));
}

void Application::set_app_folders(std::function<AppFolders()> folders) { impl_->app_folders = std::move(folders); }

void Application::set_url_opener(std::function<Result(std::string_view)> opener) {
  impl_->url_opener = std::move(opener);
}

int Application::run() {
  mark_main_thread();
  // Set before GTK starts, because GDK takes the window class from the program name during
  // initialisation.
  g_set_prgname(impl_->context.identifier.c_str());
  g_set_application_name(impl_->context.name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Failed to initialise GTK: no display\n");
    return 1;
  }
  impl_->build_context();
  if (!impl_->context.icon_resource.empty()) {
    GErrorSlot error;
    impl_->icon = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_resource(impl_->context.icon_resource.c_str(), error.out()));
    if (impl_->icon) {
      gtk_window_set_default_icon(impl_->icon.get());
    } else {
      std::fprintf(stderr, "The application icon could not be read: %s\n", error.message("no image").c_str());
    }
  }
  // Loaded before plugins and windows are set up, so the saved states are already there when the
  // first window is created.
  if (impl_->window_state_path) {
    if (auto path = impl_->window_state_path()) impl_->window_states = load_window_states(*path);
  }
  impl_->running = true;
  for (auto& plugin : plugins_) {
    if (plugin.setup) plugin.setup(*this);
  }
  // A session logout or a terminal's Ctrl+C ends the loop the normal way, so exit hooks and window state still run.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // GLib calls this from the main loop and not inside the signal handler, so ordinary code may
    // run here. Keeping the source installed means a repeated signal is still caught, and exit()
    // ignores the repeat.
    g_unix_signal_add(sig, [](gpointer data) -> gboolean {
      static_cast<Application*>(data)->exit(0);
      return G_SOURCE_CONTINUE;
    }, this);
  }
  for (const auto& options : impl_->context.windows) {
    // A failed window ends run() with status 1 at once, before the set-up hooks, the loop, the
    // state save and the exit hooks.
    if (auto created = impl_->create_window(options); !created) {
      std::fprintf(stderr, "Failed to create window %s: %s\n", options.label.c_str(), created.error().c_str());
      return 1;
    }
  }
  for (auto& hook : impl_->setup_hooks) hook(*this);
  // A set-up step may already have ended the application. Quitting has no effect on a loop that
  // has not started, so the flag is what keeps it from being entered.
  if (!impl_->exiting) gtk_main();
  impl_->running = false;
  // Geometry is collected from the entries still present and written before the exit hooks run, so
  // a hook cannot disturb what is saved.
  for (auto& [id, entry] : impl_->webviews) impl_->remember_geometry(entry);
  impl_->save_window_state_file();
  for (auto& hook : impl_->exit_hooks) hook(*this);
  return impl_->exit_status;
}

void Application::exit(int status) {
  // No page takes batches once the loop ends, so no producer may wait for one.
  impl_->budget.close();
  framework::post_to_main([this, status] {
    // The first request to run wins: after exit(3), a later exit(0) changes nothing and run()
    // returns 3.
    if (impl_->exiting) return;
    impl_->exiting = true;
    impl_->exit_status = status;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

// The namespace must be spelled out here and in the forwarders below: the bare name would find the
// member function first.
void Application::post_to_main(std::function<void()> fn) { framework::post_to_main(std::move(fn)); }

bool Application::is_main_thread() const { return framework::is_main_thread(); }

void Application::show_folder_dialog(const std::string& title, std::function<void(FolderDialogAnswer)> on_answer) {
  // The dialog belongs to the window labelled "main", whichever page or feature asked for it.
  framework::show_folder_dialog(native_window("main"), title, std::move(on_answer));
}

void Application::request_clipboard_image(std::function<void(ClipboardAnswer)> done) {
  framework::request_clipboard_image(std::move(done));
}

const AppContext& Application::context() const { return impl_->context; }

}  // namespace kova::framework
