#pragma once
// Carries work to the GTK main thread, the only thread that may touch GTK or WebKit.
#include <functional>
#include <future>

namespace kova::framework {

// Marks the calling thread as the main thread; the application does this once before the event loop starts.
void mark_main_thread();
bool is_main_thread();

// Queues `fn` on the main loop and returns at once; safe from any thread.
void post_to_main(std::function<void()> fn);

// Runs `fn` on the main thread and hands its result back. Called on the main thread it runs `fn` at once, so a
// main-thread caller can never wait on itself.
template <typename F>
auto run_on_main(F fn) -> std::future<decltype(fn())> {
  using R = decltype(fn());
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto future = task->get_future();
  if (is_main_thread()) {
    (*task)();
  } else {
    post_to_main([task] { (*task)(); });
  }
  return future;
}

}  // namespace kova::framework
