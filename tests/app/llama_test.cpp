// The local inference commands through the real command table, with the plugin set up on the fake host as the
// application sets it up.
#include "app/dispatch.hpp"
#include "fakes/page_call.hpp"
#include "local_inference/llama.hpp"

#include <gtest/gtest.h>

namespace kova::app {
namespace {

// The scaffold text as it stands in an answer body, quoted and escaped as a JSON string.
const std::string kScaffold = nlohmann::json(std::string(local_inference::kScaffoldMessage)).dump();

// Each test gets a new state and a new host without the plugin. A test that needs the plugin calls
// its setup first, and one leaves that out on purpose.
class LlamaCommands : public ::testing::Test {
 protected:
  test::Answer call(const std::string& command, const Json& args) {
    auto answer = test::page_call(state_, host_, command, args);
    EXPECT_TRUE(answer) << command;
    // A command that is not in the table records a failure and gives status -1, so callers can
    // compare an answer without testing an optional.
    return answer.value_or(test::Answer{-1, "not in the table"});
  }
  // Builds complete arguments, so a case varies only the part it is about. The token channel has
  // to be an object holding its id under this key; the decoding refuses a bare number.
  static Json inference_args(Json messages, Json params) {
    return Json{{"messages", std::move(messages)}, {"generationParams", std::move(params)},
                {"onToken", {{"__kova_channel__", 7u}}}};
  }

  core::ConfigState state_{false};
  test::FakeHost host_;
};

TEST_F(LlamaCommands, TheScaffoldLoadsNothingAndSendsNothing) {
  const auto plugin = local_inference::init();
  EXPECT_EQ(plugin.name, "llama-inference");
  plugin.setup(host_);
  // Setup places this object in the host's managed state. The commands depend on finding it there,
  // as the next test shows by omitting it.
  ASSERT_NE(host_.managed_state().get<local_inference::LlamaInference>(), nullptr);

  EXPECT_EQ(call("llama_is_model_ready", Json::object()), (test::Answer{200, "false"}));
  EXPECT_EQ(call("llama_initialize_model", Json::object()), (test::Answer{400, kScaffold}));
  // Asked again after the failed initialization, to show that the attempt did not make the model
  // count as ready.
  EXPECT_EQ(call("llama_is_model_ready", Json::object()), (test::Answer{200, "false"}));
  const Json messages = {{{"role", "system"}, {"content", "Be brief."}}, {{"role", "user"}, {"content", "Hi"}}};
  EXPECT_EQ(call("llama_run_inference", inference_args(messages, Json::object())), (test::Answer{400, kScaffold}));
  // 4294967295 is the largest 32-bit unsigned value, so these parameters pass the decoding and the
  // refusal comes from the command itself.
  const Json params = {{"temperature", 1}, {"maxOutputTokens", 4294967295u}};
  EXPECT_EQ(call("llama_run_inference", inference_args(messages, params)), (test::Answer{400, kScaffold}));
  EXPECT_TRUE(host_.emitted().empty()) << "something reached the token channel";

  // A second set-up keeps the first state.
  const auto first = host_.managed_state().get<local_inference::LlamaInference>();
  plugin.setup(host_);
  // Comparing addresses shows that the object was kept; a new object with equal contents would not
  // pass.
  EXPECT_EQ(host_.managed_state().get<local_inference::LlamaInference>(), first);
}

TEST_F(LlamaCommands, WithoutThePluginEveryCommandFailsAsATask) {
  const std::pair<const char*, Json> calls[] = {
      {"llama_initialize_model", Json::object()},
      {"llama_is_model_ready", Json::object()},
      {"llama_run_inference", inference_args(Json::array(), Json::object())},
  };
  // The loop pairs these names with the calls by index, so both lists need the same order. The
  // error texts use the names without the llama_ prefix.
  const char* operations[] = {"initialize_model", "is_model_ready", "run_inference"};
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    const test::Answer answer = call(calls[i].first, calls[i].second);
    EXPECT_EQ(answer.status, 400);
    const std::string text = nlohmann::json::parse(answer.body);
    // The missing state comes back as an ordinary 400 answer that names the operation and the
    // missing type, and the process carries on to the next call.
    EXPECT_TRUE(text.starts_with(std::string(operations[i]) + " task panicked: ")) << text;
    EXPECT_NE(text.find("LlamaInference"), std::string::npos) << text;
  }
}

TEST_F(LlamaCommands, ArgumentDecoding) {
  // With the plugin in place, an accepted case reaches the scaffold refusal instead of the error
  // for missing state.
  local_inference::init().setup(host_);
  const Json one = {{{"role", "user"}, {"content", "Hi"}}};
  const std::string prefix = "Invalid arguments for command llama_run_inference: ";
  // Accepted and refused cases both answer 400, so only the text tells them apart. For
  // maxOutputTokens, 4294967296 is one above the 32-bit range and is an invalid value, while 1.5
  // is an invalid type. Null, 0 and the unknown key topK are accepted. So is a temperature of
  // 1e300, although it is far beyond what a 32-bit float can hold.
  const struct {
    Json args;
    std::string error;  // after the prefix; empty: accepted (and answered with the scaffold text)
  } cases[] = {
      {inference_args({{{"role", "user"}}}, Json::object()), R"(key "messages": [0]: missing field `content`)"},
      {inference_args({Json::object()}, Json::object()), R"(key "messages": [0]: missing field `role`)"},
      {inference_args(Json::array({Json::array({"user", "Hi"})}), Json::object()),
       R"(key "messages": [0]: invalid type: sequence, expected struct ChatMessage)"},
      {inference_args(one, {{"maxOutputTokens", -1}}),
       R"(key "generationParams": maxOutputTokens: invalid value: integer `-1`, expected u32)"},
      {inference_args(one, {{"maxOutputTokens", 4294967296u}}),
       R"(key "generationParams": maxOutputTokens: invalid value: integer `4294967296`, expected u32)"},
      {inference_args(one, {{"maxOutputTokens", 1.5}}),
       R"(key "generationParams": maxOutputTokens: invalid type: floating point `1.5`, expected u32)"},
      {inference_args(one, {{"temperature", "warm"}}),
       R"(key "generationParams": temperature: invalid type: string "warm", expected f32)"},
      {inference_args(one, nullptr), R"(key "generationParams": invalid type: null, expected struct GenerationParams)"},
      {Json{{"messages", one}, {"onToken", {{"__kova_channel__", 7u}}}},
       R"(key "generationParams": missing required key)"},
      {Json{{"messages", one}, {"generationParams", Json::object()}}, R"(key "onToken": missing required key)"},
      {inference_args(one, {{"temperature", 1}, {"maxOutputTokens", nullptr}, {"topK", 40}}), ""},
      {inference_args(one, {{"temperature", 1e300}, {"maxOutputTokens", 0}}), ""},
  };
  for (const auto& c : cases) {
    const test::Answer answer = call("llama_run_inference", c.args);
    EXPECT_EQ(answer.status, 400) << c.args.dump();
    // The answer is parsed before comparing, so the expected texts can be written without a second
    // layer of JSON escaping.
    EXPECT_EQ(nlohmann::json::parse(answer.body), c.error.empty() ? std::string(local_inference::kScaffoldMessage)
                                                                  : prefix + c.error)
        << c.args.dump();
  }
}

}  // namespace
}  // namespace kova::app
