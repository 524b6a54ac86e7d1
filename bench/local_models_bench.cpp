// A local-model chat through the command table beside a bare support::http_request of the same body to the same
// stand-in server: what the command adds is the argument decoding, the task, the body building and the answer. The
// two are timed in alternation, call after call, so a change in the machine's load falls on both alike.
// Usage: local_models_bench [CALLS]   (default 200; other arguments, such as Google Benchmark flags, are ignored)
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fakes/page_call.hpp"
#include "support/http.hpp"
#include "support/process.hpp"

#include "timing.hpp"

using namespace kova;
using bench::Clock;
using bench::median;
using bench::time_ms;

int main(int argc, char** argv) {
  const int calls = bench::count_argument(argc, argv, 200);

  auto child = support::spawn_child({"python3", std::string(KOVA_FAKES_DIR) + "/local_models.py", "--lmstudio", "0"},
                                    {}, true, false);
  if (!child) {
    std::printf("cannot start the local model stand-in: %s\n", child.error().c_str());
    return 0;
  }
  std::string line;
  pollfd pfd{child->out_fd, POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 15000) == 1) {
    char buffer[128];
    const ssize_t n = ::read(child->out_fd, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  const auto ports = nlohmann::json::parse(line, nullptr, false);
  const int port = ports.is_object() ? ports.value("lmstudio", 0) : 0;
  if (port == 0) {
    std::printf("the local model stand-in did not say its port: %s\n", line.c_str());
    return 0;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ::setenv("KOVA_LMSTUDIO_URL", base.c_str(), 1);

  const app::Json messages = {{{"role", "system"}, {"content", "Be brief."}}, {{"role", "user"}, {"content", "Hi"}}};
  const app::Json args = {{"source", "lmstudio"}, {"model", "qwen2.5-7b-instruct"}, {"messages", messages}};
  support::HttpRequest bare;
  bare.method = "POST";
  bare.url = base + "/v1/chat/completions";
  bare.headers = {{"Content-Type", "application/json"}};
  bare.body = R"({"messages":[{"content":"Be brief.","role":"system"},{"content":"Hi","role":"user"}],)"
              R"("model":"qwen2.5-7b-instruct","stream":false})";
  bare.no_proxy = true;
  core::ConfigState state(false);
  test::FakeHost host;
  const auto run_command = [&] {
    auto answer = test::page_call(state, host, "run_local_model_chat", args);
    return answer && answer->status == 200 && answer->body == R"("Hello from qwen2.5-7b-instruct")";
  };
  const auto run_bare = [&] {
    auto answer = support::http_request(bare);
    return answer && answer->status == 200;
  };

  for (int i = 0; i < 5; ++i) {  // warms the connection paths on both sides; not counted
    run_command();
    run_bare();
  }
  std::vector<double> command_ms, bare_ms;
  bool failed = false;
  for (int i = 0; i < calls && !failed; ++i) {
    const double a = i % 2 ? time_ms(run_command) : time_ms(run_bare);
    const double b = i % 2 ? time_ms(run_bare) : time_ms(run_command);
    failed = a < 0 || b < 0;
    command_ms.push_back(i % 2 ? a : b);
    bare_ms.push_back(i % 2 ? b : a);
  }
  support::kill_process_group(child->pid, SIGKILL);
  ::waitpid(child->pid, nullptr, 0);
  if (failed) {
    std::printf("run_local_model_chat: the command or the bare request failed\n");
    return 0;
  }
  const double command = median(command_ms);
  const double base_ms = median(bare_ms);
  const double ratio = command / base_ms;
  constexpr double kTarget = 1.3;
  std::printf("run_local_model_chat through the command table beside a bare http_request, median of %d calls:\n"
              "  command %.3f ms, http_request %.3f ms, ratio %.2fx (target <= %.2fx) %s\n",
              calls, command, base_ms, ratio, kTarget, ratio <= kTarget ? "met" : "MISSED");
  return 0;
}
