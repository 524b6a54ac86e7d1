// The menu bar of every own window, rendered from the menu data, with its accelerators and check marks kept alike
// across windows; and the tray.
#include "framework/application_impl.hpp"

namespace kova::framework {

// Each MenuAction belongs to the one closure it was made for, and GLib calls this when that
// closure is finalized.
void Application::Impl::free_action(gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }

// Null when no own webview has this window, which callers must expect.
Application::Impl::Webview* Application::Impl::own_entry_of_window(GtkWidget* window) {
  for (auto& [id, entry] : webviews)
    if (entry.own && entry.window == window) return &entry;
  return nullptr;
}

// Standard items are carried out here and never reach the menu hooks; other kinds are reported to
// the hooks by id.
void Application::Impl::run_menu_action(const MenuAction& action) {
  const MenuItem& item = action.item;
  if (item.kind == MenuItemKind::Standard) {
    Webview* entry = own_entry_of_window(action.window);
    GtkWindow* window = GTK_WINDOW(action.window);
    auto edit = [&](const char* command) {
      if (entry && entry->view) webkit_web_view_execute_editing_command(entry->view, command);
    };
    switch (item.standard) {
      // Asks for the close as the window manager's button would, so a delete-event handler can
      // still refuse it.
      case StandardItem::CloseWindow: gtk_window_close(window); break;
      case StandardItem::Quit: owner->exit(0); break;
      case StandardItem::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
      case StandardItem::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
      case StandardItem::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
      case StandardItem::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
      case StandardItem::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
      case StandardItem::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
      case StandardItem::Minimize: gtk_window_iconify(window); break;
      case StandardItem::Maximize:
        if (gtk_window_is_maximized(window)) {
          gtk_window_unmaximize(window);
        } else {
          gtk_window_maximize(window);
        }
        break;
      case StandardItem::About: show_about(window); break;
    }
    return;
  }
  for (auto& hook : menu_hooks) hook(*owner, item.id);
}

// The dialog reads name and value pairs up to the closing null, so a new property must go before
// it.
void Application::Impl::show_about(GtkWindow* parent) {
  // Without a logo of its own the dialog looks one up by the program's name, which no icon theme has.
  gtk_show_about_dialog(parent, "program-name", context.name.c_str(), "version", context.version.c_str(), "logo",
                        icon.get(), nullptr);
}

// GTK has already flipped the clicked item's mark when this runs. The new state goes to the stored
// menu and the other windows before the hooks are called, so a hook that reads the menu sees it.
void Application::Impl::on_menu_activate(GtkMenuItem* widget, gpointer data) {
  auto* action = static_cast<MenuAction*>(data);
  if (action->item.kind == MenuItemKind::Check) {
    const bool checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
    action->impl->sync_check(action->item.id, checked);
  }
  action->impl->run_menu_action(*action);
}

gboolean Application::Impl::on_accelerator(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  auto* action = static_cast<MenuAction*>(data);
  if (action->item.kind == MenuItemKind::Check) {
    // A check item's shortcut flips its mark the way a click would.
    bool checked = false;
    // The shortcut leaves the widgets untouched, so the new state is worked out from the first
    // one, which stands for all since sync_check keeps them alike. With three windows showing the
    // mark off, `checked` becomes true and all three are set.
    auto it = action->impl->check_widgets.find(action->item.id);
    if (it != action->impl->check_widgets.end() && !it->second.empty())
      checked = !gtk_check_menu_item_get_active(it->second.front());
    action->impl->sync_check(action->item.id, checked);
  }
  action->impl->run_menu_action(*action);
  // TRUE tells GTK the key press was handled.
  return TRUE;
}

// Updates the stored menu as well as the widgets, because render_menu builds later bars from the
// stored menu.
void Application::Impl::sync_check(const std::string& id, bool checked) {
  if (menu) {
    for (auto& top : menu->items) {
      if (top.id == id && top.kind == MenuItemKind::Check) top.checked = checked;
      for (auto& child : top.children)
        if (child.id == id && child.kind == MenuItemKind::Check) child.checked = checked;
    }
  }
  auto it = check_widgets.find(id);
  if (it == check_widgets.end()) return;
  for (GtkCheckMenuItem* widget : it->second) {
    if (gtk_check_menu_item_get_active(widget) == checked) continue;
    // Setting the mark emits "activate". Unblocked, on_menu_activate would run again for each
    // widget changed here, and one click would reach the hooks once per window.
    g_signal_handlers_block_matched(widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(on_menu_activate),
                                    nullptr);
    gtk_check_menu_item_set_active(widget, checked);
    g_signal_handlers_unblock_matched(widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                      reinterpret_cast<gpointer>(on_menu_activate), nullptr);
  }
}

// Drops the pointer before sync_check could use a dead widget. The id is not known here, so every
// list is searched; a list may end up empty, which on_accelerator allows for.
void Application::Impl::on_check_destroyed(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  for (auto& [id, widgets] : self->check_widgets) std::erase(widgets, GTK_CHECK_MENU_ITEM(widget));
}

// Builds the widget for one item and, for a submenu, calls itself for the children. The same
// window and accelerator group are passed down, so each action knows the window it acts on.
GtkWidget* Application::Impl::build_menu_item(const MenuItem& item, GtkWidget* window, GtkAccelGroup* accel_group) {
  if (item.kind == MenuItemKind::Separator) return gtk_separator_menu_item_new();
  // A standard item without text is labelled by its kind: with the name "Demo", Quit reads "Quit
  // Demo". A text of its own wins.
  const std::string text = item.kind == MenuItemKind::Standard && item.text.empty()
                               ? standard_item_text(item.standard, context.name)
                               : item.text;
  GtkWidget* widget = item.kind == MenuItemKind::Check ? gtk_check_menu_item_new_with_label(text.c_str())
                                                       : gtk_menu_item_new_with_label(text.c_str());
  gtk_widget_set_sensitive(widget, item.enabled);
  if (item.kind == MenuItemKind::Submenu) {
    GtkWidget* menu_widget = gtk_menu_new();
    for (const auto& child : item.children)
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_widget), build_menu_item(child, window, accel_group));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), menu_widget);
    // A submenu leaves here, so it gets no action and any accelerator set on it is ignored.
    return widget;
  }
  if (item.kind == MenuItemKind::Check) {
    // Set before the signal is connected, so giving the mark its starting state does not count as
    // a click.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
    check_widgets[item.id].push_back(GTK_CHECK_MENU_ITEM(widget));
    g_signal_connect(widget, "destroy", G_CALLBACK(on_check_destroyed), this);
  }
  g_signal_connect_data(widget, "activate", G_CALLBACK(on_menu_activate), new MenuAction{this, window, item},
                        free_action, GConnectFlags(0));
  const std::string accel = gtk_accelerator(item.accelerator);
  // Stays 0 when there is no accelerator or GTK cannot parse it, and the item is then built
  // without a shortcut.
  guint key = 0;
  GdkModifierType mods{};
  if (!accel.empty()) gtk_accelerator_parse(accel.c_str(), &key, &mods);
  if (key != 0) {
    // This only displays the shortcut next to the text; the key press itself is caught by the
    // accelerator group below.
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
    if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
    // Editing shortcuts stay with the page, which handles them itself; the others work while the bar is hidden.
    const bool editing = item.kind == MenuItemKind::Standard && item.standard != StandardItem::CloseWindow &&
                         item.standard != StandardItem::Quit;
    // Undo thus shows its shortcut without binding it, while Quit does both. A disabled item is
    // left out because the group would call the closure whatever the widget's sensitivity.
    if (!editing && item.enabled) {
      // A second MenuAction, since this closure and the "activate" handler each delete their own.
      GClosure* closure = g_cclosure_new(G_CALLBACK(on_accelerator), new MenuAction{this, window, item}, free_action);
      gtk_accel_group_connect(accel_group, key, mods, GTK_ACCEL_VISIBLE, closure);
    }
  }
  return widget;
}

// Replaces the window's bar and shortcuts as a whole. It can be called again at any time, and
// without a stored menu it just removes what was there.
void Application::Impl::render_menu(Webview& entry) {
  if (!entry.own || !entry.window) return;
  GtkWidget* box = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(entry.window), "kova-box"));
  if (!box) return;
  bool visible = false;
  // A rebuilt bar keeps the visibility of the one it replaces; a window's first bar starts hidden.
  if (entry.menubar) {
    visible = gtk_widget_get_visible(entry.menubar);
    gtk_widget_destroy(entry.menubar);
    entry.menubar = nullptr;
  }
  // Left on the window, the old group would keep the previous menu's shortcuts working beside the
  // new ones.
  if (entry.accel_group) {
    gtk_window_remove_accel_group(GTK_WINDOW(entry.window), entry.accel_group.get());
    entry.accel_group = {};
  }
  if (!menu) return;
  entry.accel_group = GRef<GtkAccelGroup>::adopt(gtk_accel_group_new());
  gtk_window_add_accel_group(GTK_WINDOW(entry.window), entry.accel_group.get());
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& item : menu->items)
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_menu_item(item, entry.window, entry.accel_group.get()));
  // The bar keeps the theme's own background so its text stays readable over a dark window colour.
  auto css = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), "menubar { background-color: @theme_bg_color; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  // The order matters: the children must be shown while show_all still works on the bar. After
  // that the flag keeps a later show_all on the window from revealing a hidden bar.
  gtk_widget_show_all(bar);
  gtk_widget_set_no_show_all(bar, TRUE);
  gtk_widget_set_visible(bar, visible);
  entry.menubar = bar;
}

void Application::set_menu(Menu menu) {
  impl_->menu = std::move(menu);
  // Cleared before rendering, which fills the lists anew; the old widgets destroyed on the way
  // then find nothing to remove.
  impl_->check_widgets.clear();
  for (auto& [id, entry] : impl_->webviews) impl_->render_menu(entry);
}

std::optional<Menu> Application::menu() const { return impl_->menu; }

// Finds check items directly inside a top-level submenu. It returns true even if the mark was
// already as asked, and the menu hooks are not called.
bool Application::set_menu_item_checked(std::string_view id, bool checked) {
  if (!impl_->menu) return false;
  for (const auto& top : impl_->menu->items) {
    if (top.kind != MenuItemKind::Submenu) continue;
    for (const auto& child : top.children) {
      if (child.kind == MenuItemKind::Check && child.id == id) {
        impl_->sync_check(child.id, checked);
        return true;
      }
    }
  }
  return false;
}

void Application::on_menu_event(std::function<void(Host&, const std::string&)> fn) {
  impl_->menu_hooks.push_back(std::move(fn));
}

Result Application::set_tray(TrayOptions options) {
  Tray::Options tray;
  tray.id = std::move(options.id);
  // Copied here because the next line moves the tooltip away.
  tray.title = options.tooltip;
  tray.tooltip = std::move(options.tooltip);
  if (!options.icon_png.empty()) {
    auto icon = decode_image(options.icon_png);
    if (!icon) return std::unexpected("the tray icon could not be read: " + icon.error());
    tray.icon = std::move(*icon);
  }
  if (!options.menu.empty()) {
    tray.menu = build_tray_menu(options.menu, [this](const std::string& id) {
      // The quit entry ends the application without telling the tray hooks.
      if (id == Tray::kQuitId) return exit(0);
      for (auto& hook : impl_->tray_menu_hooks) hook(*this, id);
    });
  }
  tray.on_click = [this] {
    for (auto& hook : impl_->tray_click_hooks) hook(*this);
  };
  // Kept aside because `tray` is moved from on the next line, and a failed creation leaves the
  // menu to be destroyed here.
  GtkWidget* menu = tray.menu;
  auto created = Tray::create(std::move(tray));
  if (!created) {
    if (menu) gtk_widget_destroy(menu);
    return std::unexpected(created.error());
  }
  // Reached only on success, so a failed call leaves the previous tray in place.
  impl_->tray = std::move(*created);
  return {};
}

void Application::on_tray_menu_event(std::function<void(Host&, const std::string&)> fn) {
  impl_->tray_menu_hooks.push_back(std::move(fn));
}

void Application::on_tray_click(std::function<void(Host&)> fn) { impl_->tray_click_hooks.push_back(std::move(fn)); }

}  // namespace kova::framework
