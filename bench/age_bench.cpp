// Opening a store-sized age file at work factor 18 (scrypt derive and decrypt), beside `age -d` of
// the same file run through the pty helper, alternating, and OpenSSL's own scrypt at the same cost
// as a second yardstick. Each side runs in a process of its own, so the peak RSS is that side's.
// Targets: ours <= 1.2x the command line, peak RSS <= 300 MiB. Printed, never judged.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/age.hpp"
#include "support/fs.hpp"
#include "support/process.hpp"

extern char** environ;

namespace {

using namespace kova::support;
namespace fs = std::filesystem;

constexpr std::string_view kPassphrase = "olmu-crawbin-tevok-rundy-k9-holme-quivernabt";
constexpr int kRounds = 5;
constexpr double kTargetRatio = 1.2;
constexpr double kTargetRssMiB = 300;

struct Run {
  double seconds = 0;
  double peak_rss_mib = 0;
  bool ok = false;
};

// Runs `work` in a forked child and reports its wall time, peak RSS and whether it exited 0.
template <typename Work>
Run in_child(Work work) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return {};
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), usage.ru_maxrss / 1024.0,
          WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// The pty helper's rusage covers the age it waited for, so the peak is the larger of the two.
Run command_line_open(const std::string& file) {
  const std::string helper = KOVA_SOURCE_DIR "/tests/support/age_pty.py";
  std::vector<std::string> args = {"python3", helper, "age", "-d", "-o", "/dev/null", file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"AGE_PTY_PASSPHRASE=" + std::string(kPassphrase)};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  // The helper echoes the terminal's prompts to stderr; they are no figure.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {};
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return {};
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), usage.ru_maxrss / 1024.0,
          WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

double median(std::vector<Run> runs, double Run::*field) {
  std::vector<double> values;
  for (const auto& r : runs) {
    if (r.ok) values.push_back(r.*field);
  }
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_StoreOpenVsCommandLine(benchmark::State& state) {
  if (!find_on_path("age")) {
    state.SkipWithError("the age command line is not installed");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("kova-age-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "secrets.age";
  const std::string secrets =
      R"({"local_control_server_token":")" + std::string(110, 't') + R"(","pat":")" + std::string(40, 'p') + R"("})";
  auto encrypted = age_encrypt_passphrase(secrets, kPassphrase, kAgeDefaultWorkFactor);
  if (!encrypted || !atomic_write(path, *encrypted, 0600)) {
    state.SkipWithError("could not write the store file");
    return;
  }

  auto ours = [&] {
    return in_child([&] {
      auto file = read_file(path);
      if (!file) return false;
      auto plain = age_decrypt_passphrase(*file, kPassphrase);
      return plain && *plain == secrets;
    });
  };
  auto openssl_scrypt = [] {
    return in_child([] {
      unsigned char key[32];
      return EVP_PBE_scrypt(kPassphrase.data(), kPassphrase.size(), reinterpret_cast<const unsigned char*>("salt"), 4,
                            1ull << kAgeDefaultWorkFactor, 8, 1, 1ull << 30, key, sizeof key) == 1;
    });
  };

  std::vector<Run> ours_runs, cli_runs, openssl_runs;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // Alternating the order spreads any drift of the machine over every side.
      if (round % 2 == 0) {
        ours_runs.push_back(ours());
        cli_runs.push_back(command_line_open(path.string()));
      } else {
        cli_runs.push_back(command_line_open(path.string()));
        ours_runs.push_back(ours());
      }
      openssl_runs.push_back(openssl_scrypt());
    }
  }
  fs::remove_all(dir);

  const double ours_s = median(ours_runs, &Run::seconds);
  const double cli_s = median(cli_runs, &Run::seconds);
  const double ours_rss = median(ours_runs, &Run::peak_rss_mib);
  const double ratio = cli_s > 0 ? ours_s / cli_s : 0;
  state.counters["ours_s"] = ours_s;
  state.counters["age_cli_s"] = cli_s;
  state.counters["openssl_scrypt_s"] = median(openssl_runs, &Run::seconds);
  state.counters["ratio"] = ratio;
  state.counters["ours_rss_MiB"] = ours_rss;
  state.counters["age_cli_rss_MiB"] = median(cli_runs, &Run::peak_rss_mib);

  std::printf("store open at work factor %d, median of %d alternating runs:\n", kAgeDefaultWorkFactor, kRounds);
  auto show = [](const char* name, const std::vector<Run>& runs) {
    std::printf("  %-22s", name);
    for (const auto& r : runs) std::printf(r.ok ? " %6.3f s/%4.0f MiB" : "   failed        ", r.seconds, r.peak_rss_mib);
    std::printf("\n");
  };
  show("ours (derive+decrypt)", ours_runs);
  show("age -d via pty", cli_runs);
  show("OpenSSL scrypt alone", openssl_runs);
  std::printf("  ratio %.2fx (target <= %.1fx): %s; peak RSS %.0f MiB (target <= %.0f MiB): %s\n", ratio, kTargetRatio,
              ratio > 0 && ratio <= kTargetRatio ? "met" : "MISSED", ours_rss, kTargetRssMiB,
              ours_rss > 0 && ours_rss <= kTargetRssMiB ? "met" : "MISSED");
}
BENCHMARK(BM_StoreOpenVsCommandLine)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
