#include "framework/tray.hpp"

#include "framework/gref.hpp"
#include "support/fs.hpp"
#include "support/shared_library.hpp"
#include "support/xdg.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>

namespace kova::framework {

namespace {

// The few entry points we use, resolved by name so the library stays optional.
struct IndicatorApi {
  void* (*indicator_new)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_icon_theme_path)(void* indicator, const char* path) = nullptr;
  void (*set_icon_full)(void* indicator, const char* icon_name, const char* description) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;

  static std::expected<IndicatorApi, std::string> load() {
    const auto library = support::SharedLibrary::open({"libayatana-appindicator3.so.1", "libappindicator3.so.1"});
    if (!library) return std::unexpected("the tray library (libayatana-appindicator3) is not installed");
    IndicatorApi api;
    if (!library.bind(api.indicator_new, "app_indicator_new") || !library.bind(api.set_status, "app_indicator_set_status") ||
        !library.bind(api.set_menu, "app_indicator_set_menu") ||
        !library.bind(api.set_icon_theme_path, "app_indicator_set_icon_theme_path") ||
        !library.bind(api.set_icon_full, "app_indicator_set_icon_full"))
      return std::unexpected("the tray library lacks the functions it needs");
    library.bind(api.set_title, "app_indicator_set_title");
    return api;
  }
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

bool status_notifier_host_present() {
  GErrorSlot error;
  auto bus = GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return false;
  GVariantPtr reply{g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr)};
  gboolean present = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &present);
  return present;
}

}  // namespace

struct Tray::Impl {
  IndicatorApi api;
  void* indicator = nullptr;  // an AppIndicator, a GObject of the library loaded at run time
  GRef<GObject> indicator_ref;
  GtkWidget* menu = nullptr;
  std::function<void(const std::string&)> on_menu;
  std::vector<std::unique_ptr<std::string>> ids;

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* pair = static_cast<std::pair<Impl*, std::string*>*>(data);
    if (pair->first->on_menu) pair->first->on_menu(*pair->second);
  }
  static void free_pair(gpointer data, GClosure*) { delete static_cast<std::pair<Impl*, std::string*>*>(data); }

  GtkWidget* build_menu(const std::vector<MenuItem>& items) {
    GtkWidget* shell = gtk_menu_new();
    for (const auto& item : items) {
      GtkWidget* widget = nullptr;
      switch (item.kind) {
        case MenuItemKind::Separator: widget = gtk_separator_menu_item_new(); break;
        case MenuItemKind::Check:
          widget = gtk_check_menu_item_new_with_label(item.text.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
          break;
        default: widget = gtk_menu_item_new_with_label(item.text.c_str()); break;
      }
      gtk_widget_set_sensitive(widget, item.enabled);
      if (item.kind != MenuItemKind::Separator) {
        ids.push_back(std::make_unique<std::string>(item.kind == MenuItemKind::Standard ? kQuitId : item.id));
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), new std::pair<Impl*, std::string*>(this, ids.back().get()),
                              free_pair, GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
    }
    gtk_widget_show_all(shell);
    return shell;
  }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(TrayOptions options,
                                                               std::function<void(const std::string&)> on_menu) {
  auto api = IndicatorApi::load();
  if (!api) return std::unexpected(api.error());
  auto impl = std::make_unique<Impl>();
  impl->api = *api;
  impl->on_menu = std::move(on_menu);

  // The indicator takes its icon from a file, so the embedded artwork is written to the user's cache once.
  std::string icon_dir;
  if (!options.icon_png.empty()) {
    if (auto home = support::home_dir()) {
      const char* cache = g_getenv("XDG_CACHE_HOME");
      std::filesystem::path dir = (cache && g_path_is_absolute(cache)) ? std::filesystem::path(cache) : *home / ".cache";
      dir /= "kova-desktop";
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      const auto file = dir / (options.id + ".png");
      if (support::atomic_write(file, options.icon_png, 0644)) icon_dir = dir.string();
    }
  }
  impl->indicator = impl->api.indicator_new(options.id.c_str(), icon_dir.empty() ? "" : options.id.c_str(),
                                            kCategoryApplicationStatus);
  if (!impl->indicator) return std::unexpected("the tray icon could not be created");
  impl->indicator_ref = GRef<GObject>::adopt(G_OBJECT(impl->indicator));
  if (!icon_dir.empty()) {
    impl->api.set_icon_theme_path(impl->indicator, icon_dir.c_str());
    impl->api.set_icon_full(impl->indicator, options.id.c_str(), options.tooltip.c_str());
  }
  if (impl->api.set_title) impl->api.set_title(impl->indicator, options.tooltip.c_str());
  if (!options.menu.empty()) {
    impl->menu = impl->build_menu(options.menu);
    impl->api.set_menu(impl->indicator, GTK_MENU(impl->menu));
  }
  impl->api.set_status(impl->indicator, kStatusActive);
  if (!status_notifier_host_present())
    std::fprintf(stderr, "Tray icon: no status notifier host on this desktop, so the icon is not shown\n");
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

}  // namespace kova::framework
