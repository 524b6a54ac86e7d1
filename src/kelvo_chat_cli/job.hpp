#pragma once
// One chat prompt run through a local coding command-line program, from the page's arguments to the answer.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelvo_chat_cli/command.hpp"
#include "kelvo_chat_cli/images.hpp"
#include "kelvo_chat_cli/runner.hpp"

namespace kova::kelvo_chat_cli {

inline constexpr std::chrono::seconds kKelvoChatLimit{1800};
inline constexpr std::string_view kProgressEvent = "kelvo-chat-progress";

using EmitFn = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;
// Holds the job back while the pages are behind with its progress, at most until the given instant.
using WaitForRoomFn = std::function<void(std::chrono::steady_clock::time_point until)>;

struct KelvoChatRequest {
  std::string model_name;
  std::string prompt;
  std::optional<std::string> mcp_api_key;
  std::optional<std::string> mcp_pat;
  std::optional<std::vector<KelvoImageInput>> images;
};

// What the job takes from the application: the configured server URL (copied by the caller), the event emitter
// with its wait for the pages, and the wexil lookup.
struct KelvoChatContext {
  std::string server_url;
  EmitFn emit;
  WaitForRoomFn wait_for_room;
  ProgramLookup find_wexil;
  std::chrono::seconds limit = kKelvoChatLimit;
  std::chrono::seconds registration_limit = kRegistrationLimit;
  RunnerLimits runner;
};

// Runs the job on the calling thread, which it blocks until the program has ended; each output line of a claude or
// codex job is emitted as "kelvo-chat-progress" {"chunk": line}, and while the pages are behind the job waits for
// them, but never past its limit. A job that throws answers "Kelvo chat task failed: <what>".
std::expected<std::string, std::string> run_kelvo_chat_model(const KelvoChatRequest& request,
                                                            const KelvoChatContext& context);

}  // namespace kova::kelvo_chat_cli
