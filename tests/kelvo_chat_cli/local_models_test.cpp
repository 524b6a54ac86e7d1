// Local model servers: the stand-ins of Ollama and LM Studio on 127.0.0.1, with the limits shrunk.
#include "kelvo_chat_cli/local_models.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "../support/test_helpers.hpp"
#include "fakes/local_models_server.hpp"

namespace kova::kelvo_chat_cli {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class LocalModels : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy and address settings of the machine that runs the tests would change where requests
    // go, so each test starts without them.
    for (const char* name : {"KOVA_LMSTUDIO_URL", "http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env_.unset(name);
    }
  }

  // Both stand-ins, LM Studio's found through the environment as the app finds it.
  test::LocalModelServers& servers() {
    // Started on first use, so tests that call only text functions or want refused connections run
    // without servers. Ollama's address is handed over in options_ and LM Studio's through the
    // environment, so this has to run before either is contacted.
    if (!servers_) {
      servers_.emplace(dir_.path(), 0, 0);
      env_.set("KOVA_LMSTUDIO_URL", servers_->lmstudio_base());
      options_.ollama_base = servers_->ollama_base();
    }
    return *servers_;
  }

  // Members are destroyed in reverse order, so the servers go away before the environment is
  // restored and their folder is deleted.
  support::test::TempDir dir_;
  support::test::ScopedEnv env_;
  std::optional<test::LocalModelServers> servers_;
  LocalModelOptions options_{.list_limit = 500ms, .chat_limit = 500ms};
};

// Each model adds "source:name" and a space, so a single comparison covers content, order and
// count. The trailing space is part of the expected strings.
std::string names(const std::vector<LocalModel>& models) {
  std::string out;
  for (const auto& model : models) out += model.source + ":" + model.name + " ";
  return out;
}

TEST_F(LocalModels, LmStudioBaseIsReadAtEveryCall) {
  const struct {
    std::optional<std::string> value;
    std::string base;
  } cases[] = {
      {std::nullopt, "http://127.0.0.1:1234"},
      {"", "http://127.0.0.1:1234"},
      {" \t\u3000", "http://127.0.0.1:1234"},
      {"\xFFhttp://a", "http://127.0.0.1:1234"},  // not valid text: as if unset
      {"  http://studio.test:9/  ", "http://studio.test:9"},
      {"http://studio.test:9/v1/", "http://studio.test:9"},
      {"http://studio.test:9/v1/v1", "http://studio.test:9"},
      {"http://studio.test:9//v1", "http://studio.test:9/"},  // the "/" this uncovers stays
      {"http://studio.test:9/v1//", "http://studio.test:9"},
      {"http://studio.test:9/V1", "http://studio.test:9/V1"},
      {"http://studio.test:9/api/v10", "http://studio.test:9/api/v10"},
  };
  // Surrounding blanks go first, then trailing slashes, then each "/v1" at the end. "/v1//" loses
  // its slashes and then "/v1", while "//v1" loses only "/v1" and keeps the slash before it. The
  // match is exact, so "/V1" and "/v10" stay. A value with nothing but blanks gives the default
  // address.
  for (const auto& c : cases) {
    // Unset and empty are separate cases although both lead to the default.
    if (c.value) {
      env_.set("KOVA_LMSTUDIO_URL", *c.value);
    } else {
      env_.unset("KOVA_LMSTUDIO_URL");
    }
    EXPECT_EQ(lm_studio_base(), c.base) << (c.value ? *c.value : "(unset)");
  }
}

TEST(LocalModelText, ThinkBlocksAreRemoved) {
  const std::pair<const char*, const char*> cases[] = {
      {"<think>plan</think>\n\n  Hello there ", "Hello there"},
      {"Before <think>never closed", "Before"},
      {"<think>only thinking", ""},
      {"a<think>x<think>y</think>b</think>c", "ab</think>c"},  // blocks do not nest
      {"stray </think> stays", "stray </think> stays"},
      {"<THINK>kept</THINK>", "<THINK>kept</THINK>"},
      {"one<think>1</think> two<think>2</think> three", "one two three"},
      {"\u00a0 plain \u2003", "plain"},
  };
  // A block runs from an opening tag to the first closing tag after it. In
  // "a<think>x<think>y</think>b</think>c" the cut ends after "y", which leaves "ab</think>c".
  // Without a closing tag everything to the end is dropped. Tags match in lower case only, and the
  // result is trimmed, including no-break and em spaces.
  for (const auto& [text, expected] : cases) EXPECT_EQ(strip_think_blocks(text), expected) << text;
}

TEST(LocalModelText, ConnectionErrors) {
  // With both flags set the timeout wins. The second flag alone blames the named app for not
  // running, and with neither the text stays general.
  EXPECT_EQ(local_model_connection_error("ollama", true, true), "Timed out");
  EXPECT_EQ(local_model_connection_error("ollama", false, true), "Ollama isn't running on this computer");
  EXPECT_EQ(local_model_connection_error("lmstudio", false, true), "LM Studio isn't running on this computer");
  EXPECT_EQ(local_model_connection_error("lmstudio", false, false), "Could not reach the local model");
}

TEST_F(LocalModels, BothListsInTheServersOrderWithOnlyNamedModels) {
  auto& s = servers();
  // Replies are set per server and path. Of Ollama's five entries only the first has a non-empty
  // string as its name; an empty name, a missing one, a bare string and a number are skipped
  // without spoiling the list.
  s.control({{"ollama /api/tags",
              {{"models", json::array({{{"name", "llama3:8b"}, {"model", "llama3:8b"}, {"size", 1}},
                                       {{"name", ""}},
                                       {{"model", "no-name"}},
                                       "bare",
                                       {{"name", 5}}})}}},
             {"lmstudio /v1/models", {{"models", json::array({{{"id", "b-model"}}, {{"id", "a-model"}}})}}}});
  const auto models = list_local_models(options_);
  // LM Studio's "b-model" stays ahead of "a-model", so the models are not sorted.
  EXPECT_EQ(names(models), "ollama:llama3:8b lmstudio:b-model lmstudio:a-model ");
  // The text is compared exactly, which also fixes the key order: source before name.
  EXPECT_EQ(to_json(models).dump(),
            R"([{"source":"ollama","name":"llama3:8b"},{"source":"lmstudio","name":"b-model"},)"
            R"({"source":"lmstudio","name":"a-model"}])");
  const auto requests = s.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["server"], "ollama");
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["target"], "/api/tags");
  EXPECT_EQ(requests[1]["target"], "/v1/models");
}

TEST_F(LocalModels, AServerThatFailsAddsNothingAndTheOtherStillLists) {
  auto& s = servers();
  // A small cap lets the oversized body exceed it without a large transfer.
  options_.list_body_cap = 64 * 1024;
  const struct {
    const char* name;
    json mode;
  } cases[] = {
      {"500", {{"status", 500}}},
      {"not JSON", {{"body", "<html>hello</html>"}}},
      {"no array", {{"body", R"({"models":{"name":"x"}})"}}},
      {"top level not an object", {{"body", R"([{"name":"x"}])"}}},
      {"head delayed past the limit", {{"head_delay", 5}}},
      {"body trickled past the limit", {{"trickle", 0.1}}},
      {"closed without an answer", {{"close", true}}},
      {"past the body cap", {{"mib", 1}}},
      {"redirect", {{"redirect", true}}},
  };
  for (const auto& c : cases) {
    // Only Ollama's reply is replaced. LM Studio keeps its default, so its one model has to appear
    // in every case. The trickled body shows that the limit covers the whole exchange, since data
    // keeps arriving and a limit on silence alone might never be reached.
    s.control({{"ollama /api/tags", c.mode}});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(names(list_local_models(options_)), "lmstudio:qwen2.5-7b-instruct ") << c.name;
    // The slow server is given up at its limit, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << c.name;
  }
  // With neither answering, the list is empty.
  options_.ollama_base = "http://127.0.0.1:" + std::to_string(test::refused_port());
  env_.set("KOVA_LMSTUDIO_URL", "http://127.0.0.1:" + std::to_string(test::refused_port()));
  EXPECT_TRUE(list_local_models(options_).empty());
}

TEST_F(LocalModels, ChatRequestsAreSentByteForByte) {
  auto& s = servers();
  s.control({{"ollama /api/chat", {{"reply", "<think>hmm</think>\n Hi back"}}}});
  const std::vector<LocalMessage> messages = {{"system", "Be brief."}, {"user", "Hi \"there\" \u00e9"}};
  auto reply = run_local_model_chat("ollama", "llama3.2:3b", messages, options_);
  ASSERT_TRUE(reply) << reply.error();
  // The think block and the blanks around the reply are gone.
  EXPECT_EQ(*reply, "Hi back");
  // An empty conversation is allowed and is sent as an empty array.
  reply = run_local_model_chat("lmstudio", "qwen2.5-7b-instruct", {}, options_);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "Hello from qwen2.5-7b-instruct");

  const auto requests = s.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["target"], "/api/chat");
  EXPECT_EQ(requests[0]["content_type"], "application/json");
  // Keys are sent in alphabetical order, so "content" stands before "role". Quotes are escaped
  // while "é" goes out as plain UTF-8. Only Ollama's request carries "think"; LM Studio's body
  // further down does not have it.
  EXPECT_EQ(requests[0]["body"],
            "{\"messages\":[{\"content\":\"Be brief.\",\"role\":\"system\"},{\"content\":\"Hi \\\"there\\\" \u00e9\","
            "\"role\":\"user\"}],\"model\":\"llama3.2:3b\",\"stream\":false,\"think\":false}");
  EXPECT_EQ(requests[1]["target"], "/v1/chat/completions");
  EXPECT_EQ(requests[1]["content_type"], "application/json");
  EXPECT_EQ(requests[1]["body"], R"({"messages":[],"model":"qwen2.5-7b-instruct","stream":false})");

  // A base that ends in "//v1" keeps one "/" of it.
  env_.set("KOVA_LMSTUDIO_URL", s.lmstudio_base() + "//v1");
  // Removing "/v1" from the base leaves one trailing slash, and adding "/v1/chat/completions" then
  // gives a path that starts with "//".
  EXPECT_TRUE(run_local_model_chat("lmstudio", "m", {}, options_));
  list_local_models(options_);
  const auto later = s.requests();
  // Two requests were made earlier, so this chat is number 2. The listing then asks Ollama as
  // number 3 and LM Studio as number 4.
  EXPECT_EQ(later.at(2)["target"], "//v1/chat/completions");
  EXPECT_EQ(later.at(4)["target"], "//v1/models");
}

TEST_F(LocalModels, ChatFailuresGiveTheirTexts) {
  auto& s = servers();
  // 64 * 1024 is the 65536 that the error text for an oversized reply names.
  options_.chat_body_cap = 64 * 1024;
  const struct {
    const char* source;
    json mode;
    std::string text;
  } cases[] = {
      {"ollama", {{"head_delay", 5}}, "Timed out"},
      {"lmstudio", {{"trickle", 0.1}}, "Timed out"},
      {"ollama", {{"close", true}}, "Could not reach the local model"},
      {"lmstudio", {{"body", "not json"}}, "Could not reach the local model"},
      {"ollama", {{"mib", 1}}, "Local model response was too large (over 65536 bytes)"},
      {"ollama", {{"status", 500}}, "Local model request failed (HTTP 500)"},
      // The status alone decides a failure: a body that is slow, or over the cap, is not waited for.
      {"ollama", {{"status", 500}, {"trickle", 0.1}}, "Local model request failed (HTTP 500)"},
      {"lmstudio", {{"status", 502}, {"mib", 1}}, "Local model request failed (HTTP 502)"},
      {"lmstudio", {{"status", 404}, {"trickle", 0.1}}, "Model not found: qwen2.5-7b-instruct"},
      {"ollama", {{"status", 404}, {"mib", 1}}, "Model not found: llama3.2:3b"},
      {"lmstudio", {{"status", 503}, {"body", "{}"}}, "Local model request failed (HTTP 503)"},
      {"lmstudio", {{"redirect", true}}, "Local model request failed (HTTP 301)"},
      {"lmstudio", {{"status", 404}}, "Model not found: qwen2.5-7b-instruct"},
      {"lmstudio", {{"body", R"({"choices":[]})"}}, "Local model returned an invalid response"},
      {"lmstudio", {{"body", R"({"id":"x"})"}}, "Local model returned an invalid response"},
      {"ollama", {{"body", R"({"message":{"content":null}})"}}, "Local model returned an invalid response"},
      {"ollama", {{"body", R"({"message":{"content":["a"]}})"}}, "Local model returned an invalid response"},
  };
  for (const auto& c : cases) {
    // The source is a character pointer, so one side has to be a std::string for the texts to be
    // compared and not the addresses.
    const bool ollama = c.source == std::string("ollama");
    // The failure is attached to the chat path of the source under test, so the other server keeps
    // its default replies.
    s.control({{std::string(c.source) + (ollama ? " /api/chat" : " /v1/chat/completions"), c.mode}});
    const std::string model = ollama ? "llama3.2:3b" : "qwen2.5-7b-instruct";
    auto reply = run_local_model_chat(c.source, model, {{"user", "hi"}}, options_);
    // The prefix marks an unexpected success, so a reply can never pass for the expected error
    // text.
    EXPECT_EQ(reply ? "(reply) " + *reply : reply.error(), c.text) << c.source << " " << c.mode.dump();
  }
  // Ollama's own answer for a model it does not have.
  s.control(json::object());
  EXPECT_EQ(run_local_model_chat("ollama", "missing:1b", {}, options_).error(), "Model not found: missing:1b");
  EXPECT_EQ(s.requests().back()["target"], "/api/chat");
}

TEST_F(LocalModels, NothingIsSentForAnUnknownSourceOrAnAddressThatIsNoWebAddress) {
  auto& s = servers();
  // Sources are matched exactly: other capitals, an added hyphen or a stray blank make them
  // unsupported, and nothing is trimmed.
  for (const char* source : {"Ollama", "LMSTUDIO", "lm-studio", " ollama", "ollama ", ""}) {
    EXPECT_EQ(run_local_model_chat(source, "m", {{"user", "hi"}}, options_).error(), "Unsupported local model source")
        << source;
  }
  const std::string port = std::to_string(s.lmstudio_port());
  const std::string bases[] = {"127.0.0.1:" + port, "localhost:" + port, "ftp://127.0.0.1:" + port, "http://[::1"};
  for (const auto& base : bases) {
    env_.set("KOVA_LMSTUDIO_URL", base);
    EXPECT_EQ(run_local_model_chat("lmstudio", "m", {}, options_).error(), "Could not reach the local model") << base;
    // A bad LM Studio address does not keep Ollama's models from being listed.
    EXPECT_EQ(names(list_local_models(options_)), "ollama:llama3.2:3b ") << base;
  }
  // The listings above did contact Ollama, so its requests are expected here, while one entry from
  // LM Studio would mean that something was sent.
  for (const auto& request : s.requests()) EXPECT_EQ(request["server"], "ollama") << request.dump();
}

TEST_F(LocalModels, NeitherServerRunning) {
  // servers() is not called here, so both addresses have to be set by hand. A refused connection
  // is what leads to the texts that name the app.
  options_.ollama_base = "http://127.0.0.1:" + std::to_string(test::refused_port());
  env_.set("KOVA_LMSTUDIO_URL", "http://127.0.0.1:" + std::to_string(test::refused_port()));
  EXPECT_TRUE(list_local_models(options_).empty());
  EXPECT_EQ(run_local_model_chat("ollama", "m", {}, options_).error(), "Ollama isn't running on this computer");
  EXPECT_EQ(run_local_model_chat("lmstudio", "m", {}, options_).error(), "LM Studio isn't running on this computer");
}

TEST_F(LocalModels, LoopbackRequestsNeverGoThroughAProxy) {
  auto& s = servers();
  test::ProxyStandIn proxy(dir_.path());
  // The fixture has cleared no_proxy, so nothing in the environment exempts loopback addresses and
  // the bypass has to come from the code itself.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env_.set(name, proxy.address());
  env_.set("KOVA_LMSTUDIO_URL", "http://localhost:" + std::to_string(s.lmstudio_port()) + "/v1");
  EXPECT_EQ(names(list_local_models(options_)), "ollama:llama3.2:3b lmstudio:qwen2.5-7b-instruct ");
  EXPECT_TRUE(run_local_model_chat("ollama", "llama3.2:3b", {}, options_));
  EXPECT_TRUE(run_local_model_chat("lmstudio", "m", {}, options_));
  // One listing asks both servers and each chat asks one, which makes four requests that arrived
  // directly.
  EXPECT_EQ(s.requests().size(), 4u);
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(proxy.requests().empty()) << proxy.requests().front().dump();
}

}  // namespace
}  // namespace kova::kelvo_chat_cli
