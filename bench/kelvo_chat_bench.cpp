// Start to answer of a codex chat job without tokens, beside support::run_process of the same stand-in argv: what
// the job adds to running the program is its set-up, the line splitting, the events and the parse. The two are
// timed in alternation, round after round, so a change in the machine's load falls on both alike.
// Usage: kelvo_chat_bench [ROUNDS]   (default 15; other arguments, such as Google Benchmark flags, are ignored)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo_chat_cli/job.hpp"
#include "support/process.hpp"

#include "timing.hpp"

namespace fs = std::filesystem;
using namespace kova;
using bench::Clock;
using bench::median;
using bench::time_ms;

int main(int argc, char** argv) {
  const int rounds = bench::count_argument(argc, argv, 15);

  char pattern[] = "/tmp/kova-chat-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  for (const char* sub : {"home", "config", "data", "tmp", "bin"}) fs::create_directories(root / sub);
  fs::create_symlink(fs::path(KOVA_FAKES_DIR) / "codex", root / "bin" / "codex");
  const char* path = std::getenv("PATH");
  ::setenv("PATH", ((root / "bin").native() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  ::unsetenv("FAKE_CLI_RECORD");
  ::unsetenv("FAKE_CLI_SIGNED_OUT");

  const std::vector<std::string> bare = {(root / "bin" / "codex").native(), "exec", "--json", "--skip-git-repo-check",
                                         "--cd", (root / "home").native(), "bench"};
  std::size_t events = 0;
  kelvo_chat_cli::KelvoChatContext context;
  context.server_url = "http://127.0.0.1:3000";
  context.emit = [&events](std::string_view, const nlohmann::ordered_json&) { ++events; };
  const kelvo_chat_cli::KelvoChatRequest request{"kova-local/codex", "bench", std::nullopt, std::nullopt, std::nullopt};
  const auto run_bare = [&] {
    auto result = support::run_process(bare, {}, kelvo_chat_cli::kKelvoChatLimit, std::size_t{64} << 20);
    return result && result->exit_code == 0;
  };
  const auto run_job = [&] {
    auto answer = kelvo_chat_cli::run_kelvo_chat_model(request, context);
    return answer && *answer == "codex answer: bench";
  };

  std::printf("start to answer of a codex job beside run_process of the same argv, median of %d alternating rounds\n",
              rounds);
  const std::pair<int, double> cases[] = {{1000, 1.10}, {10000, 1.25}};
  for (const auto& [lines, target] : cases) {
    const fs::path scenario = root / ("lines-" + std::to_string(lines) + ".jsonl");
    std::ofstream(scenario) << "{\"lines\": " << lines << "}\n";
    ::setenv("FAKE_CLI_SCENARIO", scenario.c_str(), 1);
    run_bare();  // warms the page cache for the interpreter; not counted
    run_job();
    std::vector<double> job_ms, bare_ms;
    events = 0;
    bool failed = false;
    for (int i = 0; i < rounds && !failed; ++i) {
      // Alternating which goes first spreads any drift over both.
      const double a = i % 2 ? time_ms(run_job) : time_ms(run_bare);
      const double b = i % 2 ? time_ms(run_bare) : time_ms(run_job);
      failed = a < 0 || b < 0;
      job_ms.push_back(i % 2 ? a : b);
      bare_ms.push_back(i % 2 ? b : a);
    }
    if (failed) {
      std::printf("  %6d lines: the stand-in or the job failed\n", lines);
      continue;
    }
    const double job = median(job_ms);
    const double base = median(bare_ms);
    const double ratio = job / base;
    std::printf("  %6d lines: job %.1f ms, run_process %.1f ms, ratio %.2fx (target <= %.2fx) %s; %zu events a job\n",
                lines, job, base, ratio, target, ratio <= target ? "met" : "MISSED",
                events / static_cast<std::size_t>(rounds));
    // The fastest round of each is the least disturbed by other work on the machine.
    const double job_min = *std::min_element(job_ms.begin(), job_ms.end());
    const double base_min = *std::min_element(bare_ms.begin(), bare_ms.end());
    std::printf("  %6s        fastest rounds: job %.1f ms, run_process %.1f ms, ratio %.2fx\n", "", job_min, base_min,
                job_min / base_min);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
