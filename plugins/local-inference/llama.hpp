#pragma once
// The "llama-inference" plugin: the interface of language-model inference inside the desktop process, to initialise
// a model, ask whether it is ready and run an inference over a conversation while the generated tokens stream to the
// page on a channel.
//
// This is a scaffold. The plugin sets up its state, but no model is ever loaded and nothing is generated: model
// files, an inference runtime, the token format on the channel and what the generation parameters do are not part of
// this build. initialize_model and run_inference therefore always fail with kScaffoldMessage, is_model_ready is
// always false, and nothing is ever sent on the token channel.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/host.hpp"
#include "framework/plugin.hpp"
#include "support/record.hpp"

namespace kova::local_inference {

inline constexpr std::string_view kPluginName = "llama-inference";
inline constexpr std::string_view kScaffoldMessage =
    "The llama-inference plugin (kova_local_inference) is a scaffold: it loads and runs no model; see the "
    "documentation comment at the top of plugins/local-inference/llama.hpp.";

struct ChatMessage {
  std::string role;
  std::string content;
};

struct GenerationParams {
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_output_tokens;
};

// How the page sends them: {"role", "content"}; {"temperature", "maxOutputTokens"}, both optional.
extern const support::RecordSpec kChatMessageSpec;
extern const support::RecordSpec kGenerationParamsSpec;
ChatMessage chat_message_of(const support::Record& record);
GenerationParams generation_params_of(const support::Record& record);

// The plugin's failure; its display text is the message.
struct Error {
  std::string message;
};

// The state of the loaded model: there is none to hold.
struct ModelState {};

// The plugin's managed state, one per application from its set-up to its exit.
class LlamaInference {
 public:
  explicit LlamaInference(framework::Host& app) : app_(&app) {}

  std::expected<void, Error> initialize_model();
  bool is_model_ready();
  std::expected<void, Error> run_inference(std::vector<ChatMessage> messages, GenerationParams params,
                                           framework::ChannelRef on_token);

 private:
  framework::Host* app_;
  std::mutex model_lock_;
  ModelState model_;
};

// The plugin, whose one set-up step places a LlamaInference in the application's managed state.
framework::Plugin init();

// The page commands' bodies. A body that fails abnormally answers "<operation> task panicked: <cause>".
std::expected<void, std::string> llama_initialize_model(framework::Host& app);
std::expected<bool, std::string> llama_is_model_ready(framework::Host& app);
std::expected<void, std::string> llama_run_inference(framework::Host& app, std::vector<ChatMessage> messages,
                                                     GenerationParams params, framework::ChannelRef on_token);

}  // namespace kova::local_inference
