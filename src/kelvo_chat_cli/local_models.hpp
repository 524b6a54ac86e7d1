#pragma once
// Chat with a language model served on this machine by Ollama or LM Studio: the models both offer, and one whole
// conversation sent to one of them, over HTTP with JSON bodies and without streaming.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/record.hpp"

namespace kova::kelvo_chat_cli {

inline constexpr std::string_view kOllamaSource = "ollama";
inline constexpr std::string_view kLmStudioSource = "lmstudio";
inline constexpr std::string_view kOllamaBase = "http://127.0.0.1:11434";
inline constexpr std::string_view kDefaultLmStudioBase = "http://127.0.0.1:1234";
inline constexpr std::string_view kLmStudioUrlVariable = "KOVA_LMSTUDIO_URL";
// Each list request, from connecting to the last byte; the two servers are asked one after the other.
inline constexpr std::chrono::seconds kModelListLimit{2};
inline constexpr std::chrono::seconds kLocalChatLimit{600};
// A server that answers without end must not fill our memory.
inline constexpr std::size_t kModelListBodyCap = std::size_t{8} << 20;
inline constexpr std::size_t kLocalChatBodyCap = std::size_t{64} << 20;

struct LocalModel {
  std::string source;  // kOllamaSource or kLmStudioSource
  std::string name;
};

struct LocalMessage {
  std::string role;
  std::string content;
};

// A message as the page sends it: {"role", "content"} (other members ignored) or ["role", "content"].
extern const support::RecordSpec kLocalMessageSpec;
LocalMessage local_message_of(const support::Record& record);

struct LocalModelOptions {
  std::string ollama_base = std::string(kOllamaBase);
  std::chrono::milliseconds list_limit = kModelListLimit;
  std::chrono::milliseconds chat_limit = kLocalChatLimit;
  std::size_t list_body_cap = kModelListBodyCap;
  std::size_t chat_body_cap = kLocalChatBodyCap;
};

// KOVA_LMSTUDIO_URL trimmed, without its trailing "/" and then its trailing "/v1" runs; the default when empty.
std::string lm_studio_base();

// The text without its "<think>…</think>" blocks (an unclosed one runs to the end), trimmed.
std::string strip_think_blocks(std::string_view text);

// What the page is told of a request that failed before an answer came.
std::string local_model_connection_error(std::string_view source, bool timed_out, bool connecting);

// Ollama's models, then LM Studio's, in the servers' order; a server that fails in any way adds none.
std::vector<LocalModel> list_local_models(const LocalModelOptions& options = {});
nlohmann::ordered_json to_json(const std::vector<LocalModel>& models);

// The model's reply to the whole conversation, think blocks removed. The status decides as soon as it arrives: only
// a 2xx answer's body is read, and one past chat_body_cap is refused as too large.
std::expected<std::string, std::string> run_local_model_chat(std::string_view source, std::string_view model,
                                                             const std::vector<LocalMessage>& messages,
                                                             const LocalModelOptions& options = {});

}  // namespace kova::kelvo_chat_cli
