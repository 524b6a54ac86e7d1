#include "app/run.hpp"

#include "app/dispatch.hpp"
#include "app/permissions.hpp"
#include "core/config.hpp"
#include "core/core_commands.hpp"
#include "core/product.hpp"
#include "core/state.hpp"
#include "framework/application.hpp"
#include "framework/single_instance.hpp"
#include "framework/tasks.hpp"
#include "framework/web_memory.hpp"
#include "kelvo_chat_cli/subscriptions.hpp"
#include "local_coding_agent/local_server.hpp"
#include "local_coding_agent/terminals.hpp"
#include "local_control_server/server.hpp"
#include "local_inference/llama.hpp"
#include "shell/connectivity.hpp"
#include "shell/injected_scripts.hpp"
#include "shell/menu.hpp"
#include "shell/navigation_policy.hpp"
#include "shell/page_load.hpp"
#include "shell/windows.hpp"
#include "support/child_setup.hpp"
#include "support/unicode.hpp"
#include "support/xdg.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

namespace kova::app {

namespace {

constexpr std::size_t kContextStack = 8u << 20;

// The memory each web process may hold, in MiB, when the user names another bound than the machine's memory gives.
constexpr const char* kWebMemoryLimitVariable = "KOVA_WEB_MEMORY_LIMIT_MB";

std::uint32_t web_memory_limit_setting() {
  const char* text = std::getenv(kWebMemoryLimitVariable);
  if (!text) return 0;
  auto limit = framework::parse_web_memory_limit(text);
  if (limit) return *limit;
  std::cerr << "Ignoring " << kWebMemoryLimitVariable << ": " << limit.error() << "\n";
  return 0;
}

}  // namespace

framework::CspDirectives builtin_csp() {
  auto cloud = origin_of_group(OriginGroup::Cloud).origin;
  const std::string vimra(core::kVimraOrigin);
  return {{"default-src", {"'self'"}},
          {"base-uri", {"'none'"}},
          {"form-action", {"'none'"}},
          {"object-src", {"'none'"}},
          // No other page may frame a built-in page and click through it.
          {"frame-ancestors", {"'none'"}},
          {"frame-src", {"'self'", cloud, vimra}},
          {"img-src", {"'self'", "data:", cloud, vimra}},
          {"style-src", {"'self'", "'unsafe-inline'"}},
          {"script-src", {"'self'", "'unsafe-inline'"}},
          {"connect-src", {"'self'", cloud}}};
}

framework::AppContext build_context() {
  framework::AppContext context;
  context.name = std::string(core::kProductName);
  context.version = std::string(core::kVersion);
  context.identifier = std::string(core::kAppIdentifier);
  framework::WindowOptions main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Kova";
  main.width = 1200;
  main.height = 800;
  main.min_width = 800;
  main.min_height = 600;
  main.background = framework::Rgba{26, 26, 46, 255};
  context.windows.push_back(main);
  context.resource_prefix = "/cloud/kova/desktop/pages/";
  context.icon_resource = context.resource_prefix + "logo.png";
  context.csp = builtin_csp();
  context.permissions = build_permission_table();
  context.web_memory_limit_mib = web_memory_limit_setting();
  return context;
}

namespace {

// Builds the application context on a thread of its own with a large stack.
std::expected<framework::AppContext, std::string> build_context_on_thread() {
  struct Job {
    std::optional<framework::AppContext> context;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  auto body = [](void* data) -> void* {
    auto* j = static_cast<Job*>(data);
    try {
      j->context = build_context();
    } catch (const std::exception& e) {
      j->error = e.what();
    }
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::cerr << "the generated application context failed during creation\n";
    std::exit(101);
  }
  return std::move(*job.context);
}

// What the first page does not need waits until the main window has shown it: the tray (its library loads and a bus
// query), the connectivity watcher (its first probe sets up the TLS stack), the local bridge (a second of key
// derivation) and, on a first start, writing back the configuration that reading it completed (a synced write).
// The order among them stays that of the set-up step.
class AfterFirstPage {
 public:
  void run(framework::Application& app, const std::shared_ptr<core::ConfigState>& shared) {
    if (done_.exchange(true)) return;
    if (auto tray = shell::setup_tray_icon(app); !tray) std::cerr << "Failed to setup tray icon: " << tray.error() << "\n";
    shell::spawn_connectivity_watcher(shared, [&app](std::string_view event, const nlohmann::ordered_json& payload) {
      app.emit(event, payload);
    });
    framework::TaskRuntime::global().spawn([&app, shared] { local_control_server::start_server(&app, shared.get()); });
    framework::TaskRuntime::global().spawn([this, shared] { save_completed_config(*shared); });
  }

  void config_completed() { config_due_ = true; }

  // Also called at exit, so a session that ends before its first page still keeps what reading completed.
  void save_completed_config(core::ConfigState& state) {
    if (!config_due_.exchange(false)) return;
    std::unique_lock lock(state.config.lock);
    if (auto saved = core::save_config(state.config.value); !saved)
      std::cerr << "Failed to save config: " << saved.error() << "\n";
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> config_due_{false};
};

void setup_step(framework::Application& app, const std::shared_ptr<core::ConfigState>& shared, bool debug,
                AfterFirstPage& after_first_page) {
  core::ConfigState& state = *shared;
  core::fill_config_dir_override();
  core::fill_local_store_dir_override();
  core::LoadedConfig loaded = core::read_config();
  if (loaded.needs_save) after_first_page.config_completed();
  {
    std::unique_lock lock(state.config.lock);
    state.config.value = std::move(loaded.config);
  }
  {
    std::unique_lock lock(state.config_persisted.lock);
    state.config_persisted.value = loaded.loaded;
  }
  if (debug) {
    std::cerr << "[KOVA DEBUG] Debug mode enabled\n";
    if (auto dir = core::get_config_dir()) std::cerr << "[KOVA DEBUG] Frontend logs: " << (*dir / "frontend_debug.log").string() << "\n";
    std::cerr << "[KOVA DEBUG] DevTools will open automatically\n";
    std::cerr << "[KOVA DEBUG] Capturing console.log/warn/error/info/debug from webview\n";
    auto file = core::init_debug_log_file();
    std::lock_guard lock(state.debug_log_file.lock);
    state.debug_log_file.value = std::move(file);
  }
  if (auto menu = shell::setup_app_menu(app, state); !menu) std::cerr << "Failed to setup menu: " << menu.error() << "\n";
  if (app.has_window("main")) {
    shell::apply_settings_to_window(app, state, "main");
    (void)app.focus_window("main");
  }
}

// A main window that never finishes a page still gets them after this long.
constexpr auto kAfterFirstPageAtLatest = std::chrono::seconds(3);

}  // namespace

bool debug_flag(const std::vector<std::string>& args, const char* kova_debug_env) {
  for (const auto& arg : args)
    if (arg == "--debug") return true;
  return kova_debug_env != nullptr && support::is_valid_utf8(kova_debug_env);
}

std::optional<framework::InstanceKey> instance_key() {
  auto data = support::app_data_dir(support::kAppDirName);
  auto config = core::config_dir_location();
  if (!data || !config) return std::nullopt;
  // The data folder comes first, so a start that shares both names it as before.
  return framework::InstanceKey{std::string(core::kProductName),
                                std::string(core::kAppIdentifier),
                                {{"data folder", *data}, {"configuration folder", *config}},
                                {*config, *data}};
}

int run(int argc, char** argv) {
  // A second start on the same folders would keep its own copy of the configuration and the stores and write over
  // the running app's saves, and its bridge over the running one's descriptor: it hands over and ends instead.
  std::unique_ptr<framework::RunningInstance> instance;
  if (auto key = instance_key()) {
    auto claim = framework::claim_instance(*key);
    if (claim.outcome == framework::InstanceClaim::Outcome::HandedOver) return 0;
    if (claim.outcome == framework::InstanceClaim::Outcome::Refused) {
      std::cerr << claim.message << "\n";
      return 1;
    }
    instance = std::move(claim.instance);
  }
  // Each bridge connection holds a descriptor; the usual soft limit of 1024 would let a flood of them starve the
  // page's own file work. The programs the app starts get the limit back.
  support::raise_open_file_limit();
  const bool debug = debug_flag(std::vector<std::string>(argv, argv + argc), std::getenv("KOVA_DEBUG"));
  shell::register_builtin_pages();

  auto context = build_context_on_thread();
  if (!context) {
    std::cerr << context.error() << "\n";
    return 1;
  }
  // The application lives as long as the process: background threads may still emit while the process ends.
  auto& app = *new framework::Application(std::move(*context));
  install_app(app, std::make_shared<core::ConfigState>(debug));
  if (instance) {
    instance->on_activate([&app] { app.post_to_main([&app] { (void)app.focus_window("main"); }); });
    // The folders stay locked until the process has ended, background threads included.
    (void)instance.release();
  }
  return app.run();
}

void install_app(framework::Application& app, std::shared_ptr<core::ConfigState> state) {
  const bool debug = state->debug_mode;
  app.set_url_opener([](std::string_view url) { return shell::open_in_browser(url); });
  app.on_navigation([state](framework::Application&, const framework::NavigationRequest& request) {
    return shell::handle_navigation(*state, request);
  });
  app.set_known_commands([] {
    std::vector<std::string> names;
    for (const auto& entry : command_table()) names.emplace_back(entry.name);
    return names;
  }());
  app.set_command_handler(
      [&app, state](framework::Invocation& call) { return dispatch_page_command(call, *state, app); });
  app.set_window_state_file([]() -> std::optional<std::string> {
    auto dir = core::get_config_dir();
    if (!dir) return std::nullopt;
    return (*dir / "window-state.json").string();
  });
  app.set_app_folders([] {
    // The configuration folder also holds the front-end log; the local store and the bridge keep their files in the
    // data folder. The engine's own cache folder stands for the cache.
    framework::AppFolders folders;
    if (auto config = core::get_config_dir()) folders.config = folders.log = config->string();
    if (auto data = support::app_data_dir(support::kAppDirName)) folders.data = folders.local_data = data->string();
    return folders;
  });
  app.register_plugin(local_inference::init());
  app.on_permission_request([state](framework::Application&, const framework::WebviewRef&,
                                    framework::PermissionKind kind, const std::string& url) -> std::optional<bool> {
    // Camera and microphone on the app's own pages are allowed without asking; elsewhere the engine decides.
    if (kind == framework::PermissionKind::UserMedia && shell::is_app_page_url(*state, url)) return true;
    return std::nullopt;
  });
  shell::register_desktop_menu_events(app, *state);
  auto after_first_page = std::make_shared<AfterFirstPage>();
  app.on_setup([state, debug, after_first_page](framework::Application& a) {
    setup_step(a, state, debug, *after_first_page);
    framework::TaskRuntime::spawn_dedicated([&a, state, after_first_page] {
      std::this_thread::sleep_for(kAfterFirstPageAtLatest);
      a.post_to_main([&a, state, after_first_page] { after_first_page->run(a, state); });
    });
  });
  app.on_page_load([state, after_first_page](framework::Application& a, const framework::WebviewRef& webview,
                                             framework::LoadEvent event, const std::string& url) {
    shell::handle_page_load(a, *state, webview, event, url);
    if (event == framework::LoadEvent::Finished && webview.label == "main") {
      // After the engine has painted the page, not in the middle of its load callbacks.
      a.post_to_main([&a, state, after_first_page] { after_first_page->run(a, state); });
    }
  });
  app.on_exit([state, after_first_page](framework::Application&) {
    state->main_loop_ended = true;
    after_first_page->save_completed_config(*state);
    // Terminal sessions end before the coding-agent server; both are owned by their subsystems' records.
    local_coding_agent::kill_all_terminal_sessions(*state);
    local_coding_agent::kill_all_local_project_sessions(*state);
    // A sign-in still waiting for the browser would otherwise go on without the application.
    kelvo_chat_cli::sign_in_registry().end_all();
  });
}

}  // namespace kova::app
