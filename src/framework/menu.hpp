#pragma once
// The application-wide menu as data: features build and rearrange it without a display, the framework renders it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::framework {

enum class MenuItemKind { Normal, Check, Separator, Submenu, Standard };
enum class StandardItem { CloseWindow, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize, About };

struct MenuItem {
  std::string id;
  std::string text;
  MenuItemKind kind = MenuItemKind::Normal;
  std::string accelerator;  // "CmdOrCtrl+Shift+N", "F11"; empty for none
  bool enabled = true;
  bool checked = false;
  StandardItem standard = StandardItem::About;
  std::vector<MenuItem> children;  // submenus only
};

struct Menu {
  std::vector<MenuItem> items;
};

// The fixed id of the default menu's Help submenu.
inline constexpr std::string_view kHelpSubmenuId = "__kova_help";

MenuItem menu_item(std::string id, std::string text, std::string accelerator = {});
MenuItem check_item(std::string id, std::string text, bool checked);
MenuItem separator_item();
MenuItem submenu(std::string id, std::string text, std::vector<MenuItem> children);
MenuItem standard_item(StandardItem kind, std::string text = {});
std::string standard_item_text(StandardItem kind, std::string_view app_name);

// The starting menu on Linux: Edit, Window and Help with their standard items.
Menu default_menu(std::string_view app_name);

// The index of the first top-level submenu whose text is exactly `text`.
std::optional<std::size_t> find_submenu_by_text(const Menu& menu, std::string_view text);
std::optional<std::size_t> find_item_by_id(const Menu& menu, std::string_view id);

// GTK accelerator syntax for an accelerator written as "CmdOrCtrl+Comma"; empty when it cannot be read.
std::string gtk_accelerator(std::string_view accelerator);

}  // namespace kova::framework
