#include "framework/tasks.hpp"

#include <cstdio>
#include <exception>
#include <thread>

namespace kova::framework {

TaskRuntime::TaskRuntime(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

TaskRuntime::~TaskRuntime() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_exited_.wait(lock, [this] { return threads_ == 0; });
}

void TaskRuntime::spawn(std::function<void()> fn) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(fn));
  // A new thread is started whenever no idle one can take the task, so a blocked task never holds up the queue.
  if (idle_ >= queue_.size() || threads_ >= max_threads_) {
    wake_.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  std::thread([this] { worker_loop(); }).detach();
}

void TaskRuntime::spawn_dedicated(std::function<void()> fn) {
  std::thread([fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "background task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "background task failed\n");
    }
  }).detach();
}

std::size_t TaskRuntime::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void TaskRuntime::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, idle_timeout_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle for too long: let this thread go
      continue;
    }
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "task failed\n");
    }
    lock.lock();
  }
  --threads_;
  all_exited_.notify_all();
}

TaskRuntime& TaskRuntime::global() {
  // Never destroyed: detached workers may still be running when static destructors run at exit.
  static TaskRuntime* runtime = new TaskRuntime();
  return *runtime;
}

}  // namespace kova::framework
