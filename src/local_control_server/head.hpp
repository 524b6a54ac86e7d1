#pragma once
// The head of a request (its request line and header lines) as it arrived on the connection. The bridge reads and
// checks it before anything else looks at the request: its size and line count are bounded, its framing must be
// unambiguous, and header values are kept byte for byte, so the token check compares what the client sent.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "local_control_server/http.hpp"

namespace kova::local_control_server {

// A head of ordinary tools is a few hundred bytes and lines; these leave ample room and bound what a client can
// make the bridge hold.
inline constexpr std::size_t kMaxHeadBytes = 64u << 10;  // the request line, the header lines and the blank line
inline constexpr std::size_t kMaxHeaderLines = 100;

struct HeadLimits {
  std::size_t bytes = kMaxHeadBytes;
  std::size_t header_lines = kMaxHeaderLines;
};

// How far a head has arrived. Scanning goes on from an earlier scan of the same bytes, so a head that trickles in
// is looked at once.
struct HeadScan {
  enum class State { Incomplete, Complete, TooLarge, Malformed };
  State state = State::Incomplete;
  std::size_t length = 0;       // Complete: the head's length, its blank line included
  std::size_t scanned = 0;      // bytes looked at so far
  std::size_t line_breaks = 0;  // CRLFs among them
};

// Looks for the blank line that ends the head that `bytes` start with. TooLarge: the head is, or would be, over
// one of the limits. Malformed: a line ends in a bare LF, which would let two readers disagree on where it ends.
HeadScan scan_head(std::string_view bytes, const HeadLimits& limits, HeadScan previous = {});

struct RequestHead {
  std::string method;
  std::string target;   // as sent
  std::string version;  // "HTTP/1.0", or "HTTP/1.1" for every later 1.x, which is served as 1.1
  Headers headers;      // names and values as sent, without the white space around a value
  std::optional<std::uint64_t> content_length;
  bool transfer_encoding = false;  // a Transfer-Encoding header is present
};

// Why a head is refused: 400, or 505 for a well-formed version of another major number than 1.
struct HeadError {
  int status = 400;
  std::string why;
};

// Reads a complete head (as scan_head delimits it). An error: a malformed request line or header line, a NUL in a
// header value, Content-Length headers that are not one decimal number, more than one Host header, or none in an
// HTTP/1.1 request.
std::expected<RequestHead, HeadError> parse_head(std::string_view head);

}  // namespace kova::local_control_server
