#pragma once
// The application's state behind its handle, shared by the files that each take one concern of it: application.cpp
// (set-up, the event loop, lookups), scheme.cpp (built-in pages), calls.cpp (page calls), events.cpp (events and
// channels), windows.cpp (windows, webviews and window state), menubar.cpp (menu bars and the tray), and the
// framework's own page commands: commands.cpp (the table, events, opener, app, path, os), page_objects.cpp (images,
// resources, menus, trays), window_commands.cpp (window, webview and window-state queries) and page_dialogs.cpp.
// Framework-internal: only those files include it.
#include "framework/application.hpp"
#include "framework/call_check.hpp"
#include "framework/delivery.hpp"
#include "framework/framework_commands.hpp"
#include "framework/gref.hpp"
#include "framework/images.hpp"
#include "framework/main_thread.hpp"
#include "framework/page_resources.hpp"
#include "framework/paths.hpp"
#include "framework/tray.hpp"
#include "framework/window_state.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <variant>

namespace kova::framework {

// The engine's script values and contexts are the engine's: the framework holds no context at all, and reads a value
// only inside the signal or callback that hands it over. Neither can be put in a GRef, so neither can be kept.
template <>
class GRef<JSCContext>;
template <>
class GRef<JSCValue>;

// A script value the engine handed over, released when the callback that got it returns: it can be neither copied
// nor moved out of there.
class HandedValue {
 public:
  explicit HandedValue(JSCValue* adopted) : value_(adopted) {}
  ~HandedValue() {
    if (!value_) return;
    check_object_release(G_OBJECT(value_));
    g_object_unref(value_);
  }
  HandedValue(const HandedValue&) = delete;
  HandedValue& operator=(const HandedValue&) = delete;
  JSCValue* get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  JSCValue* value_;
};

// A page's menu: one GtkMenu that the page pops up in its window and may hand to its tray icons, which keep it while
// they show it. Destroyed when the last of them lets it go.
struct PageMenuWidget {
  GRef<GtkWidget> menu;  // a GtkMenu, its floating reference sunk
  std::map<std::string, GtkWidget*, std::less<>> items;  // by the page's item id
  PageMenuWidget() = default;
  PageMenuWidget(const PageMenuWidget&) = delete;
  PageMenuWidget& operator=(const PageMenuWidget&) = delete;
  ~PageMenuWidget();
};

struct PageImage {
  // Shared with the worker that makes an answer of its pixels, which the page may close meanwhile.
  std::shared_ptr<const DecodedImage> image;
};
struct PageMenu {
  std::shared_ptr<PageMenuWidget> widget;
};
struct PageTray {
  std::shared_ptr<PageMenuWidget> menu;  // the menu it shows, kept while it does (and so destroyed after the tray)
  std::unique_ptr<Tray> tray;
};
using PageResource = std::variant<PageImage, PageMenu, PageTray>;

// One document of a webview, its top document or a frame's: what it listens to, what waits to be delivered to it,
// and what it made through the framework's commands. It goes with the document.
struct PageDocument {
  // Events it listens to, each with the listener ids the page registered.
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listens;
  // One batch at a time; what arrives meanwhile waits there, already serialised.
  PageDelivery delivery;
  ResourceTable<PageResource> resources;
};

// Frame documents a webview keeps at once. Each is announced by its frame's bridge, so a page that keeps making
// frames would otherwise grow the host's table as it pleases; the frames past this many hold nothing.
inline constexpr std::size_t kMaxFrameDocuments = 256;

struct Application::Impl {
  // A checked call whose arguments are not parsed yet; `keep` holds the bytes `arguments` points into.
  struct WaitingCall {
    CheckedCall checked;
    std::string_view arguments;
    std::shared_ptr<const void> keep;
    std::string document;
    std::shared_ptr<Responder> responder;
  };

  struct Webview {
    WebviewRef ref;
    GtkWidget* window = nullptr;   // the GtkWindow that holds it
    GtkWidget* overlay = nullptr;  // the window's overlay (own webviews only)
    WebKitWebView* view = nullptr;
    bool own = true;
    bool bridge = true;
    GtkWidget* menubar = nullptr;
    GRef<GtkAccelGroup> accel_group;
    // Its own, so a call is known to come from this webview by the manager that received it.
    GRef<WebKitUserContentManager> content;
    Rect bounds;  // child webviews: where the overlay places them
    // The name of the top document, once its bridge has announced it, and every document of the page by name: the
    // top one and those of its frames. A name is made by the bridge's private world of each document, so page
    // script cannot choose or borrow one, and a call is its document's by the name that world sent with it.
    std::string document;
    std::map<std::string, PageDocument, std::less<>> documents;
    // The origin of the URL last seen at the top, so a run of calls from one page parses its URL once.
    std::string origin_url;
    std::optional<CallerOrigin> origin;
    // Calls run in the order they arrived: while a large body is parsed off the main thread, later calls wait here.
    bool parsing_call = false;
    std::deque<WaitingCall> waiting_calls;
    // The page's image work (decoding, and the answers of its pixels) runs on a worker, one piece at a time in the
    // order the page asked for it: a page holds at most one decode or one large answer in the making, whatever it
    // sends, and what waits here holds only what the page sent.
    bool image_work_running = false;
    std::deque<std::function<bool()>> image_work;
    // When its web process last died, so a second death soon after is told apart from the first.
    std::optional<std::chrono::steady_clock::time_point> process_lost;

    PageDocument* find_document(std::string_view name) {
      auto it = name.empty() ? documents.end() : documents.find(name);
      return it == documents.end() ? nullptr : &it->second;
    }
  };

  struct PendingDelivery {
    std::optional<std::string> target_label;  // events: none means every listening webview
    // Channel values, and events meant for one document, go to that document of exactly this webview, a frame's
    // included, while it lives.
    std::optional<std::uint64_t> webview_id;
    bool channel = false;
    std::string event;
    std::string item_json;  // one element of the delivery batch, already serialised
    std::string document;
  };

  struct MenuAction {
    Impl* impl;
    GtkWidget* window;
    MenuItem item;
  };

  Application* owner = nullptr;
  AppContext context;
  CommandHandler handler;
  std::set<std::string, std::less<>> known_commands;
  std::function<Result(std::string_view)> url_opener;

  std::vector<std::function<void(Application&)>> setup_hooks;
  std::vector<std::function<void(Application&)>> exit_hooks;
  std::vector<std::function<bool(Application&, const NavigationRequest&)>> navigation_hooks;
  std::vector<std::function<void(Application&, const WebviewRef&, LoadEvent, const std::string&)>> load_hooks;
  std::vector<std::function<std::optional<bool>(Application&, const WebviewRef&, PermissionKind, const std::string&)>>
      permission_hooks;
  std::vector<std::function<void(Host&, const std::string&)>> menu_hooks;
  std::vector<std::function<void(Host&, const std::string&)>> tray_menu_hooks;
  std::vector<std::function<void(Host&)>> tray_click_hooks;

  std::optional<Menu> menu;
  // Check items of every rendered menu bar, by item id, so a mark set in one window shows in all.
  std::map<std::string, std::vector<GtkCheckMenuItem*>> check_widgets;
  std::unique_ptr<Tray> tray;
  std::function<std::optional<std::string>()> window_state_path;
  WindowStates window_states;

  GRef<WebKitWebContext> web_context;
  // The memory each web process may hold, in MiB, as the engine was told.
  std::uint32_t web_memory_limit_mib = 0;
  // The application's icon: every window's, and the logo of its About dialog.
  GRef<GdkPixbuf> icon;
  std::uint64_t next_webview_id = 1;
  std::map<std::uint64_t, Webview> webviews;
  std::map<std::string, std::uint64_t, std::less<>> by_label;

  std::mutex delivery_mutex;
  std::vector<PendingDelivery> pending;
  // Moves `pending` to the pages; asked for by every delivery, so a fast producer pays no allocation per item.
  DeliveryLimits delivery_limits;
  MainLoopWake flush_wake{[this] { flush(); }};
  std::size_t deliveries_in_flight = 0;
  DeliveryBudget budget{delivery_limits.backlog};

  int exit_status = 0;
  bool running = false;
  bool exiting = false;
  // The engine's cache folder, one of the folders the application uses.
  std::string cache_dir;
  std::function<AppFolders()> app_folders;

  // --- lookups (application.cpp) ---
  Webview* find(std::string_view label);
  const Webview* find(std::string_view label) const;
  Webview* find_view(WebKitWebView* view);
  // The own webview of a window, or "Window <label> not found".
  std::expected<Webview*, std::string> window(std::string_view label);
  std::expected<const Webview*, std::string> window(std::string_view label) const;
  // Any webview, own or docked, or "Webview <label> not found".
  std::expected<Webview*, std::string> webview(std::string_view label);
  std::string resolve_url(std::string_view url) const;
  bool holds_grant(std::string_view command, const Webview& entry, const CallerOrigin& origin) const;
  void build_context();

  // --- built-in pages (scheme.cpp) ---
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  void serve_asset(WebKitURISchemeRequest* request, std::string_view path);

  // --- page calls (calls.cpp) ---
  static gboolean on_script_message(WebKitUserContentManager* content, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data);
  void handle_message(Webview& caller, JSCValue* message, const std::shared_ptr<Responder>& responder);
  // A document's bridge said it started, or that a frame's document went.
  void take_notice(Webview& entry, const CallMessage& notice);
  CallSite site_of(Webview& entry);
  // Parses and runs one call now, or starts parsing its large body on a worker; then runs what waited behind it.
  void start_call(std::uint64_t caller_id, WaitingCall call);
  void run_waiting_calls(std::uint64_t caller_id);
  void run_call(const CheckedCall& checked, std::expected<Json, CallRefusal> args, std::uint64_t caller_id,
                std::string document, const std::shared_ptr<Responder>& responder);
  void run_framework_command(const std::string& command, Json& args, Webview& caller,
                             const std::string& document, const std::shared_ptr<Responder>& responder);

  // --- a page's image work (page_objects.cpp) ---
  // Queues `begin`, which runs on the main thread in its turn and either hands its work to run_image_work (true) or
  // answers at once (false).
  void queue_image_work(Webview& entry, std::function<bool()> begin);
  // Runs `work` on a worker and what it gives on the main thread, then the webview's next image work. A `work` that
  // throws rejects the call with `failed` and the cause.
  void run_image_work(std::uint64_t webview_id, std::function<std::function<void()>()> work,
                      std::shared_ptr<Responder> responder, std::string failed);
  void next_image_work(std::uint64_t webview_id);

  // --- events and channels (events.cpp) ---
  // An event for one document of one webview only, if it listens.
  void emit_to_document(std::uint64_t webview_id, const std::string& document, std::string_view event,
                        const Json& payload);
  void queue(PendingDelivery delivery);
  void flush();
  void send_queued(Webview& entry, const std::string& name, PageDocument& document);
  // A document went away: what was queued or in flight for it, its listeners and what it made go with it.
  void drop_document(Webview& entry, std::string_view name);
  // The top document went, and every frame's document with it.
  void drop_documents(Webview& entry);
  // A batch in flight settled or was abandoned.
  void batch_ended();

  // --- windows, webviews and window state (windows.cpp) ---
  std::expected<WebviewRef, std::string> create_window(const WindowOptions& options);
  // A webview with a content manager of its own: the frame guard always, the bridge and its shim when asked.
  WebKitWebView* make_webview(bool bridge, GRef<WebKitUserContentManager>& content);
  void remember_geometry(const Webview& entry);
  void save_window_state_file();
  static void add_document_start_script(WebKitUserContentManager* content, std::string_view source,
                                        const char* world = nullptr);
  static void apply_webview_settings(WebKitWebView* view);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data);
  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget* window, gpointer data);
  static gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data);

  // --- menu bars (menubar.cpp) ---
  void render_menu(Webview& entry);
  GtkWidget* build_menu_item(const MenuItem& item, GtkWidget* window, GtkAccelGroup* accel_group);
  void run_menu_action(const MenuAction& action);
  void sync_check(const std::string& id, bool checked);
  Webview* own_entry_of_window(GtkWidget* window);
  void show_about(GtkWindow* parent);
  static void free_action(gpointer data, GClosure*);
  static void on_menu_activate(GtkMenuItem* widget, gpointer data);
  static gboolean on_accelerator(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data);
  static void on_check_destroyed(GtkWidget* widget, gpointer data);
};

// --- the framework's own page commands (commands.cpp and the files of each set) ---

enum class ArgKind { Text, OptionalText, Flag, OptionalFlag, Integer, OptionalInteger, Rid, OptionalRid, Texts, Value, Array };

struct ArgRule {
  std::string_view key;
  ArgKind kind;
};

// A call's arguments after decoding: every declared key has a value of its kind, or null for an absent optional one.
class FrameworkArgs {
 public:
  explicit FrameworkArgs(Json& args) : args_(args) {}
  std::string text(std::string_view key) const { return value(key).get<std::string>(); }
  // The text moved out of the arguments, for a large one that goes on to a worker.
  std::string take_text(std::string_view key);
  std::optional<std::string> optional_text(std::string_view key) const;
  bool flag(std::string_view key) const { return value(key).get<bool>(); }
  std::optional<bool> optional_flag(std::string_view key) const;
  std::int64_t integer(std::string_view key) const { return value(key).get<std::int64_t>(); }
  std::optional<std::int64_t> optional_integer(std::string_view key) const;
  std::uint64_t rid(std::string_view key) const { return value(key).get<std::uint64_t>(); }
  std::optional<std::uint64_t> optional_rid(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const { return value(key).get<std::vector<std::string>>(); }
  // The value as sent, null when absent.
  const Json& value(std::string_view key) const;

 private:
  Json& args_;
};

struct FrameworkCall {
  Application::Impl& impl;
  Application::Impl::Webview& caller;
  // The calling document, the top one or a frame's, and its name.
  PageDocument& document;
  const std::string& document_name;
  const std::string& command;
  FrameworkArgs& args;
  const std::shared_ptr<Responder>& responder;
};

// A command's value, or none when the command answers later itself (a dialog).
using FrameworkOutcome = std::expected<std::optional<Json>, std::string>;
inline FrameworkOutcome answer_value(Json json) { return std::optional<Json>(std::move(json)); }
inline FrameworkOutcome answer_done() { return answer_value(nullptr); }
inline FrameworkOutcome answer_later() { return std::optional<Json>{}; }

struct FrameworkCommand {
  std::string_view name;
  FrameworkHolders holders;
  std::vector<ArgRule> args;
  FrameworkOutcome (*run)(FrameworkCall& call);
};

// Checks `args` against a command's rules: the one invalid-arguments text for the first key that does not fit.
std::expected<void, std::string> check_framework_args(std::string_view command, const std::vector<ArgRule>& rules,
                                                      const Json& args);

// The rows of each set; framework_command_table() is all of them.
std::vector<FrameworkCommand> event_and_app_commands();  // event, opener, app, path, os (commands.cpp)
std::vector<FrameworkCommand> page_object_commands();    // image, resources, menu, tray (page_objects.cpp)
std::vector<FrameworkCommand> window_commands();         // window, webview, window_state (window_commands.cpp)
std::vector<FrameworkCommand> dialog_commands();         // dialog (page_dialogs.cpp)
const std::vector<FrameworkCommand>& framework_command_table();
const FrameworkCommand* find_framework_command(std::string_view name);

}  // namespace kova::framework
