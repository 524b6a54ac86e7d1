/*
 * Menus are built here as plain values, searched, and translated towards GTK's notation without
 * touching a widget. The builders each return a MenuItem with its kind set, and default_menu nests
 * them into three submenus. Standard items may leave their text empty, and standard_item_text
 * supplies a label from the kind and the application's name. Shortcuts are stored in the portable
 * "CmdOrCtrl+..." form, which gtk_accelerator rewrites.
 */
#include "framework/menu.hpp"

#include <algorithm>
#include <cctype>

namespace kova::framework {

MenuItem menu_item(std::string id, std::string text, std::string accelerator) {
  MenuItem item;
  item.id = std::move(id);
  item.text = std::move(text);
  item.accelerator = std::move(accelerator);
  return item;
}

MenuItem check_item(std::string id, std::string text, bool checked) {
  MenuItem item = menu_item(std::move(id), std::move(text));
  item.kind = MenuItemKind::Check;
  item.checked = checked;
  return item;
}

// Id and text stay empty, so find_item_by_id with an empty id can match a separator.
MenuItem separator_item() {
  MenuItem item;
  item.kind = MenuItemKind::Separator;
  return item;
}

MenuItem submenu(std::string id, std::string text, std::vector<MenuItem> children) {
  MenuItem item = menu_item(std::move(id), std::move(text));
  item.kind = MenuItemKind::Submenu;
  item.children = std::move(children);
  return item;
}

// The id and the shortcut come from two tables indexed by the enum's value, so both must keep one
// entry per StandardItem in the order of its declaration. Redo is 3, which gives "__kova_redo" and
// "CmdOrCtrl+Shift+Z".
MenuItem standard_item(StandardItem kind, std::string text) {
  MenuItem item;
  item.kind = MenuItemKind::Standard;
  item.standard = kind;
  item.text = std::move(text);
  static const char* const ids[] = {"__kova_close_window", "__kova_quit", "__kova_undo",      "__kova_redo",
                                    "__kova_cut",          "__kova_copy", "__kova_paste",     "__kova_select_all",
                                    "__kova_minimize",     "__kova_maximize", "__kova_about"};
  item.id = ids[static_cast<int>(kind)];
  static const char* const accels[] = {"CmdOrCtrl+W", "CmdOrCtrl+Q", "CmdOrCtrl+Z", "CmdOrCtrl+Shift+Z",
                                       "CmdOrCtrl+X", "CmdOrCtrl+C", "CmdOrCtrl+V", "CmdOrCtrl+A",
                                       "",            "",            ""};
  item.accelerator = accels[static_cast<int>(kind)];
  return item;
}

std::string standard_item_text(StandardItem kind, std::string_view app_name) {
  switch (kind) {
    case StandardItem::CloseWindow: return "Close Window";
    case StandardItem::Quit: return "Quit " + std::string(app_name);
    case StandardItem::Undo: return "Undo";
    case StandardItem::Redo: return "Redo";
    case StandardItem::Cut: return "Cut";
    case StandardItem::Copy: return "Copy";
    case StandardItem::Paste: return "Paste";
    case StandardItem::SelectAll: return "Select All";
    case StandardItem::Minimize: return "Minimize";
    case StandardItem::Maximize: return "Maximize";
    case StandardItem::About: return "About " + std::string(app_name);
  }
  // Each enumerator returns above; this covers a value cast from outside the enum.
  return {};
}

Menu default_menu(std::string_view app_name) {
  (void)app_name;
  Menu menu;
  menu.items.push_back(submenu("__kova_edit", "Edit",
                               {standard_item(StandardItem::Undo), standard_item(StandardItem::Redo), separator_item(),
                                standard_item(StandardItem::Cut), standard_item(StandardItem::Copy),
                                standard_item(StandardItem::Paste), standard_item(StandardItem::SelectAll)}));
  menu.items.push_back(submenu("__kova_window", "Window",
                               {standard_item(StandardItem::Minimize), standard_item(StandardItem::Maximize),
                                standard_item(StandardItem::CloseWindow)}));
  menu.items.push_back(submenu(std::string(kHelpSubmenuId), "Help", {standard_item(StandardItem::About)}));
  return menu;
}

// The index goes stale once an item is inserted or removed before it.
std::optional<std::size_t> find_submenu_by_text(const Menu& menu, std::string_view text) {
  for (std::size_t i = 0; i < menu.items.size(); ++i)
    if (menu.items[i].kind == MenuItemKind::Submenu && menu.items[i].text == text) return i;
  return std::nullopt;
}

// Looks at the top level only: in the default menu "__kova_edit" is found, but "__kova_undo"
// inside it is not.
std::optional<std::size_t> find_item_by_id(const Menu& menu, std::string_view id) {
  for (std::size_t i = 0; i < menu.items.size(); ++i)
    if (menu.items[i].id == id) return i;
  return std::nullopt;
}

// Each part before a "+" must be a modifier and the last part is the key: "CmdOrCtrl+Shift+N"
// gives "<Control><Shift>n", and "F11" stays "F11".
std::string gtk_accelerator(std::string_view accelerator) {
  std::string out;
  std::string key;
  std::size_t start = 0;
  while (start <= accelerator.size()) {
    std::size_t plus = accelerator.find('+', start);
    std::string_view part = accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    const bool last = plus == std::string_view::npos;
    if (last) {
      // Signs with a word of their own become GTK's key names and a single character is lowered.
      // Longer names pass unchanged, with no check here that GTK knows them.
      if (part == "Comma") key = "comma";
      else if (part == "Plus") key = "plus";
      else if (part == "Minus") key = "minus";
      else if (part == "Period") key = "period";
      else if (part.size() == 1) key = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(part[0]))));
      else key = std::string(part);
      break;
    }
    // Modifier names are matched with their exact case, and an unknown one voids the whole
    // accelerator instead of being dropped, which would bind a different shortcut.
    if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Control" || part == "CommandOrControl") out += "<Control>";
    else if (part == "Shift") out += "<Shift>";
    else if (part == "Alt") out += "<Alt>";
    else if (part == "Super") out += "<Super>";
    else return {};
    start = plus + 1;
  }
  // Reached with no key when the text is empty or ends in "+", as in "Ctrl+"; the plus key has to
  // be written as "Plus".
  if (key.empty()) return {};
  return out + key;
}

}  // namespace kova::framework
