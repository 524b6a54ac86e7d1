/*
 * Work from other threads reaches GLib's default main context along two paths. post_to_main boxes
 * a closure on the heap and queues a one-shot source for it, while MainLoopWake keeps one custom
 * source attached and folds many requests into one run. The decision to run in place or to post
 * rests on the stored main thread id, where a default id means that no thread has been marked yet.
 */
#include "framework/main_thread.hpp"

#include "framework/gref.hpp"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kova::framework {
namespace {
std::atomic<std::thread::id> g_main_thread{};

gboolean run_posted(gpointer data) {
  // Takes back ownership of the box post_to_main made, so the closure is freed once it has run.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
  return G_SOURCE_REMOVE;
}
}  // namespace

#ifdef KOVA_CHECK_TOOLKIT_CALLS
// The call check's thread marks (src/framework/checks/toolkit_calls.cpp).
extern "C" __thread bool kova_toolkit_thread;
extern "C" std::atomic<bool> kova_toolkit_thread_marked;
#endif

void mark_main_thread() {
  g_main_thread.store(std::this_thread::get_id());
#ifdef KOVA_CHECK_TOOLKIT_CALLS
  kova_toolkit_thread = true;
  kova_toolkit_thread_marked.store(true, std::memory_order_release);
#endif
}

bool is_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

bool is_toolkit_type_name(std::string_view name) {
  return name.starts_with("Gtk") || name.starts_with("Gdk") || name.starts_with("WebKit") || name.starts_with("JSC");
}

#ifdef KOVA_CHECK_TOOLKIT_THREADS
void check_toolkit_release(std::string_view type_name) {
  // Before the application marks its main thread there is no loop the object could belong to.
  if (g_main_thread.load() == std::thread::id{} || is_main_thread() || !is_toolkit_type_name(type_name)) return;
  std::fprintf(stderr, "A %.*s was released off the main thread\n", static_cast<int>(type_name.size()),
               type_name.data());
  std::abort();
}
#endif

void delete_on_main(void* value, void (*destroy)(void*)) {
  // Before a main thread is marked there is no loop to hand the value to, so it is destroyed in
  // place.
  if (g_main_thread.load() == std::thread::id{} || is_main_thread()) return destroy(value);
  post_to_main([value, destroy] { destroy(value); });
}

void post_to_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, boxed, nullptr);
}

// GLib allocates this struct by size and passes it around as a GSource*, so `base` must stay the
// first member.
struct MainLoopWake::Source {
  GSource base;
  MainLoopWake* owner;

  // Microseconds until the requested run may start: 0 for now, -1 for no request.
  static std::int64_t wait_us(GSource* source) {
    MainLoopWake* owner = reinterpret_cast<Source*>(source)->owner;
    if (!owner->requested_.load(std::memory_order_acquire)) return -1;
    // With a spacing of 16000, a last run at 1000000 and the loop at 1010000, the wait is 6000.
    const std::int64_t due = owner->last_run_us_ + owner->spacing_us_;
    return std::max<std::int64_t>(0, due - g_source_get_time(source));
  }
  static gboolean prepare(GSource* source, gint* timeout) {
    // Rounded up to whole milliseconds (6001 gives 7), since a poll that ended early would find
    // the run not yet due.
    const std::int64_t wait = wait_us(source);
    *timeout = wait <= 0 ? -1 : static_cast<gint>((wait + 999) / 1000);
    return wait == 0;
  }
  static gboolean check(GSource* source) { return wait_us(source) == 0; }
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    MainLoopWake* owner = reinterpret_cast<Source*>(source)->owner;
    owner->last_run_us_ = g_source_get_time(source);
    // Cleared before the run, so a request made while it runs is answered by another one.
    owner->requested_.store(false, std::memory_order_release);
    owner->fn_();
    return G_SOURCE_CONTINUE;
  }
};

MainLoopWake::MainLoopWake(std::function<void()> fn) : fn_(std::move(fn)) {
  // Static because GLib keeps the pointer to this table for the source's whole life.
  static GSourceFuncs funcs = {Source::prepare, Source::check, Source::dispatch, nullptr, nullptr, nullptr};
  source_ = reinterpret_cast<Source*>(g_source_new(&funcs, sizeof(Source)));
  source_->owner = this;
  g_source_set_priority(&source_->base, G_PRIORITY_DEFAULT);
  g_source_attach(&source_->base, nullptr);
}

MainLoopWake::~MainLoopWake() {
  // The context holds its own reference, so unref alone would leave the source attached with a
  // dangling owner.
  g_source_destroy(&source_->base);
  g_source_unref(&source_->base);
}

void MainLoopWake::request() {
  if (!requested_.exchange(true, std::memory_order_acq_rel)) g_main_context_wakeup(nullptr);
}

}  // namespace kova::framework
