#include "app/dispatch.hpp"

#include "app/config.hpp"
#include "app/core_commands.hpp"
#include "framework/call_check.hpp"
#include "framework/tasks.hpp"
#include "local_coding_agent/wexil.hpp"
#include "local_store/conversations.hpp"
#include "local_store/outbox.hpp"
#include "local_store/store.hpp"
#include "projects/kova_agent.hpp"
#include "projects/local_server.hpp"
#include "projects/local_turn.hpp"
#include "projects/registry.hpp"
#include "projects/terminals.hpp"
#include "shell/clipboard.hpp"
#include "shell/browser_panel.hpp"
#include "shell/connectivity.hpp"
#include "shell/folders.hpp"
#include "shell/navigation.hpp"
#include "shell/navigation_policy.hpp"
#include "shell/proxy_fetch.hpp"
#include "shell/windows.hpp"

#include <limits>
#include <unordered_map>

namespace kova::app {

namespace {

std::string json_type_name(const Json& value) {
  if (value.is_number_float()) return "floating-point number " + value.dump();
  if (value.is_number_integer()) return "integer " + value.dump();
  if (value.is_string()) return "string";
  return value.type_name();
}

std::expected<Json, std::string> decode_u16(const Json& value) {
  if (!value.is_number_integer()) return std::unexpected("expected an integer from 0 to 65535, got " + json_type_name(value));
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 65535) return Json(value.get<std::uint64_t>());
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0 && v <= 65535) return Json(static_cast<std::uint64_t>(v));
  }
  return std::unexpected("expected an integer from 0 to 65535, got " + value.dump());
}

std::expected<Json, std::string> decode_record(const RecordSpec& entry, const Json& value) {
  if (!value.is_object()) return std::unexpected("expected " + std::string(entry.name) + " object, got " + json_type_name(value));
  Json out = Json::object();
  for (const auto& field : entry.fields) {
    const std::string key(field.key);
    auto it = value.find(key);
    const bool absent = it == value.end();
    const bool null = !absent && it->is_null();
    switch (field.type) {
      case FieldType::Text:
        if (absent) return std::unexpected("missing field \"" + key + "\"");
        if (!it->is_string()) return std::unexpected("field \"" + key + "\": expected a string, got " + json_type_name(*it));
        out[key] = *it;
        break;
      case FieldType::OptionalText:
        if (absent || null) {
          out[key] = nullptr;
        } else if (!it->is_string()) {
          return std::unexpected("field \"" + key + "\": expected a string or null, got " + json_type_name(*it));
        } else {
          out[key] = *it;
        }
        break;
      case FieldType::U16: {
        if (absent) return std::unexpected("missing field \"" + key + "\"");
        auto decoded = decode_u16(*it);
        if (!decoded) return std::unexpected("field \"" + key + "\": " + decoded.error());
        out[key] = *decoded;
        break;
      }
      case FieldType::OptionalNumber:
        if (absent || null) {
          out[key] = nullptr;
        } else if (!it->is_number()) {
          return std::unexpected("field \"" + key + "\": expected a number, got " + json_type_name(*it));
        } else {
          out[key] = it->get<double>();
        }
        break;
      case FieldType::OptionalU32:
        if (absent || null) {
          out[key] = nullptr;
        } else if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) ||
                   it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
          return std::unexpected("field \"" + key + "\": expected an integer from 0 to 4294967295, got " + it->dump());
        } else {
          out[key] = it->get<std::uint64_t>();
        }
        break;
    }
  }
  return out;
}

std::expected<Json, std::string> decode_one(const ArgSpec& entry, const Json* value) {
  const bool absent = value == nullptr;
  const bool null = !absent && value->is_null();
  switch (entry.type) {
    case ArgType::Text:
      if (absent) return std::unexpected("missing required key");
      if (!value->is_string()) return std::unexpected("expected a string, got " + json_type_name(*value));
      return *value;
    case ArgType::OptionalText:
      if (absent || null) return Json(nullptr);
      if (!value->is_string()) return std::unexpected("expected a string or null, got " + json_type_name(*value));
      return *value;
    case ArgType::U16:
      if (absent) return std::unexpected("missing required key");
      return decode_u16(*value);
    case ArgType::JsonValue:
      if (absent) return std::unexpected("missing required key");
      return *value;
    case ArgType::TextArray:
      if (absent) return std::unexpected("missing required key");
      if (!value->is_array()) return std::unexpected("expected an array of strings, got " + json_type_name(*value));
      for (const auto& item : *value)
        if (!item.is_string()) return std::unexpected("expected an array of strings, found " + json_type_name(item));
      return *value;
    case ArgType::Record:
      if (absent) return std::unexpected("missing required key");
      return decode_record(*entry.record, *value);
    case ArgType::RecordArray:
    case ArgType::OptionalRecordArray: {
      if (entry.type == ArgType::RecordArray && absent) return std::unexpected("missing required key");
      if (entry.type == ArgType::OptionalRecordArray && (absent || null)) return Json(nullptr);
      if (!value->is_array()) return std::unexpected("expected an array or null, got " + json_type_name(*value));
      Json out = Json::array();
      for (std::size_t i = 0; i < value->size(); ++i) {
        auto record = decode_record(*entry.record, (*value)[i]);
        if (!record) return std::unexpected("element " + std::to_string(i) + ": " + record.error());
        out.push_back(std::move(*record));
      }
      return out;
    }
    case ArgType::Channel: {
      if (absent) return std::unexpected("missing required key");
      auto it = value->is_object() ? value->find("__kova_channel__") : value->end();
      if (!value->is_object() || it == value->end() || !it->is_number_unsigned())
        return std::unexpected("expected a channel, got " + json_type_name(*value));
      return *value;
    }
  }
  return std::unexpected("unknown argument type");
}

// --- records ---------------------------------------------------------------------------------------------------

const RecordSpec kProxySpec{"ProxySpec",
                            {{"protocol", FieldType::Text},
                             {"host", FieldType::Text},
                             {"port", FieldType::U16},
                             {"username", FieldType::OptionalText},
                             {"password", FieldType::OptionalText}}};
const RecordSpec kKelvoImageInput{
    "KelvoImageInput", {{"fileId", FieldType::Text}, {"dataBase64", FieldType::Text}, {"mimeType", FieldType::Text}}};
const RecordSpec kLocalMessage{"LocalMessage", {{"role", FieldType::Text}, {"content", FieldType::Text}}};
const RecordSpec kChatMessage{"ChatMessage", {{"role", FieldType::Text}, {"content", FieldType::Text}}};
const RecordSpec kGenerationParams{
    "GenerationParams", {{"temperature", FieldType::OptionalNumber}, {"maxOutputTokens", FieldType::OptionalU32}}};

// --- handlers --------------------------------------------------------------------------------------------------

Outcome done(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(result.error());
  return Json(nullptr);
}

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Producers of a stream of events (terminal output, streamed turns) call this from their own threads; it holds them
// back while the pages are behind, so a fast program waits on its pipe instead of filling our memory.
shell::EmitFn page_emitter(CommandContext& c) {
  framework::Application* app = c.app;
  return [app](std::string_view event, const Json& payload) {
    if (!app) return;
    app->emit(event, payload);
    app->wait_for_delivery_room();
  };
}

// A window command that answers null; it needs the application, which unit tests do without.
template <typename F>
Handler with_app(F fn) {
  return [fn](CommandContext& c, const Args& a) -> Outcome {
    if (c.app) fn(c, a);
    return Json(nullptr);
  };
}

// A store command: every one of them fails first, and the same way, when there is no store root.
template <typename F>
Handler in_store(F fn) {
  return [fn](CommandContext&, const Args& a) -> Outcome {
    const auto root = get_local_store_dir();
    if (!root) return std::unexpected(std::string(local_store::kNoRootText));
    return fn(*root, a);
  };
}

template <typename T>
Outcome json_list(const std::expected<std::vector<T>, std::string>& items) {
  if (!items) return std::unexpected(items.error());
  Json out = Json::array();
  for (const auto& item : *items) out.push_back(local_store::to_json(item));
  return out;
}

Handler unavailable(std::string_view name) {
  return [name](CommandContext&, const Args&) -> Outcome { return std::unexpected(unavailable_text(name)); };
}

constexpr auto Sync = CommandKind::Sync;
constexpr auto Async = CommandKind::Async;
constexpr auto Text = ArgType::Text;
constexpr auto OptText = ArgType::OptionalText;
constexpr auto U16 = ArgType::U16;
constexpr auto Value = ArgType::JsonValue;

std::vector<CommandSpec> build_table() {
  std::vector<CommandSpec> t;
  auto add = [&](std::string_view name, CommandKind kind, std::vector<ArgSpec> args, Handler handler = {}) {
    t.push_back(CommandSpec{name, kind, std::move(args), handler ? std::move(handler) : unavailable(name)});
  };

  // App core.
  add("get_bootstrap_state", Sync, {}, [](CommandContext& c, const Args&) -> Outcome { return Json(get_bootstrap_state(c.state)); });
  add("get_config_path_cmd", Sync, {}, [](CommandContext&, const Args&) -> Outcome {
    auto path = get_config_path_cmd();
    if (!path) return std::unexpected(path.error());
    return Json(*path);
  });
  add("open_config_directory", Sync, {}, [](CommandContext&, const Args&) { return done(open_config_directory()); });
  add("open_config_file", Sync, {}, [](CommandContext&, const Args&) { return done(open_config_file()); });
  add("reset_config", Sync, {}, [](CommandContext& c, const Args&) { return done(reset_config(c.state)); });
  add("log_from_frontend", Sync, {{"level", Text}, {"message", Text}}, [](CommandContext& c, const Args& a) -> Outcome {
    log_from_frontend(c.state, a.text(0), a.text(1));
    return Json(nullptr);
  });
  add("get_local_node_identity", Sync, {},
      [](CommandContext& c, const Args&) -> Outcome { return Json(get_local_node_identity(c.state)); });
  add("get_kelvo_mcp_pat", Sync, {},
      [](CommandContext& c, const Args&) -> Outcome { return optional_json(get_kelvo_mcp_pat(c.state)); });
  add("set_kelvo_mcp_pat", Sync, {{"pat", OptText}},
      [](CommandContext& c, const Args& a) { return done(set_kelvo_mcp_pat(c.state, a.optional_text(0))); });
  add("get_kelvo_mcp_api_key", Sync, {},
      [](CommandContext& c, const Args&) -> Outcome { return optional_json(get_kelvo_mcp_api_key(c.state)); });
  add("set_kelvo_mcp_api_key", Sync, {{"apiKey", OptText}},
      [](CommandContext& c, const Args& a) { return done(set_kelvo_mcp_api_key(c.state, a.optional_text(0))); });

  // Desktop shell.
  add("get_server_url", Sync, {},
      [](CommandContext& c, const Args&) -> Outcome { return Json(shell::get_server_url(c.state)); });
  add("set_server_url", Sync, {{"url", Text}}, [](CommandContext& c, const Args& a) -> Outcome {
    auto stored = shell::set_server_url(c.state, a.text(0));
    if (!stored) return std::unexpected(stored.error());
    return Json(*stored);
  });
  add("check_server_reachable", Async, {}, [](CommandContext& c, const Args&) -> Outcome {
    return done(shell::check_server_reachable(c.state, page_emitter(c)));
  });
  add("navigate_to", Sync, {{"path", Text}}, [](CommandContext& c, const Args& a) -> Outcome {
    if (c.app) shell::navigate_to(*c.app, c.state, c.caller, a.text(0));
    return Json(nullptr);
  });
  add("go_back", Sync, {}, with_app([](CommandContext& c, const Args&) { shell::go_back(*c.app, c.caller); }));
  add("go_forward", Sync, {}, with_app([](CommandContext& c, const Args&) { shell::go_forward(*c.app, c.caller); }));
  add("reload_page", Sync, {}, with_app([](CommandContext& c, const Args&) { shell::reload_page(*c.app, c.caller); }));
  add("open_main_app", Sync, {}, with_app([](CommandContext& c, const Args&) { shell::open_main_app(*c.app, c.state); }));
  add("new_window", Async, {}, [](CommandContext& c, const Args&) -> Outcome {
    if (!c.app) return std::unexpected(unavailable_text("new_window"));
    return done(shell::new_window(*c.app, c.state));
  });
  add("open_vimra_window", Async, {}, [](CommandContext& c, const Args&) -> Outcome {
    if (!c.app) return std::unexpected(unavailable_text("open_vimra_window"));
    return done(shell::open_vimra_window(*c.app, c.state));
  });
  add("open_settings_cmd", Sync, {}, with_app([](CommandContext& c, const Args&) { shell::open_settings(*c.app, c.state); }));
  add("toggle_menu_bar", Sync, {}, with_app([](CommandContext& c, const Args&) { shell::toggle_menu_bar(*c.app, c.state); }));
  add("toggle_fullscreen", Sync, {}, with_app([](CommandContext& c, const Args&) { shell::handle_fullscreen_toggle(*c.app); }));
  add("start_drag_window", Async, {}, [](CommandContext& c, const Args&) -> Outcome {
    if (!c.app) return std::unexpected(unavailable_text("start_drag_window"));
    return done(shell::start_drag_window(*c.app, c.caller));
  });
  add("open_in_browser", Sync, {{"url", Text}},
      [](CommandContext&, const Args& a) { return done(shell::open_in_browser(a.text(0))); });
  add("notify_page_navigated", Sync, {{"url", Text}},
      [](CommandContext& c, const Args& a) { return done(shell::notify_page_navigated(c.state, a.text(0))); });
  add("read_clipboard_image", Async, {}, [](CommandContext& c, const Args&) -> Outcome {
    if (!c.app) return std::unexpected(std::string("The system clipboard is not available"));
    try {
      auto image = shell::read_clipboard_image(shell::native_clipboard_source());
      if (!image) return std::unexpected(image.error());
      return *image ? Json(**image) : Json(nullptr);
    } catch (const std::exception& e) {
      return std::unexpected(std::string("Clipboard image task panicked: ") + e.what());
    }
  });
  add("pick_and_attach_local_folder", Async, {}, [](CommandContext& c, const Args&) -> Outcome {
    auto attachment = shell::pick_and_attach_local_folder(shell::native_folder_picker(c.app));
    if (!attachment) return std::unexpected(attachment.error());
    return *attachment ? shell::to_json(**attachment) : Json(nullptr);
  });
  add("proxy_fetch_page", Async, {{"url", Text}, {"proxy", ArgType::Record, &kProxySpec}},
      [](CommandContext&, const Args& a) -> Outcome {
        auto page = shell::proxy_fetch_page(a.text(0), shell::proxy_spec_from_record(a.json(1)));
        if (!page) return std::unexpected(page.error());
        return shell::to_json(*page);
      });
  add("browser_panel_open", Async, {{"url", OptText}}, [](CommandContext& c, const Args& a) -> Outcome {
    if (!c.app) return std::unexpected(unavailable_text("browser_panel_open"));
    return done(shell::browser_panel_open_for_app(*c.app, c.state, a.optional_text(0)));
  });
  add("browser_panel_close", Async, {}, [](CommandContext& c, const Args&) -> Outcome {
    if (!c.app) return std::unexpected(unavailable_text("browser_panel_close"));
    return done(shell::browser_panel_close_for_app(*c.app, c.state));
  });
  add("browser_panel_toggle", Async, {{"url", OptText}}, [](CommandContext& c, const Args& a) -> Outcome {
    if (!c.app) return std::unexpected(unavailable_text("browser_panel_toggle"));
    auto open = shell::browser_panel_toggle_for_app(*c.app, c.state, a.optional_text(0));
    if (!open) return std::unexpected(open.error());
    return Json(*open);
  });
  add("browser_panel_toggle_default", Async, {}, [](CommandContext& c, const Args&) -> Outcome {
    if (!c.app) return std::unexpected(unavailable_text("browser_panel_toggle_default"));
    auto open = shell::browser_panel_toggle_for_app(*c.app, c.state, std::nullopt);
    if (!open) return std::unexpected(open.error());
    return Json(*open);
  });
  add("browser_panel_navigate", Async, {{"url", Text}}, [](CommandContext& c, const Args& a) -> Outcome {
    if (!c.app) return std::unexpected(unavailable_text("browser_panel_navigate"));
    return done(shell::browser_panel_navigate_for_app(*c.app, a.text(0)));
  });
  add("browser_panel_open_preset", Async, {{"preset", Text}}, [](CommandContext& c, const Args& a) -> Outcome {
    if (!c.app) return std::unexpected(unavailable_text("browser_panel_open_preset"));
    return done(shell::browser_panel_open_preset(*c.app, c.state, a.text(0)));
  });
  add("browser_panel_status", Sync, {},
      [](CommandContext& c, const Args&) -> Outcome { return Json(shell::browser_panel_status_for_app(c.state)); });

  // Local projects and agents.
  add("list_local_projects", Sync, {},
      [](CommandContext& c, const Args&) -> Outcome { return projects::to_json(projects::list_local_projects(c.state)); });
  add("get_local_project", Sync, {}, [](CommandContext& c, const Args&) -> Outcome {
    auto project = projects::get_local_project(c.state);
    return project ? project_to_json(*project) : Json(nullptr);
  });
  add("list_local_project_summaries", Sync, {}, [](CommandContext& c, const Args&) -> Outcome {
    return projects::to_json(projects::list_local_project_summaries(c.state));
  });
  add("get_local_project_summary", Sync, {}, [](CommandContext& c, const Args&) -> Outcome {
    auto summary = projects::get_local_project_summary(c.state);
    return summary ? projects::to_json(*summary) : Json(nullptr);
  });
  add("connect_local_project", Async, {}, [](CommandContext& c, const Args&) -> Outcome {
    auto project = projects::connect_local_project(c.state, shell::native_folder_picker(c.app),
                                                   [](const auto& folder) { return projects::confirm_non_empty_local_project(folder); });
    if (!project) return std::unexpected(project.error());
    return *project ? project_to_json(**project) : Json(nullptr);
  });
  add("disconnect_local_project", Sync, {},
      [](CommandContext& c, const Args&) { return done(projects::disconnect_local_project(c.state)); });
  add("set_active_local_project", Sync, {{"projectId", Text}}, [](CommandContext& c, const Args& a) -> Outcome {
    auto summary = projects::set_active_local_project(c.state, a.text(0));
    if (!summary) return std::unexpected(summary.error());
    return projects::to_json(*summary);
  });
  add("validate_project_local_folder", Sync, {{"path", Text}}, [](CommandContext&, const Args& a) -> Outcome {
    return projects::to_json(projects::validate_project_local_folder(a.text(0)));
  });
  add("pick_project_local_folder", Async, {}, [](CommandContext& c, const Args&) -> Outcome {
    auto selection = projects::pick_project_local_folder(
        shell::native_folder_picker(c.app), [](const auto& folder) { return projects::confirm_non_empty_local_project(folder); });
    if (!selection) return std::unexpected(selection.error());
    return *selection ? projects::to_json(**selection) : Json(nullptr);
  });
  add("send_folder_to_backend", Sync, {{"folderPath", Text}},
      [](CommandContext&, const Args& a) -> Outcome { return Json(a.text(0)); });
  add("send_local_project_message", Async, {{"sessionKey", Text}, {"content", Text}},
      [](CommandContext& c, const Args& a) -> Outcome {
        return done(projects::send_local_project_message(c.state, page_emitter(c), a.text(0), a.text(1)));
      });
  add("cancel_local_project_message", Async, {{"sessionKey", Text}},
      [](CommandContext& c, const Args& a) -> Outcome {
        return done(projects::cancel_local_project_message(c.state, a.text(0)));
      });
  add("close_local_project_session", Async, {{"sessionKey", Text}},
      [](CommandContext& c, const Args& a) -> Outcome {
        projects::close_local_project_session(c.state, a.text(0));
        return Json(nullptr);
      });
  add("spawn_terminal_session", Sync, {{"sessionId", Text}, {"cols", U16}, {"rows", U16}},
      [](CommandContext& c, const Args& a) {
        return done(projects::spawn_terminal_session(c.state, page_emitter(c), a.text(0), a.u16(1), a.u16(2)));
      });
  add("write_terminal_input", Sync, {{"sessionId", Text}, {"dataBase64", Text}},
      [](CommandContext& c, const Args& a) { return done(projects::write_terminal_input(c.state, a.text(0), a.text(1))); });
  add("resize_terminal_session", Sync, {{"sessionId", Text}, {"cols", U16}, {"rows", U16}},
      [](CommandContext& c, const Args& a) {
        return done(projects::resize_terminal_session(c.state, a.text(0), a.u16(1), a.u16(2)));
      });
  add("close_terminal_session", Sync, {{"sessionId", Text}}, [](CommandContext& c, const Args& a) -> Outcome {
    projects::close_terminal_session(c.state, a.text(0));
    return Json(nullptr);
  });
  add("get_wexil_status", Sync, {}, [](CommandContext&, const Args&) -> Outcome {
    return local_coding_agent::to_json(local_coding_agent::get_wexil_status());
  });
  add("check_local_coding_agent_available", Sync, {}, [](CommandContext&, const Args&) -> Outcome {
    return local_coding_agent::to_json(local_coding_agent::check_local_coding_agent_available());
  });
  add("run_local_coding_agent", Sync, {{"prompt", Text}, {"workingDir", Text}}, [](CommandContext&, const Args& a) -> Outcome {
    auto answer = local_coding_agent::run_local_coding_agent(a.text(0), a.text(1));
    if (!answer) return std::unexpected(answer.error());
    return Json(*answer);
  });
  add("configure_kova_agent", Async, {{"capability", Text}, {"provider", Text}, {"model", Text}, {"lmStudioBaseUrl", OptText}},
      [](CommandContext& c, const Args& a) -> Outcome {
        return projects::configure_kova_agent(c.state, a.text(0), a.text(1), a.text(2), a.optional_text(3));
      });
  add("get_kova_agent_status", Async, {{"capability", Text}}, [](CommandContext& c, const Args& a) -> Outcome {
    auto status = projects::get_kova_agent_status(c.state, a.text(0));
    if (!status) return std::unexpected(status.error());
    return projects::to_json(*status);
  });
  add("run_kova_agent_task", Async, {{"capability", Text}, {"task", Text}, {"contextPaths", ArgType::TextArray}},
      [](CommandContext& c, const Args& a) -> Outcome {
        return projects::run_kova_agent_task(c.state, a.text(0), a.text(1), a.texts(2));
      });
  add("list_kova_agent_proposals", Async, {{"capability", Text}}, [](CommandContext& c, const Args& a) -> Outcome {
    return projects::list_kova_agent_proposals(c.state, a.text(0));
  });
  add("list_kova_agent_audit", Async, {{"capability", Text}}, [](CommandContext& c, const Args& a) -> Outcome {
    return projects::list_kova_agent_audit(c.state, a.text(0));
  });
  add("apply_kova_agent_proposal", Async, {{"capability", Text}, {"proposalPath", Text}, {"note", OptText}},
      [](CommandContext& c, const Args& a) -> Outcome {
        return done(projects::apply_kova_agent_proposal(c.state, a.text(0), a.text(1), a.optional_text(2)));
      });
  add("record_kova_agent_proposal_decision", Async,
      {{"capability", Text}, {"proposalPath", Text}, {"decision", Text}, {"note", OptText}},
      [](CommandContext& c, const Args& a) -> Outcome {
        return done(projects::record_kova_agent_proposal_decision(c.state, a.text(0), a.text(1), a.text(2),
                                                                  a.optional_text(3)));
      });

  // Chat jobs, local models and the conversation store.
  add("get_kelvo_chat_cli_availability", Sync, {});
  add("run_kelvo_chat_model", Async,
      {{"modelName", Text},
       {"prompt", Text},
       {"mcpApiKey", OptText},
       {"mcpPat", OptText},
       {"images", ArgType::OptionalRecordArray, &kKelvoImageInput}});
  add("subscription_login", Async, {{"provider", Text}});
  add("subscription_logout", Async, {{"provider", Text}});
  add("subscription_status", Async, {{"provider", Text}});
  add("subscription_test", Async, {{"provider", Text}});
  add("list_local_models", Async, {});
  add("run_local_model_chat", Async, {{"source", Text}, {"model", Text}, {"messages", ArgType::RecordArray, &kLocalMessage}});
  add("llama_initialize_model", Async, {});
  add("llama_is_model_ready", Async, {});
  add("llama_run_inference", Async,
      {{"messages", ArgType::RecordArray, &kChatMessage},
       {"generationParams", ArgType::Record, &kGenerationParams},
       {"onToken", ArgType::Channel}});
  using Root = std::filesystem::path;
  add("local_store_get_data_dir", Sync, {},
      in_store([](const Root& root, const Args&) -> Outcome { return Json(local_store::data_dir_text(root)); }));
  add("local_store_list_conversations", Sync, {},
      in_store([](const Root& root, const Args&) { return json_list(local_store::list_conversations_in(root)); }));
  add("local_store_get_conversation", Sync, {{"chatSessionId", Text}},
      in_store([](const Root& root, const Args& a) -> Outcome {
        auto payload = local_store::get_conversation_in(root, a.text(0));
        if (!payload) return std::unexpected(payload.error());
        return Json(*payload);
      }));
  add("local_store_save_conversation", Sync,
      {{"chatSessionId", Text}, {"title", Text}, {"timeCreated", Text}, {"timeUpdated", Text}, {"payload", Value}},
      in_store([](const Root& root, const Args& a) {
        return done(local_store::save_conversation_in(root, {a.text(0), a.text(1), a.text(2), a.text(3)},
                                                      nlohmann::json(a.json(4))));
      }));
  add("local_store_delete_conversation", Sync, {{"chatSessionId", Text}},
      in_store([](const Root& root, const Args& a) { return done(local_store::delete_conversation_in(root, a.text(0))); }));
  add("local_store_enqueue_outbox_entry", Sync, {{"chatSessionId", Text}, {"createdAt", Text}, {"payload", Value}},
      in_store([](const Root& root, const Args& a) -> Outcome {
        auto id = local_store::enqueue_outbox_entry_in(root, a.text(0), a.text(1), nlohmann::json(a.json(2)));
        if (!id) return std::unexpected(id.error());
        return Json(*id);
      }));
  add("local_store_list_outbox", Sync, {},
      in_store([](const Root& root, const Args&) { return json_list(local_store::list_outbox_in(root)); }));
  const auto mark_sent = in_store(
      [](const Root& root, const Args& a) { return done(local_store::mark_outbox_sent_in(root, a.text(0))); });
  add("local_store_mark_outbox_sent", Sync, {{"entryId", Text}}, mark_sent);
  add("local_store_mark_outbox_failed", Sync, {{"entryId", Text}, {"error", Text}},
      in_store([](const Root& root, const Args& a) {
        return done(local_store::mark_outbox_failed_in(root, a.text(0), a.text(1)));
      }));
  add("local_store_discard_outbox_entry", Sync, {{"entryId", Text}}, mark_sent);
  add("local_store_clear_all", Sync, {},
      in_store([](const Root& root, const Args&) { return done(local_store::clear_all_in(root)); }));

  // Local control server and business tools.
  add("install_pack", Sync, {{"packName", Text}});
  add("local_crm_install_and_start", Async, {});
  add("local_crm_status", Async, {});
  add("local_crm_open", Sync, {});
  add("local_crm_stop", Sync, {});
  add("sales_agent_run_once", Async, {});
  add("sales_agent_get_secret", Sync, {{"key", Text}});
  add("sales_agent_has_secret", Sync, {{"key", Text}});
  add("sales_agent_set_secret", Sync, {{"key", Text}, {"value", Text}});
  add("sales_agent_delete_secret", Sync, {{"key", Text}});
  return t;
}

void answer(const std::shared_ptr<framework::Responder>& responder, Outcome outcome) {
  if (outcome) {
    responder->resolve(*outcome);
  } else {
    responder->reject(outcome.error());
  }
}

Outcome run_command(const CommandSpec& entry, CommandContext& context, const Json& raw_args) {
  auto args = decode_args(entry, raw_args);
  if (!args) return std::unexpected(args.error());
  try {
    return entry.handler(context, *args);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(entry.name) + " failed: " + e.what());
  }
}

}  // namespace

std::optional<std::string> Args::optional_text(std::size_t i) const {
  const Json& value = values_.at(i);
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

framework::ChannelRef Args::channel(std::size_t i, const CommandContext& context) const {
  return framework::ChannelRef{context.caller, values_.at(i).at("__kova_channel__").get<std::uint64_t>(),
                               context.document};
}

std::string unavailable_text(std::string_view command) {
  return std::string(command) + " is not available in this build";
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view cause) {
  return framework::invalid_argument_text(command, key, cause);
}

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const CommandSpec*> map;
    for (const auto& entry : command_table()) map.emplace(entry.name, &entry);
    return map;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

std::expected<Args, std::string> decode_args(const CommandSpec& entry, const Json& args) {
  std::vector<Json> values;
  values.reserve(entry.args.size());
  for (const auto& arg : entry.args) {
    const Json* value = nullptr;
    if (args.is_object()) {
      auto it = args.find(std::string(arg.key));
      if (it != args.end()) value = &*it;
    }
    auto decoded = decode_one(arg, value);
    if (!decoded) return std::unexpected(invalid_args_text(entry.name, arg.key, decoded.error()));
    values.push_back(std::move(*decoded));
  }
  return Args(std::move(values));
}

bool dispatch_page_command(framework::Invocation& call, ConfigState& state, framework::Application* app) {
  const CommandSpec* entry = find_command(call.command);
  if (!entry) return false;
  if (entry->kind == CommandKind::Sync) {
    CommandContext context{state, app, call.webview, call.document};
    answer(call.responder, run_command(*entry, context, call.args));
    return true;
  }
  framework::TaskRuntime::global().spawn(
      [entry, &state, app, caller = call.webview, document = call.document, args = std::move(call.args),
       responder = call.responder] {
        CommandContext context{state, app, caller, document};
        answer(responder, run_command(*entry, context, args));
      });
  return true;
}

}  // namespace kova::app
