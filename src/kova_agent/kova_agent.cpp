/*
 * Runs the outside agent program for the page's commands and turns what it prints into JSON or one
 * error sentence. Commands share a path: verify_zeltra_capability asks the Kova server first, then
 * inputs are checked, the executable is looked up, arguments are built with add_flag where values
 * are involved, and the run goes through run_kova_agent, usually by way of run_kova_agent_json. In
 * the commands verification precedes every launch, so a refused capability starts no process. No
 * state is kept here between calls; the ConfigState passed in serves only the verification and the
 * task's workspace.
 */
#include "kova_agent/kova_agent.hpp"

#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "support/unicode.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace kova::kova_agent {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNotFound = "Kova Agent was not found.";

bool is_blank(std::string_view text) { return support::trim(text).empty(); }
// An argument reaches a program as a NUL-terminated string, so a value with a NUL inside would
// arrive cut short; the commands refuse such values before building arguments.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A value the page chose is glued to its flag when it starts with "-", so the agent cannot read it as an option.
void add_flag(std::vector<std::string>& args, std::string_view flag, const std::string& value) {
  // A value "-x" for "--note" gives the single argument "--note=-x", while "ok" gives two,
  // "--note" and "ok". Only the first character counts, so "a-b" also takes the two-argument form.
  if (value.starts_with('-')) {
    args.push_back(std::string(flag) + "=" + value);
  } else {
    args.emplace_back(flag);
    args.push_back(value);
  }
}

std::expected<fs::path, std::string> find_agent(std::string_view not_found) {
  auto executable = resolve_kova_agent_executable();
  if (!executable) return std::unexpected(std::string(not_found));
  return *executable;
}

// Error output is decoded, trimmed and capped by trim_zeltra_output first, so output of nothing
// but white space counts as empty and yields the fallback instead of a blank error.
std::string cleaned_error_or(const KovaAgentRunResult& run, std::string_view fallback) {
  std::string text = trim_zeltra_output(run.err);
  return text.empty() ? std::string(fallback) : text;
}

// The JSON commands without arguments of their own: verify, find the agent, one JSON run of `flag`.
std::expected<AgentJson, std::string> simple_json_command(core::ConfigState& state, const std::string& capability,
                                                          std::string_view flag, std::string_view kind,
                                                          const KovaAgentLimits& limits) {
  if (auto verified = verify_zeltra_capability(state, capability, limits.verify_timeout); !verified)
    return std::unexpected(verified.error());
  auto executable = find_agent(kNotFound);
  if (!executable) return std::unexpected(executable.error());
  // The lambda holds references to locals, which works because run_kova_agent_work calls it before
  // returning. Only exceptions thrown by the run are reworded with `kind`; those of the
  // verification above pass through unchanged.
  return run_kova_agent_work(
      kind, [&] { return run_kova_agent_json(*executable, {std::string(flag)}, limits.output_cap); });
}

}  // namespace

AgentJson to_json(const KovaAgentStatus& status) {
  return {{"installed", status.installed},
          {"version", status.version ? AgentJson(*status.version) : AgentJson(nullptr)},
          {"executable", status.executable ? AgentJson(*status.executable) : AgentJson(nullptr)},
          {"configuration", status.configuration}};
}

std::optional<fs::path> resolve_kova_agent_executable() {
  const char* value = std::getenv("KOVA_AGENT_BIN");
  return support::resolve_program(value && support::is_valid_utf8(value) ? std::string_view(value) : "kova-agent");
}

std::expected<KovaAgentRunResult, std::string> run_kova_agent(const fs::path& program,
                                                              const std::vector<std::string>& args, std::size_t cap) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program.native());
  argv.insert(argv.end(), args.begin(), args.end());
  // An error here means the run gave no result at all. An agent that exits with a failure code
  // still comes back as a KovaAgentRunResult, so callers have to test succeeded() themselves.
  auto run = support::run_process(argv, {}, kKovaAgentRunLimit, cap);
  if (!run) return std::unexpected("Failed to start Kova Agent: " + run.error());
  // The fields are filled by position and must follow the order of KovaAgentRunResult; the two
  // trailing flags are both bool, so the compiler would not notice them swapped.
  return KovaAgentRunResult{run->exit_code, run->signal,           std::move(run->out),
                            std::move(run->err), run->out_truncated, run->err_truncated};
}

std::expected<AgentJson, std::string> run_kova_agent_json(const fs::path& program, std::vector<std::string> args,
                                                          std::size_t cap) {
  args.emplace_back("--output-json");
  auto run = run_kova_agent(program, args, cap);
  if (!run) return std::unexpected(run.error());
  // The exit status is judged before the output: a failed run reports the agent's own error text
  // even when its standard output was cut or is not JSON. A run without an exit code fails here
  // too, as an empty exit_code does not equal 0.
  if (!run->succeeded()) return std::unexpected(cleaned_error_or(*run, "Kova Agent rejected the request."));
  // A cut answer may still parse (a long number, say) and would then be a different value.
  if (run->out_truncated) return std::unexpected(std::string("Kova Agent returned an invalid response."));
  auto value = support::parse_ordered_json_strict(run->out);
  if (!value) return std::unexpected(std::string("Kova Agent returned an invalid response."));
  return std::move(*value);
}

std::expected<KovaAgentStatus, std::string> get_kova_agent_status(core::ConfigState& state, const std::string& capability,
                                                                  const KovaAgentLimits& limits) {
  if (auto verified = verify_zeltra_capability(state, capability, limits.verify_timeout); !verified)
    return std::unexpected(verified.error());
  // A missing agent is a normal answer here, not an error, so this skips find_agent and returns
  // the default status: not installed, no version, null configuration.
  auto executable = resolve_kova_agent_executable();
  if (!executable) return KovaAgentStatus{};

  KovaAgentStatus status;
  status.installed = true;
  // The version is optional: a nonzero exit or blank output leaves it unset and the status goes
  // on. The configuration further down is required, and a failed run or invalid JSON there fails
  // the whole command.
  auto version = run_kova_agent(*executable, {"--version"}, limits.output_cap);
  if (!version) return std::unexpected(version.error());
  if (version->succeeded()) {
    std::string text = trim_zeltra_output(version->out);
    if (!text.empty()) status.version = std::move(text);
  }

  auto configuration = run_kova_agent_work(
      "status", [&] { return run_kova_agent_json(*executable, {"--status"}, limits.output_cap); });
  if (!configuration) return std::unexpected(configuration.error());
  status.configuration = std::move(*configuration);

  // This is a fresh lookup, so if the program has gone since the first one, `executable` stays
  // empty while `installed` remains true.
  if (auto again = resolve_kova_agent_executable()) status.executable = support::lossy_path_text(*again);
  return status;
}

std::expected<AgentJson, std::string> configure_kova_agent(core::ConfigState& state, const std::string& capability,
                                                           const std::string& provider, const std::string& model,
                                                           const std::optional<std::string>& lm_studio_base_url,
                                                           const KovaAgentLimits& limits) {
  if (auto verified = verify_zeltra_capability(state, capability, limits.verify_timeout); !verified)
    return std::unexpected(verified.error());
  if (provider != "openai" && provider != "lmstudio")
    return std::unexpected(std::string("Coding provider must be openai or lmstudio."));
  // The limit counts bytes, not characters: a model name of 200 bytes passes, but 150 two-byte
  // letters make 300 bytes and are refused.
  if (is_blank(model) || model.size() > kCodingModelMaxBytes || has_nul(model))
    return std::unexpected(std::string("Coding model must be a valid model identifier."));
  if (lm_studio_base_url && (lm_studio_base_url->size() > kLmStudioUrlMaxBytes || has_nul(*lm_studio_base_url)))
    return std::unexpected(std::string("LM Studio URL is invalid."));
  auto executable = find_agent("Kova Agent was not found. Install it before configuring Zeltra.");
  if (!executable) return std::unexpected(executable.error());

  std::vector<std::string> args = {"--configure"};
  add_flag(args, "--coding-provider", provider);
  add_flag(args, "--coding-model", model);
  if (lm_studio_base_url && !is_blank(*lm_studio_base_url)) add_flag(args, "--lmstudio-base-url", *lm_studio_base_url);
  // Moving `args` out inside the lambda works because run_kova_agent_work calls the work exactly
  // once.
  return run_kova_agent_work("configuration",
                             [&] { return run_kova_agent_json(*executable, std::move(args), limits.output_cap); });
}

std::expected<AgentJson, std::string> run_kova_agent_task(core::ConfigState& state, const std::string& capability,
                                                          const std::string& task,
                                                          const std::vector<std::string>& context_paths,
                                                          const KovaAgentLimits& limits) {
  if (auto verified = verify_zeltra_capability(state, capability, limits.verify_timeout); !verified)
    return std::unexpected(verified.error());
  if (is_blank(task) || task.size() > kCodingTaskMaxBytes || has_nul(task))
    return std::unexpected(std::string("Coding task must be between 1 and 8192 characters."));
  // The workspace has to be settled before the context paths, which are resolved and checked
  // against it; the agent is looked up last, so a bad selection is reported before a missing
  // program.
  auto workspace = active_zeltra_workspace(state);
  if (!workspace) return std::unexpected(workspace.error());
  auto relative_paths = validate_zeltra_context_paths(*workspace, context_paths);
  if (!relative_paths) return std::unexpected(relative_paths.error());
  auto executable = find_agent("Kova Agent was not found. Install it before starting a task.");
  if (!executable) return std::unexpected(executable.error());

  // Joins the checked paths into one value: "src/a.c" and "b.h" become "src/a.c,b.h". The comma is
  // a clear separator since validate_zeltra_context_paths refuses any path holding one, and it
  // also refuses an empty list, so `context` has at least one path.
  std::string context;
  for (const auto& path : *relative_paths) {
    if (!context.empty()) context += ',';
    context += path;
  }
  std::vector<std::string> args;
  add_flag(args, "--coding-task", task);
  add_flag(args, "--workspace", support::lossy_path_text(*workspace));
  add_flag(args, "--context", context);
  return run_kova_agent_work("coding",
                             [&] { return run_kova_agent_json(*executable, std::move(args), limits.output_cap); });
}

std::expected<AgentJson, std::string> list_kova_agent_proposals(core::ConfigState& state, const std::string& capability,
                                                                const KovaAgentLimits& limits) {
  // The kind only feeds the error text, as in "Kova Agent proposal list task failed: ..."; the
  // flag is what selects the command.
  return simple_json_command(state, capability, "--list-proposals", "proposal list", limits);
}

std::expected<AgentJson, std::string> list_kova_agent_audit(core::ConfigState& state, const std::string& capability,
                                                            const KovaAgentLimits& limits) {
  return simple_json_command(state, capability, "--list-audit", "audit", limits);
}

std::expected<void, std::string> run_kova_agent_decision(core::ConfigState& state, const std::string& capability,
                                                         std::string_view flag, const std::string& proposal_path,
                                                         const std::optional<std::string>& note,
                                                         const KovaAgentLimits& limits) {
  if (auto verified = verify_zeltra_capability(state, capability, limits.verify_timeout); !verified)
    return std::unexpected(verified.error());
  if (proposal_path.empty() || proposal_path.size() > kProposalPathMaxBytes || has_nul(proposal_path))
    return std::unexpected(std::string("Proposal path is invalid."));
  if (note && (note->size() > kApprovalNoteMaxBytes || has_nul(*note)))
    return std::unexpected(std::string("Approval note is too long."));
  auto executable = find_agent(kNotFound);
  if (!executable) return std::unexpected(executable.error());

  std::vector<std::string> args;
  add_flag(args, flag, proposal_path);
  // A blank note is dropped rather than sent, so the agent sees no --note at all.
  if (note && !is_blank(*note)) add_flag(args, "--note", *note);
  // Only the exit status matters for a decision: the run goes without --output-json, and whatever
  // the agent prints on success is dropped.
  return run_kova_agent_work("proposal", [&]() -> std::expected<void, std::string> {
    auto run = run_kova_agent(*executable, args, limits.output_cap);
    if (!run) return std::unexpected(run.error());
    if (!run->succeeded()) return std::unexpected(cleaned_error_or(*run, "Kova Agent rejected the proposal action."));
    return {};
  });
}

std::expected<void, std::string> apply_kova_agent_proposal(core::ConfigState& state, const std::string& capability,
                                                           const std::string& proposal_path,
                                                           const std::optional<std::string>& note,
                                                           const KovaAgentLimits& limits) {
  return run_kova_agent_decision(state, capability, "--apply-proposal", proposal_path, note, limits);
}

std::expected<void, std::string> record_kova_agent_proposal_decision(core::ConfigState& state,
                                                                     const std::string& capability,
                                                                     const std::string& proposal_path,
                                                                     const std::string& decision,
                                                                     const std::optional<std::string>& note,
                                                                     const KovaAgentLimits& limits) {
  // The decision word is turned into a flag before anything else, so an unknown word, "Approved"
  // included, fails without a request to the server. Applying is a separate command,
  // apply_kova_agent_proposal, and not a decision word.
  std::string_view flag;
  if (decision == "approved") {
    flag = "--approve-proposal";
  } else if (decision == "rejected") {
    flag = "--reject-proposal";
  } else {
    return std::unexpected(std::string("Proposal decision must be approved or rejected."));
  }
  return run_kova_agent_decision(state, capability, flag, proposal_path, note, limits);
}

}  // namespace kova::kova_agent
