/*
 * Lists the commands a page can call and carries each call from its name to its answer.
 * dispatch_page_command finds the entry in an index over a table built on first use, and
 * run_command decodes the arguments and runs the handler, whose outcome resolves or rejects the
 * call. Sync handlers run on the calling thread and Async ones as tasks; a Sync handler can also
 * pass its slow part to a task. Tasks and event emitters hold the state or the host by reference,
 * so both must outlive them. Dispatch goes by name and kind and does not look at an entry's
 * holders.
 */
#include "app/dispatch.hpp"

#include "core/core_commands.hpp"
#include "framework/tasks.hpp"
#include "kelvo_chat_cli/job.hpp"
#include "kelvo_chat_cli/local_models.hpp"
#include "kelvo_chat_cli/subscriptions.hpp"
#include "kova_agent/kova_agent.hpp"
#include "local_coding_agent/local_server.hpp"
#include "local_coding_agent/local_turn.hpp"
#include "local_coding_agent/terminals.hpp"
#include "local_coding_agent/wexil.hpp"
#include "local_inference/llama.hpp"
#include "local_control_server/packs.hpp"
#include "local_control_server/server.hpp"
#include "local_crm/launcher.hpp"
#include "local_store/conversations.hpp"
#include "local_store/outbox.hpp"
#include "local_store/store.hpp"
#include "projects/registry.hpp"
#include "sales_agent/runner.hpp"
#include "sales_agent/secrets.hpp"
#include "shell/browser_panel.hpp"
#include "shell/clipboard.hpp"
#include "shell/connectivity.hpp"
#include "shell/folders.hpp"
#include "shell/navigation.hpp"
#include "shell/navigation_policy.hpp"
#include "shell/proxy_fetch.hpp"
#include "shell/windows.hpp"

#include <unordered_map>

namespace kova::app {

namespace {

// --- records ---------------------------------------------------------------------------------------------------

using support::FieldKind;
using support::Presence;

// The decoded record is turned back into JSON for shell::proxy_spec_from_record, so a change to
// these fields has to be matched there.
const support::RecordSpec kProxySpec{.name = "ProxySpec",
                                     .fields = {{"protocol", FieldKind::Text},
                                                {"host", FieldKind::Text},
                                                {"port", FieldKind::U16},
                                                {"username", FieldKind::Text, Presence::Optional},
                                                {"password", FieldKind::Text, Presence::Optional}}};
// Describes one entry of the "images" argument of run_kelvo_chat_model, whose handler reads these
// three keys by name.
const support::RecordSpec kKelvoImageInput{
    .name = "KelvoImageInput",
    .fields = {{"fileId", FieldKind::Text}, {"dataBase64", FieldKind::Text}, {"mimeType", FieldKind::Text}}};

// --- handlers --------------------------------------------------------------------------------------------------

Outcome done(std::expected<void, std::string> result) {
  // Success has no value to show, so the call resolves with null; an error text reaches the page
  // unchanged.
  if (!result) return std::unexpected(result.error());
  return Json(nullptr);
}

// No value becomes null and not an empty string, so the page can tell "not set" from "set to
// nothing".
Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Producers of a stream of events without a time limit (terminal output) call this from their own threads; it holds
// them back while the pages are behind, so a fast program waits on its pipe instead of filling our memory.
shell::EmitFn page_emitter(CommandContext& c) {
  // The closure captures the host and not the context: the context is a local of the dispatch and
  // is gone by the time a terminal's thread emits. The event goes out first and the wait follows,
  // so the producer is held back before its next event, not before this one.
  return [&host = c.host](std::string_view event, const Json& payload) {
    host.emit(event, payload);
    host.wait_for_delivery_room();
  };
}

// Producers with a time limit emit through this and wait for the pages themselves, until their limit at most.
shell::EmitFn page_events(framework::Host& host) {
  // Never waits by itself. A producer that emits a lot needs delivery_room beside it, as the local
  // project messages and the chat jobs have.
  return [&host](std::string_view event, const Json& payload) { host.emit(event, payload); };
}

std::function<void(std::chrono::steady_clock::time_point)> delivery_room(framework::Host& host) {
  // The producer passes its own deadline on each call, so waiting for slow pages counts against
  // its time limit.
  return [&host](std::chrono::steady_clock::time_point until) { host.wait_for_delivery_room(until); };
}

// A store command: every one of them fails first, and the same way, when there is no store root.
template <typename F>
Handler in_store(F fn) {
  // The root is looked up on every call and not when the table is built. Arguments are decoded
  // before any handler runs, so a call with both a bad argument and no root reports the argument.
  return [fn](CommandContext&, const Args& a) -> Outcome {
    const auto root = core::get_local_store_dir();
    if (!root) return std::unexpected(std::string(local_store::kNoRootText));
    return fn(*root, a);
  };
}

// A subscription command: its body's result as JSON, its own fixed text when the body fails abnormally.
template <typename T, typename Body>
Outcome subscription_answer(std::string_view failure_text, Body body) {
  // T cannot be deduced from the parameters, so each caller names the result type that to_json
  // will receive.
  auto result = kelvo_chat_cli::contain_failure<T>(failure_text, body);
  if (!result) return std::unexpected(result.error());
  return kelvo_chat_cli::to_json(*result);
}

template <typename T>
Outcome json_list(const std::expected<std::vector<T>, std::string>& items) {
  if (!items) return std::unexpected(items.error());
  // Starting from an explicit array matters for an empty list: a default Json is null, and with
  // nothing pushed the page would get null instead of [].
  Json out = Json::array();
  for (const auto& item : *items) out.push_back(local_store::to_json(item));
  return out;
}

void answer(const std::shared_ptr<framework::Responder>& responder, Outcome outcome) {
  // A call is to be answered once. Whoever calls this must be the only one to do so, which is why
  // the dispatch skips it after a handler has passed its answer to a task.
  if (outcome) {
    responder->resolve(*outcome);
  } else {
    responder->reject(outcome.error());
  }
}

// A handler's failure that escapes as an exception still answers, with the command's name.
template <typename F>
Outcome guarded(std::string_view name, F&& run) {
  // Used both around a whole handler and around work moved to a task, since an exception in the
  // task can no longer reach the handler's guard. A handler for go_back that asked for an
  // undeclared key "x" would answer "go_back failed: no argument x".
  try {
    return run();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(name) + " failed: " + e.what());
  }
}

// For a synchronous command whose rest waits minutes on the user or on child processes: its checks run on the main
// thread as for any synchronous command, and a failure there answers at once; then `work` runs as a task whose
// outcome answers the call, so the windows keep responding. Called without a page call, the work runs at once.
Outcome answer_from_task(CommandContext& c, std::string_view name, std::function<Outcome()> work) {
  // Contexts built for Async commands have no responder either, so there the work runs inside the
  // task that is already going and its outcome is answered in the usual way.
  if (!c.responder) return work();
  // The dispatch reads this flag once the handler has returned; without it the call would be
  // answered with the null below while the work is still running.
  c.answered_from_task = true;
  // The task may outlive the call, so it takes the responder and the work but not the context. The
  // name is only a view and must refer to text that lasts as long; the callers pass literals.
  framework::TaskRuntime::global().spawn([name, responder = c.responder, work = std::move(work)] {
    answer(responder, guarded(name, work));
  });
  // A placeholder that never reaches the page, because the flag set above makes the dispatch drop
  // it.
  return Json(nullptr);
}

// Short names for the table rows below. Text and U16 here are argument types; the record specs
// above need the FieldKind values of the same names.
constexpr auto Sync = CommandKind::Sync;
constexpr auto Async = CommandKind::Async;
constexpr auto NoPage = Holders::NoPage;
constexpr auto AppPages = Holders::AppPages;
constexpr auto BuiltInPages = Holders::BuiltInPages;
constexpr auto BuiltInAndCloud = Holders::BuiltInAndCloud;
constexpr auto RemoteApp = Holders::RemoteApp;
constexpr auto Cloud = Holders::Cloud;
constexpr auto Text = ArgType::Text;
constexpr auto OptText = ArgType::OptionalText;
constexpr auto U16 = ArgType::U16;
constexpr auto Value = ArgType::JsonValue;

// Builds one entry per command. Names and argument keys are stored as views and record specs as
// pointers, so a new row should use literals and specs with static storage. The order of rows does
// not matter as long as names are unique: for a repeated name the index would keep the first row.
std::vector<CommandSpec> build_table() {
  std::vector<CommandSpec> t;
  auto add = [&](std::string_view name, CommandKind kind, Holders holders, std::vector<ArgSpec> args,
                 Handler handler) {
    t.push_back(CommandSpec{name, kind, holders, std::move(args), std::move(handler)});
  };

  // App core.
  add("get_bootstrap_state", Sync, BuiltInPages, {}, [](CommandContext& c, const Args&) -> Outcome { return Json(core::get_bootstrap_state(c.state)); });
  add("get_config_path_cmd", Sync, BuiltInPages, {}, [](CommandContext&, const Args&) -> Outcome {
    auto path = core::get_config_path_cmd();
    if (!path) return std::unexpected(path.error());
    return Json(*path);
  });
  add("open_config_directory", Sync, BuiltInPages, {}, [](CommandContext&, const Args&) { return done(core::open_config_directory()); });
  add("open_config_file", Sync, BuiltInPages, {}, [](CommandContext&, const Args&) { return done(core::open_config_file()); });
  add("reset_config", Sync, BuiltInPages, {}, [](CommandContext& c, const Args&) { return done(core::reset_config(c.state)); });
  add("log_from_frontend", Sync, AppPages, {{"level", Text}, {"message", Text}}, [](CommandContext& c, const Args& a) -> Outcome {
    core::log_from_frontend(c.state, a.text("level"), a.text("message"));
    return Json(nullptr);
  });
  add("get_local_node_identity", Sync, AppPages, {},
      [](CommandContext& c, const Args&) -> Outcome { return Json(core::get_local_node_identity(c.state)); });
  add("get_kelvo_mcp_pat", Sync, Cloud, {},
      [](CommandContext& c, const Args&) -> Outcome { return optional_json(core::get_kelvo_mcp_pat(c.state)); });
  // A missing or null "pat" reaches the setter as no value, while an empty string reaches it as an
  // empty string; telling them apart is left to the setter. The API key command below works the
  // same way.
  add("set_kelvo_mcp_pat", Sync, Cloud, {{"pat", OptText}},
      [](CommandContext& c, const Args& a) { return done(core::set_kelvo_mcp_pat(c.state, a.optional_text("pat"))); });
  add("get_kelvo_mcp_api_key", Sync, Cloud, {},
      [](CommandContext& c, const Args&) -> Outcome { return optional_json(core::get_kelvo_mcp_api_key(c.state)); });
  add("set_kelvo_mcp_api_key", Sync, Cloud, {{"apiKey", OptText}},
      [](CommandContext& c, const Args& a) { return done(core::set_kelvo_mcp_api_key(c.state, a.optional_text("apiKey"))); });

  // Desktop shell.
  add("get_server_url", Sync, BuiltInPages, {},
      [](CommandContext& c, const Args&) -> Outcome { return Json(shell::get_server_url(c.state)); });
  add("set_server_url", Sync, BuiltInPages, {{"url", Text}}, [](CommandContext& c, const Args& a) -> Outcome {
    auto stored = shell::set_server_url(c.state, a.text("url"));
    if (!stored) return std::unexpected(stored.error());
    // The page gets the value that set_server_url handed back, which need not be the text it sent.
    return Json(*stored);
  });
  add("check_server_reachable", Async, AppPages, {}, [](CommandContext& c, const Args&) -> Outcome {
    // One status event: nothing to hold back for.
    return done(shell::check_server_reachable(c.state, page_events(c.host)));
  });
  add("navigate_to", Sync, BuiltInPages, {{"path", Text}}, [](CommandContext& c, const Args& a) -> Outcome {
    // Nothing the shell call returns is read, so this command can be rejected only for bad
    // arguments or an exception. The same goes for the other handlers that make a call and then
    // return null.
    shell::navigate_to(c.host, c.state, c.caller, a.text("path"));
    return Json(nullptr);
  });
  add("go_back", Sync, BuiltInPages, {}, [](CommandContext& c, const Args&) -> Outcome {
    shell::go_back(c.host, c.caller);
    return Json(nullptr);
  });
  add("go_forward", Sync, BuiltInPages, {}, [](CommandContext& c, const Args&) -> Outcome {
    shell::go_forward(c.host, c.caller);
    return Json(nullptr);
  });
  add("reload_page", Sync, BuiltInPages, {}, [](CommandContext& c, const Args&) -> Outcome {
    shell::reload_page(c.host, c.caller);
    return Json(nullptr);
  });
  add("open_main_app", Sync, BuiltInPages, {}, [](CommandContext& c, const Args&) -> Outcome {
    shell::open_main_app(c.host, c.state);
    return Json(nullptr);
  });
  add("new_window", Async, BuiltInPages, {}, [](CommandContext& c, const Args&) -> Outcome {
    return done(shell::new_window(c.host, c.state));
  });
  add("open_vimra_window", Async, AppPages, {}, [](CommandContext& c, const Args&) -> Outcome {
    return done(shell::open_vimra_window(c.host, c.state));
  });
  add("open_settings_cmd", Sync, BuiltInAndCloud, {}, [](CommandContext& c, const Args&) -> Outcome {
    shell::open_settings(c.host, c.state);
    return Json(nullptr);
  });
  add("toggle_menu_bar", Sync, AppPages, {}, [](CommandContext& c, const Args&) -> Outcome {
    shell::toggle_menu_bar(c.host, c.state);
    return Json(nullptr);
  });
  add("toggle_fullscreen", Sync, AppPages, {}, [](CommandContext& c, const Args&) -> Outcome {
    shell::handle_fullscreen_toggle(c.host);
    return Json(nullptr);
  });
  add("start_drag_window", Async, AppPages, {}, [](CommandContext& c, const Args&) -> Outcome {
    return done(shell::start_drag_window(c.host, c.caller));
  });
  add("open_in_browser", Sync, AppPages, {{"url", Text}},
      [](CommandContext&, const Args& a) { return done(shell::open_in_browser(a.text("url"))); });
  add("notify_page_navigated", Sync, AppPages, {{"url", Text}},
      [](CommandContext& c, const Args& a) { return done(shell::notify_page_navigated(c.state, a.text("url"))); });
  add("read_clipboard_image", Async, BuiltInAndCloud, {}, [](CommandContext& c, const Args&) -> Outcome {
    // Has its own catch so that the page sees this text; guarded would otherwise answer with
    // "read_clipboard_image failed: " and the cause.
    try {
      auto image = shell::read_clipboard_image(shell::native_clipboard_source(c.host));
      if (!image) return std::unexpected(image.error());
      // There are three outcomes: an error rejects, no image resolves with null, and an image
      // resolves with its value. The first dereference opens the expected, the second the optional
      // inside it.
      return *image ? Json(**image) : Json(nullptr);
    } catch (const std::exception& e) {
      return std::unexpected(std::string("Clipboard image task panicked: ") + e.what());
    }
  });
  add("pick_and_attach_local_folder", Async, NoPage, {}, [](CommandContext& c, const Args&) -> Outcome {
    auto attachment = shell::pick_and_attach_local_folder(shell::native_folder_picker(c.host));
    if (!attachment) return std::unexpected(attachment.error());
    // An empty result is not an error: the call resolves with null, and the page has to expect
    // that.
    return *attachment ? shell::to_json(**attachment) : Json(nullptr);
  });
  add("proxy_fetch_page", Async, RemoteApp, {{"url", Text}, {"proxy", ArgType::Record, &kProxySpec}},
      [](CommandContext&, const Args& a) -> Outcome {
        auto page = shell::proxy_fetch_page(a.text("url"), shell::proxy_spec_from_record(a.record("proxy").to_json()));
        if (!page) return std::unexpected(page.error());
        return shell::to_json(*page);
      });
  add("browser_panel_open", Async, NoPage, {{"url", OptText}}, [](CommandContext& c, const Args& a) -> Outcome {
    return done(shell::browser_panel_open_for_app(c.host, c.state, a.optional_text("url")));
  });
  add("browser_panel_close", Async, BuiltInAndCloud, {}, [](CommandContext& c, const Args&) -> Outcome {
    return done(shell::browser_panel_close_for_app(c.host, c.state));
  });
  add("browser_panel_toggle", Async, NoPage, {{"url", OptText}}, [](CommandContext& c, const Args& a) -> Outcome {
    auto open = shell::browser_panel_toggle_for_app(c.host, c.state, a.optional_text("url"));
    if (!open) return std::unexpected(open.error());
    return Json(*open);
  });
  // Runs the same toggle as the command above but takes no address, so the pages it is declared
  // for can open or close the panel without choosing what it loads.
  add("browser_panel_toggle_default", Async, BuiltInAndCloud, {}, [](CommandContext& c, const Args&) -> Outcome {
    auto open = shell::browser_panel_toggle_for_app(c.host, c.state, std::nullopt);
    if (!open) return std::unexpected(open.error());
    return Json(*open);
  });
  add("browser_panel_navigate", Async, NoPage, {{"url", Text}}, [](CommandContext& c, const Args& a) -> Outcome {
    return done(shell::browser_panel_navigate_for_app(c.host, c.state, a.text("url")));
  });
  // The page names a preset instead of giving an address; which names are valid is decided in the
  // shell function.
  add("browser_panel_open_preset", Async, BuiltInAndCloud, {{"preset", Text}}, [](CommandContext& c, const Args& a) -> Outcome {
    return done(shell::browser_panel_open_preset(c.host, c.state, a.text("preset")));
  });
  add("browser_panel_status", Sync, BuiltInAndCloud, {},
      [](CommandContext& c, const Args&) -> Outcome { return Json(shell::browser_panel_status_for_app(c.state)); });

  // Local projects and agents.
  add("list_local_projects", Sync, BuiltInPages, {},
      [](CommandContext& c, const Args&) -> Outcome { return projects::to_json(projects::list_local_projects(c.state)); });
  add("get_local_project", Sync, BuiltInPages, {}, [](CommandContext& c, const Args&) -> Outcome {
    auto project = projects::get_local_project(c.state);
    return project ? core::project_to_json(*project) : Json(nullptr);
  });
  // The summary commands are declared for the remote app, while the two commands above, which
  // return the projects themselves, are declared for built-in pages. A field added to a project's
  // own JSON is therefore not automatically part of what these two send.
  add("list_local_project_summaries", Sync, RemoteApp, {}, [](CommandContext& c, const Args&) -> Outcome {
    return projects::to_json(projects::list_local_project_summaries(c.state));
  });
  add("get_local_project_summary", Sync, RemoteApp, {}, [](CommandContext& c, const Args&) -> Outcome {
    auto summary = projects::get_local_project_summary(c.state);
    return summary ? projects::to_json(*summary) : Json(nullptr);
  });
  add("connect_local_project", Async, AppPages, {}, [](CommandContext& c, const Args&) -> Outcome {
    // The folder picker and the confirmation are passed in as functions, so the projects module
    // needs no window code of its own. pick_project_local_folder below is put together in the same
    // way.
    auto project = projects::connect_local_project(c.state, shell::native_folder_picker(c.host),
                                                   [](const auto& folder) { return projects::confirm_non_empty_local_project(folder); });
    if (!project) return std::unexpected(project.error());
    // The outer layer carries a failure and the inner one the absence of a project, so a call that
    // ends without a project resolves with null and is not rejected.
    return *project ? core::project_to_json(**project) : Json(nullptr);
  });
  add("disconnect_local_project", Sync, AppPages, {},
      [](CommandContext& c, const Args&) { return done(projects::disconnect_local_project(c.state)); });
  add("set_active_local_project", Sync, AppPages, {{"projectId", Text}}, [](CommandContext& c, const Args& a) -> Outcome {
    auto summary = projects::set_active_local_project(c.state, a.text("projectId"));
    if (!summary) return std::unexpected(summary.error());
    return projects::to_json(*summary);
  });
  add("validate_project_local_folder", Sync, BuiltInPages, {{"path", Text}}, [](CommandContext&, const Args& a) -> Outcome {
    // The verdict is part of the answer: a folder that does not qualify still resolves the call,
    // and the page has to read the result.
    return projects::to_json(projects::validate_project_local_folder(a.text("path")));
  });
  add("pick_project_local_folder", Async, AppPages, {}, [](CommandContext& c, const Args&) -> Outcome {
    auto selection = projects::pick_project_local_folder(
        shell::native_folder_picker(c.host), [](const auto& folder) { return projects::confirm_non_empty_local_project(folder); });
    if (!selection) return std::unexpected(selection.error());
    return *selection ? projects::to_json(**selection) : Json(nullptr);
  });
  // Only returns the path it was given; despite the name, nothing is stored or sent anywhere.
  add("send_folder_to_backend", Sync, BuiltInPages, {{"folderPath", Text}},
      [](CommandContext&, const Args& a) -> Outcome { return Json(a.text("folderPath")); });
  add("send_local_project_message", Async, RemoteApp, {{"sessionKey", Text}, {"content", Text}},
      [](CommandContext& c, const Args& a) -> Outcome {
        // A turn has a time limit, so it gets the plain emitter together with the bounded wait,
        // and not page_emitter, whose wait has no end.
        return done(local_coding_agent::send_local_project_message(c.state, {page_events(c.host), delivery_room(c.host)},
                                                                   a.text("sessionKey"), a.text("content")));
      });
  add("cancel_local_project_message", Async, RemoteApp, {{"sessionKey", Text}},
      [](CommandContext& c, const Args& a) -> Outcome {
        return done(local_coding_agent::cancel_local_project_message(c.state, a.text("sessionKey")));
      });
  add("close_local_project_session", Async, RemoteApp, {{"sessionKey", Text}},
      [](CommandContext& c, const Args& a) -> Outcome {
        local_coding_agent::close_local_project_session(c.state, a.text("sessionKey"));
        return Json(nullptr);
      });
  add("spawn_terminal_session", Sync, AppPages, {{"sessionId", Text}, {"cols", U16}, {"rows", U16}},
      [](CommandContext& c, const Args& a) {
        // The emitter goes on being used after this call has been answered, which is why it must
        // not depend on the context. Its waiting happens on the thread that emits, not in this
        // handler. The sizes are already known to lie between 0 and 65535.
        return done(local_coding_agent::spawn_terminal_session(c.state, page_emitter(c), a.text("sessionId"), a.u16("cols"), a.u16("rows")));
      });
  add("write_terminal_input", Sync, AppPages, {{"sessionId", Text}, {"dataBase64", Text}},
      [](CommandContext& c, const Args& a) { return done(local_coding_agent::write_terminal_input(c.state, a.text("sessionId"), a.text("dataBase64"))); });
  add("resize_terminal_session", Sync, AppPages, {{"sessionId", Text}, {"cols", U16}, {"rows", U16}},
      [](CommandContext& c, const Args& a) {
        return done(local_coding_agent::resize_terminal_session(c.state, a.text("sessionId"), a.u16("cols"), a.u16("rows")));
      });
  add("close_terminal_session", Sync, AppPages, {{"sessionId", Text}}, [](CommandContext& c, const Args& a) -> Outcome {
    local_coding_agent::close_terminal_session(c.state, a.text("sessionId"));
    return Json(nullptr);
  });
  add("get_wexil_status", Sync, BuiltInPages, {}, [](CommandContext&, const Args&) -> Outcome {
    return local_coding_agent::to_json(local_coding_agent::get_wexil_status());
  });
  add("check_local_coding_agent_available", Sync, NoPage, {}, [](CommandContext&, const Args&) -> Outcome {
    return local_coding_agent::to_json(local_coding_agent::check_local_coding_agent_available());
  });
  add("run_local_coding_agent", Sync, NoPage, {{"prompt", Text}, {"workingDir", Text}}, [](CommandContext&, const Args& a) -> Outcome {
    auto answer = local_coding_agent::run_local_coding_agent(a.text("prompt"), a.text("workingDir"));
    if (!answer) return std::unexpected(answer.error());
    return Json(*answer);
  });
  // Every kova_agent command takes a capability text and passes it on as the page sent it; nothing
  // in this table checks it. A new command of this group should hand it over in the same way, so
  // that the agent module can judge it.
  add("configure_kova_agent", Async, Cloud, {{"capability", Text}, {"provider", Text}, {"model", Text}, {"lmStudioBaseUrl", OptText}},
      [](CommandContext& c, const Args& a) -> Outcome {
        return kova_agent::configure_kova_agent(c.state, a.text("capability"), a.text("provider"), a.text("model"), a.optional_text("lmStudioBaseUrl"));
      });
  add("get_kova_agent_status", Async, Cloud, {{"capability", Text}}, [](CommandContext& c, const Args& a) -> Outcome {
    auto status = kova_agent::get_kova_agent_status(c.state, a.text("capability"));
    if (!status) return std::unexpected(status.error());
    return kova_agent::to_json(*status);
  });
  add("run_kova_agent_task", Async, Cloud, {{"capability", Text}, {"task", Text}, {"contextPaths", ArgType::TextArray}},
      [](CommandContext& c, const Args& a) -> Outcome {
        // The list of paths is required but may be empty: [] passes, null is refused, and one
        // entry that is not a string refuses the whole call.
        return kova_agent::run_kova_agent_task(c.state, a.text("capability"), a.text("task"), a.texts("contextPaths"));
      });
  add("list_kova_agent_proposals", Async, Cloud, {{"capability", Text}}, [](CommandContext& c, const Args& a) -> Outcome {
    return kova_agent::list_kova_agent_proposals(c.state, a.text("capability"));
  });
  add("list_kova_agent_audit", Async, Cloud, {{"capability", Text}}, [](CommandContext& c, const Args& a) -> Outcome {
    return kova_agent::list_kova_agent_audit(c.state, a.text("capability"));
  });
  add("apply_kova_agent_proposal", Async, Cloud, {{"capability", Text}, {"proposalPath", Text}, {"note", OptText}},
      [](CommandContext& c, const Args& a) -> Outcome {
        return done(kova_agent::apply_kova_agent_proposal(c.state, a.text("capability"), a.text("proposalPath"), a.optional_text("note")));
      });
  add("record_kova_agent_proposal_decision", Async, Cloud,
      {{"capability", Text}, {"proposalPath", Text}, {"decision", Text}, {"note", OptText}},
      [](CommandContext& c, const Args& a) -> Outcome {
        // The decision is free text at this point; the argument check only makes sure that it is a
        // string.
        return done(kova_agent::record_kova_agent_proposal_decision(c.state, a.text("capability"), a.text("proposalPath"), a.text("decision"),
                                                                  a.optional_text("note")));
      });

  // Chat jobs, local models and the conversation store.
  add("get_kelvo_chat_cli_availability", Sync, Cloud, {}, [](CommandContext&, const Args&) -> Outcome {
    // Chat jobs look for wexil along PATH only; KOVA_WEXIL_BIN names the local projects' server.
    return kelvo_chat_cli::to_json(kelvo_chat_cli::get_kelvo_chat_cli_availability());
  });
  add("run_kelvo_chat_model", Async, Cloud,
      {{"modelName", Text},
       {"prompt", Text},
       {"mcpApiKey", OptText},
       {"mcpPat", OptText},
       {"images", ArgType::OptionalRecordArray, &kKelvoImageInput}},
      [](CommandContext& c, const Args& a) -> Outcome {
        kelvo_chat_cli::KelvoChatRequest request{a.text("modelName"), a.text("prompt"), a.optional_text("mcpApiKey"),
                                                  a.optional_text("mcpPat"), {}};
        // Keeps "no images given" apart from "an empty list given": a missing or null argument
        // leaves request.images unset, while an array sets it before the first image is added.
        if (const auto* images = a.optional_records("images")) {
          request.images.emplace();
          for (const auto& image : *images) {
            request.images->push_back({image.text("fileId"), image.text("dataBase64"), image.text("mimeType")});
          }
        }
        // The context is made anew for each job, so a job works with the server address as it was
        // when the job started.
        auto answer = kelvo_chat_cli::run_kelvo_chat_model(request, chat_job_context(c.state, c.host));
        if (!answer) return std::unexpected(answer.error());
        return Json(*answer);
      });
  add("subscription_login", Async, Cloud, {{"provider", Text}}, [](CommandContext&, const Args& a) -> Outcome {
    return subscription_answer<kelvo_chat_cli::SubscriptionLogin>(kelvo_chat_cli::kSignInFailed, [&] {
      return kelvo_chat_cli::subscription_login(a.text("provider"), kelvo_chat_cli::sign_in_registry());
    });
  });
  add("subscription_logout", Async, Cloud, {{"provider", Text}}, [](CommandContext&, const Args& a) -> Outcome {
    return subscription_answer<kelvo_chat_cli::SubscriptionStatus>(
        kelvo_chat_cli::kSignOutFailed, [&] { return kelvo_chat_cli::subscription_logout(a.text("provider")); });
  });
  add("subscription_status", Async, Cloud, {{"provider", Text}}, [](CommandContext&, const Args& a) -> Outcome {
    return subscription_answer<kelvo_chat_cli::SubscriptionStatus>(
        kelvo_chat_cli::kStatusFailed, [&] { return kelvo_chat_cli::subscription_status(a.text("provider")); });
  });
  add("subscription_test", Async, Cloud, {{"provider", Text}}, [](CommandContext&, const Args& a) -> Outcome {
    return subscription_answer<kelvo_chat_cli::SubscriptionTest>(
        kelvo_chat_cli::kTestFailed, [&] { return kelvo_chat_cli::subscription_test(a.text("provider")); });
  });
  add("list_local_models", Async, Cloud, {}, [](CommandContext&, const Args&) -> Outcome {
    return kelvo_chat_cli::to_json(kelvo_chat_cli::list_local_models());
  });
  // The spec that checks the messages and local_message_of, which reads them, come from the same
  // module and have to agree on the keys.
  add("run_local_model_chat", Async, Cloud,
      {{"source", Text}, {"model", Text}, {"messages", ArgType::RecordArray, &kelvo_chat_cli::kLocalMessageSpec}},
      [](CommandContext&, const Args& a) -> Outcome {
        std::vector<kelvo_chat_cli::LocalMessage> messages;
        for (const auto& message : a.records("messages")) messages.push_back(kelvo_chat_cli::local_message_of(message));
        auto reply = kelvo_chat_cli::run_local_model_chat(a.text("source"), a.text("model"), messages);
        if (!reply) return std::unexpected(reply.error());
        return Json(*reply);
      });
  // The llama commands take the host and not the state, because the plugin keeps its object in the
  // host's managed state.
  add("llama_initialize_model", Async, NoPage, {},
      [](CommandContext& c, const Args&) { return done(local_inference::llama_initialize_model(c.host)); });
  add("llama_is_model_ready", Async, NoPage, {}, [](CommandContext& c, const Args&) -> Outcome {
    auto ready = local_inference::llama_is_model_ready(c.host);
    if (!ready) return std::unexpected(ready.error());
    return Json(*ready);
  });
  add("llama_run_inference", Async, NoPage,
      {{"messages", ArgType::RecordArray, &local_inference::kChatMessageSpec},
       {"generationParams", ArgType::Record, &local_inference::kGenerationParamsSpec},
       {"onToken", ArgType::Channel}},
      [](CommandContext& c, const Args& a) {
        std::vector<local_inference::ChatMessage> messages;
        for (const auto& message : a.records("messages")) messages.push_back(local_inference::chat_message_of(message));
        // The channel is tied to the webview and document of this call, taken from the context and
        // not from the arguments. Reading the single record is sound because a decoded Record
        // argument is always a list of one.
        return done(local_inference::llama_run_inference(c.host, std::move(messages),
                                                         local_inference::generation_params_of(a.record("generationParams")),
                                                         a.channel("onToken", c.caller, c.document)));
      });
  using Root = std::filesystem::path;
  add("local_store_get_data_dir", Sync, AppPages, {},
      in_store([](const Root& root, const Args&) -> Outcome { return Json(local_store::data_dir_text(root)); }));
  add("local_store_list_conversations", Sync, AppPages, {},
      in_store([](const Root& root, const Args&) { return json_list(local_store::list_conversations_in(root)); }));
  add("local_store_get_conversation", Sync, AppPages, {{"chatSessionId", Text}},
      in_store([](const Root& root, const Args& a) -> Outcome {
        auto payload = local_store::get_conversation_in(root, a.text("chatSessionId"));
        if (!payload) return std::unexpected(payload.error());
        return Json(*payload);
      }));
  // The payload may be any JSON value, null included; only leaving the key out is refused.
  add("local_store_save_conversation", Sync, AppPages,
      {{"chatSessionId", Text}, {"title", Text}, {"timeCreated", Text}, {"timeUpdated", Text}, {"payload", Value}},
      in_store([](const Root& root, const Args& a) {
        // Arguments keep the page's key order, but nlohmann::json sorts object keys, so this
        // conversion reorders them: {"b":1,"a":2} goes on as {"a":2,"b":1}. The values do not
        // change, but the stored text need not match what the page sent. The outbox entry below is
        // converted in the same way.
        return done(local_store::save_conversation_in(
            root, {a.text("chatSessionId"), a.text("title"), a.text("timeCreated"), a.text("timeUpdated")},
            nlohmann::json(a.json("payload"))));
      }));
  add("local_store_delete_conversation", Sync, AppPages, {{"chatSessionId", Text}},
      in_store([](const Root& root, const Args& a) { return done(local_store::delete_conversation_in(root, a.text("chatSessionId"))); }));
  add("local_store_enqueue_outbox_entry", Sync, AppPages, {{"chatSessionId", Text}, {"createdAt", Text}, {"payload", Value}},
      in_store([](const Root& root, const Args& a) -> Outcome {
        auto id = local_store::enqueue_outbox_entry_in(root, a.text("chatSessionId"), a.text("createdAt"), nlohmann::json(a.json("payload")));
        if (!id) return std::unexpected(id.error());
        return Json(*id);
      }));
  add("local_store_list_outbox", Sync, AppPages, {},
      in_store([](const Root& root, const Args&) { return json_list(local_store::list_outbox_in(root)); }));
  // One handler serves two commands: discarding an entry does to the store exactly what marking it
  // sent does. A change meant for only one of them needs a handler of its own.
  const auto mark_sent = in_store(
      [](const Root& root, const Args& a) { return done(local_store::mark_outbox_sent_in(root, a.text("entryId"))); });
  add("local_store_mark_outbox_sent", Sync, AppPages, {{"entryId", Text}}, mark_sent);
  add("local_store_mark_outbox_failed", Sync, AppPages, {{"entryId", Text}, {"error", Text}},
      in_store([](const Root& root, const Args& a) {
        return done(local_store::mark_outbox_failed_in(root, a.text("entryId"), a.text("error")));
      }));
  add("local_store_discard_outbox_entry", Sync, AppPages, {{"entryId", Text}}, mark_sent);
  add("local_store_clear_all", Sync, AppPages, {}, in_store([](const Root& root, const Args&) {
        auto cleared = local_store::clear_all_in(root);
        // The folder held the running bridge's descriptor: local tools go on finding the bridge.
        if (cleared) local_control_server::republish_bridge_descriptor();
        return done(std::move(cleared));
      }));

  // Local control server and business tools.
  // The install's dialog and compose runs, and the stop's compose run, last minutes: they run as tasks.
  add("install_pack", Sync, BuiltInPages, {{"packName", Text}}, [](CommandContext& c, const Args& a) -> Outcome {
    // Copied out of the arguments because the task uses the name after this call has returned and
    // its arguments are gone.
    const std::string pack = a.text("packName");
    // Looked up before the task starts, so a pack that cannot be found is refused at once and no
    // dialog appears.
    auto files = local_control_server::find_pack(pack);
    if (!files) return std::unexpected(files.error());
    // The task holds its own copies of the name and the files and refers to nothing that belongs
    // to this call.
    return answer_from_task(c, "install_pack", [pack, files = *files]() -> Outcome {
      auto output = local_control_server::confirm_and_install_pack(pack, files);
      if (!output) return std::unexpected(output.error());
      return Json(*output);
    });
  });
  add("local_crm_install_and_start", Async, NoPage, {},
      [](CommandContext&, const Args&) { return done(local_crm::launcher::local_crm_install_and_start()); });
  add("local_crm_status", Async, NoPage, {},
      [](CommandContext&, const Args&) -> Outcome { return Json(local_crm::launcher::local_crm_status()); });
  add("local_crm_open", Sync, NoPage, {},
      [](CommandContext&, const Args&) { return done(local_crm::launcher::local_crm_open()); });
  add("local_crm_stop", Sync, NoPage, {}, [](CommandContext& c, const Args&) {
    // There is nothing to check beforehand, so the whole stop runs in the task and its result,
    // good or bad, is the answer.
    return answer_from_task(c, "local_crm_stop", [] { return done(local_crm::launcher::local_crm_stop()); });
  });
  add("sales_agent_run_once", Async, NoPage, {}, [](CommandContext&, const Args&) -> Outcome {
    auto draft = sales_agent::runner::sales_agent_run_once();
    if (!draft) return std::unexpected(draft.error());
    return Json(*draft);
  });
  add("sales_agent_get_secret", Sync, NoPage, {{"key", Text}}, [](CommandContext&, const Args& a) -> Outcome {
    auto value = sales_agent::sales_agent_get_secret(a.text("key"));
    if (!value) return std::unexpected(value.error());
    // A failed lookup rejects, while a key without a value resolves with null, so the page can
    // tell the two apart.
    return optional_json(*value);
  });
  add("sales_agent_has_secret", Sync, NoPage, {{"key", Text}}, [](CommandContext&, const Args& a) -> Outcome {
    auto present = sales_agent::sales_agent_has_secret(a.text("key"));
    if (!present) return std::unexpected(present.error());
    return Json(*present);
  });
  add("sales_agent_set_secret", Sync, NoPage, {{"key", Text}, {"value", Text}},
      [](CommandContext&, const Args& a) { return done(sales_agent::sales_agent_set_secret(a.text("key"), a.text("value"))); });
  add("sales_agent_delete_secret", Sync, NoPage, {{"key", Text}},
      [](CommandContext&, const Args& a) { return done(sales_agent::sales_agent_delete_secret(a.text("key"))); });
  return t;
}

// The handler runs only when every declared argument has decoded, so it can read its keys without
// testing them again. The decoded arguments live until the handler returns; whatever must last
// longer, such as work for a task, has to copy them.
Outcome run_command(const CommandSpec& entry, CommandContext& context, const Json& raw_args) {
  auto args = decode_args(entry.name, entry.args, raw_args);
  if (!args) return std::unexpected(args.error());
  return guarded(entry.name, [&] { return entry.handler(context, *args); });
}

}  // namespace

// Gives a chat job all it needs from the application: the server address, read once here, and the
// emitter with its bounded wait. The two functions refer to the host, so the job must not outlive
// it.
kelvo_chat_cli::KelvoChatContext chat_job_context(core::ConfigState& state, framework::Host& host) {
  kelvo_chat_cli::KelvoChatContext context;
  context.server_url = state.server_url();
  context.emit = page_events(host);
  context.wait_for_room = delivery_room(host);
  return context;
}

const std::vector<CommandSpec>& command_table() {
  // Built on the first call, and only once even when several threads arrive together. It never
  // changes afterwards, so pointers to its entries stay valid until the program ends.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  // The keys are views of the names in the table and the values point at its entries, so the index
  // copies no entry and depends on the table staying as it is. An unknown name gives a null
  // pointer.
  static const auto index = [] {
    std::unordered_map<std::string_view, const CommandSpec*> map;
    for (const auto& entry : command_table()) map.emplace(entry.name, &entry);
    return map;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// Returns whether the name belongs to this table, not whether the command succeeded; failures go
// to the page through the responder. On false the call has been neither changed nor answered, so
// the caller can still deal with it.
bool dispatch_page_command(framework::Invocation& call, core::ConfigState& state, framework::Host& host) {
  const CommandSpec* entry = find_command(call.command);
  if (!entry) return false;
  if (entry->kind == CommandKind::Sync) {
    CommandContext context{state, host, call.webview, call.document, call.responder};
    Outcome outcome = run_command(*entry, context, call.args);
    // The handler ran with this same context, so a flag set by answer_from_task is visible here
    // and leaves the answer to the task.
    if (!context.answered_from_task) answer(call.responder, std::move(outcome));
    return true;
  }
  // The call may be gone before the task runs, so the task owns the webview, document, arguments
  // and responder. The arguments are moved, which leaves call.args unusable for the caller after a
  // true return. The entry pointer is sound because the table lasts for the whole program, while
  // state and host are plain references.
  framework::TaskRuntime::global().spawn(
      [entry, &state, &host, caller = call.webview, document = call.document, args = std::move(call.args),
       responder = call.responder] {
        // The responder is left out of the context on purpose of the flow here: the answer is
        // always given below, from the outcome that run_command returns.
        CommandContext context{state, host, caller, document};
        answer(responder, run_command(*entry, context, args));
      });
  return true;
}

}  // namespace kova::app
