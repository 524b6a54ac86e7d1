// Reading a turn's event stream: decoding, cutting into blocks, and what each event does to the turn.
#include "local_coding_agent/local_turn.hpp"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace kova::local_coding_agent {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Feeds the chunks through a single cutter, so an unfinished block carries over to the next chunk.
// Blocks are copied because a string_view does not own its text; whatever remains without a
// separator is dropped with the cutter.
std::vector<std::string> cut(const std::vector<std::string>& chunks) {
  LocalProjectBlockCutter cutter;
  std::vector<std::string> blocks;
  for (const auto& chunk : chunks) {
    cutter.feed(chunk, [&](std::string_view block) {
      blocks.emplace_back(block);
      return true;
    });
  }
  return blocks;
}

TEST(LocalProjectStream, DecoderCompletesCharactersSplitAcrossChunks) {
  const std::string text = "a€b😀c";
  // The text is 1 + 3 + 1 + 4 + 1 = 10 bytes. Two cut points with second >= at give 66 splits,
  // including empty chunks and a character spread over all three.
  for (std::size_t at = 0; at <= text.size(); ++at) {
    for (std::size_t second = at; second <= text.size(); ++second) {
      Utf8StreamDecoder decoder;
      std::string out = decoder.feed(text.substr(0, at));
      out += decoder.feed(text.substr(at, second - at));
      out += decoder.feed(text.substr(second));
      EXPECT_EQ(out, text) << at << "/" << second;
    }
  }
}

TEST(LocalProjectStream, DecoderReplacesWhatIsNotUtf8) {
  // One replacement stands for a valid but unfinished start such as E2 82, while C0 AF gives two,
  // as neither byte can begin a character. The literals are split after \xBD because a following
  // "b" would be read as part of the hex escape.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"a\xFF", "b"}, "a\xEF\xBF\xBD" "b"},
      {{"\xE2\x82", "x"}, "\xEF\xBF\xBD" "x"},   // a sequence cut short by a byte that cannot continue it
      {{"\xC0\xAF"}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {{"\xE2", "\x82", "\xAC"}, "€"},
  };
  for (const auto& [chunks, expected] : cases) {
    Utf8StreamDecoder decoder;
    std::string out;
    for (const auto& chunk : chunks) out += decoder.feed(chunk);
    EXPECT_EQ(out, expected);
  }
}

TEST(LocalProjectStream, BlocksAreCutAtTwoLineFeedsWhereverTheChunksEnd) {
  EXPECT_THAT(cut({"data: {\"a\":", "1}\n\n"}), ElementsAre("data: {\"a\":1}"));
  EXPECT_THAT(cut({"data: 1\n\ndata: 2\n\n"}), ElementsAre("data: 1", "data: 2"));
  // Both separators are divided between chunks here, so the search has to look at the joined text
  // and not at one chunk at a time.
  EXPECT_THAT(cut({"data: 1\n", "\ndata: 2\n", "\n"}), ElementsAre("data: 1", "data: 2"));
  // The first two line feeds end the block and the third becomes the start of the next one.
  EXPECT_THAT(cut({"data: 1\n\n\ndata: 2\n\n"}), ElementsAre("data: 1", "\ndata: 2"));
  EXPECT_THAT(cut({"\n\n"}), ElementsAre(""));
  // Carriage returns never make a separator, so such a stream yields no block at all.
  EXPECT_THAT(cut({"data: 1\r\n\r\ndata: 2\r\n\r\n"}), IsEmpty());
}

TEST(LocalProjectStream, CutterKeepsOnlyTheUncutRestAndStopsWhenAsked) {
  LocalProjectBlockCutter cutter;
  std::vector<std::string> blocks;
  const bool all = cutter.feed("one\n\ntwo\n\nthree\n\nrest", [&](std::string_view block) {
    blocks.emplace_back(block);
    return block != "two";
  });
  EXPECT_FALSE(all);
  EXPECT_THAT(blocks, ElementsAre("one", "two"));
  // The block that asked to stop is consumed as well, so 5 + 2 + 4 = 11 bytes remain, including a
  // complete block not yet handed out.
  EXPECT_EQ(cutter.pending(), std::string("three\n\nrest").size());
  // An empty chunk is enough to resume: "three" is cut from the kept text, which leaves the 4
  // bytes of "rest".
  cutter.feed("", [](std::string_view) { return true; });
  EXPECT_EQ(cutter.pending(), 4u);
}

// The block must start with exactly "data:"; blanks around the value are ignored. All the text
// after the prefix is parsed as one JSON value, so a second data line makes the parse fail instead
// of being joined on.
TEST(LocalProjectStream, OnlyABlockThatBeginsWithItsDataLineCarriesAValue) {
  const std::vector<std::pair<std::string, std::optional<json>>> cases = {
      {R"(data: {"type":"x"})", json{{"type", "x"}}},
      {R"(data:{"type":"x"})", json{{"type", "x"}}},
      {"data: \t {\"type\":\"x\"} \r", json{{"type", "x"}}},
      {"data: [1, 2]", json::array({1, 2})},
      // One JSON value: a repeated key keeps its last value, at any depth.
      {R"(data: {"type":"agent_event","type":"message"})", json{{"type", "message"}}},
      {R"(data: {"payload":{"payload":{"role":"user","role":"assistant"}}})",
       json{{"payload", {{"payload", {{"role", "assistant"}}}}}}},
      {"data:", std::nullopt},
      {"data: ", std::nullopt},
      {" data: {}", std::nullopt},
      {"event: message\ndata: {}", std::nullopt},
      {": keep-alive", std::nullopt},
      {"\ndata: {}", std::nullopt},
      {"data: {}\ndata: {}", std::nullopt},
      {"data: {not json}", std::nullopt},
      {"Data: {}", std::nullopt},
  };
  for (const auto& [block, expected] : cases) EXPECT_EQ(local_project_block_value(block), expected) << block;
}

// The turn's handling of one event, and what reached the page.
struct LocalProjectTurnMatching : ::testing::Test {
  // Payloads as text, in sending order. Ordered JSON keeps keys as they were inserted, so tests
  // can compare whole strings.
  std::vector<std::string> sent;
  // Built from the sender with its event name, then the session id and the run id that incoming
  // events are matched against.
  LocalProjectTurnEvents turn{{[this](std::string_view, const nlohmann::ordered_json& p) { sent.push_back(p.dump()); },
                               "dravik-local-project-stream:k"},
                              "sess",
                              "run"};

  // Events carry their content two payload levels deep, and the kind sits outside at the top.
  static json event(const std::string& kind, json inner) {
    return {{"type", kind}, {"payload", {{"payload", std::move(inner)}}}};
  }
  static json assistant(const std::string& session, const std::string& role, const std::string& text) {
    return event("message", {{"session_id", session},
                             {"role", role},
                             {"id", "m"},
                             {"parts", json::array({{{"type", "text"}, {"data", {{"text", text}}}}})}});
  }
};

// A false result means the turn goes on. It is returned for ignored events and for the one message
// that is forwarded, so only the sent list tells them apart.
TEST_F(LocalProjectTurnMatching, OnlyThisSessionsAssistantMessagesBecomePackets) {
  EXPECT_FALSE(turn.handle(assistant("sess", "user", "typed")));
  EXPECT_FALSE(turn.handle(assistant("other", "assistant", "theirs")));
  // The run matches, but only an agent_event of type "error" ends a turn.
  EXPECT_FALSE(turn.handle(event("agent_event", {{"type", "progress"}, {"run_id", "run"}})));
  EXPECT_FALSE(turn.handle(event("agent_event", {{"type", "error"}, {"run_id", "x"}, {"session_id", "y"}})));
  EXPECT_FALSE(turn.handle(event("run_complete", {{"run_id", "x"}, {"session_id", "y"}, {"error", ""}})));
  EXPECT_FALSE(turn.handle(event("unknown", {{"run_id", "run"}})));
  // This run_complete has its run_id one payload level too high, so it does not count as this
  // turn's end.
  EXPECT_FALSE(turn.handle(json{{"type", "run_complete"}, {"payload", {{"run_id", "run"}}}}));
  EXPECT_FALSE(turn.handle(json{{"payload", {{"payload", {{"run_id", "run"}}}}}}));
  EXPECT_FALSE(turn.handle(json::array()));
  EXPECT_THAT(sent, IsEmpty());
  EXPECT_FALSE(turn.handle(assistant("sess", "assistant", "mine")));
  EXPECT_THAT(sent, ElementsAre(R"({"kind":"packet","packet":{"content":{"text":"mine","type":"text"},"type":"agent_message_chunk"}})"));
}

TEST(LocalProjectTurnEnd, ClosingEventsByKind) {
  struct Case {
    json inner;
    std::string kind;
    std::vector<std::string> expected;
  };
  const std::string done_pair_1 = R"({"kind":"packet","packet":{"type":"prompt_response"}})";
  const std::string done_pair_2 = R"({"kind":"done"})";
  // Either id is enough: the third case names another run but this session. An empty or absent
  // error completes a run normally, whereas an agent_event of type "error" fails even with an
  // empty text, and a text that is not a string, like 5, gets a fixed message.
  const std::vector<Case> cases = {
      {{{"run_id", "run"}, {"error", ""}}, "run_complete", {done_pair_1, done_pair_2}},
      {{{"run_id", "run"}}, "run_complete", {done_pair_1, done_pair_2}},
      {{{"run_id", "other"}, {"session_id", "sess"}, {"error", ""}}, "run_complete", {done_pair_1, done_pair_2}},
      {{{"run_id", "run"}, {"error", "tool crashed"}}, "run_complete", {R"({"kind":"error","message":"tool crashed"})"}},
      {{{"type", "error"}, {"run_id", "run"}, {"error", "quota"}}, "agent_event", {R"({"kind":"error","message":"quota"})"}},
      {{{"type", "error"}, {"session_id", "sess"}, {"error", ""}}, "agent_event", {R"({"kind":"error","message":""})"}},
      {{{"type", "error"}, {"run_id", "run"}, {"error", 5}}, "agent_event",
       {R"({"kind":"error","message":"wexil reported an error"})"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    // A fresh turn for each case, so that one already ended cannot influence the next.
    LocalProjectTurnEvents turn{{[&](std::string_view, const nlohmann::ordered_json& p) { sent.push_back(p.dump()); },
                                 "e"},
                                "sess",
                                "run"};
    // True tells the caller that the turn is over, for success and failure alike.
    EXPECT_TRUE(turn.handle(LocalProjectTurnMatching::event(c.kind, c.inner))) << c.inner.dump();
    EXPECT_EQ(sent, c.expected) << c.inner.dump();
  }
}

}  // namespace
}  // namespace kova::local_coding_agent
