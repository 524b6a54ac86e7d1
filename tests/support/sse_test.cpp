#include "support/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kova::support {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string event;
  std::string data;
  std::string id;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{event=" << ::testing::PrintToString(s.event) << " data=" << ::testing::PrintToString(s.data)
      << " id=" << ::testing::PrintToString(s.id) << "}";
}

std::vector<Seen> parse_in_chunks(const std::string& stream, const std::vector<std::size_t>& cuts,
                                  SseParser& parser) {
  std::vector<Seen> seen;
  auto on_event = [&](const SseEvent& e) { seen.push_back({e.event, e.data, e.id}); };
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    parser.feed(std::string_view(stream).substr(from, cut - from), on_event);
    from = cut;
  }
  parser.feed(std::string_view(stream).substr(from), on_event);
  return seen;
}

std::vector<Seen> parse_in_chunks(const std::string& stream, const std::vector<std::size_t>& cuts) {
  SseParser parser;
  return parse_in_chunks(stream, cuts, parser);
}

// Every rule in one stream, with all three line ends.
const std::string kSample =
    "\xEF\xBB\xBF"
    ": a comment\r\n"
    "data: first\r\n"
    "\r\n"
    "event: update\n"
    "data:no space\n"
    "data:  two spaces\n"
    "id: 7\n"
    "\n"
    "retry: 1500\r"
    "unknown: ignored\r"
    "data\r"
    "\r"
    ":only a comment\n"
    "\n"
    "event: ping\r\n"
    "\r\n"
    "data: after\r\n"
    "id\r\n"
    "\r\n"
    "data: unfinished\n";

const std::vector<Seen> kSampleEvents = {
    {"", "first", ""},
    {"update", "no space\n two spaces", "7"},
    {"", "", "7"},  // a bare "data" line is an empty data field; the id carries over
    {"ping", "", "7"},
    {"", "after", ""},  // a bare "id" resets it
};

TEST(SseParser, SampleStreamAtOnce) {
  SseParser parser;
  EXPECT_EQ(parse_in_chunks(kSample, {}, parser), kSampleEvents);
  EXPECT_EQ(parser.retry(), 1500ms);
  // The last event has no blank line yet, so it is held, not dispatched.
  EXPECT_EQ(parser.buffered(), std::string("unfinished").size());
}

TEST(SseParser, SameEventsWhereverTheStreamIsSplit) {
  for (std::size_t cut = 0; cut <= kSample.size(); ++cut) {
    ASSERT_EQ(parse_in_chunks(kSample, {cut}), kSampleEvents) << "split at " << cut;
  }
  for (std::size_t a = 0; a <= kSample.size(); a += 3) {
    for (std::size_t b = a; b <= kSample.size(); b += 5) {
      ASSERT_EQ(parse_in_chunks(kSample, {a, b}), kSampleEvents) << "split at " << a << " and " << b;
    }
  }
  std::vector<std::size_t> every_byte;
  for (std::size_t i = 1; i < kSample.size(); ++i) every_byte.push_back(i);
  EXPECT_EQ(parse_in_chunks(kSample, every_byte), kSampleEvents);
}

TEST(SseParser, CrAtTheEndOfAChunkEndsTheLineAtOnce) {
  SseParser parser;
  std::vector<std::string> data;
  auto on_event = [&](const SseEvent& e) { data.push_back(e.data); };
  parser.feed("data: x\r\r", on_event);
  EXPECT_EQ(data, std::vector<std::string>{"x"});  // no need to wait for a possible LF
  parser.feed("\ndata: y\r", on_event);            // that LF belongs to the CR before it
  parser.feed("\n\r\n", on_event);
  EXPECT_EQ(data, (std::vector<std::string>{"x", "y"}));
}

TEST(SseParser, ByteOrderMarkOnlyAtTheVeryStart) {
  EXPECT_EQ(parse_in_chunks("\xEF\xBB\xBF" "data: a\n\n", {1, 2}), (std::vector<Seen>{{"", "a", ""}}));
  // A second mark, or one later in the stream, is text of the field name.
  EXPECT_EQ(parse_in_chunks("\xEF\xBB\xBF\xEF\xBB\xBF" "data: a\n\n", {}), std::vector<Seen>{});
  // A partial mark that turns out to be text is kept.
  EXPECT_EQ(parse_in_chunks("\xEF" "data: a\n\n", {1}), std::vector<Seen>{});
  SseParser parser;
  EXPECT_EQ(parse_in_chunks("data: a\n\n", {}, parser).size(), 1u);
  EXPECT_EQ(parse_in_chunks("\xEF\xBB\xBF" "data: b\n\n", {}, parser), std::vector<Seen>{});
}

TEST(SseParser, BlankLinesAloneDispatchNothing) {
  EXPECT_EQ(parse_in_chunks("\n\n\r\n: c\n\nid: 3\n\nretry: 5\n\n", {}), std::vector<Seen>{});
}

TEST(SseParser, RetryTakesDigitsOnly) {
  for (const std::string bad : {"retry: 1.5\n", "retry: -3\n", "retry:\n", "retry: 10ms\n"}) {
    SseParser parser;
    parse_in_chunks(bad, {}, parser);
    EXPECT_EQ(parser.retry(), std::nullopt) << bad;
  }
}

TEST(SseParser, BufferedCountsTheUnfinishedLine) {
  SseParser parser;
  auto ignore = [](const SseEvent&) {};
  parser.feed("data: abc", ignore);
  EXPECT_EQ(parser.buffered(), 9u);
  parser.feed("def\n", ignore);
  EXPECT_EQ(parser.buffered(), 6u);  // "abcdef" waits for its blank line
  parser.feed("\n", ignore);
  EXPECT_EQ(parser.buffered(), 0u);
}

}  // namespace
}  // namespace kova::support
