#include "app/permissions.hpp"

#include "app/product.hpp"
#include "framework/bridge_script.hpp"
#include "support/url.hpp"

namespace kova::app {

namespace {

using G = OriginGroup;
const std::vector<OriginGroup> kA{G::BuiltIn, G::Cloud, G::DevAddress, G::DevName};
const std::vector<OriginGroup> kB{G::BuiltIn};
const std::vector<OriginGroup> kC{G::BuiltIn, G::Cloud};
const std::vector<OriginGroup> kD{G::Cloud, G::DevAddress, G::DevName};
const std::vector<OriginGroup> kE{G::Cloud};

std::vector<CommandGrant> build_grants() {
  std::vector<CommandGrant> grants;
  auto group = [&](const std::vector<OriginGroup>& groups, std::initializer_list<std::string_view> commands) {
    for (auto command : commands) grants.push_back({command, groups});
  };
  group(kA, {"check_server_reachable", "close_terminal_session", "connect_local_project", "disconnect_local_project",
             "get_local_node_identity", "local_store_clear_all", "local_store_delete_conversation",
             "local_store_discard_outbox_entry", "local_store_enqueue_outbox_entry", "local_store_get_conversation",
             "local_store_get_data_dir", "local_store_list_conversations", "local_store_list_outbox",
             "local_store_mark_outbox_failed", "local_store_mark_outbox_sent", "local_store_save_conversation",
             "log_from_frontend", "notify_page_navigated", "open_in_browser", "open_vimra_window",
             "pick_project_local_folder", "resize_terminal_session", "set_active_local_project",
             "spawn_terminal_session", "start_drag_window", "toggle_fullscreen", "toggle_menu_bar",
             "write_terminal_input"});
  group(kB, {"get_bootstrap_state", "get_config_path_cmd", "get_local_project", "get_server_url", "get_wexil_status",
             "go_back", "go_forward", "install_pack", "list_local_projects", "navigate_to", "new_window",
             "open_config_directory", "open_config_file", "open_main_app", "reload_page", "reset_config",
             "send_folder_to_backend", "set_server_url", "validate_project_local_folder"});
  group(kC, {"browser_panel_close", "browser_panel_open_preset", "browser_panel_status", "browser_panel_toggle_default",
             "open_settings_cmd", "read_clipboard_image"});
  group(kD, {"cancel_local_project_message", "close_local_project_session", "get_local_project_summary",
             "list_local_project_summaries", "proxy_fetch_page", "send_local_project_message"});
  group(kE, {"apply_kova_agent_proposal", "configure_kova_agent", "get_kelvo_chat_cli_availability",
             "get_kelvo_mcp_api_key", "get_kelvo_mcp_pat", "get_kova_agent_status", "list_kova_agent_audit",
             "list_kova_agent_proposals", "list_local_models", "record_kova_agent_proposal_decision",
             "run_kova_agent_task", "run_kelvo_chat_model", "run_local_model_chat", "set_kelvo_mcp_api_key",
             "set_kelvo_mcp_pat", "subscription_login", "subscription_logout", "subscription_status",
             "subscription_test"});
  return grants;
}

}  // namespace

const std::vector<CommandGrant>& command_grants() {
  static const std::vector<CommandGrant> grants = build_grants();
  return grants;
}

const std::vector<CommandGrant>& framework_grants() {
  static const std::vector<CommandGrant> grants = [] {
    std::vector<CommandGrant> out;
    for (auto command : {framework::kListenCommand, framework::kUnlistenCommand, framework::kEmitCommand,
                         framework::kEmitToCommand, framework::kOpenUrlCommand, framework::kStartDraggingCommand})
      out.push_back({command, kA});
    return out;
  }();
  return grants;
}

framework::CallerOrigin origin_of_group(OriginGroup group) {
  switch (group) {
    case OriginGroup::BuiltIn:
      return framework::CallerOrigin::builtin();
    case OriginGroup::Cloud: {
      auto url = support::Url::parse(kCloudUrl);
      return framework::CallerOrigin::remote(url ? url->origin() : std::string(kCloudUrl));
    }
    case OriginGroup::DevAddress:
      return framework::CallerOrigin::remote("http://127.0.0.1:3000");
    case OriginGroup::DevName:
      return framework::CallerOrigin::remote("http://localhost:3000");
  }
  return framework::CallerOrigin::builtin();
}

framework::PermissionTable build_permission_table() {
  framework::PermissionTable table;
  auto add = [&](const CommandGrant& grant) {
    std::vector<framework::CallerOrigin> origins;
    for (auto group : grant.groups) origins.push_back(origin_of_group(group));
    table.grant(std::string(grant.command), std::move(origins), {"main"});
  };
  for (const auto& grant : command_grants()) add(grant);
  for (const auto& grant : framework_grants()) add(grant);
  return table;
}

std::string permission_identifier(std::string_view command, bool allow) {
  std::string out = allow ? "allow-" : "deny-";
  for (char c : command) out += c == '_' ? '-' : c;
  return out;
}

}  // namespace kova::app
