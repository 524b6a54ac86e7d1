#pragma once
// The task runtime: asynchronous commands and background loops run here, off the main thread. A task may block
// (a child process, a network wait) without starving other tasks: the pool grows on demand up to a high cap and
// lets idle threads go.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kova::framework {

class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t max_threads = 512, std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs `fn` on a pool thread. A task that throws is contained; its caller turns failures into values itself.
  void spawn(std::function<void()> fn);
  // Runs `fn` on a thread of its own, for long-lived work (a streamed turn, a reader, a watcher).
  static void spawn_dedicated(std::function<void()> fn);

  std::size_t thread_count() const;

  // The process-wide runtime, started on first use.
  static TaskRuntime& global();

 private:
  void worker_loop();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_exited_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace kova::framework
