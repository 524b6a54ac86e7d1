// subscription_status of the claude stand-in beside support::run_process of the same argv: what the status read adds
// is the lookup along PATH, the runner's line collection and the JSON read. Timed in alternation, round after round.
// Usage: subscriptions_bench [ROUNDS]   (default 200; other arguments, such as Google Benchmark flags, are ignored)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_chat_cli/subscriptions.hpp"
#include "support/process.hpp"

#include "timing.hpp"

namespace fs = std::filesystem;
using namespace kova;
using bench::Clock;
using bench::median;
using bench::time_ms;

int main(int argc, char** argv) {
  const int rounds = bench::count_argument(argc, argv, 200);

  char pattern[] = "/tmp/kova-subscriptions-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  fs::create_directories(root / "bin");
  fs::create_symlink(fs::path(KOVA_FAKES_DIR) / "claude", root / "bin" / "claude");
  const char* path = std::getenv("PATH");
  ::setenv("PATH", ((root / "bin").native() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  for (const char* name : {"FAKE_CLI_RECORD", "FAKE_CLI_STATUS", "FAKE_CLI_SIGNED_OUT"}) ::unsetenv(name);

  const std::vector<std::string> bare = {(root / "bin" / "claude").native(), "auth", "status", "--json"};
  const auto run_bare = [&] {
    auto result = support::run_process(bare, {}, kelvo_chat_cli::kStatusLimit);
    return result && result->exit_code == 0;
  };
  const auto run_status = [&] {
    auto status = kelvo_chat_cli::subscription_status("claude");
    return status && status->signed_in;
  };

  run_bare();  // warms the page cache for the interpreter; not counted
  run_status();
  std::vector<double> status_ms, bare_ms;
  bool failed = false;
  for (int i = 0; i < rounds && !failed; ++i) {
    const double a = i % 2 ? time_ms(run_status) : time_ms(run_bare);
    const double b = i % 2 ? time_ms(run_bare) : time_ms(run_status);
    failed = a < 0 || b < 0;
    status_ms.push_back(i % 2 ? a : b);
    bare_ms.push_back(i % 2 ? b : a);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  if (failed) {
    std::printf("subscription_status: the status read or the bare run failed\n");
    return 0;
  }
  const double status = median(status_ms);
  const double base = median(bare_ms);
  // The allowance is a ratio plus one poll interval of a runner that polls the program every 50 ms.
  constexpr double kRatio = 1.2;
  constexpr double kPollMs = 50;
  const double limit = base * kRatio + kPollMs;
  std::printf("subscription_status of the claude stand-in beside run_process of the same argv, median of %d rounds:\n"
              "  status %.1f ms, run_process %.1f ms, ratio %.2fx (target <= %.1fx + %.0f ms = %.1f ms) %s\n",
              rounds, status, base, status / base, kRatio, kPollMs, limit, status <= limit ? "met" : "MISSED");
  return 0;
}
