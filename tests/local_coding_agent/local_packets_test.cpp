/*
 * Checks how agent messages become packets for the page, both the single packet builders and the
 * update function that emits them. An agent message arrives repeatedly in growing form, and the
 * turn state remembers how many bytes of each part have gone out, so that an update sends only the
 * rest. Recorder keeps one such state and collects what is emitted; tests feed it successive
 * versions of a message and compare the packets. Most expectations are exact serialised text,
 * because key order and null fields are part of the format.
 */
#include "local_coding_agent/local_packets.hpp"

#include <gmock/gmock.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kova::local_coding_agent {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The packets of one turn, as the page would receive them.
struct Recorder {
  std::vector<std::string> events;
  std::vector<nlohmann::ordered_json> payloads;
  // Has to persist across update calls: it is what lets a later version of a message send only its
  // new part.
  LocalProjectTurnState state;

  // The callback captures this Recorder by address, so the target must not outlive it. Events and
  // payloads grow together, with equal indexes belonging to the same emission.
  LocalProjectEventTarget target() {
    return {[this](std::string_view event, const nlohmann::ordered_json& payload) {
              events.emplace_back(event);
              payloads.push_back(payload);
            },
            "dravik-local-project-stream:k"};
  }
  void update(const json& message) { local_project_emit_message_update(target(), state, message); }
  // Suits only text and thought packets: a tool packet has no content to read here, so tests with
  // tool calls use dumps or the payloads.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& p : payloads) out.push_back(p["packet"]["content"]["text"].get<std::string>());
    return out;
  }
  std::vector<std::string> dumps() const {
    std::vector<std::string> out;
    for (const auto& p : payloads) out.push_back(p.dump());
    return out;
  }
};

// nlohmann::json turns nested braces of string-keyed pairs into objects, so this yields
// {"type":"text","data":{"text":...}}.
json text_part(const std::string& text) { return {{"type", "text"}, {"data", {{"text", text}}}}; }
json message(const std::string& id, json parts) { return {{"id", id}, {"parts", std::move(parts)}}; }

// Tool input arrives as text and is parsed, so its nested keys are sorted too, and text that is
// not JSON becomes {}. Without a result the flag chooses between in_progress and completed. A
// result overrides the flag: "3 hits" is completed although the flag is false, and "boom" is
// failed although it is true.
TEST(LocalProjectPackets, EachKindSerialisesWithSortedKeys) {
  const std::vector<std::pair<json, std::string>> cases = {
      {local_project_agent_message_packet("hé"),
       R"({"content":{"text":"hé","type":"text"},"type":"agent_message_chunk"})"},
      {local_project_agent_thought_packet("think"),
       R"({"content":{"text":"think","type":"text"},"type":"agent_thought_chunk"})"},
      {local_project_tool_call_start_packet("c1", "bash"),
       R"({"kind":"execute","tool_call_id":"c1","tool_name":"bash","type":"tool_call_start"})"},
      {local_project_tool_call_progress_packet("c1", "view", R"({"z":1,"a":{"y":2,"b":3}})", std::nullopt, false),
       R"({"kind":"read","raw_input":{"a":{"b":3,"y":2},"z":1},"raw_output":null,"status":"in_progress",)"
       R"("tool_call_id":"c1","tool_name":"read","type":"tool_call_progress"})"},
      // The input is one JSON value: a repeated key keeps its last value.
      {local_project_tool_call_progress_packet("c1", "bash", R"({"cmd":"ls","cmd":"pwd"})", std::nullopt, false),
       R"({"kind":"execute","raw_input":{"cmd":"pwd"},"raw_output":null,"status":"in_progress",)"
       R"("tool_call_id":"c1","tool_name":"bash","type":"tool_call_progress"})"},
      {local_project_tool_call_progress_packet("c1", "view", "{}", std::nullopt, true),
       R"({"kind":"read","raw_input":{},"raw_output":null,"status":"completed",)"
       R"("tool_call_id":"c1","tool_name":"read","type":"tool_call_progress"})"},
      {local_project_tool_call_progress_packet("c2", "grep", "[1,2]", LocalProjectToolResult{"3 hits", false}, false),
       R"({"kind":"search","raw_input":[1,2],"raw_output":{"content":"3 hits","is_error":false,"output":"3 hits"},)"
       R"("status":"completed","tool_call_id":"c2","tool_name":"grep","type":"tool_call_progress"})"},
      {local_project_tool_call_progress_packet("c3", "x", "not json", LocalProjectToolResult{"boom", true}, true),
       R"({"kind":"other","raw_input":{},"raw_output":{"content":"boom","is_error":true,"output":"boom"},)"
       R"("status":"failed","tool_call_id":"c3","tool_name":"unknown","type":"tool_call_progress"})"},
  };
  for (const auto& [packet, bytes] : cases) EXPECT_EQ(packet.dump(), bytes);
}

// The envelope adds its kind around the packet and leaves the packet's own fields as they were.
TEST(LocalProjectPackets, StreamEventsPutKindFirst) {
  EXPECT_EQ(local_project_packet_event(json{{"type", "prompt_response"}}).dump(),
            R"({"kind":"packet","packet":{"type":"prompt_response"}})");
  EXPECT_EQ(local_project_packet_event(local_project_agent_message_packet("a")).dump(),
            R"({"kind":"packet","packet":{"content":{"text":"a","type":"text"},"type":"agent_message_chunk"}})");
  EXPECT_EQ(local_project_done_event().dump(), R"({"kind":"done"})");
  EXPECT_EQ(local_project_error_event("nope").dump(), R"({"kind":"error","message":"nope"})");
}

// The match is case-sensitive, so "Bash" is unknown. It also works on the agent's names only:
// "read" is a name this mapping produces for "view", but as an input it is unknown.
TEST(LocalProjectPackets, ToolNamesMapExactly) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"ls", "glob", "search"},          {"glob", "glob", "search"},        {"grep", "grep", "search"},
      {"web_search", "websearch", "search"}, {"bash", "bash", "execute"},   {"edit", "edit", "edit"},
      {"multiedit", "edit", "edit"},     {"write", "write", "edit"},        {"view", "read", "read"},
      {"todos", "todowrite", "other"},   {"fetch", "webfetch", "other"},    {"web_fetch", "webfetch", "other"},
      {"agentic_fetch", "webfetch", "other"}, {"Bash", "unknown", "other"}, {"", "unknown", "other"},
      {"read", "unknown", "other"},
  };
  for (const auto& [agent, name, kind] : cases) {
    EXPECT_EQ(local_project_map_tool_name(agent), std::make_pair(name, kind)) << agent;
  }
}

// After "Hel" the count is 3, so "Hello" sends its bytes from 3 on, "lo". The repeated "Hello" has
// nothing past byte 5 and produces no packet at all.
TEST(LocalProjectPackets, GrowingTextSendsOnlyWhatIsNew) {
  Recorder r;
  for (const char* text : {"Hel", "Hello", "Hello"}) r.update(message("m", json::array({text_part(text)})));
  EXPECT_THAT(r.texts(), ElementsAre("Hel", "lo"));
  EXPECT_THAT(r.events, ElementsAre("dravik-local-project-stream:k", "dravik-local-project-stream:k"));
}

// "ab" leaves a count of 2. In "a€" the euro sign occupies bytes 1 to 3, so a cut at 2 would split
// it and give invalid UTF-8; the whole text is sent and the count becomes 4. "a€c" then continues
// normally with "c" and ends at 5.
TEST(LocalProjectPackets, CountInsideACharacterSendsTheTextWhole) {
  Recorder r;
  r.update(message("m", json::array({text_part("ab")})));
  r.update(message("m", json::array({text_part("a€")})));  // byte 2 is inside the euro sign
  r.update(message("m", json::array({text_part("a€c")})));
  EXPECT_THAT(r.texts(), ElementsAre("ab", "a€", "c"));
  EXPECT_EQ(r.state.text_bytes_sent.at({"m", 0}), 5u);
}

// The count does not go down when the text shrinks. "Hi" is shorter than the 5 bytes sent, so
// nothing goes out; "Hi the" has 6 bytes and sends the one at index 5, "e"; "Hi there" sends the
// two from index 6, "re".
TEST(LocalProjectPackets, ShorterTextWaitsUntilItPassesTheOldLength) {
  Recorder r;
  for (const char* text : {"Hello", "Hi", "Hi the", "Hi there"}) r.update(message("m", json::array({text_part(text)})));
  // Only the bytes past the old length go out, whatever changed before them.
  EXPECT_THAT(r.texts(), ElementsAre("Hello", "e", "re"));
  EXPECT_EQ(r.state.text_bytes_sent.at({"m", 0}), 8u);
}

TEST(LocalProjectPackets, EmptyTextIsNotRecordedUntilItHasBytes) {
  Recorder r;
  r.update(message("m", json::array({text_part("")})));
  // An empty part leaves no entry behind, not even one with a count of 0.
  EXPECT_TRUE(r.state.text_bytes_sent.empty());
  r.update(message("m", json::array({text_part("x")})));
  EXPECT_THAT(r.texts(), ElementsAre("x"));
}

// The key is the message id with the part's position among all elements, including those that are
// not sent. "two" therefore has index 2 both behind an image and behind the bare number 17, and
// its count of 3 carries over so that only "!" follows. Message "n" starts from nothing although
// its text equals that of "m".
TEST(LocalProjectPackets, PartIndexesCountEveryElementAndMessagesAreTrackedApart) {
  Recorder r;
  const json skipped_between = json::array({text_part("one"), json{{"type", "image"}, {"data", {}}}, text_part("two")});
  r.update(message("m", skipped_between));
  r.update(message("m", json::array({text_part("one"), 17, text_part("two!")})));
  r.update(message("n", json::array({text_part("one")})));
  EXPECT_THAT(r.texts(), ElementsAre("one", "two", "!", "one"));
  EXPECT_EQ(r.state.text_bytes_sent.at({"m", 2}), 4u);
  EXPECT_EQ(r.state.text_bytes_sent.at({"n", 0}), 3u);
}

// The second update has 7 bytes of thinking, 3 of them already sent, so ", so" goes out.
TEST(LocalProjectPackets, ReasoningReadsThinkingOnly) {
  Recorder r;
  r.update(message("m", json::array({json{{"type", "reasoning"}, {"data", {{"text", "ignored"}, {"thinking", "hmm"}}}}})));
  r.update(message("m", json::array({json{{"type", "reasoning"}, {"data", {{"thinking", "hmm, so"}}}}})));
  EXPECT_THAT(r.dumps(),
              ElementsAre(R"({"kind":"packet","packet":{"content":{"text":"hmm","type":"text"},"type":"agent_thought_chunk"}})",
                          R"({"kind":"packet","packet":{"content":{"text":", so","type":"text"},"type":"agent_thought_chunk"}})"));
  // Reasoning is counted apart from answer text, so the two cannot disturb each other's counts.
  EXPECT_TRUE(r.state.text_bytes_sent.empty());
}

// The first sight of a call gives two packets, a start and a progress. Later sights give a
// progress only, so three updates make four packets. The error in the result turns a call already
// reported as completed into a failed one.
TEST(LocalProjectPackets, ToolCallSeenThreeTimesWithItsResultInTheThird) {
  Recorder r;
  const json call = {{"type", "tool_call"}, {"data", {{"id", "c1"}, {"name", "bash"}, {"input", R"({"cmd":"ls"})"}}}};
  json finished = call;
  finished["data"]["finished"] = true;
  const json result = {{"type", "tool_result"}, {"data", {{"tool_call_id", "c1"}, {"content", "denied"}, {"is_error", true}}}};
  r.update(message("m", json::array({call})));
  r.update(message("m", json::array({finished})));
  r.update(message("m", json::array({finished, result})));
  // In sorted order raw_output and status fall between raw_input and tool_call_id, so the packets
  // differ only in the piece between this head and the tail.
  const std::string progress_head = R"({"kind":"packet","packet":{"kind":"execute","raw_input":{"cmd":"ls"},)";
  const std::string progress_tail = R"("tool_call_id":"c1","tool_name":"bash","type":"tool_call_progress"}})";
  EXPECT_THAT(
      r.dumps(),
      ElementsAre(
          R"({"kind":"packet","packet":{"kind":"execute","tool_call_id":"c1","tool_name":"bash","type":"tool_call_start"}})",
          progress_head + R"("raw_output":null,"status":"in_progress",)" + progress_tail,
          progress_head + R"("raw_output":null,"status":"completed",)" + progress_tail,
          progress_head + R"("raw_output":{"content":"denied","is_error":true,"output":"denied"},"status":"failed",)" +
              progress_tail));
}

// A call without a text id is skipped, since a result could not be matched to it. For "c" the
// missing name becomes "unknown", and the input "42" is valid JSON, so it arrives as a number and
// not as an empty object.
TEST(LocalProjectPackets, ToolFieldsTakeTheirDefaults) {
  Recorder r;
  r.update(message("m", json::array({
                            json{{"type", "tool_call"}, {"data", {{"name", "bash"}}}},  // no id: skipped
                            json{{"type", "tool_call"}, {"data", {{"id", 5}}}},         // id not a text: skipped
                            json{{"type", "tool_call"}, {"data", {{"id", "c"}, {"input", "42"}, {"finished", "yes"}}}},
                            json{{"type", "tool_result"}, {"data", {{"tool_call_id", "c"}, {"content", "old"}}}},
                            json{{"type", "tool_result"}, {"data", {{"tool_call_id", "c"}}}},  // the later one wins
                        })));
  // One start and one progress, both for "c"; the two calls without a usable id add nothing.
  ASSERT_EQ(r.payloads.size(), 2u);
  EXPECT_EQ(r.payloads[0]["packet"]["tool_name"], "unknown");
  EXPECT_EQ(r.payloads[1]["packet"]["raw_input"], 42);
  EXPECT_EQ(r.payloads[1]["packet"]["status"], "completed");
  // The later result replaces the earlier one completely: its missing content becomes "" and does
  // not fall back to "old".
  EXPECT_EQ(r.payloads[1]["packet"]["raw_output"].dump(), R"({"content":"","is_error":false,"output":""})");
}

// Wrong shapes are passed over without an exception: a message that is no object, absent or
// non-array parts, a text part without data, and types that are not exactly "text".
TEST(LocalProjectPackets, MalformedMessagesProduceNothingOrDefaults) {
  Recorder r;
  r.update(json::array());
  r.update(json{{"id", "m"}});
  r.update(json{{"id", "m"}, {"parts", "text"}});
  r.update(message("m", json::array({json{{"type", "text"}}, json{{"type", "TEXT"}, {"data", {{"text", "x"}}}},
                                     json{{"type", 3}, {"data", {{"text", "x"}}}}})));
  EXPECT_THAT(r.payloads, IsEmpty());
  // An id that is not a text and an absent id both count as "". The two messages therefore share
  // one entry: 5 bytes go out for the first, then only "!" for the second, which makes 6.
  r.update(json{{"id", 12}, {"parts", json::array({text_part("no id")})}});
  r.update(json{{"parts", json::array({text_part("no id!")})}});
  EXPECT_THAT(r.texts(), ElementsAre("no id", "!"));
  EXPECT_EQ(r.state.text_bytes_sent.at({"", 0}), 6u);
}

// An exception from the callback must not leave the update function, or this test would end at the
// first call. The bytes count as sent all the same, so the second, identical update does not call
// the target again and the lost text is not repeated.
TEST(LocalProjectPackets, FailingEmitStillRecordsWhatWasSent) {
  LocalProjectTurnState state;
  int calls = 0;
  const LocalProjectEventTarget failing{[&](std::string_view, const nlohmann::ordered_json&) {
                                          ++calls;
                                          throw std::runtime_error("page gone");
                                        },
                                        "e"};
  local_project_emit_message_update(failing, state, message("m", json::array({text_part("abc")})));
  local_project_emit_message_update(failing, state, message("m", json::array({text_part("abc")})));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(state.text_bytes_sent.at({"m", 0}), 3u);
}

}  // namespace
}  // namespace kova::local_coding_agent
