// Help -> About of the application as start-up builds it shows the icon its windows have (needs a display: run
// under Xvfb).
#include "app/run.hpp"
#include "framework/application.hpp"
#include "framework/menu.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

// Runs the application with a blank page, activates its About item from the set-up step and
// compares the dialog's logo with the window's icon by width and height. find_widget leads from
// the main window to the item by walking the widget tree depth first. What the set-up step finds
// goes into locals of the test, which are judged once exit(0) has ended the loop and run() has
// returned.
extern "C" void kova_pages_register_resource(void);

namespace kova::app {
namespace {

// The first widget below `root`, menus of menu items included, that `match` accepts.
GtkWidget* find_widget(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
  if (match(root)) return root;
  // A submenu is attached to its item and is not among the item's container children, so the walk
  // below would miss everything under Help.
  if (GTK_IS_MENU_ITEM(root)) {
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(root)))
      if (GtkWidget* found = find_widget(submenu, match)) return found;
  }
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* child = children; child && !found; child = child->next) found = find_widget(GTK_WIDGET(child->data), match);
  // The caller owns the list but not the widgets in it, so only the list is freed.
  g_list_free(children);
  return found;
}

TEST(AboutGui, TheAboutDialogShowsTheWindowsIcon) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  kova_pages_register_resource();
  auto context = build_context();
  context.windows.front().url = "about:blank";
  framework::Application app(std::move(context));
  app.set_menu(framework::default_menu("Kova"));
  GdkPixbuf* window_icon = nullptr;
  GdkPixbuf* logo = nullptr;
  bool shown = false;
  app.on_setup([&](framework::Application& a) {
    auto* window = static_cast<GtkWidget*>(a.native_window("main"));
    ASSERT_NE(window, nullptr);
    window_icon = gtk_window_get_icon(GTK_WINDOW(window));
    // A window without an icon of its own displays the default one, so the first default icon is
    // taken instead. Here too the list is the caller's and the pixbufs are not.
    if (!window_icon) {
      GList* icons = gtk_window_get_default_icon_list();
      if (icons) window_icon = GDK_PIXBUF(icons->data);
      g_list_free(icons);
    }
    GtkWidget* about = find_widget(window, [](GtkWidget* widget) {
      return GTK_IS_MENU_ITEM(widget) && g_strcmp0(gtk_menu_item_get_label(GTK_MENU_ITEM(widget)), "About Kova") == 0;
    });
    ASSERT_NE(about, nullptr) << "the menu bar has no About item";
    gtk_menu_item_activate(GTK_MENU_ITEM(about));
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
      if (!GTK_IS_ABOUT_DIALOG(item->data)) continue;
      shown = true;
      logo = gtk_about_dialog_get_logo(GTK_ABOUT_DIALOG(item->data));
    }
    g_list_free(toplevels);
    a.exit(0);
  });
  ASSERT_EQ(app.run(), 0);
  ASSERT_TRUE(shown) << "About opened no dialog";
  ASSERT_NE(window_icon, nullptr) << "the window has no icon";
  ASSERT_NE(logo, nullptr) << "the dialog shows no logo (a missing-image icon)";
  EXPECT_EQ(gdk_pixbuf_get_width(logo), gdk_pixbuf_get_width(window_icon));
  EXPECT_EQ(gdk_pixbuf_get_height(logo), gdk_pixbuf_get_height(window_icon));
}

}  // namespace
}  // namespace kova::app
