// The other half of the wrappers cmake/toolkit_calls.cmake writes around every toolkit function the framework
// calls: which thread may make those calls, and the stop when another one does.
#include <atomic>
#include <cstdio>
#include <cstdlib>

extern "C" {
// Set on the thread that runs the main loop; the wrappers read it on every call.
__thread bool kova_toolkit_thread = false;
// Until a main loop's thread is marked (a unit test without an application), any thread may call.
std::atomic<bool> kova_toolkit_thread_marked{false};

void kova_toolkit_call_check(const char* function) {
  if (!kova_toolkit_thread_marked.load(std::memory_order_acquire)) return;
  std::fprintf(stderr, "%s was called off the main thread\n", function);
  std::abort();
}
}
