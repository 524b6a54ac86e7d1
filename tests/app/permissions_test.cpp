/*
 * Checks which pages may call which commands by comparing the built permission table with
 * expectations written out by hand. The main test crosses the routed commands with a set of
 * origins and window places and works out each expected result from the group letters. Other tests
 * cover commands without a grant, the framework's own command sets and the spelling of permission
 * identifiers. The last one covers the step before the check, where a page address or a header is
 * turned into the origin that the table is asked about.
 */
#include "app/dispatch.hpp"
#include "app/permissions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kova::app {
namespace {

using framework::CallerOrigin;
using framework::CallerPlace;

// The grant table as the product defines it: letters name the origin groups that hold a command
// (b built-in, c cloud, a 127.0.0.1:3000, n localhost:3000).
const std::map<std::string, std::string> kExpected = [] {
  std::map<std::string, std::string> m;
  // Each call gives a list of names the same letters. Assignment overwrites, so a name placed in
  // two lists would silently keep the later letters; it belongs in exactly one.
  auto set = [&](const char* groups, std::initializer_list<const char*> names) {
    for (auto* name : names) m[name] = groups;
  };
  set("bcan", {"check_server_reachable", "close_terminal_session", "connect_local_project", "disconnect_local_project",
               "get_local_node_identity", "local_store_clear_all", "local_store_delete_conversation",
               "local_store_discard_outbox_entry", "local_store_enqueue_outbox_entry", "local_store_get_conversation",
               "local_store_get_data_dir", "local_store_list_conversations", "local_store_list_outbox",
               "local_store_mark_outbox_failed", "local_store_mark_outbox_sent", "local_store_save_conversation",
               "log_from_frontend", "notify_page_navigated", "open_in_browser", "open_vimra_window",
               "pick_project_local_folder", "resize_terminal_session", "set_active_local_project",
               "spawn_terminal_session", "start_drag_window", "toggle_fullscreen", "toggle_menu_bar",
               "write_terminal_input"});
  set("b", {"get_bootstrap_state", "get_config_path_cmd", "get_local_project", "get_server_url", "get_wexil_status",
            "go_back", "go_forward", "install_pack", "list_local_projects", "navigate_to", "new_window",
            "open_config_directory", "open_config_file", "open_main_app", "reload_page", "reset_config",
            "send_folder_to_backend", "set_server_url", "validate_project_local_folder"});
  set("bc", {"browser_panel_close", "browser_panel_open_preset", "browser_panel_status", "browser_panel_toggle_default",
             "open_settings_cmd", "read_clipboard_image"});
  set("can", {"cancel_local_project_message", "close_local_project_session", "get_local_project_summary",
              "list_local_project_summaries", "proxy_fetch_page", "send_local_project_message"});
  set("c", {"apply_kova_agent_proposal", "configure_kova_agent", "get_kelvo_chat_cli_availability",
            "get_kelvo_mcp_api_key", "get_kelvo_mcp_pat", "get_kova_agent_status", "list_kova_agent_audit",
            "list_kova_agent_proposals", "list_local_models", "record_kova_agent_proposal_decision",
            "run_kova_agent_task", "run_kelvo_chat_model", "run_local_model_chat", "set_kelvo_mcp_api_key",
            "set_kelvo_mcp_pat", "subscription_login", "subscription_logout", "subscription_status",
            "subscription_test"});
  return m;
}();

TEST(Permissions, EveryCommandAgainstEveryOriginAndPlace) {
  const auto table = build_permission_table();
  // The rows marked '-' must get nothing. Three of them differ from a granted origin only in port
  // or scheme, such as port 3001 for 3000 or http for https, so they show that the origin is
  // matched as a whole.
  const struct {
    char group;
    CallerOrigin origin;
  } origins[] = {{'b', CallerOrigin::builtin()},
                 {'c', CallerOrigin::remote("https://app.kova.cloud")},
                 {'a', CallerOrigin::remote("http://127.0.0.1:3000")},
                 {'n', CallerOrigin::remote("http://localhost:3000")},
                 {'-', CallerOrigin::remote("http://127.0.0.1:3001")},
                 {'-', CallerOrigin::remote("https://127.0.0.1:3000")},
                 {'-', CallerOrigin::remote("http://app.kova.cloud")},
                 {'-', CallerOrigin::remote("https://evil.example")}};
  // Only the window labelled main, through its own webview, holds commands. Sharing that window is
  // not enough for a docked webview, and the extra windows hold nothing.
  const struct {
    CallerPlace place;
    bool holds;
  } places[] = {{{"main", true}, true},
                {{"main", false}, false},  // a webview docked inside main, such as the browser panel
                {{"kova-0b7c6f4e-8c1d-4d6e-9f0a-1b2c3d4e5f60", true}, false},
                {{"vimra-0b7c6f4e-8c1d-4d6e-9f0a-1b2c3d4e5f60", true}, false}};
  std::size_t granted = 0;
  for (const auto& entry : command_table()) {
    const std::string name(entry.name);
    auto it = kExpected.find(name);
    // A routed command missing from the expectations gets no letters, so it is expected to be
    // refused everywhere. A new grant therefore fails here until it is written down above.
    const std::string groups = it == kExpected.end() ? "" : it->second;
    granted += !groups.empty();
    for (const auto& o : origins) {
      for (const auto& p : places) {
        // All parts must agree. A command with the letters bc is expected for the cloud origin in
        // main, but not for localhost:3000, whose letter n is absent, and not in a docked webview.
        const bool expected = p.holds && o.group != '-' && groups.find(o.group) != std::string::npos;
        EXPECT_EQ(table.allows(name, p.place, o.origin), expected)
            << name << " from " << (o.origin.built_in ? "built-in" : o.origin.origin) << " in " << p.place.window_label
            << (p.place.own_webview ? "" : " (child webview)");
      }
    }
  }
  EXPECT_EQ(command_table().size(), 96u);
  // 96 routed commands less 78 granted ones leaves the 18 that the next test lists by name.
  EXPECT_EQ(granted, 78u);
  // The loop above starts from the routed commands, so this one goes the other way and names an
  // expectation whose command does not exist.
  for (const auto& [name, groups] : kExpected) EXPECT_TRUE(find_command(name)) << name << " is granted but not routed";
}

TEST(Permissions, CommandsNoPageHolds) {
  const auto table = build_permission_table();
  for (const char* name : {"check_local_coding_agent_available", "run_local_coding_agent", "llama_initialize_model",
                           "llama_is_model_ready", "llama_run_inference", "browser_panel_open", "browser_panel_toggle",
                           "browser_panel_navigate", "pick_and_attach_local_folder", "local_crm_install_and_start",
                           "local_crm_status", "local_crm_open", "local_crm_stop", "sales_agent_run_once",
                           "sales_agent_get_secret", "sales_agent_has_secret", "sales_agent_set_secret",
                           "sales_agent_delete_secret"}) {
    // The name has to be routed for the next check to mean anything, since a misspelled name would
    // have no grant either.
    EXPECT_TRUE(find_command(name)) << name;
    EXPECT_FALSE(table.has_grant(name)) << name;
  }
}

TEST(Permissions, FrameworkSetsGoToWindowMainAndTheBuiltInPagesKeepTheirOwn) {
  const auto table = build_permission_table();
  // These sets are expected for built-in pages alone; every other set is expected for the three
  // remote origins as well.
  const std::set<std::string> builtin_only_sets = {"dialog", "os", "window_state"};
  std::set<std::string> names, sets;
  for (const auto& grant : framework_grants()) {
    const std::string name(grant.command);
    SCOPED_TRACE(name);
    EXPECT_TRUE(names.insert(name).second) << "granted twice";
    // "kova:<set>|<command>"
    ASSERT_TRUE(name.starts_with("kova:"));
    const auto bar = name.find('|');
    ASSERT_NE(bar, std::string::npos);
    // "kova:" is five characters long, so the set name starts at index 5 and runs up to the bar:
    // "kova:tray|x" would give tray. The bar is asserted first because this length depends on its
    // position.
    const std::string set = name.substr(5, bar - 5);
    sets.insert(set);
    const bool remote = !builtin_only_sets.contains(set);
    EXPECT_TRUE(table.allows(name, {"main", true}, CallerOrigin::builtin()));
    for (const char* origin : {"https://app.kova.cloud", "http://127.0.0.1:3000", "http://localhost:3000"})
      EXPECT_EQ(table.allows(name, {"main", true}, CallerOrigin::remote(origin)), remote) << origin;
    // Even the built-in origin gets nothing outside the main window's own webview, so place and
    // origin must both match.
    EXPECT_FALSE(table.allows(name, {"main", false}, CallerOrigin::builtin())) << "a docked webview";
    EXPECT_FALSE(table.allows(name, {"kova-1", true}, CallerOrigin::builtin())) << "an extra window";
    EXPECT_FALSE(table.allows(name, {"main", true}, CallerOrigin::remote("https://evil.example")));
  }
  // Comparing the full list makes a newly added set fail until it is entered here, and confirms
  // that the three built-in-only sets really occurred in the loop.
  EXPECT_EQ(sets, (std::set<std::string>{"app", "dialog", "event", "image", "menu", "opener", "os", "path",
                                         "resources", "tray", "webview", "window", "window_state"}));
}

TEST(Permissions, Identifiers) {
  // Underscores become hyphens, and the prefix is allow- unless the second argument is false.
  EXPECT_EQ(permission_identifier("get_server_url"), "allow-get-server-url");
  EXPECT_EQ(permission_identifier("get_server_url", false), "deny-get-server-url");
}

TEST(CallerOrigins, FromPageAddressesAndHeaders) {
  using framework::caller_origin_of_header;
  using framework::caller_origin_of_url;
  // The kova scheme counts as built-in only with the host localhost. Another host gives no origin
  // at all, not a remote one.
  EXPECT_EQ(caller_origin_of_url("kova://localhost/index.html"), CallerOrigin::builtin());
  EXPECT_EQ(caller_origin_of_url("kova://other/index.html"), std::nullopt);
  // Scheme and host are lowered, and the path, query and fragment are dropped. Port 3000 stays
  // because it is not the default for http.
  EXPECT_EQ(caller_origin_of_url("HTTP://LOCALHOST:3000/a?b#c"), CallerOrigin::remote("http://localhost:3000"));
  // 443 is the default port for https and is removed, so the result equals the origin written in
  // the grants without a port.
  EXPECT_EQ(caller_origin_of_url("https://app.kova.cloud:443/x"), CallerOrigin::remote("https://app.kova.cloud"));
  // This address and the two after it yield no origin, which is different from yielding a remote
  // origin without grants.
  EXPECT_EQ(caller_origin_of_url("about:blank"), std::nullopt);
  EXPECT_EQ(caller_origin_of_url("data:text/html,x"), std::nullopt);
  EXPECT_EQ(caller_origin_of_url("file:///etc/passwd"), std::nullopt);

  // A missing header means a built-in page, whereas a header with the text null gives no origin.
  // Treating the two alike would hand the built-in grants to such a page.
  EXPECT_EQ(caller_origin_of_header(std::nullopt), CallerOrigin::builtin());
  EXPECT_EQ(caller_origin_of_header("http://127.0.0.1:3000"), CallerOrigin::remote("http://127.0.0.1:3000"));
  EXPECT_EQ(caller_origin_of_header("null"), std::nullopt);
  // A header must already be in its final form: a path or an upper-case scheme is refused here,
  // although the address form above accepts and normalizes both.
  EXPECT_EQ(caller_origin_of_header("http://127.0.0.1:3000/path"), std::nullopt);
  EXPECT_EQ(caller_origin_of_header("HTTP://127.0.0.1:3000"), std::nullopt);
  EXPECT_EQ(caller_origin_of_header("file://"), std::nullopt);
}

}  // namespace
}  // namespace kova::app
