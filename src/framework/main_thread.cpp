#include "framework/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace kova::framework {
namespace {
std::atomic<std::thread::id> g_main_thread{};

gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
  return G_SOURCE_REMOVE;
}
}  // namespace

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool is_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, boxed, nullptr);
}

}  // namespace kova::framework
