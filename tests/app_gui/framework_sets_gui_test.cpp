// The framework's own command sets, called by a built-in page of window "main" through the real page bridge and the
// application's permission table, and what the page made going with its document (needs a display; run under Xvfb).
#include "test_page_app.hpp"
#include "dev_origin_server.hpp"
#include "app/permissions.hpp"
#include "framework/application.hpp"
#include "framework/clipboard.hpp"
#include "framework/gref.hpp"
#include "framework/tasks.hpp"
#include "support/base64.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

namespace kova::app {
namespace {

namespace fs = std::filesystem;
using framework::GCharPtr;
using framework::Json;

// What a case expects of its outcome, {ok, value} or {ok: false, error}.
using Check = std::function<void(const Json& outcome)>;

// The four builders from here on each turn an expectation into a Check that captures it by value,
// so the Check can outlive the call that made it. A missing "ok" reads as false here, so a
// malformed outcome fails too. The ASSERT leaves only this lambda, which keeps "value" from being
// read out of a refused outcome while the caller goes on.
Check is(Json expected) {
  return [expected](const Json& outcome) {
    ASSERT_EQ(outcome.value("ok", false), true) << outcome.dump();
    EXPECT_EQ(outcome["value"], expected);
  };
}
// For answers that differ from run to run, such as a resource id or the size of a decorated
// window. The predicate is called only once "ok" is known to be true, so it may index the value
// straight away.
Check is_that(std::function<bool(const Json&)> holds) {
  return [holds](const Json& outcome) {
    ASSERT_EQ(outcome.value("ok", false), true) << outcome.dump();
    EXPECT_TRUE(holds(outcome["value"])) << outcome["value"].dump();
  };
}
// The default for "ok" is true here, the reverse of is(): an outcome without the key must not pass
// as a refusal. The text is compared whole, so any change of wording in the framework's message
// has to be made in the table too.
Check fails(std::string text) {
  return [text](const Json& outcome) {
    ASSERT_EQ(outcome.value("ok", true), false) << outcome.dump();
    EXPECT_EQ(outcome["error"], text);
  };
}
// Used where the message holds a resource id that the table cannot know in advance, so only its
// fixed beginning or end is tested.
Check fails_that(std::function<bool(const std::string&)> holds) {
  return [holds](const Json& outcome) {
    ASSERT_EQ(outcome.value("ok", true), false) << outcome.dump();
    EXPECT_TRUE(holds(outcome["error"].get<std::string>())) << outcome["error"];
  };
}

// The name is also a key: the page's results are looked up by it, so it must be unique in the
// table. Arguments such as "$image" leave here as plain text and stand for the rid that the case
// of that name answered, so that case has to come earlier.
struct Case {
  std::string name;
  std::string command;
  Json args;
  Check check;
};

bool starts_with(const std::string& text, std::string_view prefix) { return text.starts_with(prefix); }

// A 2 by 1 picture: an opaque red pixel and a half-transparent blue one.
const std::string kPixels("\xff\x00\x00\xff\x00\x00\xff\x80", 8);

std::string png_base64() {
  // 2 by 1 pixels of 4 bytes each are the 8 bytes of kPixels. Its length is given explicitly
  // because the bytes include zeros, at which a plain C string would end.
  auto png = framework::encode_rgba_png(2, 1, kPixels, 1 << 20);
  return png ? support::base64_encode(*png) : std::string();
}

// A whole 3 by 2 WebP cut after its frame header, where its size is told but none of its pixels.
std::string cut_webp_base64() {
  // gdk_pixbuf_new hands its caller a reference, so it is adopted rather than referenced once
  // more.
  auto pixbuf = framework::GRef<GdkPixbuf>::adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2));
  // A new pixbuf's memory is not initialised, so it is filled before it is encoded. The value is
  // read as RGBA; the last byte has no effect on a pixbuf without alpha.
  gdk_pixbuf_fill(pixbuf.get(), 0x2060a0ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  // The first nullptr is the error that is not asked for, the second ends the list of save
  // options. Saving fails when GdkPixbuf has no writer for WebP on this machine.
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "webp", nullptr, nullptr)) return {};
  // The buffer belongs to the caller, and the view below reads from it, so its owner has to live
  // until the base64 text has been made.
  const GCharPtr owned(buffer);
  // In the simple lossy layout a 12-byte RIFF header, an 8-byte chunk header and a 10-byte frame
  // header make up these 30 bytes. substr takes what there is if the buffer is shorter.
  return support::base64_encode(std::string_view(buffer, size).substr(0, 30));
}

// A 3 by 2 GIF whose one frame is 0 pixels wide.
std::string zero_width_gif_base64() {
  // The length has to be passed: the data holds zero bytes, and a view made from the bare literal
  // would stop at the first of them.
  return support::base64_encode(std::string_view(
      "GIF89a\x03\x00\x02\x00\xf0\x00\x00\xff\x00\x00\x00\xff\x00\x21\xf9\x04\x00\x00\x00\x00\x00"
      "\x2c\x00\x00\x00\x00\x00\x00\x02\x00\x00\x02\x03\x44\x80\x50\x00\x3b",
      44));
}

// GTK puts every GtkMenu into a popup window of its own when the menu is made, so this counts the
// menus that exist, shown or not, and submenus with them. That makes it a measure of whether a
// page's menus were destroyed.
int menu_toplevels() {
  int count = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
    if (child && GTK_IS_MENU(child)) ++count;
  }
  // Only the list is the caller's; the windows in it are borrowed and must not be unreferenced.
  g_list_free(toplevels);
  return count;
}

// Chooses the item labelled `text` of a menu on screen, as a click would.
bool choose_menu_item(const char* text) {
  // Both loops test this flag, so at most one item is activated, and no widget is touched after
  // the activation, whose handlers may destroy the menu.
  bool chosen = false;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it && !chosen; it = it->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
    // A menu's window is in the list even while it is hidden, so without the mapped test an item
    // could be chosen from a menu that nobody sees, and the check that it popped up would prove
    // nothing.
    if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(child)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* item = items; item && !chosen; item = item->next) {
      if (!GTK_IS_MENU_ITEM(item->data)) continue;
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item->data));
      if (label && std::string_view(label) == text) {
        // TRUE closes the menu along with the activation, as a real click does.
        gtk_menu_shell_activate_item(GTK_MENU_SHELL(child), GTK_WIDGET(item->data), TRUE);
        chosen = true;
      }
    }
    g_list_free(items);
  }
  g_list_free(toplevels);
  return chosen;
}

std::string hostname() {
  // gethostname may leave out the terminator when it cuts a long name. The array starts as zeros
  // and its last byte is kept out of the call, so the text ends in any case.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// The page fetches the table with "cases" and sends back what each call answered; the checks run
// only after the event loop has ended. In between, its reports drive the test: "popped" has an
// item chosen, "chosen" brings the event, and "after" brings what the next document got for the
// rids handed out by "stale", and ends the run.
TEST(FrameworkSetsGui, ABuiltInPageCallsEverySetAndItsResourcesGoWithItsDocument) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  const fs::path root = fs::path(std::getenv("HOME")) / "framework-sets";
  fs::create_directories(root / "bin");
  // create_symlink throws if the link exists, so HOME must be a folder that no earlier run has
  // used.
  fs::create_symlink(fs::path(KOVA_FAKES_DIR) / "zenity", root / "bin" / "zenity");
  const char* path = std::getenv("PATH");
  ::setenv("PATH", ((root / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  ::setenv("FAKE_ZENITY_MODE", "yes", 1);
  ::setenv("FAKE_ZENITY_ARGV_FILE", (root / "zenity.jsonl").c_str(), 1);

  auto context = test::test_page_context("framework-sets.html", {"cases", "report", "stale"});
  // The cases "app name" and "app version" expect these two values, and the name is also the title
  // of the question dialog, whose case passes none.
  context.name = "Kova";
  context.version = "0.1.0";
  // The application's own grants of the framework's sets, beside the test's three commands.
  for (const auto& grant : framework_grants())
    context.permissions.grant(std::string(grant.command), {framework::CallerOrigin::builtin()}, {"main"});
  // The context is moved from here, so every grant and setting has to be made on it before this
  // line.
  framework::Application app(std::move(context));
  app.set_known_commands({"cases", "report", "stale"});
  // The file's name is what the case "state file" expects, and the file itself must exist after
  // the run because the case "state saved" writes it.
  app.set_window_state_file([root] { return std::optional<std::string>((root / "window-state.json").string()); });
  app.set_app_folders([root] {
    framework::AppFolders folders;
    // Two folders share one path here, and two more in the next line, so "app log" expects
    // .../config and "app data", which asks for app_local_data, expects .../data. The cache folder
    // is not set, which is why "app cache" tests only how the path ends.
    folders.config = folders.log = (root / "config").string();
    folders.data = folders.local_data = (root / "data").string();
    return folders;
  });

  const std::string home = std::getenv("HOME");
  // 4 KiB of UTF-8 in two-byte characters, and the text every one longer is refused with.
  std::string at_bound;
  // 2048 characters of 2 bytes are 4096 bytes, exactly the bound, so the text is accepted; one
  // more "x" makes 4097 and is refused. Two-byte characters show that the bound counts bytes: by
  // characters this text would be only half full.
  for (int i = 0; i < 2048; ++i) at_bound += "\u00e9";
  // The key is the name of the argument that was too long, so each case also proves that the
  // message blames the right one.
  const auto too_long = [](const char* key) {
    return "A page's menu and tray texts hold at most 4 KiB of UTF-8 each; \"" + std::string(key) + "\" holds more";
  };
  // The order matters. A case may use only resources made above it, "closed twice" needs "close"
  // before it, and the two dialogs are read back from the log in this order. At the end three
  // resources are left: "image", "menu" and "tray". "image to close" is gone by then, and the
  // refused calls must have made nothing.
  const std::vector<Case> cases = {
      {"app name", "kova:app|name", {}, is("Kova")},
      {"app version", "kova:app|version", {}, is("0.1.0")},
      {"app identifier", "kova:app|identifier", {}, is("cloud.kova.desktop.test")},
      {"framework version", "kova:app|framework_version", {},
       is(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
          std::to_string(webkit_get_micro_version()))},

      {"home", "kova:path|resolve_directory", {{"directory", "home"}}, is(home)},
      {"app config", "kova:path|resolve_directory", {{"directory", "app_config"}}, is((root / "config").string())},
      {"app log", "kova:path|resolve_directory", {{"directory", "app_log"}}, is((root / "config").string())},
      {"app data", "kova:path|resolve_directory", {{"directory", "app_local_data"}}, is((root / "data").string())},
      {"app cache", "kova:path|resolve_directory", {{"directory", "app_cache"}},
       is_that([](const Json& v) { return v.get<std::string>().ends_with("/cloud.kova.desktop.test"); })},
      {"unknown folder", "kova:path|resolve_directory", {{"directory", "attic"}}, fails("Unknown directory: attic")},
      {"join", "kova:path|join", {{"paths", {"/a", "b/", "../c", "d.txt"}}}, is("/a/c/d.txt")},
      {"join needs texts", "kova:path|join", {{"paths", {"a", 1}}},
       fails("Invalid arguments for command kova:path|join: key \"paths\": expected an array of strings, found integer 1")},
      {"basename", "kova:path|basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, is("b")},
      {"extname", "kova:path|extname", {{"path", "/a/b.tar.gz"}}, is("gz")},
      {"no extname", "kova:path|extname", {{"path", "/a/b"}}, fails("Path /a/b has no extension")},
      {"is absolute", "kova:path|is_absolute", {{"path", "rel/x"}}, is(false)},

      {"platform", "kova:os|platform", {}, is("linux")},
      {"family", "kova:os|family", {}, is("unix")},
      {"eol", "kova:os|eol", {}, is("\n")},
      {"exe extension", "kova:os|exe_extension", {}, is("")},
      {"hostname", "kova:os|hostname", {}, is(hostname())},

      {"image", "kova:image|from_bytes", {{"bytes", png_base64()}},
       is_that([](const Json& v) { return v["width"] == 2 && v["height"] == 1 && v["rid"].is_number_unsigned(); })},
      {"image size", "kova:image|size", {{"rid", "$image"}}, is(Json{{"width", 2}, {"height", 1}})},
      {"image pixels", "kova:image|rgba", {{"rid", "$image"}}, is(support::base64_encode(kPixels))},
      {"not an image", "kova:image|from_bytes", {{"bytes", support::base64_encode("<svg/>")}},
       fails("The bytes are not a PNG, JPEG, GIF or WebP image")},
      {"cut webp", "kova:image|from_bytes", {{"bytes", cut_webp_base64()}},
       fails("The bytes are not a PNG, JPEG, GIF or WebP image")},
      {"gif frame of no width", "kova:image|from_bytes", {{"bytes", zero_width_gif_base64()}},
       fails("The bytes are not a PNG, JPEG, GIF or WebP image")},
      {"image to close", "kova:image|from_bytes", {{"bytes", png_base64()}}, is_that([](const Json&) { return true; })},
      {"close", "kova:resources|close", {{"rid", "$image to close"}}, is(nullptr)},
      {"closed twice", "kova:resources|close", {{"rid", "$image to close"}},
       fails_that([](const std::string& e) { return starts_with(e, "Resource ") && e.ends_with(" not found"); })},
      {"closed image", "kova:image|size", {{"rid", "$image to close"}},
       fails_that([](const std::string& e) { return e.ends_with(" not found"); })},

      {"menu", "kova:menu|new",
       {{"items",
         {{{"id", "first"}, {"text", "First"}},
          {{"kind", "separator"}},
          {{"id", "mark"}, {"text", "Mark"}, {"kind", "check"}, {"checked", true}},
          {{"text", "More"}, {"kind", "submenu"}, {"items", {{{"id", "deep"}, {"text", "Deep"}}}}},
          {{"id", "second"}, {"text", "Second"}}}}},
       is_that([](const Json& v) { return v["rid"].is_number_unsigned(); })},
      {"menu text", "kova:menu|set_text", {{"rid", "$menu"}, {"id", "deep"}, {"text", "Deeper"}}, is(nullptr)},
      {"menu enabled", "kova:menu|set_enabled", {{"rid", "$menu"}, {"id", "first"}, {"enabled", false}}, is(nullptr)},
      {"menu checked", "kova:menu|set_checked", {{"rid", "$menu"}, {"id", "mark"}, {"checked", false}}, is(nullptr)},
      {"not a check item", "kova:menu|set_checked", {{"rid", "$menu"}, {"id", "first"}, {"checked", true}},
       fails("Menu item \"first\" is not a check item")},
      {"no such item", "kova:menu|set_text", {{"rid", "$menu"}, {"id", "nope"}, {"text", "x"}},
       fails_that([](const std::string& e) { return e.ends_with(" has no item \"nope\""); })},
      {"an image is no menu", "kova:menu|popup", {{"rid", "$image"}},
       fails_that([](const std::string& e) { return e.ends_with(" is not a menu"); })},
      {"bad kind", "kova:menu|new", {{"items", {{{"id", "x"}, {"text", "X"}, {"kind", "radio"}}}}},
       fails("Invalid arguments for command kova:menu|new: key \"items\": \"kind\" must be \"normal\", \"check\", "
             "\"separator\" or \"submenu\"")},
      {"kind a number", "kova:menu|new", {{"items", {{{"id", "x"}, {"text", "X"}, {"kind", 5}}}}},
       fails("Invalid arguments for command kova:menu|new: key \"items\": \"kind\" must be \"normal\", \"check\", "
             "\"separator\" or \"submenu\"")},
      {"menu past the text bound", "kova:menu|new", {{"items", {{{"id", "x"}, {"text", std::string(4097, 'x')}}}}},
       fails(too_long("text"))},
      {"menu id past the text bound", "kova:menu|new", {{"items", {{{"id", std::string(4097, 'i')}, {"text", "X"}}}}},
       fails(too_long("id"))},
      {"menu text at the bound", "kova:menu|set_text", {{"rid", "$menu"}, {"id", "first"}, {"text", at_bound}},
       is(nullptr)},
      {"menu text past the bound", "kova:menu|set_text", {{"rid", "$menu"}, {"id", "first"}, {"text", at_bound + "x"}},
       fails(too_long("text"))},
      {"popup far off", "kova:menu|popup", {{"rid", "$menu"}, {"x", 4294967296}, {"y", 0}},
       fails("Invalid arguments for command kova:menu|popup: key \"x\": expected an integer from -2147483648 to "
             "2147483647, got 4294967296")},
      {"popup at no number", "kova:menu|popup", {{"rid", "$menu"}, {"x", 1}, {"y", "2"}},
       fails("Invalid arguments for command kova:menu|popup: key \"y\": expected an integer from -2147483648 to "
             "2147483647, got string")},
      {"repeated id", "kova:menu|new", {{"items", {{{"id", "x"}, {"text", "X"}}, {{"id", "x"}, {"text", "Y"}}}}},
       fails("Invalid arguments for command kova:menu|new: key \"items\": the id \"x\" is used twice")},

      {"tray", "kova:tray|new",
       {{"id", "page-tray"}, {"tooltip", "Page tray"}, {"title", "Page"}, {"icon", "$image"}, {"menu", "$menu"}},
       is_that([](const Json& v) { return v["rid"].is_number_unsigned(); })},
      {"tray tooltip", "kova:tray|set_tooltip", {{"rid", "$tray"}, {"tooltip", "Busy"}}, is(nullptr)},
      {"tray tooltip at the bound", "kova:tray|set_tooltip", {{"rid", "$tray"}, {"tooltip", at_bound}}, is(nullptr)},
      {"tray tooltip past the bound", "kova:tray|set_tooltip", {{"rid", "$tray"}, {"tooltip", at_bound + "x"}},
       fails(too_long("tooltip"))},
      {"tray title past the bound", "kova:tray|set_title", {{"rid", "$tray"}, {"title", at_bound + "x"}},
       fails(too_long("title"))},
      {"tray id past the bound", "kova:tray|new", {{"id", std::string(4097, 'i')}}, fails(too_long("id"))},
      {"tray hidden", "kova:tray|set_visible", {{"rid", "$tray"}, {"visible", false}}, is(nullptr)},
      {"tray without icon", "kova:tray|set_icon", {{"rid", "$tray"}, {"icon", nullptr}}, is(nullptr)},

      {"webviews", "kova:webview|get_all", {}, is(Json::array({{{"label", "main"}, {"window", "main"}}}))},
      {"webview size", "kova:webview|size", {},
       is_that([](const Json& v) { return v["width"].get<int>() > 100 && v["height"].get<int>() > 100; })},
      {"webview position", "kova:webview|position", {{"label", "main"}},
       is_that([](const Json& v) { return v["x"].is_number_integer() && v["y"].is_number_integer(); })},
      {"no such webview", "kova:webview|size", {{"label", "panel"}}, fails("Webview not found: panel")},
      {"devtools", "kova:webview|toggle_devtools", {}, fails("The developer tools are not enabled for this webview")},

      {"windows", "kova:window|get_all", {}, is(Json::array({"main"}))},
      {"title", "kova:window|title", {}, is("framework-sets.html")},
      {"inner size", "kova:window|inner_size", {{"label", "main"}},
       is_that([](const Json& v) { return v["width"] == 800 && v["height"] == 600; })},
      {"outer size", "kova:window|outer_size", {},
       is_that([](const Json& v) { return v["width"].get<int>() >= 800 && v["height"].get<int>() >= 600; })},
      {"scale", "kova:window|scale_factor", {}, is(1)},
      {"fullscreen", "kova:window|is_fullscreen", {}, is(false)},
      {"decorated", "kova:window|is_decorated", {}, is(true)},
      {"resizable", "kova:window|is_resizable", {}, is(true)},
      {"visible", "kova:window|is_visible", {}, is(true)},
      {"theme", "kova:window|theme", {}, is_that([](const Json& v) { return v == "light" || v == "dark"; })},
      {"monitors", "kova:window|available_monitors", {},
       is_that([](const Json& v) {
         // The display has to be one screen of 1400 by 900 at the origin with a scale of 1, so the
         // test needs an Xvfb started with that size.
         return v.size() == 1 && v[0]["size"] == Json{{"width", 1400}, {"height", 900}} &&
                v[0]["position"] == Json{{"x", 0}, {"y", 0}} && v[0]["scaleFactor"] == 1;
       })},
      {"monitor at a point", "kova:window|monitor_from_point", {{"x", 10}, {"y", 10}},
       is_that([](const Json& v) { return v.is_object() && v["size"]["width"] == 1400; })},
      {"no monitor there", "kova:window|monitor_from_point", {{"x", -5000}, {"y", 10}}, is(nullptr)},
      {"cursor", "kova:window|cursor_position", {}, is_that([](const Json& v) { return v["x"].is_number_integer(); })},
      {"no such window", "kova:window|is_focused", {{"label", "elsewhere"}}, fails("Window not found: elsewhere")},

      {"state file", "kova:window_state|filename", {}, is("window-state.json")},
      {"state saved", "kova:window_state|save", {}, is(nullptr)},
      {"state restored", "kova:window_state|restore", {{"label", "main"}}, is(nullptr)},
      {"no state for it", "kova:window_state|restore", {{"label", "elsewhere"}}, fails("Window not found: elsewhere")},

      {"question", "kova:dialog|message", {{"message", "-- sure?"}, {"kind", "warning"}, {"buttons", "yes_no"}},
       is("yes")},
      {"notice", "kova:dialog|message", {{"message", "Done"}, {"title", "Kova"}, {"kind", "error"}}, is("ok")},
      {"bad buttons", "kova:dialog|message", {{"message", "x"}, {"buttons", "maybe"}},
       fails("Invalid arguments for command kova:dialog|message: key \"buttons\": expected one of \"ok\", "
             "\"ok_cancel\", \"yes_no\"")},

      {"bad event name", "kova:event|listen", {{"event", "bad name!"}, {"id", 1}},
       fails("Invalid event name \"bad name!\": an event name holds only letters, digits, \"-\", \"/\", \":\" and \"_\"")},
      {"bad emit", "kova:event|emit", {{"event", "a.b"}, {"payload", 1}},
       fails_that([](const std::string& e) { return starts_with(e, "Invalid event name \"a.b\""); })},
  };

  Json results, chosen, after;
  // It stays at -1 if the page never reports "popped", which then fails the check for at least one
  // menu.
  int menus_while_shown = -1;
  std::size_t resources_before = 0;
  Json stale;
  app.set_command_handler([&](framework::Invocation& call) {
    if (call.command == "cases") {
      Json list = Json::array();
      // Only what the page needs in order to call is sent. The checks stay on this side, so the
      // page cannot know what is expected of it.
      for (const auto& c : cases) list.push_back(Json{{"name", c.name}, {"command", c.command}, {"args", c.args}});
      call.responder->resolve(list);
    } else if (call.command == "stale") {
      // This is null until the "cases" report has filled it, so it is of use only to a document
      // loaded after that report.
      call.responder->resolve(stale);
    } else {
      const std::string kind = call.args.at("kind").get<std::string>();
      // Answered before the report is acted on, so that the last report gets its answer before the
      // application is told to exit.
      call.responder->resolve(nullptr);
      if (kind == "cases") {
        results = call.args.at("results");
        // Counted while the document that made the resources is still there; the count after the
        // run shows that they went with it.
        resources_before = app.page_resource_count("main");
        // On a Json that is not const, [] adds an absent key as null instead of throwing. If
        // "image" failed, its rid is therefore null here, and the checks after the run still get
        // to name the failed case.
        auto rid = [&](const char* name) { return results[name]["value"]["rid"]; };
        // One call for each kind of resource, with the rids of the first document. The next
        // document makes these calls, and each has to be told that there is no such resource.
        stale = Json{{"image", {{"command", "kova:image|size"}, {"args", {{"rid", rid("image")}}}}},
                     {"menu", {{"command", "kova:menu|popup"}, {"args", {{"rid", rid("menu")}}}}},
                     {"tray", {{"command", "kova:tray|set_title"}, {"args", {{"rid", rid("tray")}, {"title", "x"}}}}}};
      } else if (kind == "popped") {
        // Counted before the choice, since choosing an item closes the menu.
        menus_while_shown = menu_toplevels();
        // "Second" can be chosen because it is enabled and at the top level: "first" was disabled
        // by an earlier case, and "deep" sits in a submenu that is not open.
        EXPECT_TRUE(choose_menu_item("Second")) << "the popped-up menu is not on screen";
      } else if (kind == "chosen") {
        chosen = call.args.at("payload");
      } else if (kind == "after") {
        after = call.args.at("results");
        app.exit(0);
      }
    }
    return true;
  });
  // The run otherwise ends only with the "after" report, so a page that gets stuck needs this
  // limit of 90 seconds.
  app.on_setup([](framework::Application& a) { test::exit_after(a, 90); });
  const int menus_at_start = 0;
  // What the run says is shown again after it, once it is known to hold no critical warning of the image readers.
  ::testing::internal::CaptureStderr();
  const int status = app.run();
  // The capture is ended before the first ASSERT, which may leave the test: googletest allows one
  // capture of stderr at a time, and a later one would abort.
  const std::string said = ::testing::internal::GetCapturedStderr();
  std::fputs(said.c_str(), stderr);
  // The damaged WebP and GIF are refused with the same text whether or not GdkPixbuf was misused
  // on the way. Only its log output tells the two apart.
  EXPECT_EQ(said.find("GdkPixbuf-CRITICAL"), std::string::npos);
  ASSERT_EQ(status, 0) << "the page stopped before it was done: " << results.dump();

  // A failing check does not stop the loop, since its ASSERT leaves only the check itself. A case
  // without a result does stop it, through the ASSERT in the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(results.contains(c.name)) << "never run";
    c.check(results[c.name]);
  }
  // The page's dialogs went to the desktop's own program, by argv.
  std::ifstream argv_log(root / "zenity.jsonl");
  std::string question, notice;
  // The log has one JSON array per run of the program, so the first line belongs to "question" and
  // the second to "notice".
  std::getline(argv_log, question);
  std::getline(argv_log, notice);
  // The message starts with dashes on purpose: joined to --text= in a single argument, it cannot
  // be taken for an option.
  EXPECT_EQ(Json::parse(question), Json({"--question", "--icon-name=dialog-warning", "--title=Kova", "--text=-- sure?",
                                          "--no-markup"}));
  EXPECT_EQ(Json::parse(notice), Json({"--error", "--title=Kova", "--text=Done", "--no-markup"}));
  // The saved window state is the window's.
  EXPECT_TRUE(fs::exists(root / "window-state.json"));

  // A chosen item is told to the document that made the menu.
  EXPECT_EQ(chosen, (Json{{"menu", results["menu"]["value"]["rid"]}, {"id", "second"}}));
  // Not an exact count, because the submenu "More" is a GtkMenu with a window of its own.
  EXPECT_GE(menus_while_shown, 1);
  // The images, the menu and the tray icon went with the document, and the next one cannot reach them.
  EXPECT_EQ(resources_before, 3u) << "an image, a menu and a tray icon";
  // Zero also shows that the calls of the next document with the old rids made nothing new.
  EXPECT_EQ(app.page_resource_count("main"), 0u);
  EXPECT_EQ(menu_toplevels(), menus_at_start) << "a page's menu outlived its document";
  for (const char* name : {"image", "menu", "tray"}) {
    SCOPED_TRACE(name);
    // The Check is built and called at once on the outcome. Only the end of the message is tested,
    // which suffices for all three kinds.
    fails_that([](const std::string& e) { return e.ends_with(" not found"); })(after[name]);
  }
}

// For a rid of 7 the text is "Resource 7 not found". It is the same answer as for a closed
// resource, so a document does not learn from it that the rid belongs to another one.
Check not_found(const Json& rid) { return fails("Resource " + rid.dump() + " not found"); }

// A page and a frame of its own origin inside it, both with the bridge and the same grants: neither document reaches
// what the other made, a menu's choice is heard by the document that made the menu only, and what the frame made
// goes when its document does, when the frame navigates and when it is removed.
TEST(FrameDocumentsGui, AFrameAndItsPageEachKeepWhatTheyMade) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  // The test pages of this folder on the development origin, which a frame may share with its top page (the built-in
  // origin may not be framed at all).
  test::DevOriginServer server;
  // The routes have to be set before start(), which throws if port 3000 is taken; two tests that
  // use this origin therefore cannot run at the same time.
  server.http.set_mount_point("/", std::string(KOVA_SOURCE_DIR) + "/tests/app_gui");
  server.start();
  // Made after the server and so destroyed before it: the pages have their origin for as long as
  // the application lives.
  framework::Application app(test::dev_page_context("frames-top.html", {"report"}));
  app.set_known_commands({"report"});

  struct Seen {
    Json report;
    std::size_t resources = 0;
    int menus = 0;
  };
  // Keyed by the kind of report; a second report of the same kind would replace the first.
  std::map<std::string, Seen> seen;
  app.set_command_handler([&](framework::Invocation& call) {
    const std::string kind = call.args.at("kind").get<std::string>();
    // The counts are taken before the answer is sent and before an item is chosen, so they show
    // the state at the moment of the report and not what the page does next.
    seen[kind] = Seen{call.args, app.page_resource_count("main"), menu_toplevels()};
    call.responder->resolve(nullptr);
    if (kind == "frame-popped") {
      EXPECT_TRUE(choose_menu_item("Frame item")) << "the frame's menu is not on screen";
    } else if (kind == "top-popped") {
      EXPECT_TRUE(choose_menu_item("Top item")) << "the page's menu is not on screen";
    }
    // "stuck" also ends the run with 0, so that the test can print what the page said about it
    // instead of running into the time limit.
    if (kind == "removed" || kind == "stuck") app.exit(0);
    return true;
  });
  app.on_setup([](framework::Application& a) { test::exit_after(a, 90); });
  ASSERT_EQ(app.run(), 0) << "the page never finished";
  ASSERT_FALSE(seen.contains("stuck")) << seen["stuck"].report.dump();
  // Checked first because [] on the map would add an empty entry for a missing report, and its
  // zero counts would then be compared as if they had been seen.
  for (const char* kind : {"tries", "heard", "navigated", "removed"}) ASSERT_TRUE(seen.contains(kind)) << kind;

  const Json& tries = seen["tries"].report;
  // The rids that the page got for its own menu and image, and those that the frame got. The
  // refusals below must name exactly these numbers.
  const Json own = tries["own"], theirs = tries["theirs"];
  {
    SCOPED_TRACE("the frame tries the page's");
    not_found(own["menu"])(tries["frameTriesTop"]["text"]);
    not_found(own["image"])(tries["frameTriesTop"]["size"]);
    not_found(own["menu"])(tries["frameTriesTop"]["close"]);
  }
  {
    SCOPED_TRACE("the page tries the frame's");
    not_found(theirs["image"])(tries["topTriesFrame"]["size"]);
    not_found(theirs["menu"])(tries["topTriesFrame"]["text"]);
    not_found(theirs["image"])(tries["topTriesFrame"]["close"]);
  }
  {
    SCOPED_TRACE("the page's own, after the frame tried them");
    // The frame has tried to close this menu by now. That it still takes a text shows that the
    // refused close had no effect.
    is(nullptr)(tries["topOwn"]["text"]);
    is(Json{{"width", 2}, {"height", 1}})(tries["topOwn"]["size"]);
  }
  EXPECT_EQ(seen["tries"].resources, 4u) << "two of the page's and two of the frame's";
  EXPECT_EQ(seen["tries"].menus, 2);

  // Each choice reached the document that made its menu, and that one only.
  EXPECT_EQ(seen["heard"].report["frame"], Json::array({{{"menu", theirs["menu"]}, {"id", "frame"}}}));
  EXPECT_EQ(seen["heard"].report["top"], Json::array({{{"menu", own["menu"]}, {"id", "top"}}}));

  // The frame's next document finds nothing of the first one's, and what the first made is gone.
  {
    SCOPED_TRACE("the frame's next document");
    const Json& navigated = seen["navigated"].report;
    not_found(theirs["image"])(navigated["second"]["size"]);
    not_found(theirs["menu"])(navigated["second"]["close"]);
    not_found(theirs["image"])(navigated["top"]);
  }
  // Of the 4 resources before, the frame's two are gone, and its next document added one image: 4
  // - 2 + 1 = 3. That document makes no menu, so only the page's is left to count.
  EXPECT_EQ(seen["navigated"].resources, 3u) << "the page's two and the image the frame's next document made";
  EXPECT_EQ(seen["navigated"].menus, 1) << "the first frame document's menu outlived it";
  EXPECT_EQ(seen["removed"].resources, 2u) << "the removed frame's image outlived it";
  EXPECT_EQ(seen["removed"].menus, 1);
}

// The chooser the page opened, once the toolkit shows it.
GtkFileChooser* shown_chooser() {
  // Null while no chooser is on screen. A dialog is among the toplevels before it is mapped, and
  // answering it then would be too early. The pointer is borrowed, so it is good only for the
  // current tick.
  GtkFileChooser* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it && !found; it = it->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data)))
      found = GTK_FILE_CHOOSER(it->data);
  g_list_free(toplevels);
  return found;
}

std::vector<std::string> filter_names(GtkFileChooser* chooser) {
  std::vector<std::string> names;
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  for (GSList* it = filters; it; it = it->next) names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(it->data)));
  // The filters belong to the chooser; only the list is freed, after the names have been copied.
  g_slist_free(filters);
  return names;
}

// The page opens its choosers one after another while a timer on the same main loop plays the
// user: it finds the chooser on screen, records how it was set up and answers it. What the page
// received comes back in its single report.
TEST(FrameworkDialogsGui, TheNativeChoosersAnswerWhatTheUserChose) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  const fs::path folder = fs::path(std::getenv("HOME")) / "pictures";
  fs::create_directories(folder);
  // The folder must hold exactly these two files: the first answer waits until precisely two are
  // selected.
  for (const char* name : {"a.png", "b.jpg"}) std::ofstream(folder / name) << "x";

  auto context = test::test_page_context("framework-dialogs.html", {"folder", "report"});
  for (const auto& grant : framework_grants())
    context.permissions.grant(std::string(grant.command), {framework::CallerOrigin::builtin()}, {"main"});
  framework::Application app(std::move(context));
  app.set_known_commands({"folder", "report"});
  Json report;
  app.set_command_handler([&](framework::Invocation& call) {
    if (call.command == "folder") {
      call.responder->resolve(folder.string());
    } else {
      report = call.args;
      call.responder->resolve(nullptr);
      app.exit(0);
    }
    return true;
  });

  // What the user does in each chooser, in the order the page opens them: both files of the folder, the name the
  // page proposed, and Cancel.
  struct Seen {
    std::string title, current_name, current_folder;
    std::vector<std::string> filters;
    bool multiple = false;
  };
  std::vector<Seen> seen;
  // A chooser lists its folder in the background: the first answer waits for it.
  const std::vector<std::function<void(GtkFileChooser*)>> answers = {
      [&](GtkFileChooser* chooser) {
        // The chooser goes to its folder once it has listed it.
        if (GCharPtr current{gtk_file_chooser_get_current_folder(chooser)}; !current) return;
        gtk_file_chooser_select_all(chooser);
        GSList* chosen = gtk_file_chooser_get_filenames(chooser);
        // While the folder is still being listed fewer files are selected, so the chooser is left
        // open and the next tick tries again.
        const bool both = g_slist_length(chosen) == 2;
        g_slist_free_full(chosen, g_free);
        if (both) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
      },
      [&](GtkFileChooser* chooser) { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT); },
      [&](GtkFileChooser* chooser) { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL); },
  };
  // The C callback of the timer takes a plain pointer and cannot carry captures, so the step with
  // its captures is reached through this object, which has to live as long as the timer fires.
  struct Driver {
    std::function<bool()> step;
  } driver{[&]() -> bool {
    GtkFileChooser* chooser = shown_chooser();
    if (!chooser) return true;
    // The mark sits on the chooser itself, so each one is recorded once however many ticks it
    // stays open, and a new chooser starts without it. Any value but null would do.
    if (!g_object_get_data(G_OBJECT(chooser), "seen")) {
      g_object_set_data(G_OBJECT(chooser), "seen", chooser);
      Seen now;
      now.title = gtk_window_get_title(GTK_WINDOW(chooser));
      // GTK offers the typed name only for choosers that save, so the others must not be asked for
      // it.
      if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE)
        if (GCharPtr name{gtk_file_chooser_get_current_name(chooser)}) now.current_name = name.get();
      now.filters = filter_names(chooser);
      now.multiple = gtk_file_chooser_get_select_multiple(chooser);
      // The length now tells which chooser is open: 1 after the first picks answers[0], 3 after
      // the last picks answers[2].
      seen.push_back(now);
    }
    // A fourth chooser has no answer and would be read past the end of the list, so it is left
    // open until the time limit ends the run.
    if (seen.size() > answers.size()) return true;
    // Read on every tick, because the folder may not be known yet when the chooser is first seen.
    if (GCharPtr current{gtk_file_chooser_get_current_folder(chooser)}) seen.back().current_folder = current.get();
    // Answered again on every tick until it goes: a chooser busy with its folder lets an answer pass.
    answers[seen.size() - 1](chooser);
    return true;
  }};
  g_timeout_add(100, [](gpointer data) -> gboolean { return static_cast<Driver*>(data)->step(); }, &driver);
  app.on_setup([](framework::Application& a) { test::exit_after(a, 60); });
  ASSERT_EQ(app.run(), 0) << "the page never reported, after " << seen.size() << " choosers";

  // Three and no more: the call with bad filters has to be refused before any chooser opens.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].title, "Pick pictures");
  EXPECT_TRUE(seen[0].multiple);
  EXPECT_EQ(seen[0].current_folder, folder.string());
  EXPECT_EQ(seen[0].filters, (std::vector<std::string>{"Pictures", "All"}));
  EXPECT_EQ(seen[1].current_name, "notes.txt");
  EXPECT_EQ(seen[1].current_folder, folder.string());
  EXPECT_EQ(report["open"], (Json{{"ok", true}, {"value", {(folder / "a.png").string(), (folder / "b.jpg").string()}}}));
  EXPECT_EQ(report["save"], (Json{{"ok", true}, {"value", (folder / "notes.txt").string()}}));
  // Cancelling is a normal outcome with the value null, not an error.
  EXPECT_EQ(report["cancelled"], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(report["badFilters"],
            (Json{{"ok", false},
                  {"error", "Invalid arguments for command kova:dialog|open: key \"filters\": expected an array of "
                            "{name, extensions} with text values"}}));
}

}  // namespace
}  // namespace kova::app
