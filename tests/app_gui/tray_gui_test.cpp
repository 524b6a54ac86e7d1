// The tray as a desktop's panel sees it: a watcher of our own on the session bus takes the items' registrations, and
// a worker calls the items and their menus over D-Bus the way a status-notifier host does, while the tray answers on
// the application's main loop (needs a display and a session bus: run under with_display.sh).
#include "test_page_app.hpp"
#include "app/permissions.hpp"
#include "framework/application.hpp"
#include "framework/gref.hpp"
#include "framework/main_thread.hpp"
#include "framework/tasks.hpp"
#include "framework/tray.hpp"
#include "shell/menu.hpp"
#include "support/base64.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace kova::app {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using framework::GCharPtr;
using framework::GErrorSlot;
using framework::GRef;
using framework::GVariantPtr;
using framework::Tray;

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// The worker's connections dispatch on this context, which turns only while the worker waits.
class HostContext {
 public:
  // GDBus hands signals and incoming method calls to the context that was the thread's default
  // when the subscription or object was registered. So this has to exist, on the same thread,
  // before a FakeWatcher or SignalLog is made there.
  HostContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_.get()); }
  // The pop must happen on the thread that pushed. Locals declared after this one are destroyed
  // first, so their registrations are gone before the context is.
  ~HostContext() { g_main_context_pop_thread_default(context_.get()); }

  // Polls `done` while turning the context, and gives false once `limit` has passed. The limit is
  // only looked at between polls, so a condition that itself blocks on a bus call or on the main
  // loop can overrun it.
  bool wait(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto until = Clock::now() + limit;
    // The condition is tested before the clock, so one that already holds succeeds even if the
    // limit has run out.
    while (!done()) {
      if (Clock::now() >= until) return false;
      // The turn must not block, since conditions also depend on things no source here announces,
      // such as a counter raised on the main thread. After a dispatch the condition is tested
      // again at once; only an idle turn sleeps.
      if (!g_main_context_iteration(context_.get(), FALSE)) std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Runs what has already arrived.
  void drain() {
    // Stops at the first turn that dispatches nothing and does not wait for messages still on
    // their way, so a caller that needs a particular message makes a round trip to its sender
    // first.
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
  }

 private:
  framework::GOwned<GMainContext, g_main_context_unref> context_;
};

// Opens a new connection each time instead of the process-wide shared one of g_bus_get_sync. Each
// caller is thus a peer of its own with its own unique name, and the watcher can close its
// connection without cutting off the others.
GRef<GDBusConnection> connect_session_bus() {
  GErrorSlot error;
  const GCharPtr address{g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out())};
  // Without a session bus address the result is empty and the error is dropped; FakeWatcher turns
  // that into owns_name() being false.
  if (!address) return {};
  return GRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
      address.get(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out()));
}

// A call as a host makes it: the reply, or a failure of the test and none.
GVariantPtr call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
                 const char* method, GVariant* parameters, const char* reply_type) {
  // Blocks the calling thread for up to 10 s. It belongs on the worker: the tray answers on the
  // main loop, so a call to an item made from the main thread would keep its own answer from being
  // produced. A floating `parameters` is consumed by the call.
  GErrorSlot error;
  // GDBus checks the reply against `reply_type` and turns a mismatch into an error, so callers can
  // unpack a non-null reply with the matching format string without checking it again.
  GVariantPtr reply{g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, parameters,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                error.out())};
  if (!reply) ADD_FAILURE() << method << " on " << name << " " << path << ": " << error.message("no reply");
  return reply;
}

// Asks the item itself on each use, with no proxy cache between, so what comes back is the value
// at the time of the call. Empty when the call failed, which call() has already recorded as a test
// failure.
GVariantPtr property(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
                     const char* property) {
  GVariantPtr reply = call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, property), "(v)");
  if (!reply) return {};
  GVariant* value = nullptr;
  // Takes the value out of its "v" box with a reference of its own, so it outlives the reply; the
  // returned pointer owns that reference.
  g_variant_get(reply.get(), "(v)", &value);
  return GVariantPtr{value};
}

// A string, object path or signature property; "" when there is none.
std::string text_property(GDBusConnection* bus, const std::string& name, const char* property_name) {
  GVariantPtr value = property(bus, name, "/StatusNotifierItem", kItemInterface, property_name);
  // The characters belong to the variant; they are copied into the returned string before `value`
  // is released.
  return value ? g_variant_get_string(value.get(), nullptr) : "";
}

// Prints with type annotations, so an empty array still shows its type, as in "@a(iiay) []". Null
// is accepted, which lets a failed read be streamed into an assertion message.
std::string printed(GVariant* value) {
  if (!value) return "(none)";
  const GCharPtr text{g_variant_print(value, TRUE)};
  return text.get();
}

// Asks the bus itself, so it works for a name whose owner is gone or hung. A failed call also
// reads as false, but leaves a test failure behind.
bool name_has_owner(GDBusConnection* bus, const std::string& name) {
  GVariantPtr reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", name.c_str()), "(b)");
  gboolean present = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &present);
  return present;
}

// A status-notifier watcher as a desktop's panel runs one, recording who registered which item.
class FakeWatcher {
 public:
  // `service` is the argument the item passed, and `sender` is the unique name of the connection
  // it called from. The tests call an item by the first and filter its signals by the second.
  struct Registration {
    std::string service, sender;
  };

  // The object is registered before the name is requested, because a tray may call the moment the
  // name appears and must find the method there. Calls that arrive during construction stay queued
  // until the worker's context is turned.
  FakeWatcher() : bus_(connect_session_bus()) {
    static const framework::GOwned<GDBusNodeInfo, g_dbus_node_info_unref> node{g_dbus_node_info_new_for_xml(
        R"(<node><interface name="org.kde.StatusNotifierWatcher">
             <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
             <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
             <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
             <property name="ProtocolVersion" type="i" access="read"/>
           </interface></node>)",
        nullptr)};
    if (!bus_) return;
    // The setter is null because all three properties in the XML are read-only.
    static constexpr GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
    // `this` goes along as plain user data with no destroy notice, so the watcher must stay at
    // this address until the destructor unregisters it.
    registration_ = g_dbus_connection_register_object(bus_.get(), "/StatusNotifierWatcher", node->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    // Flag 4 asks the bus not to queue the request, so when another watcher holds the name this
    // one fails at once instead of inheriting the name later. Answer 1 means this connection is
    // now the primary owner.
    GVariantPtr reply = call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), "(u)");
    guint32 answer = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &answer);
    owns_name_ = answer == 1;
  }
  ~FakeWatcher() {
    if (!bus_) return;
    // Unregistering comes first so that no later call is handed to a dying object. Closing the
    // connection then makes the bus release the watcher's name, which is how the tests stage a
    // watcher going away.
    g_dbus_connection_unregister_object(bus_.get(), registration_);
    g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
  }

  // Tests assert this before anything else: with another watcher on the bus, the registrations
  // would go there and the waits below would only time out.
  bool owns_name() const { return owns_name_; }
  const std::vector<Registration>& registrations() const { return registrations_; }

 private:
  // Does not look at the method's name, because the interface declares just one method and GDBus
  // rejects calls to undeclared ones.
  static void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    // "&s" borrows the text from `parameters`, which is good only during this call; the
    // Registration made below copies it, and the sender too.
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // Repeats are recorded as well, so a list of size 1 shows that an item registered exactly once
    // and not merely at least once.
    static_cast<FakeWatcher*>(data)->registrations_.push_back({service, sender});
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  // Reached for the three declared properties only. Two are matched by name and the remaining one,
  // the list of items, is the fall-through, so a property added to the XML needs a branch of its
  // own here.
  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                               gpointer data) {
    const std::string_view property = name;
    // Announces that a panel is there to draw the icons, which a status-notifier item may ask
    // before it counts on being shown.
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& registration : static_cast<FakeWatcher*>(data)->registrations_)
      g_variant_builder_add(&items, "s", registration.service.c_str());
    return g_variant_builder_end(&items);
  }

  GRef<GDBusConnection> bus_;
  guint registration_ = 0;
  bool owns_name_ = false;
  // Touched without a lock: on_call runs on the worker's context and the tests read it on that
  // same thread. It grows while the context turns, so copy out what is needed beyond the next
  // wait.
  std::vector<Registration> registrations_;
};

// The signals one object of one sender sent, as a host hears them: name and printed arguments.
class SignalLog {
 public:
  // With no member name given, the subscription takes every signal of the interface from this
  // sender and path, so unexpected ones are logged too. `this` is the user data, so the log must
  // not move.
  SignalLog(GDBusConnection* bus, const std::string& sender, const char* interface, const std::string& path)
      : bus_(bus) {
    id_ = g_dbus_connection_signal_subscribe(bus, sender.c_str(), interface, nullptr, path.c_str(), nullptr,
                                             G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    // A round trip: the bus has the match rule once it answers.
    call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr, "(s)");
  }
  ~SignalLog() { g_dbus_connection_signal_unsubscribe(bus_, id_); }

  // Filled only while the worker turns its context, on the same thread that reads and clears it,
  // hence no lock.
  std::vector<std::pair<std::string, std::string>> heard;

  bool has(std::string_view name) const {
    for (const auto& [signal, arguments] : heard)
      if (signal == name) return true;
    return false;
  }

 private:
  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                        GVariant* parameters, gpointer data) {
    static_cast<SignalLog*>(data)->heard.emplace_back(signal, printed(parameters));
  }
  // Borrowed: the connection has to outlive the log, whose destructor unsubscribes on it.
  GDBusConnection* bus_;
  guint id_ = 0;
};

// The defaults are those of the dbusmenu protocol, where an exporter may leave out a property that
// has its default value. An entry that says nothing of "enabled" is therefore enabled, and a
// toggle state of -1 means no state was given.
struct MenuEntry {
  int id = 0;
  std::string text;  // the label, or "-" for a separator
  bool enabled = true;
  std::string toggle_type;
  int toggle_state = -1;
};

// The top level of a menu, read with GetLayout as a host reads it before showing the menu.
std::vector<MenuEntry> menu_entries(GDBusConnection* bus, const std::string& name, const std::string& path) {
  std::vector<MenuEntry> entries;
  // Parent 0 is the menu's root, depth -1 asks for the whole tree, and the empty list of names
  // asks for all properties. The reply is a revision and the root item, itself an id, a property
  // map and an array of children.
  GVariantPtr reply = call(bus, name, path, kMenuInterface, "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!reply) return entries;
  GVariantPtr layout{g_variant_get_child_value(reply.get(), 1)};
  // Index 2 of the root is its children, each boxed in a variant. In (7, (0, {}, [<(1, {'label':
  // <'Open'>}, [])>])) the loop unboxes one child with id 1 and label "Open".
  GVariantPtr children{g_variant_get_child_value(layout.get(), 2)};
  for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
    GVariantPtr boxed{g_variant_get_child_value(children.get(), i)};
    GVariantPtr child{g_variant_get_variant(boxed.get())};
    GVariantPtr id{g_variant_get_child_value(child.get(), 0)};
    GVariantPtr properties{g_variant_get_child_value(child.get(), 1)};
    // Gives null both for a missing key and for a value of another type, so in either case the
    // entry keeps its default.
    auto lookup = [&](const char* key, const GVariantType* type) {
      return GVariantPtr{g_variant_lookup_value(properties.get(), key, type)};
    };
    MenuEntry entry;
    entry.id = g_variant_get_int32(id.get());
    const GVariantPtr type = lookup("type", G_VARIANT_TYPE_STRING);
    const GVariantPtr label = lookup("label", G_VARIANT_TYPE_STRING);
    // The type is looked at before the label, so a separator reads "-" even if it carries a label.
    // An entry with neither keeps an empty text and still takes its place in the list, which keeps
    // indices in step with the menu.
    if (type && std::string_view(g_variant_get_string(type.get(), nullptr)) == "separator") {
      entry.text = "-";
    } else if (label) {
      entry.text = g_variant_get_string(label.get(), nullptr);
    }
    if (const GVariantPtr enabled = lookup("enabled", G_VARIANT_TYPE_BOOLEAN))
      entry.enabled = g_variant_get_boolean(enabled.get());
    if (const GVariantPtr toggle = lookup("toggle-type", G_VARIANT_TYPE_STRING))
      entry.toggle_type = g_variant_get_string(toggle.get(), nullptr);
    if (const GVariantPtr state = lookup("toggle-state", G_VARIANT_TYPE_INT32))
      entry.toggle_state = g_variant_get_int32(state.get());
    entries.push_back(entry);
  }
  return entries;
}

std::vector<std::string> texts(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.text);
  return out;
}

// Sends the event a host sends when the user picks an entry. The answer only says that the menu
// took the event; callers wait separately for the effect. The id has to come from menu_entries()
// of this same menu.
void click_menu_entry(GDBusConnection* bus, const std::string& name, const std::string& path, int id) {
  call(bus, name, path, kMenuInterface, "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
       "()");
}

// Process 412 gives "org.kde.StatusNotifierItem-412-". The closing dash keeps an item of process
// 4123 from matching, so the tests can tell their own items from those of other programs.
std::string own_name_prefix() { return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-"; }

// A 96 x 48 picture of one colour but for the pixel at (5, 3), as PNG.
std::string test_icon_png() {
  // A new pixbuf's memory is not cleared, so the fill has to come first. The fill colour is
  // written as RGBA: red 0x20, green 0x40, blue 0x80, fully opaque.
  auto image = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 96, 48));
  gdk_pixbuf_fill(image.get(), 0x204080ff);
  // Rows may be padded, so the offset uses the rowstride. With unpadded rows of 96 x 4 = 384
  // bytes, pixel (5, 3) starts at 3 x 384 + 5 x 4 = 1172.
  guchar* odd = gdk_pixbuf_get_pixels(image.get()) + 3 * gdk_pixbuf_get_rowstride(image.get()) + 5 * 4;
  // Four different values with a half-transparent alpha, so that a swapped channel or a colour
  // multiplied by its alpha on the way to the host shows up in the comparison.
  odd[0] = 0xc0, odd[1] = 0x10, odd[2] = 0x30, odd[3] = 0x80;
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(image.get(), &buffer, &size, "png", nullptr, nullptr);
  const GCharPtr owned{buffer};
  // PNG data contains zero bytes, so the length is passed explicitly.
  return std::string(buffer, size);
}

// Ends the run when the worker leaves early, so a failed assertion there does not wait for the time limit.
struct ExitWhenDone {
  framework::Application& app;
  // Cleared by a test that expects the application to end by other means, where an exit from here
  // would hide that it did not.
  bool armed = true;
  // Runs on every way out of the worker's function, including the plain return that a failed
  // ASSERT makes there; such a return does not reach the main thread, which would otherwise stay
  // in run().
  ~ExitWhenDone() {
    if (armed) app.exit(0);
  }
};

// The main thread sits in app.run() while the worker started from the setup hook plays the
// desktop. The worker goes through the item's properties, its pictures, its menu and the clicks in
// turn, and finally picks the quit entry, which is what lets run() return.
TEST(TrayGui, TheAppsTrayAnswersAHostAndReportsClicksAndMenuChoices) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  framework::Application app(test::test_page_context("call-order.html", {}));
  // Counted in the application's hook and read by the worker, hence atomic; the list of chosen ids
  // is shared in the same way and has a mutex.
  std::atomic<int> clicks{0};
  std::mutex chosen_mutex;
  std::vector<std::string> chosen;
  app.on_tray_click([&](framework::Host&) { ++clicks; });
  app.on_tray_menu_event([&](framework::Host&, const std::string& id) {
    std::lock_guard lock(chosen_mutex);
    chosen.push_back(id);
  });
  // Hands out a copy, so comparisons and failure messages work on a list that no longer changes
  // and the lock is held only briefly.
  auto chosen_ids = [&] {
    std::lock_guard lock(chosen_mutex);
    return chosen;
  };

  std::thread host;
  app.on_setup([&](framework::Application& a) {
    test::exit_after(a, 60);
    // The picture is made in the capture, that is on the main thread before the worker starts, and
    // then belongs to the worker's function.
    host = std::thread([&, png = test_icon_png()] {
      // Declared first and so destroyed last: the exit is asked for only after the watcher and the
      // worker's connections are gone.
      ExitWhenDone done{app};
      HostContext context;
      FakeWatcher watcher;
      ASSERT_TRUE(watcher.owns_name());
      // The tray is made on the main loop while the worker blocks here without turning its
      // context. The item's registration can therefore only be recorded in the wait that follows.
      framework::Result set = framework::run_on_main([&] { return app.set_tray(shell::tray_options(png)); }).get();
      ASSERT_TRUE(set.has_value()) << set.error();
      ASSERT_TRUE(context.wait([&] { return !watcher.registrations().empty(); })) << "the tray never registered";
      const std::string item = watcher.registrations()[0].service;
      EXPECT_TRUE(item.starts_with(own_name_prefix())) << item;
      auto bus = connect_session_bus();

      EXPECT_EQ(text_property(bus.get(), item, "Id"), "kova-tray");
      EXPECT_EQ(text_property(bus.get(), item, "Title"), "Kova");
      EXPECT_EQ(text_property(bus.get(), item, "Status"), "Active");
      EXPECT_EQ(text_property(bus.get(), item, "Category"), "ApplicationStatus");
      // Hosts commonly prefer a named icon to a pixmap, so the name has to be empty for the
      // picture to be shown.
      EXPECT_EQ(text_property(bus.get(), item, "IconName"), "");
      GVariantPtr tooltip = property(bus.get(), item, "/StatusNotifierItem", kItemInterface, "ToolTip");
      ASSERT_TRUE(tooltip);
      // The text parser returns a floating reference, which is sunk because the pointer type owns
      // a full one. The annotation on the empty array is needed, as a bare [] has no type to
      // compare.
      GVariantPtr expected_tooltip{g_variant_ref_sink(g_variant_new_parsed("('', @a(iiay) [], 'Kova', '')"))};
      EXPECT_TRUE(g_variant_equal(tooltip.get(), expected_tooltip.get())) << printed(tooltip.get());
      GVariantPtr is_menu = property(bus.get(), item, "/StatusNotifierItem", kItemInterface, "ItemIsMenu");
      ASSERT_TRUE(is_menu);
      // A true value would tell hosts to open the menu on a left click instead of sending
      // Activate, and the click hook would then stay silent.
      EXPECT_FALSE(g_variant_get_boolean(is_menu.get()));

      // The picture itself, ARGB in network byte order, and smaller copies for hosts that show it small.
      GVariantPtr pixmaps = property(bus.get(), item, "/StatusNotifierItem", kItemInterface, "IconPixmap");
      ASSERT_TRUE(pixmaps);
      std::vector<std::pair<int, int>> sizes;
      for (gsize i = 0; i < g_variant_n_children(pixmaps.get()); ++i) {
        gint32 width = 0, height = 0;
        GVariant* bytes = nullptr;
        // "@ay" gives the byte array as a variant with a reference of its own; `data` keeps it
        // alive, and `argb` points into it, so neither pointer may be used past this turn of the
        // loop.
        g_variant_get_child(pixmaps.get(), i, "(ii@ay)", &width, &height, &bytes);
        const GVariantPtr data{bytes};
        gsize length = 0;
        const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(data.get(), &length, 1));
        sizes.emplace_back(width, height);
        // Four bytes a pixel with no row padding, 96 x 48 x 4 = 18432 for the first picture. This
        // is fatal on purpose: the pixel reads below rely on the length.
        ASSERT_EQ(length, std::size_t(width) * height * 4) << width << " x " << height;
        // Pixel (5, 3) of the 96-wide picture is at (3 x 96 + 5) x 4 = 1172, and its RGBA c0 10 30
        // 80 must have become ARGB 80 c0 10 30.
        auto pixel = [&](int x, int y) {
          const guint8* p = argb + (std::size_t(y) * width + x) * 4;
          return std::vector<int>{p[0], p[1], p[2], p[3]};
        };
        // The first picture is the original and has to match exactly. The others are scaled, so
        // only the far corner, away from the odd pixel, is compared, with a tolerance of 2 for
        // rounding.
        if (i == 0) {
          EXPECT_EQ(pixel(0, 0), (std::vector<int>{0xff, 0x20, 0x40, 0x80}));
          EXPECT_EQ(pixel(5, 3), (std::vector<int>{0x80, 0xc0, 0x10, 0x30}));
        } else {
          const auto corner = pixel(width - 1, height - 1);
          const std::vector<int> base{0xff, 0x20, 0x40, 0x80};
          for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(corner[c], base[c], 2) << width << " x " << height << " channel " << c;
        }
      }
      // Largest first, each keeping the 2:1 shape: the wider side goes through 64, 48, 32, 24 and
      // 16, and the height is half of it.
      EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{96, 48}, {64, 32}, {48, 24}, {32, 16}, {24, 12}, {16, 8}}));

      const std::string menu = text_property(bus.get(), item, "Menu");
      // "/" is the path an item gives when it has no menu.
      ASSERT_NE(menu, "/");
      const auto entries = menu_entries(bus.get(), item, menu);
      ASSERT_EQ(texts(entries), (std::vector<std::string>{"Open Kova", "Open Chat Window", "Open Credits", "-",
                                                          "Show in Menu Bar", "-", "Quit Kova"}));
      // Separators count in the indices: 3 and 5 are the lines, so 4 is "Show in Menu Bar" and 6
      // is "Quit Kova".
      EXPECT_EQ(entries[4].toggle_type, "checkmark");
      EXPECT_EQ(entries[4].toggle_state, 1);
      EXPECT_FALSE(entries[4].enabled);
      EXPECT_TRUE(entries[1].enabled);

      // Clicks on the icon, left and middle; the context-menu and scroll requests are no clicks.
      auto item_call = [&](const char* method, GVariant* arguments) {
        call(bus.get(), item, "/StatusNotifierItem", kItemInterface, method, arguments, "()");
      };
      item_call("Activate", g_variant_new("(ii)", 10, 20));
      EXPECT_TRUE(context.wait([&] { return clicks == 1; })) << clicks;
      item_call("SecondaryActivate", g_variant_new("(ii)", 10, 20));
      EXPECT_TRUE(context.wait([&] { return clicks == 2; })) << clicks;
      item_call("ContextMenu", g_variant_new("(ii)", 10, 20));
      item_call("Scroll", g_variant_new("(is)", 1, "vertical"));
      item_call("Activate", g_variant_new("(ii)", 10, 20));
      // ContextMenu and Scroll have been answered before this third Activate is sent, so a click
      // counted for either of them would take the total past 3. Waiting for at least 3 lets the
      // check below report such a surplus at once instead of after a timeout.
      EXPECT_TRUE(context.wait([&] { return clicks >= 3; }));
      EXPECT_EQ(clicks, 3);

      click_menu_entry(bus.get(), item, menu, entries[1].id);
      EXPECT_TRUE(context.wait([&] { return !chosen_ids().empty(); })) << "the menu choice never arrived";
      EXPECT_EQ(chosen_ids(), (std::vector<std::string>{"tray_open_chat"}));

      // The standard quit item ends the application itself, with no menu hook told; the answer may never come.
      done.armed = false;
      // Sent without waiting, because call() would record a failure if the application went away
      // before answering.
      g_dbus_connection_call(bus.get(), item.c_str(), menu.c_str(), kMenuInterface, "Event",
                             g_variant_new("(isvu)", entries[6].id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
      // The message may still be queued in this process. Without the flush the worker could drop
      // its connection before the event was written.
      g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
    });
  });
  EXPECT_EQ(app.run(), 0) << "the quit item did not end the application";
  host.join();
  // Checked again after the join: had the quit entry been told to the menu hook, a second id would
  // stand here.
  EXPECT_EQ(chosen_ids(), (std::vector<std::string>{"tray_open_chat"}));
}

// Makes the tray while no watcher is on the bus, then brings up one watcher, takes it away and
// brings up another. The tray has to notice each arrival by itself, since the test does nothing to
// it in between.
TEST(TrayWatcherGui, AWatcherThatAppearsLaterOrRestartsGetsTheRegistration) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  framework::Application app(test::test_page_context("call-order.html", {}));
  // Lives outside the worker, but is made and destroyed on the main loop through run_on_main.
  std::unique_ptr<Tray> tray;
  std::thread host;
  app.on_setup([&](framework::Application& a) {
    test::exit_after(a, 60);
    host = std::thread([&] {
      ExitWhenDone done{app};
      HostContext context;
      auto bus = connect_session_bus();
      // The test depends on an empty stage: a watcher left on the bus would take the registration
      // early and no notice would be printed.
      ASSERT_FALSE(name_has_owner(bus.get(), "org.kde.StatusNotifierWatcher"));

      ::testing::internal::CaptureStderr();
      // The capture redirects standard error for the whole process, so it spans just this step and
      // ends before the first assertion that could return. The notice must therefore be written by
      // the time create() returns.
      auto created = framework::run_on_main([&] {
        Tray::Options options;
        options.id = "kova-late";
        options.title = "Late";
        return Tray::create(std::move(options));
      }).get();
      const std::string said = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(created.has_value()) << created.error();
      tray = std::move(*created);
      EXPECT_NE(said.find("Tray icon: no status notifier host on this desktop, so the icon is not shown\n"),
                std::string::npos)
          << said;

      // Kept beyond the block to compare with what the second watcher is told.
      std::string first_service;
      {
        FakeWatcher watcher;
        ASSERT_TRUE(watcher.owns_name());
        ASSERT_TRUE(context.wait([&] { return !watcher.registrations().empty(); }))
            << "a watcher that came after the tray heard nothing";
        first_service = watcher.registrations()[0].service;
        EXPECT_TRUE(first_service.starts_with(own_name_prefix())) << first_service;
        EXPECT_EQ(text_property(bus.get(), first_service, "Id"), "kova-late");
      }
      // The bus handles the closed connection in its own time. Since the watcher does not queue
      // for its name, a new one started too early would be refused it.
      ASSERT_TRUE(context.wait([&] { return !name_has_owner(bus.get(), "org.kde.StatusNotifierWatcher"); }));

      FakeWatcher restarted;
      ASSERT_TRUE(restarted.owns_name());
      ASSERT_TRUE(context.wait([&] { return !restarted.registrations().empty(); }))
          << "a restarted watcher heard nothing";
      // The item keeps its bus name across watchers; it registers again under the same name and is
      // not made anew.
      EXPECT_EQ(restarted.registrations()[0].service, first_service);
      EXPECT_EQ(restarted.registrations().size(), 1u);
      // Done before the guard asks the application to exit, while the main loop still runs the
      // task.
      framework::run_on_main([&] { tray.reset(); }).wait();
    });
  });
  EXPECT_EQ(app.run(), 0);
  host.join();
}

// What each change of an item looks like to a host: its signal, with its arguments, and the property after it.
struct Change {
  const char* what;
  // Run on the main loop, where the tray and its widgets belong.
  std::function<void(Tray&)> make;
  const char* signal;
  // Also in the GVariant text format. It is parsed and printed again before the comparison, so
  // "()" or "('Passive',)" is spelled exactly as the log spells it.
  const char* signal_arguments;
  const char* property;
  const char* value;  // in the GVariant text format
};

// Two trays live in one process, and each step is checked against both: the one that is changed
// must signal and show the change, and the other must stay silent and keep its own name, menu and
// title.
TEST(TrayChangesGui, SettersSignalAndChangeTheirItemOnlyAndDestroyingTakesTheNameAway) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  framework::Application app(test::test_page_context("call-order.html", {}));
  std::mutex chosen_mutex;
  std::vector<std::string> chosen;
  auto record = [&](const std::string& id) {
    std::lock_guard lock(chosen_mutex);
    chosen.push_back(id);
  };
  auto chosen_ids = [&] {
    std::lock_guard lock(chosen_mutex);
    return chosen;
  };
  std::unique_ptr<Tray> first, second;
  // Borrowed from the first tray's menu so that the test can relabel an entry later; not used once
  // that tray has been given another menu.
  GtkWidget* first_menu = nullptr;
  std::thread host;
  app.on_setup([&](framework::Application& a) {
    test::exit_after(a, 90);
    host = std::thread([&] {
      ExitWhenDone done{app};
      HostContext context;
      FakeWatcher watcher;
      ASSERT_TRUE(watcher.owns_name());
      // Both trays are made in one task on the main loop. An empty string means both succeeded;
      // otherwise it is the error of the one that failed.
      std::string failed = framework::run_on_main([&] {
        Tray::Options options;
        options.id = "first";
        options.tooltip = "First tip";
        options.title = "First";
        // Both menus report to the same `record`, so only the ids tell which menu a choice came
        // from.
        first_menu = framework::build_tray_menu(
            {framework::menu_item("first_open", "Open"), framework::check_item("first_mark", "Mark", false)}, record);
        options.menu = first_menu;
        auto made = Tray::create(std::move(options));
        if (!made) return made.error();
        first = std::move(*made);
        // The options were moved from; starting afresh keeps anything of the first tray from
        // reaching the second.
        options = {};
        options.id = "second";
        options.tooltip = "Second tip";
        options.title = "Second";
        options.menu = framework::build_tray_menu({framework::menu_item("second_only", "Only Second")}, record);
        made = Tray::create(std::move(options));
        if (!made) return made.error();
        second = std::move(*made);
        return std::string();
      }).get();
      ASSERT_EQ(failed, "");
      ASSERT_TRUE(context.wait([&] { return watcher.registrations().size() == 2; }));

      auto bus = connect_session_bus();
      FakeWatcher::Registration a_item, b_item;
      // Registrations may arrive in either order, so they are sorted by Id and not by position.
      // Anything other than "first" lands in `b_item`, which is why its Id is checked again below.
      for (const auto& registration : watcher.registrations())
        (text_property(bus.get(), registration.service, "Id") == "first" ? a_item : b_item) = registration;
      ASSERT_NE(a_item.service, "");
      ASSERT_NE(b_item.service, "");
      // Both items sit at the same object path, so they can only be told apart by connection; the
      // signal logs below filter on these senders.
      EXPECT_NE(a_item.sender, b_item.sender);
      EXPECT_EQ(text_property(bus.get(), b_item.service, "Id"), "second");

      // Each item answers for its own menu.
      const std::string a_menu = text_property(bus.get(), a_item.service, "Menu");
      const std::string b_menu = text_property(bus.get(), b_item.service, "Menu");
      EXPECT_EQ(texts(menu_entries(bus.get(), a_item.service, a_menu)), (std::vector<std::string>{"Open", "Mark"}));
      const auto b_entries = menu_entries(bus.get(), b_item.service, b_menu);
      ASSERT_EQ(texts(b_entries), (std::vector<std::string>{"Only Second"}));
      click_menu_entry(bus.get(), b_item.service, b_menu, b_entries[0].id);
      EXPECT_TRUE(context.wait([&] { return !chosen_ids().empty(); }));
      EXPECT_EQ(chosen_ids(), (std::vector<std::string>{"second_only"}));

      // Subscribed only after both items are settled, so nothing from their creation is in the
      // logs.
      SignalLog a_signals(bus.get(), a_item.sender, kItemInterface, "/StatusNotifierItem");
      SignalLog b_signals(bus.get(), b_item.sender, kItemInterface, "/StatusNotifierItem");
      // The order matters: "no icon" undoes "icon" and "shown" undoes "hidden", so each row is a
      // real change from the state the row before left. In the icon row the tray is given RGBA 11
      // 22 33 ff, and the host must read ARGB ff 11 22 33.
      const Change changes[] = {
          {"tooltip", [](Tray& t) { t.set_tooltip("Two jobs running"); }, "NewToolTip", "()", "ToolTip",
           "('', @a(iiay) [], 'Two jobs running', '')"},
          {"title", [](Tray& t) { t.set_title("Kova – busy"); }, "NewTitle", "()", "Title", "'Kova – busy'"},
          {"icon", [](Tray& t) { t.set_icon(framework::TrayIcon{1, 1, "\x11\x22\x33\xff"}); }, "NewIcon", "()",
           "IconPixmap", "[(1, 1, [byte 0xff, 0x11, 0x22, 0x33])]"},
          {"no icon", [](Tray& t) { t.set_icon(std::nullopt); }, "NewIcon", "()", "IconPixmap", "@a(iiay) []"},
          {"hidden", [](Tray& t) { t.set_visible(false); }, "NewStatus", "('Passive',)", "Status", "'Passive'"},
          {"shown", [](Tray& t) { t.set_visible(true); }, "NewStatus", "('Active',)", "Status", "'Active'"},
      };
      for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        a_signals.heard.clear();
        framework::run_on_main([&] { change.make(*first); }).wait();
        EXPECT_TRUE(context.wait([&] { return a_signals.has(change.signal); })) << "no " << change.signal;
        GVariantPtr arguments{g_variant_ref_sink(g_variant_new_parsed(change.signal_arguments))};
        // The expected signal may come more than once, but any other signal, or the right one with
        // other arguments, fails the row.
        for (const auto& [signal, heard_arguments] : a_signals.heard) {
          EXPECT_EQ(signal, change.signal);
          EXPECT_EQ(heard_arguments, printed(arguments.get()));
        }
        // Read after the signal, as a host does: the signals carry no new value except for the
        // status, so the property must already be up to date when they arrive.
        GVariantPtr value = property(bus.get(), a_item.service, "/StatusNotifierItem", kItemInterface, change.property);
        GVariantPtr expected{g_variant_ref_sink(g_variant_new_parsed(change.value))};
        EXPECT_TRUE(value && g_variant_equal(value.get(), expected.get())) << printed(value.get());
      }
      // The other item heard of none of it: what it sent before this answer has arrived by now.
      EXPECT_EQ(text_property(bus.get(), b_item.service, "Title"), "Second");
      // The property read above made its round trip to the second item's connection, and messages
      // from one sender arrive in order; turning the context now puts into the log whatever was
      // sent before the answer.
      context.drain();
      EXPECT_TRUE(b_signals.heard.empty()) << b_signals.heard.front().first;

      // The menu follows its widgets, and can be taken away and given anew.
      SignalLog menu_signals(bus.get(), a_item.sender, kMenuInterface, a_menu);
      framework::run_on_main([&] {
        // The caller owns the list but not the widgets in it, so only the list is freed. Its first
        // element is the "Open" entry.
        const framework::GOwned<GList, g_list_free> items{gtk_container_get_children(GTK_CONTAINER(first_menu))};
        gtk_menu_item_set_label(GTK_MENU_ITEM(items->data), "Open Now");
      }).wait();
      EXPECT_TRUE(context.wait([&] { return !menu_signals.heard.empty(); })) << "the menu's change was not told";
      EXPECT_EQ(texts(menu_entries(bus.get(), a_item.service, a_menu)), (std::vector<std::string>{"Open Now", "Mark"}));
      framework::run_on_main([&] { first->set_menu(nullptr); }).wait();
      EXPECT_EQ(text_property(bus.get(), a_item.service, "Menu"), "/");
      framework::run_on_main([&] {
        first->set_menu(framework::build_tray_menu({framework::menu_item("again", "Again")}, record));
      }).wait();
      // A new menu appears at the same path as the old one, so a host that remembered the path can
      // go on using it.
      EXPECT_EQ(text_property(bus.get(), a_item.service, "Menu"), a_menu);
      EXPECT_EQ(texts(menu_entries(bus.get(), a_item.service, a_menu)), (std::vector<std::string>{"Again"}));

      framework::run_on_main([&] { first.reset(); }).wait();
      EXPECT_TRUE(context.wait([&] { return !name_has_owner(bus.get(), a_item.service); }))
          << a_item.service << " is still on the bus";
      EXPECT_TRUE(name_has_owner(bus.get(), b_item.service));
      EXPECT_EQ(text_property(bus.get(), b_item.service, "Id"), "second");
      // As with the first tray, destroyed on the main loop before the worker's guard ends the run.
      framework::run_on_main([&] { second.reset(); }).wait();
    });
  });
  EXPECT_EQ(app.run(), 0);
  host.join();
}

// Whether the item's tooltip is `text` alone, as the page set it.
::testing::AssertionResult tooltip_is(GDBusConnection* bus, const std::string& item, const char* text) {
  GVariantPtr tooltip = property(bus, item, "/StatusNotifierItem", kItemInterface, "ToolTip");
  GVariantPtr expected{g_variant_ref_sink(
      g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), text, ""))};
  if (tooltip && g_variant_equal(tooltip.get(), expected.get())) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the tooltip is " << printed(tooltip.get()).substr(0, 80);
}

// page-tray.html in window "main", holding the framework's sets, with what the page reported kept by phase.
class PageTrayApp {
 public:
  explicit PageTrayApp(const std::string& page) : app_(context_for(page)) {
    // The same five names are passed to the page's context in context_for(). A command added here
    // needs its place there and a branch in the handler below.
    app_.set_known_commands({"icon", "report", "ping", "sink", "blob"});
    app_.set_command_handler([this](framework::Invocation& call) {
      if (call.command == "icon") {
        call.responder->resolve(support::base64_encode(test_icon_png()));
      } else if (call.command == "ping") {
        call.responder->resolve(nullptr);
      } else if (call.command == "sink") {
        // Takes a picture's bytes as a decode does, and answers as small.
        call.responder->resolve(framework::Json{{"rid", 0}, {"width", 0}, {"height", 0}});
      } else if (call.command == "blob") {
        // An answer of the asked length made where an image's pixels are, off the main thread, with no work in it.
        framework::TaskRuntime::global().spawn([responder = call.responder, length = call.args.at("length").get<std::size_t>()] {
          std::string body;
          // Reserved once so that the body is built without growing. A length of 4 gives "AAAA"
          // with its two quotes, 6 bytes of ready JSON, which answer() sends with no serialising
          // step.
          body.reserve(length + 16);
          body += '"';
          body.append(length, 'A');
          body += '"';
          responder->answer(200, std::move(body));
        });
      } else {
        std::lock_guard lock(mutex_);
        // What is left is "report": the whole argument object is kept under its phase, in order of
        // arrival, which count(), nth() and last() then read.
        reports_[call.args.at("phase").get<std::string>()].push_back(call.args);
        call.responder->resolve(nullptr);
      }
      return true;
    });
  }

  framework::Application& app() { return app_; }

  // What a status-notifier host sees of the page: `look` runs on a worker once the page's first tray icon has
  // registered with the host's watcher, and the application ends when it returns. Gives the run's status.
  using Look = std::function<void(HostContext&, FakeWatcher&, GDBusConnection* bus, const std::string& item)>;
  // A failed ASSERT inside `look` returns only from `look`; the worker then finishes and the
  // application still ends with 0. The status speaks for the run, and the test result for the
  // assertions.
  int run_as_host(const Look& look) {
    std::thread host;
    app_.on_setup([&](framework::Application& a) {
      test::exit_after(a, 90);
      host = std::thread([&] {
        ExitWhenDone done{app_};
        HostContext context;
        FakeWatcher watcher;
        ASSERT_TRUE(watcher.owns_name());
        // Waits for the page to load and make its icon, so `look` can begin with calls to the
        // item.
        ASSERT_TRUE(context.wait([&] { return !watcher.registrations().empty(); }))
            << "the page's tray never registered";
        auto bus = connect_session_bus();
        const std::string item = watcher.registrations()[0].service;  // a copy: later registrations move the list
        look(context, watcher, bus.get(), item);
      });
    });
    const int status = app_.run();
    // Joining before returning is what allows the worker to hold `look` and this object by
    // reference, and lets the tests read plain variables their `look` wrote.
    host.join();
    return status;
  }

  std::size_t count(const std::string& phase) const {
    std::lock_guard lock(mutex_);
    auto it = reports_.find(phase);
    return it == reports_.end() ? 0 : it->second.size();
  }
  // Throws when there is no such report, so callers check count() first. Like last(), it gives a
  // copy, as the list may grow as soon as the lock is released.
  framework::Json nth(const std::string& phase, std::size_t index) const {
    std::lock_guard lock(mutex_);
    return reports_.at(phase).at(index);
  }
  // The latest report of `phase`.
  std::optional<framework::Json> last(const std::string& phase) const {
    std::lock_guard lock(mutex_);
    auto it = reports_.find(phase);
    return it == reports_.end() ? std::nullopt : std::optional(it->second.back());
  }

 private:
  // Static because it runs in the constructor's initialiser for `app_`, before the object is
  // complete.
  static framework::AppContext context_for(const std::string& page) {
    auto context = test::test_page_context(page, {"icon", "report", "ping", "sink", "blob"});
    // Gives the framework's own commands to built-in pages in window "main" only; without them the
    // page could not make its tray, menu and images.
    for (const auto& grant : framework_grants())
      context.permissions.grant(std::string(grant.command), {framework::CallerOrigin::builtin()}, {"main"});
    return context;
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<framework::Json>> reports_;
  framework::Application app_;  // last, so it goes before what its handler uses
};

// A page's tray icon is an item of its own while its document lives, with the page's picture and menu, and leaves the
// bus with the document.
TEST(TrayPageGui, APagesTrayIconLivesWithItsDocument) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  PageTrayApp page("page-tray.html");
  framework::Application& app = page.app();
  const int status = page.run_as_host([&](HostContext& context, FakeWatcher&, GDBusConnection* bus,
                                          const std::string& item) {
    EXPECT_EQ(text_property(bus, item, "Id"), "page-tray");
    EXPECT_EQ(text_property(bus, item, "Title"), "Page");
    EXPECT_TRUE(tooltip_is(bus, item, "Page tray"));
    GVariantPtr pixmaps = property(bus, item, "/StatusNotifierItem", kItemInterface, "IconPixmap");
    ASSERT_TRUE(pixmaps);
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    // The first pixmap is the picture at its own size, the same order the application's tray
    // showed above.
    g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, &bytes);
    const GVariantPtr pixels{bytes};
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(96, 48)) << "the page's picture";

    // Its menu is the page's, and a choice in it is told to the page.
    const std::string menu = text_property(bus, item, "Menu");
    const auto entries = menu_entries(bus, item, menu);
    ASSERT_EQ(texts(entries), (std::vector<std::string>{"Hello"}));
    // The item can be on the bus before the page has reported. This report is needed before the
    // click, since it carries the menu's id that the choice is compared with.
    ASSERT_TRUE(context.wait([&] { return page.count("made") == 1; }));
    click_menu_entry(bus, item, menu, entries[0].id);
    ASSERT_TRUE(context.wait([&] { return page.count("chosen") == 1; })) << "the page never heard the choice";
    EXPECT_EQ((*page.last("chosen"))["payload"],
              (framework::Json{{"menu", (*page.last("made"))["menu"]}, {"id", "hello"}}));

    framework::run_on_main([&] { return app.navigate("main", "page-tray.html?phase=gone"); }).wait();
    ASSERT_TRUE(context.wait([&] { return page.count("gone") == 1; }));
    EXPECT_TRUE(context.wait([&] { return !name_has_owner(bus, item); })) << "the tray outlived its document";
  });
  EXPECT_EQ(status, 0);
}

// A host reads the tray as a panel does, every 40 ms, while the page gives its tray and menus texts of 9 MiB: each is
// refused, the item keeps its texts, and neither the host's reads nor the main loop are held up.
TEST(TrayPageGui, TextsPastTheBoundAreRefusedWhileAHostReadsTheTray) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  PageTrayApp page("page-tray.html?phase=long");
  // Written by the worker and read here after run_as_host() has joined it, so this and the counter
  // need no lock.
  Clock::duration slowest_read{};
  int reads = 0;
  // The widest gap between two turns of the main loop while the host reads, seen by a timer on it.
  struct Turns {
    // The only field both threads touch. The other two belong to the timer on the main loop and
    // are read after the run.
    std::atomic<bool> watched{false};
    Clock::time_point last{};
    Clock::duration widest{};
  } turns;
  // Attached to the default main context before the run starts. At a period of 10 ms an untroubled
  // loop shows gaps of about that size, and a blocked one shows the whole time it was blocked.
  const guint timer = g_timeout_add(10, [](gpointer data) -> gboolean {
    auto* t = static_cast<Turns*>(data);
    const auto now = Clock::now();
    if (t->watched && t->last != Clock::time_point{}) t->widest = std::max(t->widest, now - t->last);
    // Updated even while not watched, so the first gap measured does not include the time before
    // the host began reading.
    t->last = now;
    return G_SOURCE_CONTINUE;
  }, &turns);
  const int status = page.run_as_host([&](HostContext& context, FakeWatcher& watcher, GDBusConnection* bus,
                                          const std::string& item) {
    // Until a second after the page has its answers.
    std::optional<Clock::time_point> until;
    turns.watched = true;
    // The loop has no limit of its own. If the page never reports, the run's time limit ends the
    // main loop, the next read goes unanswered and the ASSERT leaves.
    while (!until || Clock::now() < *until) {
      const auto start = Clock::now();
      // One GetAll carries every property, so a text of megabytes that had been accepted would be
      // copied into each of these answers.
      GVariantPtr all = call(bus, item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                             g_variant_new("(s)", kItemInterface), "(a{sv})");
      slowest_read = std::max(slowest_read, Clock::now() - start);
      ++reads;
      ASSERT_TRUE(all);
      if (!until && page.count("long") == 1) until = Clock::now() + 1s;
      std::this_thread::sleep_for(40ms);
    }
    turns.watched = false;
    EXPECT_EQ(text_property(bus, item, "Title"), "Page");
    EXPECT_TRUE(tooltip_is(bus, item, "Page tray"));
    const std::string menu = text_property(bus, item, "Menu");
    EXPECT_EQ(texts(menu_entries(bus, item, menu)), (std::vector<std::string>{"Hello"}));
    context.drain();
    EXPECT_EQ(watcher.registrations().size(), 1u) << "a tray was made with a tooltip past the bound";
  });
  EXPECT_EQ(status, 0);
  // The timer holds a pointer to the local `turns`, so it has to be gone before this function
  // returns.
  g_source_remove(timer);
  const auto report = page.last("long");
  ASSERT_TRUE(report) << "the page never reported";
  // Maps each attempt the page made to the argument its refusal must name: the "new tray" attempt,
  // for example, fails on its "tooltip".
  const std::map<std::string, std::string> keys = {
      {"tooltip", "tooltip"}, {"title", "title"}, {"new tray", "tooltip"}, {"menu text", "text"}, {"new menu", "text"}};
  for (const auto& [name, key] : keys)
    EXPECT_EQ((*report)["outcomes"][name],
              (framework::Json{{"ok", false},
                               {"error", "A page's menu and tray texts hold at most 4 KiB of UTF-8 each; \"" + key +
                                             "\" holds more"}}))
        << name;
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("%d reads of the tray; the slowest took %lld ms, the main loop's widest gap was %lld ms\n", reads,
              static_cast<long long>(ms(slowest_read)), static_cast<long long>(ms(turns.widest)));
  // Far more than either takes, so a slow machine passes; a main loop stuck in the texts takes longer.
  EXPECT_LT(slowest_read, 1s);
  EXPECT_LT(turns.widest, 1s);
}

// A page decodes 4096 x 4096 images and reads their pixels back, one at a time and eight at once, while it sends a
// trivial call every 50 ms and a host reads the tray: neither waits longer than under the same traffic to stand-ins
// that do no work and answer the same sizes, but for a margin. What is left is the engine's own carrying of a large
// answer, which the stand-ins' answers cost as well.
TEST(TrayPageGui, ImageWorkHoldsTheMainLoopNoLongerThanAnswersOfItsSize) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  PageTrayApp page("image-load.html");
  std::map<std::string, Clock::duration> slowest_read;
  int reads = 0;
  const int status = page.run_as_host([&](HostContext& context, FakeWatcher&, GDBusConnection* bus,
                                          const std::string& item) {
    const auto until = Clock::now() + 240s;
    while (page.count("done") == 0 && Clock::now() < until) {
      // Taken before the read, so the read is booked to the run it started in even if that run
      // ends meanwhile. With 2 starts and 1 end a run is under way; with 2 and 2 the page is
      // between runs and the read is not booked.
      const auto start_phase = page.last("start");
      const std::size_t started = page.count("start"), ended = page.count("end");
      const auto start = Clock::now();
      GVariantPtr all = call(bus, item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                             g_variant_new("(s)", kItemInterface), "(a{sv})");
      const auto took = Clock::now() - start;
      ASSERT_TRUE(all);
      ++reads;
      // A read counts for the run it began in.
      if (started > ended && start_phase) {
        auto& slowest = slowest_read[(*start_phase)["name"].get<std::string>()];
        slowest = std::max(slowest, took);
      }
      std::this_thread::sleep_for(50ms);
    }
    context.drain();
  });
  EXPECT_EQ(status, 0);
  const auto done = page.last("done");
  ASSERT_TRUE(done) << "the page never finished";
  ASSERT_FALSE(done->contains("error")) << (*done)["error"];
  std::map<std::string, double> slowest_call;
  // Fatal, because the loop below asks for exactly four reports and nth() throws when one is
  // missing.
  ASSERT_EQ(page.count("end"), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto report = page.nth("end", i);
    EXPECT_EQ(report["wrong"], 0) << report["name"] << ": answers of the wrong length";
    // A run with hardly any trivial calls would make its slowest time meaningless.
    EXPECT_GT(report["calls"].get<int>(), 3) << report["name"];
    auto& slowest = slowest_call[report["name"].get<std::string>()];
    // Runs of the same name fold into one maximum, just as the tray reads do above.
    slowest = std::max(slowest, report["slowest"].get<double>());
  }
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("slowest trivial call: %.0f ms with the image commands, %.0f ms with answers of their size; slowest of "
              "%d tray reads: %lld ms and %lld ms\n",
              slowest_call["images"], slowest_call["blank"], reads, static_cast<long long>(ms(slowest_read["images"])),
              static_cast<long long>(ms(slowest_read["blank"])));
  EXPECT_LE(slowest_call["images"], slowest_call["blank"] + 100);
  EXPECT_LE(slowest_read["images"], slowest_read["blank"] + 100ms);
}

// The engine's web processes that run under this one, by the name the engine gives them.
std::vector<pid_t> own_web_processes() {
  // Filled for every process before any parent is followed, because the directory's order does not
  // promise parents before children.
  std::map<pid_t, pid_t> parents;
  std::vector<pid_t> named;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read; the text is then empty, no parenthesis
    // is found and the entry is skipped.
    std::ifstream file(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // "pid (name) state parent ...", where the name may hold anything, parentheses too.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
    // For "812 (WebKitWebProces) S 700 1" this leaves "S 700 1", which gives state S and parent
    // 700.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    const pid_t pid = std::stoi(name);
    parents[pid] = parent;
    // The kernel keeps only 15 characters of a process name, so the full "WebKitWebProcess" would
    // not match; a prefix does.
    if (stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProc")) named.push_back(pid);
  }
  std::vector<pid_t> own;
  for (const pid_t pid : named) {
    // Climbs from parent to parent, since there may be helper processes between. With this process
    // at 640 and parents 812 to 700 to 640, process 812 counts as its own. The climb ends at
    // process 1 or at a parent that was not listed.
    for (pid_t at = pid; at > 1; at = parents.contains(at) ? parents[at] : 0) {
      if (at != ::getpid()) continue;
      own.push_back(pid);
      break;
    }
  }
  return own;
}

// Kills the web processes that are not among `earlier` (those of the applications of earlier tests).
bool kill_web_processes(const std::vector<pid_t>& earlier) {
  bool killed = false;
  for (const pid_t pid : own_web_processes()) {
    if (std::find(earlier.begin(), earlier.end(), pid) != earlier.end()) continue;
    // The call stands first in the condition so that it is made for each process, even after one
    // has been killed. SIGKILL leaves the process no chance to tidy up, so the application sees a
    // plain crash.
    killed = ::kill(pid, SIGKILL) == 0 || killed;
  }
  return killed;
}

// When the page's web process dies, what its document made goes with it (its tray icon leaves the bus) and the
// window shows the page again; when it dies again soon after, the window shows an error page at the page's address
// instead, whose link loads the page once more. Each loss is told on standard error.
TEST(TrayPageGui, APageWhoseWebProcessDiesLosesItsDocumentAndIsShownAgain) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  // Taken before this test's application exists, so kill_web_processes() leaves alone whatever
  // earlier tests left behind.
  const auto earlier = own_web_processes();
  PageTrayApp page("page-tray.html");
  framework::Application& app = page.app();
  const std::string url = "kova://localhost/page-tray.html";
  // The view may only be touched on the main thread, so title and address are fetched there in one
  // task and belong together. A view without a title gives "".
  auto shown = [&] {
    return framework::run_on_main([&] {
      const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(app.native_webview("main")));
      return std::make_pair(std::string(title ? title : ""), app.webview_url("main").value_or(""));
    }).get();
  };
  ::testing::internal::CaptureStderr();
  const int status = page.run_as_host([&](HostContext& context, FakeWatcher& watcher, GDBusConnection* bus,
                                          const std::string& first) {
    ASSERT_TRUE(context.wait([&] { return page.count("made") == 1; }));
    ASSERT_TRUE(kill_web_processes(earlier)) << "no web process found";
    // The short limits here and in the next wait bound the time since the first loss to about 20
    // s, inside the 30 s after which a second loss would no longer count as "again".
    EXPECT_TRUE(context.wait([&] { return !name_has_owner(bus, first); }, 10s))
        << "the dead document's tray icon stayed on the bus";
    ASSERT_TRUE(context.wait([&] { return page.count("made") == 2 && watcher.registrations().size() == 2; }, 10s))
        << "the page was not shown again";
    const std::string second = watcher.registrations()[1].service;
    EXPECT_NE(second, first);
    // Resources left over from the dead document would take this count above the three the new one
    // made.
    EXPECT_EQ(framework::run_on_main([&] { return app.page_resource_count("main"); }).get(), 3u)
        << "the new document's image, menu and tray icon only";

    ASSERT_TRUE(kill_web_processes(earlier)) << "no web process found";
    EXPECT_TRUE(context.wait([&] { return shown().first == "This page stopped working"; }, 10s))
        << "no error page after the second loss: " << shown().first;
    EXPECT_EQ(shown().second, url) << "the error page stands at the page's address";
    EXPECT_TRUE(context.wait([&] { return !name_has_owner(bus, second); }))
        << "the second document's tray icon stayed on the bus";
    EXPECT_EQ(page.count("made"), 2u) << "the page was loaded again after its second loss";

    // Run in the error page itself, whose link is the user's way back; a third "made" report shows
    // that the real page has loaded again.
    framework::run_on_main([&] { return app.eval("main", "document.querySelector('a').click()"); }).wait();
    EXPECT_TRUE(context.wait([&] { return page.count("made") == 3; }, 10s)) << "the error page's link did nothing";
  });
  const std::string said = ::testing::internal::GetCapturedStderr();
  // The capture held back everything printed during the run, so it is passed on here for whoever
  // reads the log of a failure.
  std::fputs(said.c_str(), stderr);
  EXPECT_EQ(status, 0);
  EXPECT_NE(said.find("Window main: the page's web process crashed; loading " + url + " again\n"), std::string::npos);
  EXPECT_NE(said.find("Window main: the page's web process crashed again within 30 s; showing an error page for " +
                      url + "\n"),
            std::string::npos);
}

}  // namespace
}  // namespace kova::app
