// Whole turns against the fake `wexil server`: the command, the stream, the prompt and the events the page gets.
#include "fakes/page_call.hpp"
#include "fakes/fake_wexil_server.hpp"
#include "local_coding_agent/local_turn.hpp"

#include <gmock/gmock.h>

#include <future>

namespace kova::local_coding_agent {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// The event name ends in the session key, so this constant belongs to the key "page-1" that the
// sends below pass. A test that used another key would wait here on a name that gets no events.
const std::string kEvent = "dravik-local-project-stream:page-1";
// Payloads are compared as whole strings, so spelling and key order count. nlohmann::json dumps
// object keys sorted, which is why "kind" stands before "packet". A turn that succeeds ends with
// kCompleted and then kDone; a failed one ends with an error event and has no kDone.
const std::string kDone = R"({"kind":"done"})";
const std::string kCompleted = R"({"kind":"packet","packet":{"type":"prompt_response"}})";

// The text is pasted in unescaped, so it must not hold quotes, backslashes or control characters.
// Letters outside ASCII may stand as they are, because dump() keeps UTF-8 by default.
std::string chunk(const std::string& text) {
  return R"({"kind":"packet","packet":{"content":{"text":")" + text + R"(","type":"text"},"type":"agent_message_chunk"}})";
}
// Goes through the production function, so a test that uses this checks the message and not the
// JSON around it. The tests that match on the start of the payload pin that shape.
std::string error(const std::string& message) { return local_project_error_event(message).dump(); }

// Events built here share the message id m1, and text is the whole message so far, not an
// addition. The turn relays what is new: after "Grüße", the text "Grüße, €5 😀" gives chunk(", €5
// 😀").
json message_event(const std::string& text, const std::string& session = "$SESSION_ID", const std::string& role = "assistant") {
  return {{"event",
           {{"type", "message"},
            {"payload",
             {{"payload",
               {{"id", "m1"},
                {"session_id", session},
                {"role", role},
                {"parts", json::array({{{"type", "text"}, {"data", {{"text", text}}}}})}}}}}}}};
}
// An empty error marks a run that ended well and leads to kCompleted and kDone. Other text ends
// the turn with that text as its error event, as the "run failed" case shows.
json completion(const std::string& error_text = "") {
  return {{"event",
           {{"type", "run_complete"},
            {"payload", {{"payload", {{"run_id", "$RUN_ID"}, {"session_id", "$SESSION_ID"}, {"error", error_text}}}}}}}};
}
// As the last step of a script it ends the stream from the server's side, so the turn meets the
// end of the stream instead of its time limit.
const json kClose = {{"close", true}};

// Tests set the fake's behaviour with control(), run a turn, then read back what the server
// logged. turn() suits turns that nothing has to interrupt; a test that must act midway, or start
// its clock after the send, calls send_local_project_message itself and then until_closed().
class LocalProjectTurns : public test::FakeWexilServer {
 protected:
  // Sends one message and gives every event the page received for it once the turn has closed.
  std::vector<std::string> turn(const std::string& content = "hi", const TurnLimits& limits = {}) {
    // Drops what earlier turns of the same test left under this event name; otherwise a second
    // turn() would return the first one's events as well.
    events_.clear();
    auto sent = send_local_project_message(state_, events_.page_events(), "page-1", content, limits);
    EXPECT_TRUE(sent) << sent.error();
    if (!sent) return {};
    auto got = events_.until_closed(kEvent);
    // Once the turn has dropped its stream nothing more can come; the closing event must be the only one.
    EXPECT_TRUE(eventually([&] { return streams_closed() == streams_opened(); }));
    EXPECT_EQ(events_.payloads(kEvent), got);
    return got;
  }
  std::size_t streams_opened() const { return count_streams("opened"); }
  std::size_t streams_closed() const { return count_streams("closed"); }
  // Of the newest server only: a server killed from outside never reports its streams closed.
  std::size_t count_streams(const std::string& what) const {
    const auto servers = lines("servers.jsonl");
    if (servers.empty()) return 0;
    std::size_t n = 0;
    // A match adds 1. The pid test keeps a restarted server's streams apart from the old one's: a
    // killed server has an "opened" without its "closed", and counting it would leave the two
    // totals unequal, so the wait in turn() would fail.
    for (const auto& s : lines("streams.jsonl")) n += s["event"] == what && s["pid"] == servers.back()["pid"];
    return n;
  }

  test::TurnEvents events_;
};

TEST_F(LocalProjectTurns, AMessageStreamsItsPacketsThenTheCompletionAndDone) {
  // A proxy that accepts nothing: any loopback request sent through it would fail.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env_.set(name, "http://127.0.0.1:9");
  // An exemption for loopback inherited from the environment would let requests bypass the dead
  // proxy, and the test would then prove nothing.
  env_.set("no_proxy", std::nullopt);
  env_.set("NO_PROXY", std::nullopt);
  const auto got = turn("hello there");
  EXPECT_THAT(got, ElementsAre(chunk("Hel"), chunk("lo"), kCompleted, kDone));

  auto server = slot();
  ASSERT_NE(server, nullptr);
  // The order matters: the event stream is opened before the prompt is posted, so a reader is
  // there before the run can write anything. The stream's URL has to carry the client_id kept in
  // the server's slot.
  EXPECT_THAT(requests(),
              ElementsAre("POST /v1/workspaces", "POST /v1/workspaces/ws-1/agent/init", "POST /v1/workspaces/ws-1/sessions",
                          "GET /v1/workspaces/ws-1/events?client_id=" + server->client_id,
                          "POST /v1/workspaces/ws-1/agent"));
  const auto prompt = requests_to("POST", "/v1/workspaces/ws-1/agent").at(0);
  EXPECT_EQ(prompt["content_type"], "application/json");
  const std::string body = prompt["body"];
  // The pattern covers the whole body, so an extra field fails it too. The run id is 36 hex digits
  // and hyphens, the text form of a UUID.
  EXPECT_THAT(body, ::testing::MatchesRegex(R"(\{"prompt":"hello there","run_id":"[0-9a-f-]{36}","session_id":"sess-1"\})"));

  // The next message of the session reuses everything and gets a new run id.
  EXPECT_THAT(turn("again"), ElementsAre(chunk("Hel"), chunk("lo"), kCompleted, kDone));
  const auto prompts = requests_to("POST", "/v1/workspaces/ws-1/agent");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_NE(json::parse(prompts[0]["body"].get<std::string>())["run_id"],
            json::parse(prompts[1]["body"].get<std::string>())["run_id"]);
  EXPECT_EQ(requests_to("POST", "/v1/workspaces").size(), 1u);
}

TEST_F(LocalProjectTurns, WithoutAnActiveProjectNothingStarts) {
  {
    std::unique_lock lock(state_.config.lock);
    state_.config.value.local_project.reset();
  }
  auto sent = send_local_project_message(state_, events_.page_events(), "page-1", "hi");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Connect and select a local project folder first.");
  // The project is checked before anything is launched, so there is neither a slot nor a line in
  // the server log, and the refusal goes to the caller instead of to the page's events.
  EXPECT_EQ(slot(), nullptr);
  EXPECT_THAT(lines("servers.jsonl"), IsEmpty());
  EXPECT_EQ(events_.total(), 0u);
}

TEST_F(LocalProjectTurns, ABadServerReplyBeforeTheTurnIsTheCommandsError) {
  // Replies are keyed by method and route without the /v1 prefix, with {ws} for the workspace id.
  // The workspace is created before the send returns, so its failure is the call's own error. Here
  // the message is taken out of the JSON body, while a refused prompt, further down, shows its
  // body raw.
  control({{"replies", {{"POST /workspaces", {{"status", 500}, {"body", R"({"message":"disk full"})"}}}}}});
  auto sent = send_local_project_message(state_, events_.page_events(), "page-1", "hi");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "wexil server error (500 Internal Server Error): disk full");
  EXPECT_EQ(events_.total(), 0u);
}

TEST_F(LocalProjectTurns, CharactersSplitAtEveryByteArriveWhole) {
  // Single bytes cut inside ü (two bytes), € (three) and 😀 (four), so a reader that decoded each
  // piece by itself would damage them.
  control({{"chunk", 1}, {"script", json::array({message_event("Grüße"), message_event("Grüße, €5 😀"), completion()})}});
  EXPECT_THAT(turn(), ElementsAre(chunk("Grüße"), chunk(", €5 😀"), kCompleted, kDone));
}

TEST_F(LocalProjectTurns, EventsWrittenBeforeThePromptIsAnsweredAreNotLost) {
  // The whole run, completion included, is on the stream before the prompt's reply. The turn must
  // keep those events, or it would wait for a completion that has already gone by.
  control({{"before_reply", true}, {"script", json::array({message_event("early"), completion()})}});
  EXPECT_THAT(turn(), ElementsAre(chunk("early"), kCompleted, kDone));
}

TEST_F(LocalProjectTurns, NoiseAndOtherSessionsAreSkipped) {
  // Nothing before the last message may end the turn or reach the page: a comment, a run_complete
  // without a payload, broken JSON, empty data, a message without content, an unknown type, the
  // user's own message and another session's. The "ok" that follows shows the turn was still
  // reading. Its line has no space after "data:" and a space and carriage return after the JSON,
  // and must be accepted all the same.
  control({{"script", json::array({
                          {{"raw", ": keep-alive\n\n"}},
                          {{"raw", "event: message\ndata: {\"type\":\"run_complete\"}\n\n"}},
                          {{"raw", "data: {not json}\n\n"}},
                          {{"raw", "data:\n\n"}},
                          {{"raw", "data: {\"type\":\"message\"}\n\n"}},
                          {{"raw", "data: {\"type\":\"mystery\",\"payload\":{\"payload\":{}}}\n\n"}},
                          message_event("typed by the user", "$SESSION_ID", "user"),
                          message_event("another page", "sess-other"),
                          {{"raw", "data:{\"type\":\"message\",\"payload\":{\"payload\":{\"session_id\":\"$SESSION_ID\","
                                   "\"role\":\"assistant\",\"id\":\"m\",\"parts\":[{\"type\":\"text\",\"data\":{\"text\":\"ok\"}}]}}} \r\n\n"}},
                          completion(),
                      })}});
  EXPECT_THAT(turn(), ElementsAre(chunk("ok"), kCompleted, kDone));
}

TEST_F(LocalProjectTurns, EachWayATurnFailsGivesOneErrorEvent) {
  struct Case {
    std::string name;
    json modes;
    std::string expected;  // the error event's message, or its start when `prefix`
    bool prefix = false;
  };
  // In the "carriage returns" case frames end in \r\n\r\n, which has no two \n side by side, so no
  // frame is cut: even the completion goes unseen, and the turn ends as if the stream had just
  // closed. A run's own error text is passed on as it is, while an agent error without a text gets
  // a fixed one.
  const std::vector<Case> cases = {
      {"early close", {{"script", json::array({message_event("part"), kClose})}}, "wexil's event stream closed unexpectedly."},
      {"carriage returns", {{"crlf", true}, {"script", json::array({message_event("x"), completion(), kClose})}},
       "wexil's event stream closed unexpectedly."},
      {"run failed", {{"script", json::array({completion("the model is gone")})}}, "the model is gone"},
      {"agent error", {{"script", json::array({{{"event", {{"type", "agent_event"}, {"payload", {{"payload", {{"type", "error"}, {"run_id", "$RUN_ID"}}}}}}}}})}},
       "wexil reported an error"},
      {"prompt refused",
       {{"replies", {{"POST /workspaces/{ws}/agent", {{"status", 409}, {"body", R"({"message": "busy"})"}}}}}},
       R"(wexil rejected the message (409 Conflict): {"message": "busy"})"},
      {"stream refused", {{"replies", {{"GET /workspaces/{ws}/events", {{"status", 404}, {"body", "gone"}}}}}},
       "wexil event stream returned 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control(c.modes);
    const auto got = turn();
    // Calling back() on an empty vector is undefined, so this has to stop the test.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), error(c.expected));
    // With the check on back(), this makes the error the last event and the sole one of its kind;
    // chunks such as "part" may come before it.
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& p) { return p.starts_with(R"({"kind":"error")"); }), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), kDone), 0);
  }
  // The failures left the mapping and the server in place.
  EXPECT_EQ(requests_to("POST", "/v1/workspaces").size(), 1u);
  EXPECT_EQ(lines("servers.jsonl").size(), 1u);
  // A refused stream never got a prompt.
  EXPECT_EQ(requests_to("POST", "/v1/workspaces/ws-1/agent").size(), cases.size() - 1);
}

TEST_F(LocalProjectTurns, ASilentServerTimesOutAfterTheTurnLimit) {
  // The script has neither a completion nor a close, so the turn limit is what ends this turn.
  control({{"script", json::array({message_event("thinking")})}});
  TurnLimits limits;
  limits.turn = std::chrono::milliseconds(700);
  const auto started = Clock::now();
  EXPECT_THAT(turn("hi", limits), ElementsAre(chunk("thinking"), error("Timed out waiting for wexil's response.")));
  // The clock starts before the send, so setup time counts too. This is a lower bound, and a slow
  // machine cannot break it.
  EXPECT_GT(Clock::now() - started, limits.turn);
}

TEST_F(LocalProjectTurns, TheTurnLimitHoldsWhileThePagesAreBehind) {
  control({{"script", json::array({message_event("a"), message_event("ab"), message_event("abc"), completion()})}});
  TurnLimits limits;
  limits.turn = std::chrono::milliseconds(700);
  // The stalled page holds the relay after its first chunk, so "b", "c" and the completion stay
  // behind. The turn limit has to run on during that wait, or the turn would hang; 5 seconds
  // leaves ample room above the 700 milliseconds.
  ASSERT_TRUE(send_local_project_message(state_, events_.page_events(/*pages_stalled=*/true), "page-1", "hi", limits));
  const auto started = Clock::now();
  EXPECT_THAT(events_.until_closed(kEvent), ElementsAre(chunk("a"), error("Timed out waiting for wexil's response.")));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

TEST_F(LocalProjectTurns, AStreamHeadThatNeverComesIsBounded) {
  // The head comes after 3 seconds and the limit is 300 milliseconds. The 2 second bound below
  // lies between them, so it fails if the turn sits out the delay.
  control({{"head_delay", 3}});
  TurnLimits limits;
  limits.head = std::chrono::milliseconds(300);
  ASSERT_TRUE(send_local_project_message(state_, events_.page_events(), "page-1", "hi", limits));
  const auto started = Clock::now();
  EXPECT_THAT(events_.until_closed(kEvent),
              ElementsAre(error("Failed to open the wexil event stream: no response within 300 milliseconds")));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  EXPECT_THAT(requests_to("POST", "/v1/workspaces/ws-1/agent"), IsEmpty());
}

TEST_F(LocalProjectTurns, APromptThatIsNeverAnsweredFailsAtThePromptLimit) {
  // The reply is held for 5 seconds against a limit of 300 milliseconds. Only the fixed start of
  // the error is compared.
  control({{"replies", {{"POST /workspaces/{ws}/agent", {{"delay", 5}}}}}});
  TurnLimits limits;
  limits.prompt = std::chrono::milliseconds(300);
  const auto got = turn("hi", limits);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], StartsWith(R"({"kind":"error","message":"Failed to send the message to wexil: )"));
}

TEST_F(LocalProjectTurns, ABufferWithoutSeparatorsIsCapped) {
  // The raw step is 6 + 5000 = 5006 bytes without the blank line that ends a frame, above the cap
  // of 4096. The complete frame before it is still relayed ahead of the error.
  control({{"script", json::array({message_event("before"), {{"raw", "data: " + std::string(5000, 'x')}}})}});
  TurnLimits limits;
  limits.max_uncut = 4096;
  const auto got = turn("hi", limits);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], chunk("before"));
  EXPECT_THAT(got[1], StartsWith(R"({"kind":"error","message":"wexil event stream error: )"));
}

TEST_F(LocalProjectTurns, AServerThatDiesMidTurnEndsItWithOneError) {
  // The 30 second pause keeps the turn unfinished, so the kill falls after the chunk and before
  // any completion.
  control({{"script", json::array({message_event("half"), {{"sleep", 30}}})}});
  ASSERT_TRUE(send_local_project_message(state_, events_.page_events(), "page-1", "hi"));
  ASSERT_TRUE(eventually([&] { return events_.payloads(kEvent).size() == 1; }));
  const pid_t pid = lines("servers.jsonl").at(0)["pid"];
  ::kill(pid, SIGKILL);
  const auto got = events_.until_closed(kEvent);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], chunk("half"));
  // The server's death may show as a plain end of the stream or as a read error, so both texts are
  // accepted.
  EXPECT_TRUE(got[1] == error("wexil's event stream closed unexpectedly.") ||
              got[1].starts_with(R"({"kind":"error","message":"wexil event stream error: )"))
      << got[1];
  // The mapping stays; the next message finds the server gone and starts a new one. (Its socket can close a moment
  // before the kernel reports it ended; a message in that moment would still be sent to it.)
  EXPECT_NE(mapping("page-1"), std::nullopt);
  ASSERT_TRUE(eventually([&] { return ended(pid); }));
  // An empty object brings back the default script; the old one would pause for 30 seconds again.
  control(json::object());
  EXPECT_THAT(turn(), ElementsAre(chunk("Hel"), chunk("lo"), kCompleted, kDone));
  EXPECT_EQ(lines("servers.jsonl").size(), 2u);
}

TEST_F(LocalProjectTurns, TwoTurnsOfOneSessionEachRelayTheMessages) {
  // The 0.3 second pause gives the second turn time to open its stream before the first run's
  // message is written.
  control({{"script", json::array({{{"sleep", 0.3}}, message_event("both"), completion()})}});
  test::TurnEvents second;
  ASSERT_TRUE(send_local_project_message(state_, events_.page_events(), "page-1", "one"));
  ASSERT_TRUE(send_local_project_message(state_, second.page_events(), "page-1", "two"));
  // Each turn reads its own stream, relays the session's message once and ends at the first completion it sees.
  EXPECT_THAT(events_.until_closed(kEvent), ElementsAre(chunk("both"), kCompleted, kDone));
  EXPECT_THAT(second.until_closed(kEvent), ElementsAre(chunk("both"), kCompleted, kDone));
  EXPECT_EQ(requests_to("GET", "/v1/workspaces/ws-1/events?client_id=" + slot()->client_id).size(), 2u);
}

// One call through the page command table; gives (status, body).
std::pair<int, std::string> page_call(core::ConfigState& state, const std::string& command, const json& args) {
  static test::FakeHost host;
  auto answer = test::page_call(state, host, command, nlohmann::ordered_json(args));
  EXPECT_TRUE(answer.has_value()) << command;
  // Status -1 equals none of the expected ones. A check that merely asks for something other than
  // 200 would accept it, which is why the EXPECT above also reports a missing command.
  return answer ? std::make_pair(answer->status, answer->body) : std::make_pair(-1, std::string());
}

TEST_F(LocalProjectTurns, ThePageCommandsAnswerThroughTheTable) {
  EXPECT_EQ(page_call(state_, "send_local_project_message", {{"sessionKey", "page-1"}, {"content", "hi"}}),
            std::make_pair(200, std::string("null")));
  // The send answers while its turn is still at work, so the cancel waits until the prompt has
  // arrived.
  ASSERT_TRUE(eventually([&] { return requests_to("POST", "/v1/workspaces/ws-1/agent").size() == 1; }));
  EXPECT_EQ(page_call(state_, "cancel_local_project_message", {{"sessionKey", "page-1"}}),
            std::make_pair(200, std::string("null")));
  // Read without waiting: the cancel has reached the server by the time the command answers.
  EXPECT_EQ(requests_to("POST", "/v1/workspaces/ws-1/agent/sessions/sess-1/cancel").size(), 1u);
  EXPECT_EQ(page_call(state_, "close_local_project_session", {{"sessionKey", "page-1"}}),
            std::make_pair(200, std::string("null")));
  EXPECT_EQ(mapping("page-1"), std::nullopt);
  // Closing a key that was never mapped succeeds, so a page may close without having sent
  // anything.
  EXPECT_EQ(page_call(state_, "close_local_project_session", {{"sessionKey", "never-made"}}),
            std::make_pair(200, std::string("null")));

  {
    std::unique_lock lock(state_.config.lock);
    state_.config.value.local_project.reset();
  }
  const auto refused = page_call(state_, "send_local_project_message", {{"sessionKey", "page-1"}, {"content", "hi"}});
  EXPECT_NE(refused.first, 200);
  EXPECT_EQ(refused.second, R"("Connect and select a local project folder first.")");
  EXPECT_NE(page_call(state_, "send_local_project_message", {{"sessionKey", "page-1"}}).first, 200);
}

}  // namespace
}  // namespace kova::local_coding_agent
