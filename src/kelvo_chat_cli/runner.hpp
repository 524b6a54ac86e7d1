#pragma once
// Runs one chat program to its end, line by line, under a time limit.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova::kelvo_chat_cli {

inline constexpr std::chrono::seconds kDrainLimit{5};
inline constexpr std::size_t kOutputCap = std::size_t{64} << 20;

// A ready-to-run program: argv[0] is `program`, started with stdin on /dev/null in its own process group.
struct CliCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  // Set (value) or unset (nullopt) over the application's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

// Both streams as the sequence of their lines, each ending in exactly one "\n"; lines that were not UTF-8 are missing.
struct CliOutput {
  std::string out;
  std::string err;
  int wait_status = 0;
  bool succeeded() const;
};

// Called with each line (its "\n" included) on the thread that runs the command, stdout's before stderr's; it must
// not throw, since the child is still to be reaped.
using ProgressFn = std::function<void(std::string_view chunk)>;

struct RunnerLimits {
  std::chrono::milliseconds drain = kDrainLimit;  // per stream, once the program has ended
  std::size_t output_cap = kOutputCap;            // bytes per stream
};

// Once the program has ended, standard output is read until it closes or for `drain`, then standard error likewise
// for a `drain` of its own, so a background child that holds the pipes costs at most twice `drain`; standard error
// lines that come meanwhile are taken as they come. A program past `limit` has its process group killed; that
// answer, and that of a failed wait, comes at once, without reading on.
// Error texts: "Failed to start kelvo chat CLI: <cause>", "Failed to poll kelvo chat CLI: <cause>",
// "Kelvo chat CLI timed out after <limit> seconds", "Kelvo chat CLI output exceeded <cap> bytes".
// `stdout_lines`, when given, sees each standard-output line before `progress` does, so a caller can read the
// answer while the program still writes.
std::expected<CliOutput, std::string> run_with_timeout(const CliCommand& command, std::chrono::seconds limit,
                                                       const ProgressFn& progress = {},
                                                       const RunnerLimits& limits = {},
                                                       const ProgressFn& stdout_lines = {});

}  // namespace kova::kelvo_chat_cli
