// Chunked bodies read as they arrive: whole, or a byte at a time as a slow client sends them, the reader must end in
// the same state with the same data.
#include "local_control_server/framing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kova::local_control_server {
namespace {

using State = ChunkedReader::State;

// Drives ChunkedReader with complete wire texts and compares the state, the decoded data and the
// number of bytes not taken. feed() plays the connection: it hands over a growing buffer and
// removes what the reader reports as taken, so the reader has to keep its place between calls.
// Each case runs whole, in single bytes and in pieces of seven, which puts the cuts inside size
// lines, data and line ends. The last test calls the reader directly, without a place to put the
// data.
struct Outcome {
  State state;
  std::string data;
  std::size_t left;  // bytes not taken
};

// Feeds `wire` the way a connection does: what the reader did not take is handed again with what arrived since.
Outcome feed(const std::string& wire, std::size_t piece, std::uint64_t cap, HeadLimits limits) {
  ChunkedReader reader(cap, limits);
  std::string data;
  std::string pending;
  std::size_t at = 0;
  // Feeding stops as soon as the reader leaves Reading, so bytes after the end or after an error
  // are never offered to it again.
  while (reader.state() == State::Reading && at < wire.size()) {
    pending += wire.substr(at, piece);
    at += piece;
    pending.erase(0, reader.read(pending, &data));
  }
  // What is left is the untaken part of the buffer plus what was never handed over. The last step
  // can carry `at` past the end, as with 10 bytes in pieces of 7, where it reaches 14; the
  // comparison keeps the unsigned subtraction from wrapping.
  return {reader.state(), data, pending.size() + (at < wire.size() ? wire.size() - at : 0)};
}

TEST(ChunkedReader, ReadsTheSameWholeOrAByteAtATime) {
  const std::string big(3000, 'x');
  // A malformed size line is not taken: "zz" leaves all 16 bytes. A size past the cap is refused
  // once its line is taken and before any of its data: 3e9 is 1001, and of 1013 bytes 1008 are
  // left. Together 1f4 and 1f5 make 500 + 501 = 1001, so the first chunk is delivered and the
  // second is not. Seventeen hex digits do not fit 64 bits. With two trailer lines allowed, the
  // third is taken and then refused, which leaves the two bytes of the blank line.
  const struct {
    const char* name;
    std::string wire;
    State state;
    std::string data;
    std::size_t left = 0;
    std::uint64_t cap = 1000;
    HeadLimits limits{};
  } cases[] = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", State::Done, "hello world"},
      {"upper-case hex and leading zeros", "00A\r\n0123456789\r\n000\r\n\r\n", State::Done, "0123456789"},
      {"extensions", "5;name=value\r\nhello\r\n3 ; a ; b=\"c d\"\r\nabc\r\n0;last\r\n\r\n", State::Done, "helloabc"},
      {"trailers are read and dropped", "2\r\nhi\r\n0\r\nX-Sum: 1\r\nX-Other: two\r\n\r\n", State::Done, "hi"},
      {"what follows the body is left", "2\r\nhi\r\n0\r\n\r\nGET / HTTP/1.1\r\n", State::Done, "hi", 16},
      {"an empty body", "0\r\n\r\n", State::Done, ""},
      {"still coming", "5\r\nhel", State::Reading, "hel"},
      {"data not followed by CRLF", "5\r\nhelloXX0\r\n\r\n", State::Malformed, "hello", 7},
      {"data followed by LF alone", "5\r\nhello\n0\r\n\r\n", State::Malformed, "hello", 6},
      {"no size", "\r\nhello\r\n0\r\n\r\n", State::Malformed, "", 14},
      {"a size that is no hex", "zz\r\nhello\r\n0\r\n\r\n", State::Malformed, "", 16},
      {"a sign before the size", "+5\r\nhello\r\n0\r\n\r\n", State::Malformed, "", 16},
      {"text after the size that is no extension", "5 x\r\nhello\r\n0\r\n\r\n", State::Malformed, "", 17},
      {"a size line ended by LF alone", "5\nhello\r\n0\r\n\r\n", State::Malformed, "", 14},
      {"a bare CR in a size line", "5\rx\r\nhello\r\n0\r\n\r\n", State::Malformed, "", 17},
      {"a size too large for any body", "fffffffffffffffff\r\n", State::Malformed, "", 19},
      {"a size line past its limit", std::string(5000, '0') + "\r\n", State::Malformed, "", 5002},
      {"a trailer ended by LF alone", "0\r\nX: 1\n\r\n", State::Malformed, "", 7},
      {"data up to the cap", "3e8\r\n" + std::string(1000, 'x') + "\r\n0\r\n\r\n", State::Done, std::string(1000, 'x')},
      {"a chunk past the cap", "3e9\r\n" + std::string(1001, 'x') + "\r\n0\r\n\r\n", State::TooLarge, "", 1008},
      {"chunks past the cap together", "1f4\r\n" + big.substr(0, 500) + "\r\n1f5\r\n" + big.substr(0, 501) + "\r\n",
       State::TooLarge, big.substr(0, 500), 503},
      {"trailers past their byte limit", "0\r\nX-A: " + std::string(100, 'a') + "\r\n\r\n", State::TrailerTooLarge, "",
       109, 1000, HeadLimits{.bytes = 64, .header_lines = 10}},
      {"trailers past their line limit", "0\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", State::TrailerTooLarge, "", 2, 1000,
       HeadLimits{.bytes = 64, .header_lines = 2}},
  };
  for (const auto& c : cases) {
    // The first size hands everything over in one call, and the expected number of bytes left is
    // counted for that one.
    for (const std::size_t piece : {c.wire.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Outcome got = feed(c.wire, piece, c.cap, c.limits);
      EXPECT_EQ(got.state, c.state);
      EXPECT_EQ(got.data, c.data);
      // Where the reader stops in a failure depends on what had arrived; only a whole read says where the body ends.
      if (c.state == State::Done || piece == c.wire.size()) {
        EXPECT_EQ(got.left, c.left);
      }
    }
  }
}

TEST(ChunkedReader, DroppedDataIsCountedAgainstTheCapToo) {
  ChunkedReader reader(4);
  const std::string wire = "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  // A null target drops the data. The first chunk fits the cap of 4, the second would make 3 + 2 =
  // 5, and the count stays at 3 because a refused chunk is not added.
  reader.read(wire, nullptr);
  EXPECT_EQ(reader.state(), State::TooLarge);
  EXPECT_EQ(reader.decoded(), 3u);
}

}  // namespace
}  // namespace kova::local_control_server
