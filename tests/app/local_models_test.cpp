// The local-model and subscription commands through the real command table, as a page of the cloud origin reaches
// them, with the stand-ins of the servers and programs.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "fakes/local_models_server.hpp"
#include "fakes/page_call.hpp"
#include "framework/call_check.hpp"
#include "kelvo_chat_cli/subscriptions.hpp"
#include "support/env_guard.hpp"
#include "support/test_env.hpp"

namespace kova::app {
namespace {

namespace fs = std::filesystem;

// Runs the commands with fake programs from bin_ and, in tests that start them, fake model
// servers. Each test has its own state, host and home, but the sign-in registry is shared by the
// whole process and has to be emptied after each test.
class LocalModelCommands : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    env_.set("PATH", bin_.string() + ":/usr/bin:/bin");
    env_.set("FAKE_CLI_RECORD", (root_ / "record.jsonl").string());
    // The proxy variables are removed along with the fakes' settings, so the environment of the
    // test run does not decide how requests to the local servers travel.
    for (const char* name : {"KOVA_LMSTUDIO_URL", "FAKE_CLI_SIGNED_OUT", "FAKE_CLI_LOGIN", "FAKE_CLI_STATUS",
                             "FAKE_CLI_LOGOUT", "FAKE_CLI_SCENARIO", "http_proxy", "all_proxy", "HTTP_PROXY"}) {
      env_.set(name, std::nullopt);
    }
  }
  void TearDown() override {
    // A login answers while its program is still running. Ending the sign-ins comes before the
    // base tear-down, so no program from this test outlives its home directory or shows up in the
    // next test.
    kelvo_chat_cli::sign_in_registry().end_all();
    TempHome::TearDown();
  }
  void install(const char* name) const { fs::create_symlink(fs::path(KOVA_FAKES_DIR) / name, bin_ / name); }

  test::Answer call(const std::string& command, const Json& args) {
    auto answer = test::page_call(state_, host_, command, args);
    EXPECT_TRUE(answer) << command;
    return answer.value_or(test::Answer{-1, "not in the table"});
  }
  // The answer a page gets for this body: the framework's body parse, then the command.
  test::Answer call_body(const std::string& command, std::string_view body) {
    // Starting from raw text matters for the duplicate `content` case: a Json object holds one
    // value per key, so the call helper alone could not express it.
    auto args = framework::parse_call_body(command, body);
    // A body that fails to parse is answered with the parser's own status and text, and the
    // command is never reached.
    if (!args) return {args.error().status, framework::json_text(args.error().text)};
    return call(command, *args);
  }

  core::ConfigState state_{false};
  test::FakeHost host_;
  test::EnvGuard env_;
  fs::path bin_;
};

TEST_F(LocalModelCommands, MessageDecoding) {
  // Port 0 lets the system pick a free port, so the address has to be read back from the server
  // before it goes into the environment.
  test::LocalModelServers servers(root_, std::nullopt, 0);
  env_.set("KOVA_LMSTUDIO_URL", servers.lmstudio_base());
  const std::string head = R"({"source":"lmstudio","model":"m","messages":)";
  const std::string prefix = "Invalid arguments for command run_local_model_chat: ";
  // The duplicate field is found while the body is parsed, so its message names no key; the other
  // errors name the key and, for a fault in one message, its index from 0. A message may also be
  // an array read as role and content, so ["user","Hi"] passes while ["user"] has the wrong
  // length. Unknown members such as name are accepted.
  const struct {
    std::string messages;
    std::string error;  // after the prefix; empty: accepted
  } cases[] = {
      {R"([{"role":"user"}])", R"(key "messages": [0]: missing field `content`)"},
      {R"([{"content":"hi"}])", R"(key "messages": [0]: missing field `role`)"},
      {R"([{"role":"a","content":"b"},{}])", R"(key "messages": [1]: missing field `role`)"},
      {R"([{"role":"a","content":"b","content":"c"}])", "duplicate field `content`"},
      {R"([5])", R"(key "messages": [0]: invalid type: integer `5`, expected struct LocalMessage)"},
      {R"([{"role":1,"content":"b"}])", R"(key "messages": [0].role: invalid type: integer `1`, expected a string)"},
      {R"([["user"]])", R"(key "messages": [0]: invalid length 1, expected struct LocalMessage with 2 elements)"},
      {R"({"role":"user","content":"hi"})", R"(key "messages": invalid type: map, expected a sequence)"},
      {R"([["user","Hi"],{"role":"assistant","content":"Yo","name":"x","extra":{"a":[1]}}])", ""},
      {R"([])", ""},
  };
  for (const auto& c : cases) {
    const test::Answer answer = call_body("run_local_model_chat", head + c.messages + "}");
    if (c.error.empty()) {
      EXPECT_EQ(answer, (test::Answer{200, R"("Hello from m")"})) << c.messages;
    } else {
      EXPECT_EQ(answer.status, 400) << c.messages;
      EXPECT_EQ(nlohmann::json::parse(answer.body), prefix + c.error) << c.messages;
    }
  }
  // An empty message list is valid, which leaves the missing model as the only fault in this body.
  EXPECT_EQ(call_body("run_local_model_chat", R"({"source":"lmstudio","messages":[]})").body,
            framework::json_text(prefix + R"(key "model": missing required key)"));
  // Only the two accepted calls reached the server, each message with its two members alone.
  const auto requests = servers.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The array form of the first message has become an object here, and the second has lost name
  // and extra.
  EXPECT_EQ(requests[0]["body"],
            R"({"messages":[{"content":"Hi","role":"user"},{"content":"Yo","role":"assistant"}],)"
            R"("model":"m","stream":false})");
  EXPECT_EQ(requests[1]["body"], R"({"messages":[],"model":"m","stream":false})");
}

TEST_F(LocalModelCommands, ChatAndListThroughTheTable) {
  // Ollama answers at its own fixed address only; without that port free this test cannot stand in for it.
  if (!test::port_is_free(11434)) GTEST_SKIP() << "127.0.0.1:11434 is in use";
  test::LocalModelServers servers(root_, 11434, 0);
  // The address ends in /v1/ here and has no such ending in the other tests; both forms must lead
  // to the same server.
  env_.set("KOVA_LMSTUDIO_URL", servers.lmstudio_base() + "/v1/");
  // The prepared reply opens with a think block. The page is to receive only "Done.", without the
  // block or the blank line after it.
  servers.control({{"ollama /api/chat", {{"reply", "<think>\nplan\n</think>\n\nDone."}}}});
  EXPECT_EQ(call("list_local_models", Json::object()),
            (test::Answer{200, R"([{"source":"ollama","name":"llama3.2:3b"},)"
                               R"({"source":"lmstudio","name":"qwen2.5-7b-instruct"}])"}));
  const Json messages = {{{"role", "user"}, {"content", "Go"}}};
  EXPECT_EQ(call("run_local_model_chat", Json{{"source", "ollama"}, {"model", "llama3.2:3b"}, {"messages", messages}}),
            (test::Answer{200, R"("Done.")"}));
  // A model the server does not have becomes a 400 answer naming the model, not an empty reply.
  EXPECT_EQ(call("run_local_model_chat", Json{{"source", "ollama"}, {"model", "gone:1b"}, {"messages", Json::array()}}),
            (test::Answer{400, R"("Model not found: gone:1b")"}));
  const auto requests = servers.requests();
  // Listing the models takes the first two requests, so index 2 is the first chat and index 3 the
  // one for the missing model.
  ASSERT_EQ(requests.size(), 4u);
  // A request to this server also carries think false, which the bodies sent to the other server
  // do not contain.
  EXPECT_EQ(requests[2]["body"],
            R"({"messages":[{"content":"Go","role":"user"}],"model":"llama3.2:3b","stream":false,"think":false})");
}

TEST_F(LocalModelCommands, AnUnknownSourceSendsNothing) {
  test::LocalModelServers servers(root_, std::nullopt, 0);
  env_.set("KOVA_LMSTUDIO_URL", servers.lmstudio_base());
  // Source names are compared with their case, so LMStudio is not lmstudio. The empty request log
  // then shows that there is no fallback to a server.
  EXPECT_EQ(call("run_local_model_chat", Json{{"source", "LMStudio"}, {"model", "m"}, {"messages", Json::array()}}),
            (test::Answer{400, R"("Unsupported local model source")"}));
  EXPECT_TRUE(servers.requests().empty());
}

TEST_F(LocalModelCommands, SubscriptionsThroughTheTable) {
  install("claude");
  // Only claude was linked into bin_. For codex, the status is still a successful answer with
  // installed false and a null plan, while a logout needs the program and fails.
  EXPECT_EQ(call("subscription_status", Json{{"provider", "claude"}}),
            (test::Answer{200, R"({"installed":true,"signedIn":true,"plan":"max"})"}));
  EXPECT_EQ(call("subscription_status", Json{{"provider", "codex"}}),
            (test::Answer{200, R"({"installed":false,"signedIn":false,"plan":null})"}));
  EXPECT_EQ(call("subscription_test", Json{{"provider", "claude"}}),
            (test::Answer{200, R"({"ok":true,"message":"Connection successful"})"}));
  EXPECT_EQ(call("subscription_logout", Json{{"provider", "codex"}}), (test::Answer{400, R"("CLI is not installed")"}));
  // The provider name is case-sensitive too, and the capital letter is refused although claude is
  // installed.
  EXPECT_EQ(call("subscription_login", Json{{"provider", "Claude"}}),
            (test::Answer{400, R"("Unsupported subscription provider")"}));
  // The answer gives the address to open as soon as it is known; code is null because this login
  // supplies none.
  EXPECT_EQ(call("subscription_login", Json{{"provider", "claude"}}),
            (test::Answer{200, R"({"started":true,"url":"https://login.example.test/oauth/authorize?client_id=fake)"
                               R"(&state=s1","code":null})"}));
  // The registry keeps the sign-in under the provider's name after the answer. It has not been
  // reaped yet, which leaves it for the tear-down to end.
  const auto sign_in = kelvo_chat_cli::sign_in_registry().find("claude");
  ASSERT_NE(sign_in, nullptr);
  EXPECT_FALSE(sign_in->reaped());
  EXPECT_EQ(call("subscription_status", Json{{"provider", 1}}).status, 400);
}

}  // namespace
}  // namespace kova::app
