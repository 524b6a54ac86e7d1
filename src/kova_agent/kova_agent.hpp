#pragma once
// The Kova Agent: an outside program the page drives through seven commands. Every command has its capability
// verified by the Kova server first; the agent keeps its configuration, proposals and audit trail itself.
#include "core/state.hpp"
#include "kova_agent/zeltra.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::kova_agent {

using AgentJson = nlohmann::ordered_json;

// The host never stops an agent run; this only keeps the deadline arithmetic finite.
inline constexpr std::chrono::hours kKovaAgentRunLimit{24 * 365 * 10};
// Per stream; an agent that prints more than this has its output cut (a JSON answer then counts as invalid).
inline constexpr std::size_t kKovaAgentOutputCap = 16u << 20;

inline constexpr std::size_t kCodingModelMaxBytes = 200;
inline constexpr std::size_t kLmStudioUrlMaxBytes = 512;
inline constexpr std::size_t kCodingTaskMaxBytes = 8192;
inline constexpr std::size_t kProposalPathMaxBytes = 2048;
inline constexpr std::size_t kApprovalNoteMaxBytes = 2048;

struct KovaAgentLimits {
  std::chrono::milliseconds verify_timeout = kZeltraVerifyTimeout;
  std::size_t output_cap = kKovaAgentOutputCap;
};

struct KovaAgentRunResult {
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  bool succeeded() const { return exit_code == 0; }
};

struct KovaAgentStatus {
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> executable;
  AgentJson configuration;  // null when absent
};
AgentJson to_json(const KovaAgentStatus& status);

// KOVA_AGENT_BIN (when set to valid UTF-8, unchanged) or "kova-agent": a name with a directory part must be a regular
// file; a bare name is looked up along PATH, where an empty entry is the current directory. Looked up at every call.
std::optional<std::filesystem::path> resolve_kova_agent_executable();

// One run by argv (no shell), standard input empty, output captured up to `cap` bytes per stream, no time limit.
std::expected<KovaAgentRunResult, std::string> run_kova_agent(const std::filesystem::path& program,
                                                              const std::vector<std::string>& args,
                                                              std::size_t cap = kKovaAgentOutputCap);

// A run with "--output-json" appended; gives the one JSON value the agent printed or the agent's cleaned error.
std::expected<AgentJson, std::string> run_kova_agent_json(const std::filesystem::path& program,
                                                          std::vector<std::string> args,
                                                          std::size_t cap = kKovaAgentOutputCap);

// Runs agent work the way the commands do: a failure that escapes the work becomes
// "Kova Agent <kind> task failed: <cause>" instead of the command's generic failure.
template <typename F>
auto run_kova_agent_work(std::string_view kind, F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& e) {
    return std::unexpected("Kova Agent " + std::string(kind) + " task failed: " + e.what());
  } catch (...) {
    return std::unexpected("Kova Agent " + std::string(kind) + " task failed: unknown failure");
  }
}

std::expected<KovaAgentStatus, std::string> get_kova_agent_status(core::ConfigState& state, const std::string& capability,
                                                                  const KovaAgentLimits& limits = {});
std::expected<AgentJson, std::string> configure_kova_agent(core::ConfigState& state, const std::string& capability,
                                                           const std::string& provider, const std::string& model,
                                                           const std::optional<std::string>& lm_studio_base_url,
                                                           const KovaAgentLimits& limits = {});
std::expected<AgentJson, std::string> run_kova_agent_task(core::ConfigState& state, const std::string& capability,
                                                          const std::string& task,
                                                          const std::vector<std::string>& context_paths,
                                                          const KovaAgentLimits& limits = {});
std::expected<AgentJson, std::string> list_kova_agent_proposals(core::ConfigState& state, const std::string& capability,
                                                                const KovaAgentLimits& limits = {});
std::expected<AgentJson, std::string> list_kova_agent_audit(core::ConfigState& state, const std::string& capability,
                                                            const KovaAgentLimits& limits = {});
std::expected<void, std::string> apply_kova_agent_proposal(core::ConfigState& state, const std::string& capability,
                                                           const std::string& proposal_path,
                                                           const std::optional<std::string>& note,
                                                           const KovaAgentLimits& limits = {});
std::expected<void, std::string> record_kova_agent_proposal_decision(core::ConfigState& state,
                                                                     const std::string& capability,
                                                                     const std::string& proposal_path,
                                                                     const std::string& decision,
                                                                     const std::optional<std::string>& note,
                                                                     const KovaAgentLimits& limits = {});

// The shared part of the proposal commands: checks, then one plain run of `flag` on the proposal.
std::expected<void, std::string> run_kova_agent_decision(core::ConfigState& state, const std::string& capability,
                                                         std::string_view flag, const std::string& proposal_path,
                                                         const std::optional<std::string>& note,
                                                         const KovaAgentLimits& limits = {});

}  // namespace kova::kova_agent
