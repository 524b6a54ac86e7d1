#pragma once
// The local coding agent `wexil`: finding it, asking its version, and one-shot runs.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kova::local_coding_agent {

inline constexpr std::chrono::seconds kVersionProbeLimit{10};
inline constexpr std::chrono::seconds kRunLimit{300};
inline constexpr std::chrono::seconds kOutputCollectLimit{5};
inline constexpr std::chrono::milliseconds kRunPollInterval{100};
inline constexpr std::size_t kRunOutputCap = 16u << 20;

// KOVA_WEXIL_BIN when it is set to valid UTF-8 (exactly as given), else "wexil".
std::string resolve_wexil_binary();

// The program named by resolve_wexil_binary: a path with a directory part when it is a regular file, else the first
// regular file of that name along PATH (an empty entry is the current directory).
std::optional<std::filesystem::path> resolve_wexil_executable();

struct WexilStatus {
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> executable;
};
nlohmann::ordered_json to_json(const WexilStatus& status);

struct LocalCodingAgentStatus {
  bool available = false;
  std::optional<std::string> executable;
  std::optional<std::string> version;
};
nlohmann::ordered_json to_json(const LocalCodingAgentStatus& status);

WexilStatus get_wexil_status(std::chrono::milliseconds probe_limit = kVersionProbeLimit);
LocalCodingAgentStatus check_local_coding_agent_available(std::chrono::milliseconds probe_limit = kVersionProbeLimit);

struct RunLimits {
  std::chrono::milliseconds run = kRunLimit;
  std::chrono::milliseconds collect = kOutputCollectLimit;  // per stream, once the program has ended
  // Per stream, against memory: an answer or error text that would be longer fails the run rather than come back
  // cut.
  std::size_t output_cap = kRunOutputCap;
};

// Runs one prompt through `wexil run -q -c DIR PROMPT` and gives its trimmed answer or its error text.
std::expected<std::string, std::string> run_local_coding_agent(const std::string& prompt,
                                                               const std::string& working_dir,
                                                               const RunLimits& limits = {});

}  // namespace kova::local_coding_agent
