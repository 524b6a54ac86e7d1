/*
 * Puts the inference plugin's state into the application and runs the three page commands against
 * it. init builds the plugin whose set-up step stores one LlamaInference; each llama_ function
 * fetches that object through inference_of, inside a body that as_task runs. Set-up therefore has
 * to come before the first command. Whether the body returns an error or throws, the caller gets
 * plain text, and no standard exception leaves a command.
 */
#include "local_inference/llama.hpp"

#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace kova::local_inference {

// The field names are the same keys that chat_message_of reads, so the two change together. The
// header's extern declaration gives this constant external linkage, which the command table needs
// because it keeps a pointer to it.
const support::RecordSpec kChatMessageSpec{
    .name = "ChatMessage", .fields = {{"role", support::FieldKind::Text}, {"content", support::FieldKind::Text}}};

const support::RecordSpec kGenerationParamsSpec{
    .name = "GenerationParams",
    .fields = {{"temperature", support::FieldKind::Float, support::Presence::Optional},
               {"maxOutputTokens", support::FieldKind::U32, support::Presence::Optional}}};

namespace {

// Call this inside an as_task body: the throw then becomes an answer such as "initialize_model
// task panicked: state not managed: LlamaInference (the plugin was not set up)".
LlamaInference& inference_of(framework::Host& app) {
  auto inference = app.managed_state().get<LlamaInference>();
  // The managed state keeps it until the application ends, so the reference outlives the call.
  if (!inference) throw std::logic_error("state not managed: LlamaInference (the plugin was not set up)");
  return *inference;
}

// Runs one command's body; a body that throws answers as a failed task does.
template <typename T, typename Body>
std::expected<T, std::string> as_task(std::string_view operation, Body&& body) {
  try {
    auto result = body();
    // An error the body returns passes on as its bare message; only a thrown one gets the
    // operation's name in front.
    if (!result) return std::unexpected(std::move(result.error().message));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(operation) + " task panicked: " + e.what());
  } catch (...) {
    return std::unexpected(std::string(operation) + " task panicked: unknown failure");
  }
}

}  // namespace

ChatMessage chat_message_of(const support::Record& record) { return {record.text("role"), record.text("content")}; }

GenerationParams generation_params_of(const support::Record& record) {
  return {record.optional_number("temperature"), record.optional_integer("maxOutputTokens")};
}

std::expected<void, Error> LlamaInference::initialize_model() {
  return std::unexpected(Error{std::string(kScaffoldMessage)});
}

bool LlamaInference::is_model_ready() {
  std::lock_guard lock(model_lock_);
  return false;
}

// The arguments go unread: there is no model to give them to, so nothing is ever sent on the channel.
std::expected<void, Error> LlamaInference::run_inference([[maybe_unused]] std::vector<ChatMessage> messages,
                                                         [[maybe_unused]] GenerationParams params,
                                                         [[maybe_unused]] framework::ChannelRef on_token) {
  return std::unexpected(Error{std::string(kScaffoldMessage)});
}

framework::Plugin init() {
  return framework::Plugin{std::string(kPluginName), [](framework::Host& app) {
                             // The state is found again by its type, and it keeps a pointer to
                             // app, so app has to outlive it.
                             app.managed_state().manage(std::make_shared<LlamaInference>(app));
                           }};
}

std::expected<void, std::string> llama_initialize_model(framework::Host& app) {
  return as_task<void>("initialize_model", [&] { return inference_of(app).initialize_model(); });
}

std::expected<bool, std::string> llama_is_model_ready(framework::Host& app) {
  return as_task<bool>("is_model_ready",
                       [&] { return std::expected<bool, Error>(inference_of(app).is_model_ready()); });
}

std::expected<void, std::string> llama_run_inference(framework::Host& app, std::vector<ChatMessage> messages,
                                                     GenerationParams params, framework::ChannelRef on_token) {
  return as_task<void>("run_inference", [&] {
    // as_task calls the body exactly once, so moving out of the captured parameters is sound.
    return inference_of(app).run_inference(std::move(messages), std::move(params), std::move(on_token));
  });
}

}  // namespace kova::local_inference
