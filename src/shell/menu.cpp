/*
 * Builds the application menu and the tray, and turns their events into actions on the windows.
 * Items and handlers are tied together only by id strings, so an id changed in a builder must be
 * changed in its handler too. The menu builder extends a starting menu where it finds a fitting
 * submenu and adds one where it does not. Registration connects the handlers to the host and lends
 * them the shared state by reference.
 */
#include "shell/menu.hpp"

#include "core/core_commands.hpp"
#include "core/product.hpp"
#include "framework/gref.hpp"
#include "shell/windows.hpp"

#include <gio/gio.h>

namespace kova::shell {

using framework::Menu;
using framework::MenuItem;

// The starting menu must not already hold these items: they are added without looking for earlier
// copies, so feeding a result back in would double them.
Menu build_app_menu(std::optional<Menu> starting, core::ConfigState& state) {
  Menu menu = starting ? std::move(*starting) : framework::default_menu(core::kProductName);
  MenuItem new_chat = framework::menu_item("new_chat", "New Chat", "CmdOrCtrl+N");
  MenuItem new_window = framework::menu_item("new_window", "New Window", "CmdOrCtrl+Shift+N");
  MenuItem settings = framework::menu_item("open_settings", "Settings...", "CmdOrCtrl+Comma");
  MenuItem credits = framework::menu_item("open_credits", "Credits / Referral Link");
  MenuItem docs = framework::menu_item("open_docs", "Kova Documentation");

  if (auto file = framework::find_submenu_by_text(menu, "File")) {
    auto& children = menu.items[*file].children;
    // Inserted at the front, so the starting menu's own File entries follow these four.
    children.insert(children.begin(), {new_chat, new_window, settings, credits});
  } else {
    menu.items.insert(menu.items.begin(),
                      framework::submenu("__kova_file", "File",
                                         {new_chat, new_window, settings, credits,
                                          framework::standard_item(framework::StandardItem::CloseWindow)}));
  }

  std::vector<MenuItem> window_items;
  {
    // A shared lock lets other readers go on. It covers only the reading of the two flags and ends
    // before the menu is searched and changed.
    std::shared_lock lock(state.config.lock);
    window_items.push_back(framework::check_item("show_menu_bar", "Show Menu Bar", state.config.value.show_menu_bar));
    window_items.push_back(framework::menu_item("toggle_fullscreen", "Toggle Full Screen", "F11"));
    window_items.push_back(framework::check_item("hide_window_decorations", "Hide Window Decorations",
                                                 state.config.value.hide_window_decorations));
  }
  if (auto window = framework::find_submenu_by_text(menu, "Window")) {
    auto& children = menu.items[*window].children;
    children.insert(children.end(), window_items.begin(), window_items.end());
  } else {
    // Puts Window just before Help, or last when there is no Help: File, Edit, Help becomes File,
    // Edit, Window, Help.
    auto help = framework::find_submenu_by_text(menu, "Help");
    auto at = help ? menu.items.begin() + static_cast<std::ptrdiff_t>(*help) : menu.items.end();
    menu.items.insert(at, framework::submenu("__kova_window", "Window", window_items));
  }

  // Looked up only now, because the insertions above shift the positions of later submenus and an
  // index taken earlier could point to the wrong one. This search goes by id, while those above go
  // by the visible text.
  auto help = framework::find_item_by_id(menu, framework::kHelpSubmenuId);
  // An entry that has the id but is no submenu cannot hold children, so a new Help submenu is
  // appended instead.
  if (help && menu.items[*help].kind == framework::MenuItemKind::Submenu) {
    menu.items[*help].children.push_back(docs);
  } else {
    menu.items.push_back(framework::submenu(std::string(framework::kHelpSubmenuId), "Help", {docs}));
  }

  if (state.debug_mode) {
    menu.items.push_back(framework::submenu("__kova_debug", "Debug",
                                            {framework::menu_item("toggle_devtools", "Toggle DevTools", "F12"),
                                             framework::menu_item("open_debug_log", "Open Debug Log")}));
  }
  return menu;
}

std::expected<void, std::string> setup_app_menu(framework::Host& app, core::ConfigState& state) {
  // Starts from the menu the host has now; build_app_menu falls back to the default one when there
  // is none.
  app.set_menu(build_app_menu(app.menu(), state));
  return {};
}

framework::TrayOptions tray_options(std::string icon_png) {
  framework::TrayOptions options;
  options.id = "kova-tray";
  options.tooltip = "Kova";
  options.icon_png = std::move(icon_png);
  MenuItem show_in_menu_bar = framework::check_item("tray_show_in_menu_bar", "Show in Menu Bar", true);
  // Shown ticked but greyed out: it reports a state and cannot be chosen, and the tray handler has
  // no branch for it.
  show_in_menu_bar.enabled = false;
  options.menu = {framework::menu_item("tray_open_app", "Open Kova"),
                  framework::menu_item("tray_open_chat", "Open Chat Window"),
                  framework::menu_item("tray_open_credits", "Open Credits"),
                  framework::separator_item(),
                  show_in_menu_bar,
                  framework::separator_item(),
                  framework::standard_item(framework::StandardItem::Quit, "Quit Kova")};
  return options;
}

std::expected<void, std::string> setup_tray_icon(framework::Host& app) {
  std::string icon;
  // Looks the icon up without registering the bundle, so register_builtin_pages must have run
  // before. If the lookup fails, the tray is still requested, with empty icon data.
  if (framework::GBytesPtr bytes{
          g_resources_lookup_data("/cloud/kova/desktop/shell/tray-icon.png", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)}) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    // Copies the bytes, since the handle releases its reference when this block ends.
    icon.assign(data, size);
  }
  return app.set_tray(tray_options(std::move(icon)));
}

// Compares the id with those given in build_app_menu; one that matches no branch is ignored
// without an error.
void handle_menu_event(framework::Host& app, core::ConfigState& state, const std::string& id) {
  if (id == "new_chat") {
    navigate_main_window_to_path(app, state, "/chat");
  } else if (id == "new_window") {
    trigger_new_window(app, state);
  } else if (id == "open_settings") {
    open_settings(app, state);
  } else if (id == "open_credits") {
    // Brings the window forward before the page changes; the "new_chat" branch leaves that step
    // out.
    focus_main_window(app, state);
    navigate_main_window_to_path(app, state, "/app/credits");
  } else if (id == "open_docs") {
    core::open_in_default_browser(std::string(core::kDocsUrl));
  } else if (id == "show_menu_bar") {
    handle_menu_bar_toggle(app, state);
  } else if (id == "toggle_fullscreen") {
    handle_fullscreen_toggle(app);
  } else if (id == "hide_window_decorations") {
    handle_decorations_toggle(app, state);
  } else if (id == "open_debug_log") {
    core::handle_open_debug_log();
  }
}

// The three "open" entries focus the main window first, as the tray can be used while another
// program is in front. The two that name a page then navigate to it.
void handle_tray_menu_event(framework::Host& app, core::ConfigState& state, const std::string& id) {
  if (id == "tray_open_app") {
    focus_main_window(app, state);
  } else if (id == "tray_open_chat") {
    focus_main_window(app, state);
    navigate_main_window_to_path(app, state, "/chat");
  } else if (id == "tray_open_credits") {
    focus_main_window(app, state);
    navigate_main_window_to_path(app, state, "/app/credits");
  } else if (id == "tray_quit") {
    app.exit(0);
  }
}

// The callbacks keep a reference to state, so it must live as long as the host can deliver events.
// The host itself comes in as an argument with each event.
void register_desktop_menu_events(framework::Host& app, core::ConfigState& state) {
  app.on_menu_event([&state](framework::Host& a, const std::string& id) { handle_menu_event(a, state, id); });
  app.on_tray_menu_event(
      [&state](framework::Host& a, const std::string& id) { handle_tray_menu_event(a, state, id); });
  // A click on the icon does the same as its "Open Kova" entry.
  app.on_tray_click([&state](framework::Host& a) { focus_main_window(a, state); });
}

}  // namespace kova::shell
