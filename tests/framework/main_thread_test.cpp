#include "framework/clipboard.hpp"
#include "framework/gref.hpp"
#include "framework/main_thread.hpp"

#include <glib-object.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace kova::framework {
namespace {

// A GObject type named like the engine's own, so the release rules apply to it without a display.
GType toolkit_like_type() {
  static const GType type = g_type_register_static_simple(G_TYPE_OBJECT, "JSCProbeObject", sizeof(GObjectClass),
                                                          nullptr, sizeof(GObject), nullptr, GTypeFlags(0));
  return type;
}

// Where a watched object was finalized.
struct Finalized {
  std::atomic<bool> done{false};
  std::thread::id on;
};

GRef<GObject> watched_object(Finalized& finalized) {
  auto object = GRef<GObject>::adopt(G_OBJECT(g_object_new(toolkit_like_type(), nullptr)));
  g_object_weak_ref(
      object.get(),
      [](gpointer data, GObject*) {
        auto* seen = static_cast<Finalized*>(data);
        seen->on = std::this_thread::get_id();
        seen->done = true;
      },
      &finalized);
  return object;
}

void run_ready_sources() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(MainThreadShared, WhicheverThreadDropsTheLastCopyTheValueGoesOnTheMainThread) {
  mark_main_thread();
  const auto main_id = std::this_thread::get_id();

  Finalized dropped_on_worker;
  {
    MainThreadShared<GRef<GObject>> shared(watched_object(dropped_on_worker));
    std::thread([copy = shared]() mutable { copy = {}; }).join();  // not the last copy: nothing happens
    EXPECT_FALSE(dropped_on_worker.done);
    std::thread worker([last = std::move(shared)]() mutable { last = {}; });
    worker.join();
  }
  EXPECT_FALSE(dropped_on_worker.done) << "released on the worker that held the last copy";
  run_ready_sources();
  ASSERT_TRUE(dropped_on_worker.done) << "the release never reached the main loop";
  EXPECT_EQ(dropped_on_worker.on, main_id);

  Finalized dropped_on_main;
  { MainThreadShared<GRef<GObject>> shared(watched_object(dropped_on_main)); }
  EXPECT_TRUE(dropped_on_main.done) << "a last copy dropped on the main thread goes at once";
}

TEST(ToolkitTypes, AreTheToolkitsOwnNames) {
  for (const char* name : {"GtkWindow", "GdkPixbuf", "WebKitWebView", "JSCContext"}) EXPECT_TRUE(is_toolkit_type_name(name)) << name;
  for (const char* name : {"GObject", "GFile", "GDBusConnection", "GtK", "Webkit", "", "JS"})
    EXPECT_FALSE(is_toolkit_type_name(name)) << name;
}

#ifdef KOVA_CHECK_TOOLKIT_THREADS
TEST(ToolkitReleaseCheckDeathTest, AReleaseOffTheMainThreadStopsAtOnceNamingTheType) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  mark_main_thread();
  EXPECT_DEATH(
      {
        auto object = GRef<GObject>::adopt(G_OBJECT(g_object_new(toolkit_like_type(), nullptr)));
        std::thread([held = std::move(object)]() mutable { held = {}; }).join();
      },
      "A JSCProbeObject was released off the main thread");
  EXPECT_DEATH(std::thread([] { check_toolkit_release("WebKitScriptMessageReply"); }).join(),
               "A WebKitScriptMessageReply was released off the main thread");

  // Objects of other libraries are left alone, and so is every release on the main thread.
  auto plain = GRef<GObject>::adopt(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
  std::thread([held = std::move(plain)]() mutable { held = {}; }).join();
  GRef<GObject>::adopt(G_OBJECT(g_object_new(toolkit_like_type(), nullptr)));
}
#endif

#ifdef KOVA_CHECK_TOOLKIT_CALLS
// Which thread asked: whether the key and modifiers it gave came back intact through the check.
bool parses_control_q() {
  guint key = 0;
  GdkModifierType modifiers{};
  gtk_accelerator_parse("<Control>q", &key, &modifiers);
  return key == GDK_KEY_q && modifiers == GDK_CONTROL_MASK;
}

TEST(ToolkitCallCheckDeathTest, ACallOffTheMainThreadStopsAtOnceNamingTheFunction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Before a main loop's thread is marked any thread may call, and the call gets its arguments unchanged.
  EXPECT_EXIT(std::thread([] { std::exit(parses_control_q() ? 0 : 1); }).join(), testing::ExitedWithCode(0), "");

  mark_main_thread();
  EXPECT_DEATH(std::thread([] { parses_control_q(); }).join(), "gtk_accelerator_parse was called off the main thread");
  EXPECT_DEATH(std::thread([] { request_clipboard_image([](ClipboardAnswer) {}); }).join(),
               "gtk_clipboard_get was called off the main thread");
  EXPECT_TRUE(parses_control_q());
}
#endif

}  // namespace
}  // namespace kova::framework
