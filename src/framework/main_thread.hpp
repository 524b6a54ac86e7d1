#pragma once
// Carries work to the GTK main thread, the only thread that may touch GTK or WebKit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>

namespace kova::framework {

// Marks the calling thread as the main thread; the application does this once before the event loop starts.
void mark_main_thread();
bool is_main_thread();

// Queues `fn` on the main loop and returns at once; safe from any thread.
void post_to_main(std::function<void()> fn);

// Runs one function on the main loop after one or more requests from any thread. Requests made before it runs are
// answered by that one run, and a request costs an atomic flag and at most one wake-up of the loop, never an
// allocation or the loop's lock: a producer that asks for every item it makes stays cheap.
class MainLoopWake {
 public:
  explicit MainLoopWake(std::function<void()> fn);
  MainLoopWake(const MainLoopWake&) = delete;
  MainLoopWake& operator=(const MainLoopWake&) = delete;
  ~MainLoopWake();
  void request();
  // From now on a run comes at the earliest `spacing` after the previous one (none: at once), so a steady stream of
  // requests costs one loop pass per spacing instead of one per request. Main thread only.
  void set_spacing(std::chrono::microseconds spacing) { spacing_us_ = spacing.count(); }

 private:
  struct Source;
  std::function<void()> fn_;
  std::int64_t spacing_us_ = 0;
  std::int64_t last_run_us_ = 0;  // on the loop's monotonic clock; touched only on the main thread
  std::atomic<bool> requested_{false};
  Source* source_;
};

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
