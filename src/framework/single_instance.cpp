#include "framework/single_instance.hpp"

#include "framework/gref.hpp"
#include "support/fs.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

namespace kova::framework {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInterface = "org.freedesktop.Application";
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Application'>"
    "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "</interface></node>";
// Where a start says which folders it runs with, beside what desktops put in the platform data.
constexpr const char* kFoldersKey = "kova-folders";
constexpr auto kRetryEvery = std::chrono::milliseconds(100);
constexpr int kCallTimeoutMs = 5000;

// The object path of an application id, as desktops derive it: "cloud.kova.desktop" is "/cloud/kova/desktop".
std::string object_path_of(std::string_view app_id) {
  std::string path = "/";
  for (char c : app_id) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

std::vector<std::string> folder_names(const std::vector<fs::path>& folders) {
  std::vector<std::string> names;
  for (const auto& folder : folders) {
    std::error_code ec;
    auto canonical = fs::weakly_canonical(folder, ec);
    names.push_back((ec ? folder : canonical).lexically_normal().string());
  }
  return names;
}

GDBusInterfaceInfo* interface_info() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return g_dbus_node_info_lookup_interface(node, kInterface);
}

// A connection of our own to the session bus: losing the bus must not end the app, as the shared one would.
GRef<GDBusConnection> connect_session_bus(std::string& why) {
  GErrorSlot error;
  GCharPtr address{g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out())};
  if (!address) {
    why = error.message("no session bus");
    return {};
  }
  auto bus = GRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
      address.get(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out()));
  if (!bus) why = error.message("the session bus could not be reached");
  return bus;
}

enum class Activation { Done, NotThere, Failed };

// Asks the app under `app_id` on `bus` to show its window; `why` says what went wrong otherwise.
Activation activate(GDBusConnection* bus, const InstanceKey& key, std::string& why) {
  GVariantBuilder data;
  g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
  GVariantBuilder folders;
  g_variant_builder_init(&folders, G_VARIANT_TYPE("as"));
  for (const auto& name : folder_names(key.folders)) g_variant_builder_add(&folders, "s", name.c_str());
  g_variant_builder_add(&data, "{sv}", kFoldersKey, g_variant_builder_end(&folders));
  GErrorSlot error;
  GVariantPtr reply{g_dbus_connection_call_sync(bus, key.app_id.c_str(), object_path_of(key.app_id).c_str(),
                                                kInterface, "Activate", g_variant_new("(a{sv})", &data), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
                                                error.out())};
  if (reply) return Activation::Done;
  GCharPtr remote{error ? g_dbus_error_get_remote_error(error.get()) : nullptr};
  if (remote) g_dbus_error_strip_remote_error(error.get());
  why = error.message("no answer");
  const std::string_view name = remote ? remote.get() : "";
  return name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner"
             ? Activation::NotThere
             : Activation::Failed;
}

}  // namespace

struct RunningInstance::Impl {
  std::vector<support::LockFile> locks;
  std::vector<std::string> folders;
  std::string app_name, app_id;
  GRef<GDBusConnection> bus;
  guint registration = 0;
  guint name_signals = 0;
  // Whether the app holds its name; `waiting` once it has said that another program holds it.
  std::mutex name_mutex;
  std::atomic<bool> named{false};
  bool waiting = false;
  std::mutex mutex;
  std::function<void()> on_activate;
  // Calls are answered on a thread of their own, so a second start gets its answer while the main loop is busy (a
  // synchronous command can hold it for minutes).
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread answering;

  ~Impl() {
    if (registration) g_dbus_connection_unregister_object(bus.get(), registration);
    if (name_signals) g_dbus_connection_signal_unsubscribe(bus.get(), name_signals);
    if (bus) g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    if (answering.joinable()) {
      g_main_loop_quit(loop);
      answering.join();
    }
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Asks for the id on the bus, so later starts find this one. Another program may hold it (an app of other folders,
  // or anything at all): the request then waits in line, and the name comes when that program lets it go.
  void publish() {
    std::string why;
    bus = connect_session_bus(why);
    if (!bus) return say_unnamed(why);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_main_context_push_thread_default(context);
    registration = g_dbus_connection_register_object(bus.get(), object_path_of(app_id).c_str(), interface_info(),
                                                     &vtable, this, nullptr, nullptr);
    // Subscribed before asking, so that the name given at once is not missed either.
    if (registration)
      name_signals = g_dbus_connection_signal_subscribe(bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                        nullptr, "/org/freedesktop/DBus", app_id.c_str(),
                                                        G_DBUS_SIGNAL_FLAGS_NONE, on_name_signal, this, nullptr);
    g_main_context_pop_thread_default(context);
    if (!registration) return say_unnamed("its object could not be registered");
    answering = std::thread([this] { g_main_loop_run(loop); });
    constexpr guint32 kPrimaryOwner = 1, kInQueue = 2, kAlreadyOwner = 4;
    GErrorSlot error;
    GVariantPtr reply{g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", app_id.c_str(), 0u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error.out())};
    guint32 result = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &result);
    std::lock_guard lock(name_mutex);
    if (result == kPrimaryOwner || result == kAlreadyOwner) {
      named = true;
    } else if (result == kInQueue) {
      // The name may have come already, when its holder left right after the answer.
      if (named) return;
      waiting = true;
      say(app_name + " could not take the name " + app_id + " on the session bus: another program holds it. " +
          app_name + " waits in line for it; until it has it, a later start cannot reach this one and is refused.");
    } else {
      say_unnamed(error.message("the bus refused it"));
    }
  }

  void say_unnamed(const std::string& why) const {
    say(app_name + " could not take the name " + app_id + " on the session bus: " + why +
        ". A later start cannot reach this one and is refused.");
  }

  static void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

  static void on_name_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant*,
                             gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const bool acquired = std::string_view(signal) == "NameAcquired";
    if (!acquired && std::string_view(signal) != "NameLost") return;
    std::lock_guard lock(self->name_mutex);
    if (self->named.exchange(acquired) == acquired) return;
    if (acquired && self->waiting) say(self->app_name + " now holds the name " + self->app_id + " on the session bus.");
    if (!acquired) self->say_unnamed("it was taken away");
  }

  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (std::string_view(method) != "Activate") {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method %s",
                                            method);
      return;
    }
    // A desktop's Activate carries no folders and always shows the window; a start of ours says which folders it
    // has, and one with others is not this app's twin.
    GVariantPtr platform{g_variant_get_child_value(parameters, 0)};
    GVariantPtr folders{g_variant_lookup_value(platform.get(), kFoldersKey, G_VARIANT_TYPE("as"))};
    if (folders) {
      std::vector<std::string> theirs;
      const gsize n = g_variant_n_children(folders.get());
      for (gsize i = 0; i < n; ++i) {
        const char* name = nullptr;
        g_variant_get_child(folders.get(), i, "&s", &name);
        theirs.emplace_back(name);
      }
      if (theirs != self->folders) {
        g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "The running app uses other folders");
        return;
      }
    }
    {
      std::lock_guard lock(self->mutex);
      if (self->on_activate) self->on_activate();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
};

RunningInstance::RunningInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RunningInstance::~RunningInstance() = default;

void RunningInstance::on_activate(std::function<void()> fn) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_activate = std::move(fn);
}

bool RunningInstance::reachable() const { return impl_->named; }

fs::path lock_file_of(const fs::path& folder) {
  fs::path normal = folder.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  return normal.parent_path() / (normal.filename().native() + ".lock");
}

InstanceClaim claim_instance(const InstanceKey& key, std::chrono::milliseconds wait) {
  // The lock files, each once: two folders side by side in one place share theirs.
  std::vector<std::pair<const LockedFolder*, fs::path>> files;
  std::vector<fs::path> seen;
  for (const auto& folder : key.locked) {
    fs::path file = lock_file_of(folder.path);
    // The folder that holds it is made as the stores make theirs when it is missing: open to its owner alone.
    (void)support::make_private_dirs(file.parent_path());
    std::error_code ec;
    fs::path same = fs::weakly_canonical(file, ec);
    if (ec) same = file;
    if (std::ranges::find(seen, same) != seen.end()) continue;
    seen.push_back(std::move(same));
    files.emplace_back(&folder, std::move(file));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  GRef<GDBusConnection> bus;
  std::string why;
  while (true) {
    std::vector<support::LockFile> locks;
    std::vector<std::string> unlocked;
    const LockedFolder* held = nullptr;
    for (const auto& [folder, file] : files) {
      auto lock = support::LockFile::try_take(file);
      if (!lock) {
        // Without a lock nothing can tell two starts apart; running is better than refusing every start.
        unlocked.push_back("Could not lock " + support::lossy_path_text(file) + ": " + lock.error() +
                           "; a second start with these folders will not be stopped");
      } else if (!*lock) {
        held = folder;
        break;
      } else {
        locks.push_back(std::move(**lock));
      }
    }
    if (!held) {
      for (const auto& line : unlocked) std::fprintf(stderr, "%s\n", line.c_str());
      auto impl = std::make_unique<RunningInstance::Impl>();
      impl->locks = std::move(locks);
      impl->folders = folder_names(key.folders);
      impl->app_name = key.app_name;
      impl->app_id = key.app_id;
      impl->publish();
      return {InstanceClaim::Outcome::First, std::make_unique<RunningInstance>(std::move(impl)), {}};
    }
    // Let go before waiting on the bus: a start that will not run must keep no other start from running.
    locks.clear();
    if (!bus) bus = connect_session_bus(why);
    const Activation activation = bus ? activate(bus.get(), key, why) : Activation::NotThere;
    if (activation == Activation::Done) return {InstanceClaim::Outcome::HandedOver, nullptr, {}};
    // The holder may be starting and not on the bus yet, or ending and about to let the folder go.
    if (activation == Activation::Failed || std::chrono::steady_clock::now() + kRetryEvery > deadline) {
      return {InstanceClaim::Outcome::Refused, nullptr,
              key.app_name + " is already running with the " + held->name + " " +
                  support::lossy_path_text(held->path) + ", and it could not be reached to show its window (" + why +
                  "). Quit it before starting " + key.app_name + " again."};
    }
    std::this_thread::sleep_for(kRetryEvery);
  }
}

}  // namespace kova::framework
