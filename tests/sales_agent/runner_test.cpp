/*
 * Runs the sales agent against a scripted HTTP server and checks both the requests it sends and
 * the text it returns. One run reads the token from the encrypted store, posts for a referral
 * link, puts that link into the prompt and posts the prompt to the chat, whose answer is the
 * draft. A failure at one step ends the run, so the number of requests tells how far it came.
 * SalesAgent::run ties this together: it starts a server, names it in the environment, runs the
 * agent and leaves the requests in seen for the checks.
 */
#include "sales_agent/runner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/secret_store_home.hpp"
#include "../support/test_helpers.hpp"
#include "core/product.hpp"
#include "fakes/scripted_http_server.hpp"
#include "sales_agent/secrets.hpp"
#include "support/age.hpp"
#include "support/fs.hpp"
#include "support/secret_store.hpp"

namespace kova::sales_agent::runner {
namespace {

namespace fs = std::filesystem;
using Reply = test::ScriptedHttpServer::Reply;

// A distinctive value, so that finding it in an error text cannot be a coincidence.
constexpr const char* kPat = "pat-SECRET-7f3";
// kPrompt spells out the same link, so the two must change together.
const std::string kReferral = R"({"referral_url":"https://kova.cloud/join?ref=abc"})";

// The prompt as the hosted chat must receive it, with the link of kReferral.
const std::string kPrompt =
    "Draft one short, genuine, personalized cold-outreach email introducing Kova (an AI workspace/enterprise-search "
    "product) to a small business owner. Naturally include this link so they can sign up: "
    "https://kova.cloud/join?ref=abc Keep it under 150 words, friendly and non-salesy tone, and include a clear, real "
    "way to opt out of future emails. Reply with ONLY the email text - no preamble, no explanation, no markdown "
    "formatting.";

// The marks around a draft keep it apart from an error text and make blanks at its edges visible.
std::string error_of(const std::expected<std::string, std::string>& result) {
  return result ? "<draft: " + *result + ">" : result.error();
}

class SalesAgent : public ::testing::Test {
 protected:

  fs::path store() const { return home.path() / "data" / "kova-desktop" / "sales_agent" / "secrets.age"; }
  // A failing ASSERT leaves just this helper, not the test that called it.
  void set_pat(const std::string& value) { ASSERT_TRUE(secrets::set_secret_in(store(), "pat", value)); }

  // Runs the agent against a hosted stand-in that answers as scripted; what it was sent is in `seen`.
  std::string run(std::vector<Reply> script, SalesAgentLimits limits = {}) {
    test::ScriptedHttpServer server(std::move(script));
    // The slash added here must be dropped again by the agent, or the request targets checked
    // below would start with two.
    env.set("KOVA_SALES_AGENT_CLOUD_URL", server.url() + "/");
    const std::string result = error_of(sales_agent_run_once(limits));
    // Copied out before the server goes away at the end of this call. The next run replaces the
    // list.
    seen = server.seen();
    return result;
  }

  // home is built with env and so has to be declared after it. Destruction runs the other way
  // round, which keeps env alive while home is taken down.
  support::test::ScopedEnv env;
  support::test::SecretStoreHome home{env};
  std::vector<test::ScriptedHttpServer::Seen> seen;
};

TEST_F(SalesAgent, WithoutATokenNothingIsSent) {
  EXPECT_EQ(run({{200, kReferral}}), std::string(kNoPatText)) << "no store file";
  // Looking for the token must not create the store as a side effect.
  EXPECT_FALSE(fs::exists(store())) << "nothing is written";
  ASSERT_TRUE(secrets::set_secret_in(store(), "other", "x"));
  EXPECT_EQ(run({{200, kReferral}}), std::string(kNoPatText)) << "a store without the token";
  EXPECT_TRUE(seen.empty());
}

TEST_F(SalesAgent, ADamagedStoreIsTheErrorAndStaysAsItWas) {
  fs::create_directories(store().parent_path());
  // An unreadable store is reported as such and not taken for one without a token. The file keeps
  // its bytes, so nothing that might still be recovered is overwritten.
  ASSERT_TRUE(support::atomic_write(store(), "not an age file", 0600));
  const std::string result = run({{200, kReferral}});
  EXPECT_TRUE(result.starts_with("Failed to read encrypted secrets file: ")) << result;
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(support::read_file(store()).value_or(""), "not an age file");
}

TEST_F(SalesAgent, AsksForTheLinkThenForTheDraftAndReturnsItUntrimmed) {
  set_pat(kPat);
  // Unknown fields such as extra and model are ignored, and the answer keeps its blanks and line
  // breaks at both ends.
  EXPECT_EQ(run({{200, R"({"extra":{"nested":[1]},"referral_url":"https://kova.cloud/join?ref=abc"})"},
                 {200, R"({"answer":"  Hi there,\n\nbest wishes\n ","model":"m"})"}}),
            "<draft:   Hi there,\n\nbest wishes\n >");
  ASSERT_EQ(seen.size(), 2u);

  const auto& referral = seen[0];
  EXPECT_EQ(referral.method, "POST");
  EXPECT_EQ(referral.target, "/api/affiliate/join");
  EXPECT_EQ(referral.header("Authorization"), std::string("Bearer ") + kPat);
  EXPECT_EQ(referral.header("Content-Type"), "<none>");
  EXPECT_EQ(referral.header("Content-Length"), "0");
  EXPECT_EQ(referral.body, "");

  const auto& chat = seen[1];
  EXPECT_EQ(chat.method, "POST");
  EXPECT_EQ(chat.target, "/chat/send-chat-message");
  EXPECT_EQ(chat.header("Authorization"), std::string("Bearer ") + kPat);
  EXPECT_EQ(chat.header("Content-Type"), "application/json");
  EXPECT_EQ(chat.body, nlohmann::ordered_json({{"message", kPrompt},
                                               {"stream", false},
                                               {"chat_session_info", nlohmann::ordered_json::object()}})
                           .dump());
  // The start and end of the body are also written out by hand, so the key order does not rest on
  // the JSON library alone. The prefix is 12 characters: a brace, the nine of the quoted key, a
  // colon and the opening quote.
  EXPECT_EQ(chat.body.substr(0, 12), R"({"message":")");
  EXPECT_TRUE(chat.body.ends_with(R"(","stream":false,"chat_session_info":{}})")) << chat.body;
}

TEST_F(SalesAgent, TheTokenIsSentAsStored) {
  // An empty token that is stored still counts as a token: the run goes ahead and sends "Bearer "
  // with nothing after it, instead of ending with kNoPatText.
  for (const std::string& token : {std::string(""), std::string(" padded\t")}) {
    set_pat(token);
    EXPECT_EQ(run({{200, kReferral}, {200, R"(["draft"])"}}), "<draft: draft>");
    ASSERT_EQ(seen.size(), 2u);
    // The header value exactly as it went out, trailing white space included.
    for (const auto& request : seen) EXPECT_EQ(request.header("Authorization"), "Bearer " + token);
  }
}

TEST_F(SalesAgent, AnswersMayComeAsOneElementArrays) {
  set_pat(kPat);
  // An array with one element is read as the object's single required field, here referral_url and
  // then answer. The blanks around the draft stay in this form too.
  EXPECT_EQ(run({{200, R"(["https://kova.cloud/join?ref=abc"])"}, {200, R"([" draft "])"}}), "<draft:  draft >");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].body.find("sign up: https://kova.cloud/join?ref=abc Keep it under 150 words"), std::string::npos);
}

TEST_F(SalesAgent, EachFailureEndsTheRunWithItsText) {
  set_pat(kPat);
  // One byte over the limit, 1048577 blanks, so that the size is what fails and not the JSON.
  const std::string long_answer(tools::kMaxAnswerBytes + 1, ' ');
  const std::string two_mib(2 << 20, 'e');
  // Columns count from 1. In the answer with the link twice, the second key ends at column 34; in
  // the one with a number, the 7 stands at column 17. A request count of 1 means that the chat was
  // not asked, which also shows that the redirect's second reply went unused.
  const struct {
    const char* name;
    std::vector<Reply> script;
    std::string error;
    std::size_t requests;
  } cases[] = {
      {"referral refused", {{401, "bad token"}}, "Failed to fetch referral link (401 Unauthorized): bad token", 1},
      {"a redirect is not followed", {{302, "", {{"Location", "/elsewhere"}}}, {200, kReferral}},
       "Failed to fetch referral link (302 Found): ", 1},
      {"an unknown status", {{499, "x\xFFy"}}, "Failed to fetch referral link (499): x\xEF\xBF\xBDy", 1},
      {"an over-long error body counts as empty", {{500, two_mib}},
       "Failed to fetch referral link (500 Internal Server Error): ", 1},
      {"no link", {{200, "{}"}}, "Failed to parse referral link response: missing field `referral_url` at line 1 column 2",
       1},
      {"the link twice", {{200, R"({"referral_url":"a","referral_url":"b"})"}},
       "Failed to parse referral link response: duplicate field `referral_url` at line 1 column 34", 1},
      {"a link that is no text", {{200, R"({"referral_url":7})"}},
       "Failed to parse referral link response: referral_url: invalid type: integer `7`, expected a string at line 1 "
       "column 17",
       1},
      {"an over-long link answer", {{200, long_answer}},
       "Failed to parse referral link response: the answer is longer than 1048576 bytes", 1},
      {"draft refused", {{200, kReferral}, {500, "oops"}}, "Failed to generate draft (500 Internal Server Error): oops",
       2},
      {"no answer in the chat's reply", {{200, kReferral}, {200, R"({"text":"x"})"}},
       "Failed to parse chat response: missing field `answer` at line 1 column 12", 2},
      {"a chat reply that is no JSON", {{200, kReferral}, {200, "<html>"}},
       "Failed to parse chat response: expected value at line 1 column 1", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.script), c.error);
    EXPECT_EQ(seen.size(), c.requests);
  }
}

TEST_F(SalesAgent, AServiceThatCannotBeReachedGivesTheReachTexts) {
  set_pat(kPat);
  // Both limits are cut to 300 milliseconds, so the silent cases end soon instead of waiting for
  // the defaults.
  const SalesAgentLimits short_limits{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
  const struct {
    const char* name;
    std::vector<Reply> script;
    std::string prefix;
    std::size_t requests;
  } cases[] = {
      {"a silent referral", {Reply{.silent = true}}, "Failed to reach Kova: ", 1},
      {"a referral closed unanswered", {Reply{.close = true}}, "Failed to reach Kova: ", 1},
      {"a silent chat", {{200, kReferral}, Reply{.silent = true}}, "Failed to reach Kova chat: ", 2},
      {"a chat closed unanswered", {{200, kReferral}, Reply{.close = true}}, "Failed to reach Kova chat: ", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string result = run(c.script, short_limits);
    // The length check asks for a cause after the prefix, since the prefix alone would tell the
    // user nothing.
    EXPECT_TRUE(result.starts_with(c.prefix) && result.size() > c.prefix.size()) << result;
    EXPECT_EQ(result.find(kPat), std::string::npos) << "the token is never in a message";
    EXPECT_EQ(seen.size(), c.requests);
  }

  // Nothing listens on the port of a stopped stand-in.
  std::string closed;
  {
    test::ScriptedHttpServer server({{200, kReferral}});
    // The address is noted while the server runs. Leaving the block closes its port, so the next
    // connection is refused rather than left unanswered.
    closed = server.url();
  }
  env.set("KOVA_SALES_AGENT_CLOUD_URL", closed);
  const std::string refused = error_of(sales_agent_run_once(short_limits));
  // The first letter is left out so that both "Connect" and "connect" match.
  EXPECT_TRUE(refused.starts_with("Failed to reach Kova: ") && refused.find("onnect") != std::string::npos) << refused;
}

TEST_F(SalesAgent, TheTokenIsInNoErrorText) {
  set_pat(kPat);
  // Covers a refused status and an unusable body for both requests. The check for "<draft" comes
  // first, because a search for the token in a successful draft would prove nothing about errors.
  for (const auto& script : std::vector<std::vector<Reply>>{
           {{401, "denied"}}, {{200, "{}"}}, {{200, kReferral}, {500, "no"}}, {{200, kReferral}, {200, "[]"}}}) {
    const std::string result = run(script);
    EXPECT_FALSE(result.starts_with("<draft")) << result;
    EXPECT_EQ(result.find(kPat), std::string::npos) << result;
  }
}

TEST(CloudBase, TheEnvironmentNamesItElseTheBuildDoes) {
  support::test::ScopedEnv env;
  // An empty variable counts as unset. Just one trailing slash is removed, so two leave one
  // behind, and a path after the port is kept.
  const struct {
    const char* configured;  // null: unset
    std::string base;
  } cases[] = {
      {nullptr, std::string(core::kCloudUrl)},
      {"", std::string(core::kCloudUrl)},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
      {"http://127.0.0.1:9//", "http://127.0.0.1:9/"},
      {"http://127.0.0.1:9/base", "http://127.0.0.1:9/base"},
  };
  for (const auto& c : cases) {
    if (c.configured) {
      env.set("KOVA_SALES_AGENT_CLOUD_URL", c.configured);
    } else {
      env.unset("KOVA_SALES_AGENT_CLOUD_URL");
    }
    EXPECT_EQ(cloud_base_url(), c.base) << (c.configured ? c.configured : "unset");
  }
}

}  // namespace
}  // namespace kova::sales_agent::runner
