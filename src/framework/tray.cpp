/*
 * Shows an icon, tooltip and menu in the desktop's tray by serving a StatusNotifierItem object
 * over D-Bus and registering it with the desktop's watcher. Creation builds the values a host
 * reads, puts the objects on the bus, takes a bus name and then watches for the watcher, in that
 * order. Later changes replace the held value and then emit a signal, on which a host reads the
 * property again. A GTK menu goes through libdbusmenu, whose server sits on another connection, so
 * menu calls are relayed there and its answers and signals back. The bus callbacks hold a raw
 * pointer to the shared state, whose destructor takes them off first.
 */
#include "framework/tray.hpp"

#include "framework/gref.hpp"
#include "support/shared_library.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>

namespace kova::framework {

namespace {

// Registration hands the watcher only a bus name, so a host has to look for the object at this
// fixed path.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// Besides its own size an icon is offered at these, so a host need not scale a large picture down itself.
constexpr std::array<std::uint32_t, 6> kSmallerSizes{128, 64, 48, 32, 24, 16};
// The largest picture kept and offered: hosts show tray icons a few dozen pixels wide, and a page's picture may be
// thousands.
constexpr int kLargestSide = 512;

// GDBus answers introspection from this text and turns away calls whose method or argument types
// do not match it before a handler runs. A property added to the item's interface also needs a
// branch in Impl::property, or reading it ends in an error.
constexpr const char* kInterfaces = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/><arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// The result is borrowed from the static node, which is parsed on the first call and kept, so
// callers neither free it nor hold a reference.
GDBusInterfaceInfo* interface_info(const char* name) {
  static const GOwned<GDBusNodeInfo, g_dbus_node_info_unref> node{g_dbus_node_info_new_for_xml(kInterfaces, nullptr)};
  return g_dbus_node_info_lookup_interface(node.get(), name);
}

// libdbusmenu's few entry points, resolved by name so the library stays optional.
struct MenuApi {
  // The library's own types are written as GObject, which they derive from, so its headers are not
  // needed to build.
  GObject* (*server_new)(const char* object_path) = nullptr;
  void (*server_set_root)(GObject* server, GObject* root) = nullptr;
  GObject* (*menuitem_new)() = nullptr;
  GObject* (*parse_menu_structure)(GtkWidget* menu) = nullptr;  // a new reference to the menu's root item

  // Null when the libraries are not installed.
  static const MenuApi* get() {
    // The outcome of the first try is kept for the life of the process, a failure too: libraries
    // installed later count only after a restart.
    static const std::optional<MenuApi> api = load();
    return api ? &*api : nullptr;
  }

  // All four functions or none: callers test only the table pointer and then call through its
  // members unchecked.
  static std::optional<MenuApi> load() {
    const auto glib = support::SharedLibrary::open({"libdbusmenu-glib.so.4"});
    const auto gtk = support::SharedLibrary::open({"libdbusmenu-gtk3.so.4"});
    MenuApi api;
    if (!glib.bind(api.server_new, "dbusmenu_server_new") ||
        !glib.bind(api.server_set_root, "dbusmenu_server_set_root") ||
        !glib.bind(api.menuitem_new, "dbusmenu_menuitem_new") ||
        !gtk.bind(api.parse_menu_structure, "dbusmenu_gtk_parse_menu_structure"))
      return std::nullopt;
    return api;
  }
};

// Whether the pixels can be handed to GdkPixbuf and the bus. The product is taken in 64 bits so it
// cannot wrap, and the width is held to a quarter of INT_MAX because a row's length, width * 4, is
// passed as an int. The buffer must hold exactly four bytes per pixel: a 16 by 16 icon needs 1024.
bool usable(const TrayIcon& icon) {
  const std::uint64_t pixels = std::uint64_t(icon.width) * icon.height;
  return pixels > 0 && icon.width <= INT_MAX / 4 && icon.height <= INT_MAX && icon.rgba.size() % 4 == 0 &&
         icon.rgba.size() / 4 == pixels;
}

// One IconPixmap entry: hosts read ARGB32 in network byte order.
void add_pixmap(GVariantBuilder* builder, int width, int height, const guchar* rgba, int rowstride) {
  // The copy is packed without gaps, while the source may pad its rows, so source rows advance by
  // `rowstride` and target rows by width * 4. The source must have four channels, with alpha last.
  std::string argb(std::size_t(width) * std::size_t(height) * 4, '\0');
  for (int y = 0; y < height; ++y) {
    const guchar* from = rgba + std::size_t(y) * std::size_t(rowstride);
    char* to = argb.data() + std::size_t(y) * std::size_t(width) * 4;
    for (int x = 0; x < width; ++x, from += 4, to += 4) {
      // Alpha moves from last to first: the bytes 10 20 30 255 (red, green, blue, alpha) become
      // 255 10 20 30. Writing single bytes gives the same order on any machine.
      to[0] = char(from[3]);
      to[1] = char(from[0]);
      to[2] = char(from[1]);
      to[3] = char(from[2]);
    }
  }
  // The array variant copies the bytes, so `argb` may go when this returns; the builder takes over
  // the floating variant.
  g_variant_builder_add(builder, "(ii@ay)", width, height,
                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
}

// The icon's pixels as a picture; it borrows them, so it must not outlive the icon.
GRef<GdkPixbuf> pixbuf_of(const TrayIcon& icon) {
  // Call this only for an icon that passed usable(): the casts to int and the row length rely on
  // its limits. No free function is given, so the pixels stay the icon's.
  return GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(icon.rgba.data()),
                                                         GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                         int(icon.height), int(icon.width) * 4, nullptr, nullptr));
}

// The picture scaled so that its longer side is `longest`.
GRef<GdkPixbuf> scaled_to(GdkPixbuf* picture, int longest) {
  // A 1000 by 250 picture scaled to 512 has the factor 0.512 and becomes 512 by 128. A very thin
  // one, 2000 by 1, would round to a height of 0, which GdkPixbuf refuses, so each side is at
  // least 1. The result owns its pixels and is null when memory runs out.
  const int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
  const double scale = double(longest) / std::max(width, height);
  return GRef<GdkPixbuf>::adopt(gdk_pixbuf_scale_simple(picture, std::max(1, int(std::lround(width * scale))),
                                                        std::max(1, int(std::lround(height * scale))),
                                                        GDK_INTERP_BILINEAR));
}

// The icon as the tray keeps it: at most kLargestSide on its longer side.
std::optional<TrayIcon> kept(std::optional<TrayIcon> icon) {
  // An unusable icon passes through unchanged here; icon_pixmaps then offers no picture for it.
  if (!icon || !usable(*icon) || std::max(icon->width, icon->height) <= std::uint32_t(kLargestSide)) return icon;
  // The temporary picture that borrows the icon's pixels lives until this statement ends, long
  // enough for the scaled copy to be made.
  auto smaller = scaled_to(pixbuf_of(*icon).get(), kLargestSide);
  // If shrinking fails the tray is left without an icon rather than keeping one above the limit.
  if (!smaller) return std::nullopt;
  auto image = image_of_pixbuf(smaller.get());
  if (!image) return std::nullopt;
  return std::move(*image);
}

// Turns a floating variant into one with an owned reference, so it can be stored and handed out
// repeatedly. A floating one would be consumed by the first call that took it.
GVariantPtr kept_variant(GVariant* floating) { return GVariantPtr{g_variant_ref_sink(floating)}; }

// Without a usable icon the result is an empty array that still has the type the property
// promises.
GVariantPtr icon_pixmaps(const std::optional<TrayIcon>& icon) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (icon && usable(*icon)) {
    const int width = int(icon->width), height = int(icon->height);
    add_pixmap(&builder, width, height, reinterpret_cast<const guchar*>(icon->rgba.data()), width * 4);
    auto original = pixbuf_of(*icon);
    for (const std::uint32_t size : kSmallerSizes) {
      // Icons are only ever scaled down. One of 48 by 48 is offered as it is and then at 32, 24
      // and 16; 128, 64 and 48 are skipped. The longer side decides, so a 100 by 20 icon still
      // gets a 64 pixel wide version.
      if (int(size) >= std::max(width, height)) continue;
      if (auto scaled = scaled_to(original.get(), int(size)))
        add_pixmap(&builder, gdk_pixbuf_get_width(scaled.get()), gdk_pixbuf_get_height(scaled.get()),
                   gdk_pixbuf_read_pixels(scaled.get()), gdk_pixbuf_get_rowstride(scaled.get()));
    }
  }
  return kept_variant(g_variant_builder_end(&builder));
}

// A D-Bus string must be UTF-8; text that is not is shown with replacement characters rather than refused.
GVariant* string_variant(const std::string& text) {
  // The length is passed, so a zero byte inside the text counts as invalid too and is replaced
  // instead of cutting the text short. The result is floating: the caller must sink it or pass it
  // into a call that does.
  if (g_utf8_validate(text.data(), gssize(text.size()), nullptr)) return g_variant_new_string(text.c_str());
  GCharPtr valid{g_utf8_make_valid(text.data(), gssize(text.size()))};
  return g_variant_new_string(valid.get());
}

// Blocks for at most a second. A failed or late answer counts as no owner, since `present` keeps
// its initial value.
bool name_has_owner(GDBusConnection* bus, const char* name) {
  GVariantPtr reply{g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr)};
  gboolean present = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &present);
  return present;
}

// The four parts are an icon name, pictures, a title and a description. Only the title is filled,
// with the tooltip's text.
GVariantPtr tooltip_variant(const std::string& text) {
  return kept_variant(g_variant_new("(s@a(iiay)@ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                                    string_variant(text), ""));
}

}  // namespace

// What a host reads is made once per change and handed out as it is, so a host that reads often costs no more than
// sending it.
struct Tray::Impl {
  // The plain texts are kept beside their variants so that a setter can tell whether anything
  // changed.
  std::string tooltip, title;
  std::optional<TrayIcon> icon;
  GVariantPtr id_value, tooltip_value, title_value;
  GVariantPtr pixmaps;  // the icon as IconPixmap, made once per icon
  std::function<void()> on_click;
  // Hiding only changes the reported status; the object, its name and its registration stay in
  // place.
  bool visible = true;

  std::string bus_name;
  std::string menu_path;
  // The item's own connection: each item needs its own object at /StatusNotifierItem, so items cannot share one.
  GRef<GDBusConnection> bus;
  // Cancelled on destruction so that a registration still waiting for the watcher's answer ends
  // with the tray.
  GRef<GCancellable> cancellable;
  guint item_registration = 0;
  guint watcher_watch = 0;

  // libdbusmenu exports the menu on the process's shared session connection; hosts look for it on the item's
  // connection, which passes each call on to it and its signals back.
  const MenuApi* menu_api = MenuApi::get();
  GRef<GtkWidget> menu;
  GRef<GDBusConnection> menu_bus;
  // Made with the first menu that can be exported and then reused: later menus only replace its
  // root.
  GRef<GObject> menu_server;
  guint menu_registration = 0;
  guint menu_signals = 0;

  // Also runs for a half-made tray when create returns an error, so each step is undone only if
  // its id is set; 0 means it never happened. The watch and the registrations carry a raw `this`
  // and must be gone before the members are destroyed.
  ~Impl() {
    if (cancellable) g_cancellable_cancel(cancellable.get());
    if (watcher_watch) g_bus_unwatch_name(watcher_watch);
    if (!bus) return;
    if (menu_signals) g_dbus_connection_signal_unsubscribe(bus.get(), menu_signals);
    if (menu_registration) g_dbus_connection_unregister_object(bus.get(), menu_registration);
    if (item_registration) g_dbus_connection_unregister_object(bus.get(), item_registration);
    // The item's bus name goes with its connection.
    g_dbus_connection_close(bus.get(), nullptr, nullptr, nullptr);
  }

  // Sent to no one in particular, so any host listening hears it. `parameters` may be floating, in
  // which case the call consumes it, and null stands for a signal without arguments.
  void emit(const char* signal, GVariant* parameters = nullptr) {
    g_dbus_connection_emit_signal(bus.get(), nullptr, kItemPath, kItemInterface, signal, parameters, nullptr);
  }

  bool menu_exported() const { return menu && menu_server; }

  // GDBus takes over one reference to what is returned here. Fresh variants are floating and
  // consumed; the stored ones get an extra reference first, or a host's read would use up the
  // tray's own.
  GVariant* property(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_ref(id_value.get());
    if (name == "Title") return g_variant_ref(title_value.get());
    if (name == "Status") return g_variant_new_string(visible ? "Active" : "Passive");
    if (name == "WindowId") return g_variant_new_int32(0);
    // Empty names leave a host with the pixels of IconPixmap.
    if (name == "IconName" || name == "AttentionIconName") return g_variant_new_string("");
    if (name == "IconPixmap") return g_variant_ref(pixmaps.get());
    if (name == "ToolTip") return g_variant_ref(tooltip_value.get());
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // An object path cannot be empty, so "/" stands for no menu. This also covers a menu that was
    // set but could not be exported.
    if (name == "Menu") return g_variant_new_object_path(menu_exported() ? menu_path.c_str() : "/");
    return nullptr;
  }

  // Exports `menu`, or the lack of one, on the bus.
  void export_menu() {
    if (!menu) {
      // The server takes no empty root, so a menu taken away leaves one without items.
      if (menu_server) {
        const auto empty = GRef<GObject>::adopt(menu_api->menuitem_new());
        menu_api->server_set_root(menu_server.get(), empty.get());
      }
      return;
    }
    if (!menu_api) {
      // Static, so the message comes once per process and not for each tray or each new menu.
      static bool told = false;
      if (!std::exchange(told, true))
        std::fprintf(stderr, "Tray icon: libdbusmenu is not installed, so the icon has no menu\n");
      return;
    }
    // After a failure the server stays null, so the next set_menu with another menu tries again.
    if (!menu_server && !start_menu_server()) return;
    auto root = GRef<GObject>::adopt(menu_api->parse_menu_structure(menu.get()));
    // The server keeps its object path when the root changes, so the relays set up for it go on
    // working.
    menu_api->server_set_root(menu_server.get(), root.get());
  }

  // Sets up the relay, then the server behind it. The same path is used on both connections, which
  // does not clash because each connection has its own objects.
  bool start_menu_server() {
    GErrorSlot error;
    menu_bus = GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (menu_bus)
      menu_registration = g_dbus_connection_register_object(
          bus.get(), menu_path.c_str(), interface_info(kMenuInterface), &kMenuVtable, this, nullptr, error.out());
    // The id is still 0 both when there is no shared connection and when registering failed, so
    // one test covers the two.
    if (!menu_registration) {
      std::fprintf(stderr, "Tray icon: the menu could not be exported: %s\n", error.message("no session bus").c_str());
      return false;
    }
    // Subscribed before the server exists, so its first signals are not missed. The filter on the
    // shared connection's unique name matters: on_menu_signal emits the same signal at the same
    // path from the item's connection, and without the filter it would hear itself and repeat
    // forever.
    menu_signals = g_dbus_connection_signal_subscribe(bus.get(), g_dbus_connection_get_unique_name(menu_bus.get()),
                                                      kMenuInterface, nullptr, menu_path.c_str(), nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, on_menu_signal, this, nullptr);
    menu_server = GRef<GObject>::adopt(menu_api->server_new(menu_path.c_str()));
    return true;
  }

  static void on_item_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                           GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Answered before the click runs, so the host does not wait for the handler. ContextMenu and
    // Scroll are answered as well but do nothing more.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string_view name = method;
    if (name != "Activate" && name != "SecondaryActivate") return;
    // A copy: the click may take the tray, and the function with it, away.
    if (auto click = self->on_click) click();
  }

  static GVariant* on_item_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                    GError** error, gpointer data) {
    GVariant* value = static_cast<Impl*>(data)->property(name);
    // GDBus expects either a value or a set error, so a null value must not go back alone.
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return value;
  }

  // Property reads come here too (no get_property in the table), so they reach the menu's server like the methods.
  static void on_menu_call(GDBusConnection*, const char*, const char*, const char* interface, const char* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The invocation travels as the callback's data and is answered in on_menu_answer. `self` is
    // not passed on, so an answer that arrives after the tray is gone touches none of its state.
    g_dbus_connection_call(self->menu_bus.get(), g_dbus_connection_get_unique_name(self->menu_bus.get()),
                           self->menu_path.c_str(), interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, on_menu_answer, invocation);
  }

  static void on_menu_answer(GObject* source, GAsyncResult* result, gpointer data) {
    // Each branch below answers the invocation exactly once, which also gives up its reference; it
    // must not be used afterwards.
    auto* invocation = static_cast<GDBusMethodInvocation*>(data);
    GError* raw = nullptr;
    GVariantPtr reply{g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw)};
    const GErrorPtr error{raw};
    if (reply) {
      g_dbus_method_invocation_return_value(invocation, reply.get());
    } else {
      // The server's own error goes back to the host, so a failed call looks the same as if the
      // host had asked the server directly.
      g_dbus_method_invocation_return_gerror(invocation, error.get());
    }
  }

  // Repeats a signal of the menu's server from the item's connection, with path, interface and
  // arguments unchanged, because that is the sender a host listens to.
  static void on_menu_signal(GDBusConnection*, const char*, const char*, const char* interface, const char* signal,
                             GVariant* parameters, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    g_dbus_connection_emit_signal(self->bus.get(), nullptr, self->menu_path.c_str(), interface, signal, parameters,
                                  nullptr);
  }

  static void on_watcher_appeared(GDBusConnection* connection, const char*, const char* owner, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Addressed to the unique name of the owner that just appeared, so the call cannot land at a
    // successor that takes the name meanwhile; that one gets its own call.
    g_dbus_connection_call(connection, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           self->cancellable.get(), on_registered, nullptr);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer) {
    GErrorSlot error;
    GVariantPtr reply{g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out())};
    // A cancelled call means the tray is being destroyed, which is no failure to report. Without a
    // reply the error is set, so reading its domain is valid.
    if (reply || (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)) return;
    std::fprintf(stderr, "Tray icon: the status notifier host did not take the icon: %s\n", error->message);
  }

  // There is no function for setting properties because the interfaces declare them all as
  // read-only.
  static constexpr GDBusInterfaceVTable kItemVtable{on_item_call, on_item_property, nullptr, {}};
  static constexpr GDBusInterfaceVTable kMenuVtable{on_menu_call, nullptr, nullptr, {}};
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Tray::~Tray() = default;

// Talks to the bus synchronously and so may block. On an early return with an error, `impl` goes
// out of scope and its destructor undoes the steps taken so far. `serial` is counted without a
// lock, so calls must not overlap on several threads.
std::expected<std::unique_ptr<Tray>, std::string> Tray::create(Options options) {
  static unsigned serial = 0;
  const std::string n = std::to_string(++serial);
  auto impl = std::make_unique<Impl>();
  impl->tooltip = std::move(options.tooltip);
  impl->title = std::move(options.title);
  impl->id_value = kept_variant(string_variant(options.id));
  impl->tooltip_value = tooltip_variant(impl->tooltip);
  impl->title_value = kept_variant(string_variant(impl->title));
  impl->icon = kept(std::move(options.icon));
  impl->pixmaps = icon_pixmaps(impl->icon);
  impl->on_click = std::move(options.on_click);
  // In process 4321 the second tray gets org.kde.StatusNotifierItem-4321-2 and /MenuBar/2. The
  // number keeps the menu paths apart too, which matters because the menu servers of all trays
  // share one connection.
  impl->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + n;
  impl->menu_path = "/MenuBar/" + n;

  GErrorSlot error;
  const GCharPtr address{g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out())};
  // g_bus_get_sync would return the process's shared connection, so a new one is opened from the
  // address. The message bus flag makes it greet the bus and receive a unique name, without which
  // it could not own a name.
  if (address)
    impl->bus = GRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        address.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out()));
  if (!impl->bus) return std::unexpected("the session bus could not be reached: " + error.message("no address"));
  impl->cancellable = GRef<GCancellable>::adopt(g_cancellable_new());

  // The objects are in place before the name appears, so whoever sees the name finds them.
  impl->item_registration = g_dbus_connection_register_object(
      impl->bus.get(), kItemPath, interface_info(kItemInterface), &Impl::kItemVtable, impl.get(), nullptr, error.out());
  // The registration id is 0 on failure.
  if (!impl->item_registration)
    return std::unexpected("the tray icon could not be put on the bus: " + error.message("no reason given"));
  // Takes over a floating menu or adds a reference to one already owned, so the tray can release
  // its own share either way.
  if (options.menu) impl->menu = GRef<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(options.menu)));
  // A menu that cannot be exported does not fail the creation; the icon then appears without one.
  impl->export_menu();

  GVariantPtr owned{g_dbus_connection_call_sync(
      impl->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", impl->bus_name.c_str(), guint32(G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE)),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out())};
  constexpr guint32 kPrimaryOwner = 1;
  // Stays 0 when the call itself fails, so the one comparison below catches both a failed call and
  // a name owned by someone else. Queueing is switched off, as a place in line would be of no use
  // here.
  guint32 answer = 0;
  if (owned) g_variant_get(owned.get(), "(u)", &answer);
  if (answer != kPrimaryOwner)
    return std::unexpected("the tray icon's bus name could not be owned: " +
                           error.message(impl->bus_name + " is taken"));

  // Registers with the watcher whenever one appears: at once when it is there, and again after it restarts.
  impl->watcher_watch = g_bus_watch_name_on_connection(impl->bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                       Impl::on_watcher_appeared, nullptr, impl.get(), nullptr);
  // Only a note: the tray is returned all the same, and the watch registers it should a watcher
  // start later.
  if (!name_has_owner(impl->bus.get(), kWatcherName))
    std::fprintf(stderr, "Tray icon: no status notifier host on this desktop, so the icon is not shown\n");
  // Moving the unique_ptr leaves Impl at its address, which the registered callbacks hold.
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

void Tray::set_tooltip(std::string text) {
  if (text == impl_->tooltip) return;
  impl_->tooltip = std::move(text);
  // Replaced before the signal goes out, because a host answers the signal by reading the
  // property.
  impl_->tooltip_value = tooltip_variant(impl_->tooltip);
  impl_->emit("NewToolTip");
}

void Tray::set_title(std::string text) {
  // An unchanged title sends nothing, so callers may set it as often as they like without making
  // hosts read again.
  if (text == impl_->title) return;
  impl_->title = std::move(text);
  impl_->title_value = kept_variant(string_variant(impl_->title));
  impl_->emit("NewTitle");
}

void Tray::set_icon(std::optional<TrayIcon> icon) {
  // Shrunk before the comparison because the held icon was shrunk as well. Otherwise a 1024 by
  // 1024 picture set twice would be compared with its 512 by 512 copy and count as new each time.
  icon = kept(std::move(icon));
  if (icon == impl_->icon) return;
  impl_->icon = std::move(icon);
  impl_->pixmaps = icon_pixmaps(impl_->icon);
  impl_->emit("NewIcon");
}

void Tray::set_menu(GtkWidget* menu) {
  // Compares the widget, not its contents: passing the same menu again exports nothing.
  if (menu == impl_->menu.get()) return;
  // The new menu's reference is taken before the old menu's is dropped. Null leaves the tray
  // without a menu, and export_menu then empties the server.
  impl_->menu = menu ? GRef<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(menu))) : GRef<GtkWidget>{};
  impl_->export_menu();
}

void Tray::set_visible(bool visible) {
  if (visible == impl_->visible) return;
  impl_->visible = visible;
  // Unlike the other change signals this one carries the new value, in the same words the Status
  // property uses.
  impl_->emit("NewStatus", g_variant_new("(s)", visible ? "Active" : "Passive"));
}

namespace {

// What one menu item needs to report its choice. Each item owns its own action, while the handler
// function is shared between them and lives until the last action is freed.
struct TrayMenuAction {
  std::shared_ptr<const std::function<void(const std::string&)>> on_menu;
  std::string id;

  static void on_activate(GtkMenuItem*, gpointer data) {
    const auto* action = static_cast<const TrayMenuAction*>(data);
    // Copies: the handler may destroy the menu, and this action with it.
    const auto on_menu = action->on_menu;
    const std::string id = action->id;
    // The menu may have been built with an empty function; choosing an item then does nothing.
    if (*on_menu) (*on_menu)(id);
  }
  // GObject calls this when the signal handler goes away, at the latest with the menu item, so
  // nothing else may delete the action.
  static void free(gpointer data, GClosure*) { delete static_cast<TrayMenuAction*>(data); }
};

}  // namespace

// The new menu is handed to the caller; a tray given it takes a reference of its own.
GtkWidget* build_tray_menu(const std::vector<MenuItem>& items, std::function<void(const std::string&)> on_menu) {
  const auto shared = std::make_shared<const std::function<void(const std::string&)>>(std::move(on_menu));
  GtkWidget* shell = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItemKind::Separator: widget = gtk_separator_menu_item_new(); break;
      case MenuItemKind::Check:
        widget = gtk_check_menu_item_new_with_label(item.text.c_str());
        // Done before the handler is connected: setting the mark activates the item, which would
        // otherwise run `on_menu` while the menu is still being built.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
      default: widget = gtk_menu_item_new_with_label(item.text.c_str()); break;
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.kind != MenuItemKind::Separator) {
      // A Standard item reports Tray::kQuitId whatever its own id says; the other kinds that get
      // here report their own.
      auto* action = new TrayMenuAction{shared, item.kind == MenuItemKind::Standard ? Tray::kQuitId : item.id};
      g_signal_connect_data(widget, "activate", G_CALLBACK(TrayMenuAction::on_activate), action, TrayMenuAction::free,
                            GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
  }
  // GTK 3 widgets start hidden. For a menu this shows the items without popping the menu up.
  gtk_widget_show_all(shell);
  return shell;
}

}  // namespace kova::framework
