#include "app/dispatch.hpp"
#include "fakes/page_call.hpp"
#include "support/test_env.hpp"
#include "support/age.hpp"
#include "support/secret_store.hpp"

#include <future>

namespace kova::app {
namespace {

// Runs one call through the table and waits for its one answer.
std::optional<test::Answer> call(core::ConfigState& state, const std::string& command, const Json& args) {
  static test::FakeHost host;
  return test::page_call(state, host, command, args);
}

using Dispatch = test::TempHome;

TEST_F(Dispatch, TableHoldsEveryNameOnceWithItsKind) {
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (const auto& entry : command_table()) {
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name << " twice";
    sync += entry.kind == CommandKind::Sync;
  }
  EXPECT_EQ(names.size(), 96u);
  EXPECT_EQ(sync, 58u);
}

TEST_F(Dispatch, NamesMatchExactly) {
  core::ConfigState state(false);
  state.config.value.server_url = "http://configured.test";
  EXPECT_FALSE(call(state, "GET_SERVER_URL", Json::object()));
  EXPECT_FALSE(call(state, "get_server_url ", Json::object()));
  EXPECT_FALSE(call(state, "", Json::object()));
  auto answer = call(state, "get_server_url", Json::object());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"("http://configured.test")");
}

TEST_F(Dispatch, ArgumentDecodingTable) {
  const struct {
    const char* command;
    const char* args;
    bool accepted;
    const char* key;  // the key the rejection names
  } cases[] = {
      {"spawn_terminal_session", R"({"sessionId": "s", "cols": 80.0, "rows": 24})", false, "cols"},
      {"spawn_terminal_session", R"({"sessionId": "s", "cols": 80.5, "rows": 24})", false, "cols"},
      {"spawn_terminal_session", R"({"sessionId": "s", "cols": -1, "rows": 24})", false, "cols"},
      {"spawn_terminal_session", R"({"sessionId": "s", "cols": 65536, "rows": 24})", false, "cols"},
      {"spawn_terminal_session", R"({"sessionId": "s", "cols": "80", "rows": 24})", false, "cols"},
      {"spawn_terminal_session", R"({"sessionId": "s", "cols": 8e1, "rows": 24})", false, "cols"},
      {"spawn_terminal_session", R"({"sessionId": "s", "cols": 80, "rows": null})", false, "rows"},
      {"spawn_terminal_session", R"({"sessionId": "s", "cols": 0, "rows": 0})", true, nullptr},
      {"spawn_terminal_session", R"({"sessionId": "s", "cols": 65535, "rows": 1})", true, nullptr},
      {"resize_terminal_session", R"({})", false, "sessionId"},
      {"resize_terminal_session", R"([1, 2, 3])", false, "sessionId"},
      {"close_terminal_session", R"({"sessionId": "s", "url": 5})", true, nullptr},
      {"set_kelvo_mcp_pat", R"({})", true, nullptr},
      {"set_kelvo_mcp_pat", R"({"pat": null})", true, nullptr},
      {"set_kelvo_mcp_pat", R"({"pat": 5})", false, "pat"},
      {"set_kelvo_mcp_pat", R"({"pat": ["x"]})", false, "pat"},
      {"local_store_save_conversation",
       R"({"chatSessionId": "c", "title": "t", "timeCreated": "a", "timeUpdated": "b", "payload": null})", true, nullptr},
      {"local_store_save_conversation", R"({"chatSessionId": "c", "title": "t", "timeCreated": "a", "timeUpdated": "b"})",
       false, "payload"},
      {"run_kova_agent_task", R"({"capability": "c", "task": "t", "contextPaths": ["a", 1]})", false, "contextPaths"},
      {"run_kova_agent_task", R"({"capability": "c", "task": "t", "contextPaths": []})", true, nullptr},
      {"proxy_fetch_page", R"({"url": "u", "proxy": {"protocol": "http", "host": "h", "port": 70000}})", false, "proxy"},
      {"proxy_fetch_page", R"({"url": "u", "proxy": {"protocol": "http", "host": "h"}})", false, "proxy"},
      {"proxy_fetch_page", R"({"url": "u", "proxy": {"protocol": "http", "host": "h", "port": 8080, "username": null}})",
       true, nullptr},
      {"run_kelvo_chat_model", R"({"modelName": "m", "prompt": "p", "images": [{"fileId": "f", "dataBase64": "d"}]})",
       false, "images"},
      {"run_kelvo_chat_model", R"({"modelName": "m", "prompt": "p", "images": null})", true, nullptr},
      {"llama_run_inference", R"({"messages": [], "generationParams": {}, "onToken": {"__kova_channel__": 3}})", true,
       nullptr},
      {"llama_run_inference", R"({"messages": [], "generationParams": {"maxOutputTokens": -1}, "onToken": {"__kova_channel__": 3}})",
       false, "generationParams"},
      {"llama_run_inference", R"({"messages": [], "generationParams": {}, "onToken": 3})", false, "onToken"},
      {"run_local_model_chat", R"({"source": "ollama", "model": "m", "messages": [{"role": "user"}]})", false, "messages"},
  };
  for (const auto& c : cases) {
    const CommandSpec* entry = find_command(c.command);
    ASSERT_TRUE(entry) << c.command;
    auto decoded = decode_args(entry->name, entry->args, Json::parse(c.args));
    EXPECT_EQ(decoded.has_value(), c.accepted) << c.command << " " << c.args;
    if (!c.accepted && !decoded) {
      const std::string prefix = "Invalid arguments for command " + std::string(c.command) + ": key \"" + c.key + "\": ";
      EXPECT_EQ(decoded.error().rfind(prefix, 0), 0u) << decoded.error();
    }
  }
}

TEST_F(Dispatch, RejectedArgumentsChangeNothing) {
  core::ConfigState state(false);
  state.config.value.kelvo_mcp_pat = "before";
  auto answer = call(state, "set_kelvo_mcp_pat", Json{{"pat", 42}});
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->status, 200);
  EXPECT_EQ(state.config.value.kelvo_mcp_pat, "before");
  EXPECT_FALSE(std::filesystem::exists(config_file()));

  answer = call(state, "set_kelvo_mcp_pat", Json::object());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(state.config.value.kelvo_mcp_pat, std::nullopt);
}

TEST_F(Dispatch, EchoAndAsynchronousRejection) {
  core::ConfigState state(false);
  auto echo = call(state, "send_folder_to_backend", Json{{"folderPath", ""}});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, R"("")");
  echo = call(state, "send_folder_to_backend", Json{{"folderPath", "/a \"b\""}});
  EXPECT_EQ(echo->body, R"("/a \"b\"")");

  auto missing = call(state, "subscription_status", Json::object());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_NE(missing->body.find("key \\\"provider\\\""), std::string::npos) << missing->body;
}

TEST_F(Dispatch, CommandsOfFeaturesNotInThisBuildSaySo) {
  core::ConfigState state(false);
  auto answer = call(state, "sales_agent_run_once", Json::object());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, R"("sales_agent_run_once is not available in this build")");
}

// The four store commands answer what the page sees: the value or null, a boolean, null; the store lies in the data
// directory of this test's home.
TEST_F(Dispatch, SalesAgentSecretCommands) {
  support::set_secret_store_work_factor(2);
  core::ConfigState state(false);
  const struct {
    const char* command;
    Json args;
    int status;
    const char* body;
  } steps[] = {
      {"sales_agent_get_secret", Json{{"key", "pat"}}, 200, "null"},
      {"sales_agent_has_secret", Json{{"key", "pat"}}, 200, "false"},
      {"sales_agent_set_secret", Json{{"key", "pat"}}, 400, nullptr},
      {"sales_agent_set_secret", Json{{"key", "pat"}, {"value", "p-1"}}, 200, "null"},
      {"sales_agent_get_secret", Json{{"key", "pat"}}, 200, R"("p-1")"},
      {"sales_agent_has_secret", Json{{"key", "pat"}}, 200, "true"},
      {"sales_agent_delete_secret", Json{{"key", 5}}, 400, nullptr},
      {"sales_agent_delete_secret", Json{{"key", "pat"}}, 200, "null"},
      {"sales_agent_has_secret", Json{{"key", "pat"}}, 200, "false"},
  };
  for (const auto& step : steps) {
    auto answer = call(state, step.command, step.args);
    ASSERT_TRUE(answer) << step.command;
    EXPECT_EQ(answer->status, step.status) << step.command << " " << step.args.dump() << ": " << answer->body;
    if (step.body) {
      EXPECT_EQ(answer->body, step.body) << step.command << " " << step.args.dump();
    }
  }
  EXPECT_TRUE(std::filesystem::exists(root_ / "data" / "kova-desktop" / "sales_agent" / "secrets.age"));
  support::set_secret_store_work_factor(support::kAgeDefaultWorkFactor);
}

}  // namespace
}  // namespace kova::app
