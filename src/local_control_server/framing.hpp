#pragma once
// What a request's head says about the bytes around it on the connection: how its body is delimited and coded,
// whether the client wants the connection kept, and the head of the answer written back. The bridge reads these
// rules itself, so every header is taken as it was sent and no reader of its own answers anything on its behalf.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "local_control_server/head.hpp"
#include "local_control_server/http.hpp"

namespace kova::local_control_server {

// Whether one of the `name` headers lists `token`: every line of that name counts, its value a comma-separated list
// whose elements are compared without regard to case.
bool lists_token(const Headers& headers, std::string_view name, std::string_view token);

// The client asked for the connection to end with this answer: "Connection: close", or an HTTP/1.0 request that did
// not ask for "keep-alive".
bool wants_close(const RequestHead& head);

struct BodyFraming {
  enum class Kind { None, Length, Chunked };
  Kind kind = Kind::None;
  std::uint64_t length = 0;  // Length: the body's size
  // The answer ends the connection: a chunked HTTP/1.0 request, whose framing an older reader might take otherwise.
  bool ends_connection = false;
};

// How the body after `head` is delimited, or the status that refuses it: 501 for any transfer coding but
// "chunked" alone (as sent, without regard to case), 400 for Transfer-Encoding beside Content-Length.
std::expected<BodyFraming, int> body_framing(const RequestHead& head);

// The body is sent as it is: no Content-Encoding, or "identity", the only coding the bridge reads.
bool identity_coded(const Headers& headers);

// "Expect: 100-continue" in an HTTP/1.1 request; an HTTP/1.0 client does not know the interim answer, which it would
// take for the answer (RFC 9110 10.1.1).
bool expects_continue(const RequestHead& head);

// Reads a chunked body as it arrives: chunk sizes (with any extensions), each chunk's data and the CRLF that must
// end it, then trailer lines, which are read and dropped. The data is kept in `out`, or dropped when `out` is null.
class ChunkedReader {
 public:
  enum class State {
    Reading,          // more is to come
    Done,             // the last chunk and the trailer section have been read
    Malformed,        // a size, a line ending or the CRLF after a chunk's data is wrong
    TooLarge,         // the data would be longer than the cap
    TrailerTooLarge,  // the trailer section is over the head limits
  };

  explicit ChunkedReader(std::uint64_t cap, HeadLimits trailer_limits = {});

  // Takes from the start of `bytes` what it can (a line only once it is whole) and returns how much that was; what
  // it left must be handed again, with more behind it.
  std::size_t read(std::string_view bytes, std::string* out);
  State state() const { return state_; }
  std::uint64_t decoded() const { return decoded_; }

 private:
  enum class Part { Size, Data, DataEnd, Trailer };
  struct Line {
    enum Kind { Incomplete, Whole, Bad, TooLong } kind;
    std::size_t length;  // Whole: without its CRLF
  };
  // The line at the start of `bytes`, looked at from where the last look stopped. Bad: a bare CR or LF; TooLong:
  // over `limit` bytes.
  Line scan_line(std::string_view bytes, std::size_t limit);
  // Reads a chunk-size line (without its CRLF) into chunk_left_; false when it is none.
  bool take_size(std::string_view text);

  std::uint64_t cap_;
  HeadLimits trailer_limits_;
  State state_ = State::Reading;
  Part part_ = Part::Size;
  std::uint64_t chunk_left_ = 0;
  std::uint64_t decoded_ = 0;
  std::size_t scanned_ = 0;  // bytes of the line being read already looked at
  std::size_t trailer_bytes_ = 0;
  std::size_t trailer_lines_ = 0;
};

// How the answer leaves the connection.
enum class Persistence {
  Keep,              // the connection carries the next request (HTTP/1.1 keeps connections without being asked)
  KeepAsAsked,       // the same for an HTTP/1.0 request that asked for it: the answer says "Connection: keep-alive"
  Close,             // the answer says "Connection: close", and the connection ends after it
};

// The status line and header lines of `answer` with a body of `body_size` bytes (the body a HEAD answer leaves out
// counts), ended by the blank line. A kept connection's answer says, in `keep_alive`, how long the connection waits
// for the next request and how many it still takes ("timeout=5, max=4").
std::string answer_head(const HttpResponse& answer, std::size_t body_size, Persistence persistence,
                        std::string_view keep_alive = {});

// "HTTP/1.1 100 Continue" and its blank line.
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace kova::local_control_server
