// Reading a request's head as it arrives: where it ends, what makes it too large or malformed, and what it says.
#include "local_control_server/head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kova::local_control_server {
namespace {

using namespace std::string_literals;
using State = HeadScan::State;

// Tests the two steps that turn received bytes into a request: scan_head looks for the end of the
// head under limits, and parse_head reads the finished head. A scan takes the result of the scan
// before it, so bytes that arrive in pieces must lead to the same state and length as the whole.
// The parse tests hand their heads over without a scan, so parse_head has to refuse bare line ends
// and a missing blank line by itself. Its errors carry the status to answer with and a reason.
std::string lines(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
  return out;
}

// A head of exactly `size` bytes: the request line, one header padded to fit, and the blank line.
std::string head_of_size(std::size_t size) {
  // The frame alone is 27 bytes, so `size` must be at least that; a smaller one would wrap the
  // unsigned difference. For 1024, 997 letters go in front of the first CRLF CRLF, which is the
  // end of the padded value.
  std::string head = "GET / HTTP/1.1\r\nX-Pad: \r\n\r\n";
  head.insert(head.find("\r\n\r\n"), size - head.size(), 'p');
  return head;
}

TEST(ScanHead, FindsTheEndWithinTheLimits) {
  // The limits are small so that each can be hit separately: four short header lines make 50
  // bytes, far below 1024, so there the line count decides.
  const HeadLimits limits{.bytes = 1024, .header_lines = 3};
  // The length covers the blank line but not a body, and stays 0 in the states other than
  // Complete. Three header lines of 8 bytes, the request line of 16 and the blank line of 2 give
  // 42. Exactly 1024 bytes pass and 1025 do not. Both limits also apply before the end has come,
  // so a sender cannot go on without a blank line.
  const struct {
    const char* name;
    std::string bytes;
    State state;
    std::size_t length;
  } cases[] = {
      {"a whole head", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", State::Complete, 27},
      {"the body after it is no part of it", "POST / HTTP/1.1\r\nA: b\r\n\r\n{}", State::Complete, 25},
      {"no header lines", "GET / HTTP/1.1\r\n\r\n", State::Complete, 18},
      {"the blank line not there yet", "GET / HTTP/1.1\r\nHost: x\r\n", State::Incomplete, 0},
      {"half of the blank line", "GET / HTTP/1.1\r\nHost: x\r\n\r", State::Incomplete, 0},
      {"nothing yet", "", State::Incomplete, 0},
      {"as many header lines as allowed", "GET / HTTP/1.1\r\n" + lines(3) + "\r\n", State::Complete, 42},
      {"one header line more", "GET / HTTP/1.1\r\n" + lines(4) + "\r\n", State::TooLarge, 0},
      {"too many lines before the end came", "GET / HTTP/1.1\r\n" + lines(4), State::TooLarge, 0},
      {"exactly the byte limit", head_of_size(1024), State::Complete, 1024},
      {"one byte over it", head_of_size(1025), State::TooLarge, 0},
      {"the limit reached without an end", "GET / HTTP/1.1\r\nX: " + std::string(1100, 'a'), State::TooLarge, 0},
      {"a bare LF ends a line", "GET / HTTP/1.1\nHost: x\r\n\r\n", State::Malformed, 0},
      {"a bare LF as the blank line", "GET / HTTP/1.1\r\nHost: x\r\n\n", State::Malformed, 0},
      {"a bare LF first", "\n", State::Malformed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadScan whole = scan_head(c.bytes, limits);
    EXPECT_EQ(whole.state, c.state);
    EXPECT_EQ(whole.length, c.length);
    // The same bytes arriving one at a time end the same way.
    HeadScan step;
    // Each step passes in the previous result and a text one byte longer. The loop stops at the
    // first settled state, so the case with a body ends at byte 25, before the body arrives. For
    // the empty text it does not run, and a fresh HeadScan has to read as Incomplete with length
    // 0.
    for (std::size_t n = 1; n <= c.bytes.size() && step.state == State::Incomplete; ++n) {
      step = scan_head(std::string_view(c.bytes).substr(0, n), limits, step);
    }
    EXPECT_EQ(step.state, c.state);
    EXPECT_EQ(step.length, c.length);
  }
}

TEST(ScanHead, AFinishedScanStaysFinished) {
  // A pool thread may have scanned the head before the gatekeeper takes the connection back and scans on.
  const std::string bytes = "GET / HTTP/1.1\nHost: x\r\n\r\n";
  // Sixteen bytes reach one past the bare LF, which is byte 15. What follows is well formed up to
  // a proper blank line, so a scan that went on without minding the earlier result could call the
  // head complete.
  const HeadScan first = scan_head(std::string_view(bytes).substr(0, 16), HeadLimits{});
  ASSERT_EQ(first.state, State::Malformed);
  EXPECT_EQ(scan_head(bytes, HeadLimits{}, first).state, State::Malformed);
}

TEST(ParseHead, ReadsTheRequestLineAndTheHeadersAsSent) {
  // The literal is split after \xff because b is a hex digit and would be read as part of the
  // escape.
  const std::string head =
      "POST http://127.0.0.1:9/x?%41 HTTP/1.0\r\n"
      "Authorization: \t%42earer a%00b \t\r\n"
      "authorization:second\r\n"
      "X-Controls: a\x01\x7f\xff" "b\r\n"
      "Empty:\r\n"
      "Content-Length: 12\r\n"
      "content-length: 012\r\n"
      "\r\n"s;
  auto parsed = parse_head(head);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().why;
  EXPECT_EQ(parsed->method, "POST");
  EXPECT_EQ(parsed->target, "http://127.0.0.1:9/x?%41");
  EXPECT_EQ(parsed->version, "HTTP/1.0");
  // Only spaces and tabs around a value are cut off. Percent sequences stay undecoded, control
  // bytes other than NUL, CR and LF pass, and repeated names keep their own spelling and place.
  const Headers expected = {{"Authorization", "%42earer a%00b"},
                            {"authorization", "second"},
                            {"X-Controls", "a\x01\x7f\xff" "b"},
                            {"Empty", ""},
                            {"Content-Length", "12"},
                            {"content-length", "012"}};
  EXPECT_EQ(parsed->headers, expected);
  // The two lengths are written differently, 12 and 012, but are the same number, so they do not
  // contradict each other.
  EXPECT_EQ(parsed->content_length, 12u);
  EXPECT_FALSE(parsed->transfer_encoding);

  // Parsing restricts neither the method to known names nor the target to a path. A transfer
  // encoding is merely flagged here, and the length stays empty instead of 0.
  auto chunked = parse_head("PURGE * HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  ASSERT_TRUE(chunked.has_value()) << chunked.error().why;
  EXPECT_EQ(chunked->method, "PURGE");
  EXPECT_EQ(chunked->target, "*");
  EXPECT_TRUE(chunked->transfer_encoding);
  EXPECT_EQ(chunked->content_length, std::nullopt);
}

TEST(ParseHead, ServesEveryLaterMinorVersionAs11) {
  // The reported version is the one to serve by, not the text that was sent. A Host must be there
  // from HTTP/1.1 on, but it may be empty, and its name is matched without regard to case.
  const struct {
    const char* name;
    std::string head;
    std::string version;
  } cases[] = {
      {"HTTP/1.1", "GET / HTTP/1.1\r\nHost: 127.0.0.1:4000\r\n\r\n", "HTTP/1.1"},
      {"HTTP/1.2, as 1.1", "GET / HTTP/1.2\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1"},
      {"HTTP/1.9, as 1.1", "GET / HTTP/1.9\r\nHost: localhost\r\n\r\n", "HTTP/1.1"},
      {"HTTP/1.0 without a Host", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0"},
      {"an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "HTTP/1.1"},
      {"a Host in other case", "GET / HTTP/1.1\r\nhOST: x\r\n\r\n", "HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_head(c.head);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().why;
    EXPECT_EQ(parsed->version, c.version);
  }
}

TEST(ParseHead, RefusesWhatTwoReadersCouldReadTwoWays) {
  // The status is 400 unless a case says otherwise. A well-formed version with another major
  // number gets 505, while one of the wrong shape, such as HTTP/1.10, stays at 400. The length
  // 18446744073709551616 is 2 to the 64th, one more than 64 bits hold. A second Host is refused
  // even if it has the same value, unlike a repeated equal length. Texts with a NUL need the s
  // suffix, since a plain literal would end there on conversion to a string.
  const struct {
    const char* name;
    std::string head;
    int status = 400;
  } cases[] = {
      {"no version", "GET /\r\nHost: x\r\n\r\n"},
      {"no target", "GET HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"two spaces before the target", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a space after the version", "GET / HTTP/1.1 \r\nHost: x\r\n\r\n"},
      {"a version in lower case", "GET / http/1.1\r\nHost: x\r\n\r\n"},
      {"a version of three digits", "GET / HTTP/1.10\r\nHost: x\r\n\r\n"},
      {"a version without its minor digit", "GET / HTTP/1\r\nHost: x\r\n\r\n"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: x\r\n\r\n", 505},
      {"a method that is no token", "GE(T / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a tab in the target", "GET /a\tb HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a DEL in the target", "GET /a\x7f HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a bare CR in the request line", "GET /a\rb HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"an empty request line", "\r\nHost: x\r\n\r\n"},
      {"a header line without a colon", "GET / HTTP/1.1\r\nHost: x\r\nA b\r\n\r\n"},
      {"white space before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n"},
      {"a folded line", "GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n c\r\n\r\n"},
      {"an empty name", "GET / HTTP/1.1\r\nHost: x\r\n: x\r\n\r\n"},
      {"a bare CR in a value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\rc\r\n\r\n"},
      {"a bare LF in a value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\nc\r\n\r\n"},
      {"a NUL in a value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\0c\r\n\r\n"s},
      {"a NUL at the end of a value", "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\0\r\n\r\n"s},
      {"a NUL in the Host", "GET / HTTP/1.1\r\nHost: x\0\r\n\r\n"s},
      {"two lengths that differ", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n"},
      {"a length that is no number", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"},
      {"a signed length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +2\r\n\r\n"},
      {"a list of lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2, 2\r\n\r\n"},
      {"an empty length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n"},
      {"a length past 64 bits", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616\r\n\r\n"},
      {"no blank line", "GET / HTTP/1.1\r\nHost: x\r\n"},
      // RFC 9112 3.2.
      {"HTTP/1.1 without a Host", "GET / HTTP/1.1\r\n\r\n"},
      {"HTTP/1.2 without a Host", "GET / HTTP/1.2\r\n\r\n"},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n"},
      {"two Host headers in other cases", "GET / HTTP/1.1\r\nHost: x\r\nhost: y\r\n\r\n"},
      {"two Host headers in HTTP/1.0", "GET / HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_head(c.head);
    ASSERT_FALSE(parsed.has_value());
    // The reason is shown when the status is wrong, which tells whether the head was refused by a
    // different rule than the case is meant for.
    EXPECT_EQ(parsed.error().status, c.status) << parsed.error().why;
  }
}

}  // namespace
}  // namespace kova::local_control_server
