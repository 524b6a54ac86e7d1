/*
 * Works out from a parsed head how the body is delimited and whether the connection lasts, decodes
 * chunked bodies piece by piece, and builds the head of the answer. The questions about list
 * headers go through one walker, which joins repeated headers into one list. A ChunkedReader keeps
 * its place between calls, so one object serves one body, and bytes it left must open the next
 * call's input.
 */
#include "local_control_server/framing.hpp"

#include <algorithm>

namespace kova::local_control_server {
namespace {

// A chunk-size line is a few hex digits; extensions, which the bridge ignores, get ample room beside them.
constexpr std::size_t kMaxChunkLine = 4096;
// More hex digits than this (leading zeros aside) are over any size the bridge could take.
constexpr std::size_t kMaxSizeDigits = 15;

// The -1 for any other character is how take_size finds the end of the digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls `each` with every element of the comma-separated lists of the `name` headers, trimmed; empty elements, which
// a list may hold, are left out.
template <typename Each>
void each_list_element(const Headers& headers, std::string_view name, Each&& each) {
  for (const auto& [key, value] : headers) {
    if (!iequals(key, name)) continue;
    std::string_view rest = value;
    // The body runs at least once, so a value without a comma is one element. "close, , x" gives
    // "close" and "x".
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view element = trim_ows(rest.substr(0, comma));
      if (!element.empty()) each(element);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    // The status line then ends in the space after the number, with no phrase.
    default: return "";
  }
}

}  // namespace

bool lists_token(const Headers& headers, std::string_view name, std::string_view token) {
  bool found = false;
  // The walker cannot stop early, so a match must survive the elements after it.
  each_list_element(headers, name, [&](std::string_view element) { found = found || iequals(element, token); });
  return found;
}

bool wants_close(const RequestHead& head) {
  // Tested first, so "keep-alive, close" closes the connection in either version.
  if (lists_token(head.headers, "Connection", "close")) return true;
  return head.version == "HTTP/1.0" && !lists_token(head.headers, "Connection", "keep-alive");
}

std::expected<BodyFraming, int> body_framing(const RequestHead& head) {
  if (!head.transfer_encoding) {
    // A length of 0 is treated like no length: Kind::None, with no body bytes to wait for.
    if (!head.content_length || *head.content_length == 0) return BodyFraming{};
    return BodyFraming{.kind = BodyFraming::Kind::Length, .length = *head.content_length};
  }
  std::size_t codings = 0;
  bool chunked = false;
  each_list_element(head.headers, "Transfer-Encoding", [&](std::string_view coding) {
    ++codings;
    chunked = iequals(coding, "chunked");
  });
  // The flag only remembers the last coding, so the count is needed too: "gzip, chunked" leaves it
  // true with a count of 2. A header with no elements counts 0 and is refused as well. Coming
  // before the length check, this answers "gzip" beside a Content-Length with 501, not 400.
  if (codings != 1 || !chunked) return std::unexpected(501);
  // A length beside chunked framing is how one reader is made to see a request that another reads as a body.
  if (head.content_length) return std::unexpected(400);
  return BodyFraming{.kind = BodyFraming::Kind::Chunked, .ends_connection = head.version == "HTTP/1.0"};
}

bool identity_coded(const Headers& headers) {
  // Starts true so that a missing or empty header passes; one other coding, as in "identity,
  // gzip", makes it false for good.
  bool identity = true;
  each_list_element(headers, "Content-Encoding",
                    [&](std::string_view coding) { identity = identity && iequals(coding, "identity"); });
  return identity;
}

bool expects_continue(const RequestHead& head) {
  if (head.version != "HTTP/1.1") return false;
  const std::string* expect = find_header(head.headers, "Expect");
  // The whole value is compared, not its list elements, so "100-continue, x" does not count.
  return expect != nullptr && iequals(*expect, "100-continue");
}

// --- chunked bodies -----------------------------------------------------------------------------------------------

ChunkedReader::ChunkedReader(std::uint64_t cap, HeadLimits trailer_limits)
    : cap_(cap), trailer_limits_(trailer_limits) {}

// Relies on being handed the same unfinished line again from its first byte. For "5" and CR it
// returns Incomplete with scanned_ at 2; once LF follows, the look resumes at index 2, finds the
// CR behind it and returns Whole with length 1.
ChunkedReader::Line ChunkedReader::scan_line(std::string_view bytes, std::size_t limit) {
  for (std::size_t at = scanned_; at < bytes.size(); ++at) {
    const bool after_cr = at > 0 && bytes[at - 1] == '\r';
    // LF is handled before the limit test, so a line of exactly `limit` bytes still passes: with a
    // limit of 4, its LF stands at index 5.
    if (bytes[at] == '\n') {
      if (!after_cr) return {Line::Bad, 0};
      // The next line is scanned from its own start.
      scanned_ = 0;
      return {Line::Whole, at - 1};
    }
    if (after_cr) return {Line::Bad, 0};
    // Past `limit`, even a CR here would leave the line too long.
    if (at > limit) return {Line::TooLong, 0};
  }
  scanned_ = bytes.size();
  return {Line::Incomplete, 0};
}

bool ChunkedReader::take_size(std::string_view text) {
  std::size_t at = 0;
  std::size_t digits = 0;
  std::uint64_t size = 0;
  for (; at < text.size(); ++at) {
    const int digit = hex_value(text[at]);
    if (digit < 0) break;
    // Leading zeros add no digit.
    if (size != 0 || digit != 0) ++digits;
    // Fifteen hex digits fill at most 60 bits, so the multiplication below cannot overflow. "1a"
    // becomes 1, then 1 * 16 + 10 = 26.
    if (digits > kMaxSizeDigits) return false;
    size = size * 16 + static_cast<std::uint64_t>(digit);
  }
  // An empty line, or one that opens with ";", has no size.
  if (at == 0) return false;
  // What follows the size may only be extensions: optional white space, then ";".
  std::string_view rest = text.substr(at);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() != ';') return false;
  if (std::any_of(rest.begin(), rest.end(), [](char c) {
        // Without the cast, bytes above 0x7F would be negative where char is signed, and would be
        // refused as control characters.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t') || byte == 0x7F;
      })) {
    return false;
  }
  chunk_left_ = size;
  return true;
}

// Each pass handles one part of the body. "3 CRLF abc CRLF 0 CRLF CRLF", without the spaces, takes
// 3 + 3 + 2 + 3 + 2 = 13 bytes and ends in Done; bytes behind it are left untaken for the caller.
// Once the state is no longer Reading, a call takes nothing and returns 0.
std::size_t ChunkedReader::read(std::string_view bytes, std::string* out) {
  std::size_t taken = 0;
  while (state_ == State::Reading && taken < bytes.size()) {
    const std::string_view rest = bytes.substr(taken);
    switch (part_) {
      case Part::Size: {
        const Line size_line = scan_line(rest, kMaxChunkLine);
        // The partial line is not counted as taken, while scanned_ spares a second look at its
        // bytes.
        if (size_line.kind == Line::Incomplete) return taken;
        if (size_line.kind != Line::Whole || !take_size(rest.substr(0, size_line.length))) {
          state_ = State::Malformed;
          return taken;
        }
        taken += size_line.length + 2;
        // decoded_ never exceeds cap_, so the subtraction cannot wrap. With a cap of 10 and 8
        // bytes decoded, a chunk of 2 fits and one of 3 is refused before any of its data is
        // copied.
        if (chunk_left_ > cap_ - decoded_) {
          state_ = State::TooLarge;
          return taken;
        }
        // The zero-size chunk has no data and no CRLF of its own, so DataEnd is skipped.
        part_ = chunk_left_ == 0 ? Part::Trailer : Part::Data;
        break;
      }
      case Part::Data: {
        // The minimum is taken in 64 bits and is at most rest.size(), so narrowing it loses
        // nothing. A chunk may arrive over many calls.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, rest.size()));
        if (out != nullptr) out->append(rest.data(), n);
        chunk_left_ -= n;
        // Counted even when `out` is null, so the cap also holds for a dropped body.
        decoded_ += n;
        taken += n;
        if (chunk_left_ == 0) part_ = Part::DataEnd;
        break;
      }
      case Part::DataEnd:
        // One byte cannot settle the pair: a CR waits for the next call, anything else is refused
        // at once.
        if (rest.size() < 2) {
          if (rest.front() != '\r') state_ = State::Malformed;
          return taken;
        }
        if (!rest.starts_with("\r\n")) {
          state_ = State::Malformed;
          return taken;
        }
        taken += 2;
        part_ = Part::Size;
        break;
      case Part::Trailer: {
        // The check below keeps trailer_bytes_ within the limit, so this cannot wrap.
        const Line trailer = scan_line(rest, trailer_limits_.bytes - trailer_bytes_);
        if (trailer.kind == Line::Incomplete) return taken;
        if (trailer.kind != Line::Whole) {
          state_ = trailer.kind == Line::TooLong ? State::TrailerTooLarge : State::Malformed;
          return taken;
        }
        taken += trailer.length + 2;
        // The blank line ends the section before it is counted against either limit.
        if (trailer.length == 0) {
          state_ = State::Done;
          return taken;
        }
        trailer_bytes_ += trailer.length + 2;
        // The scan limit leaves out the CRLF, so the total is tested again: with 10 bytes left, a
        // line of 9 passes the scan but costs 11.
        if (++trailer_lines_ > trailer_limits_.header_lines || trailer_bytes_ > trailer_limits_.bytes) {
          state_ = State::TrailerTooLarge;
          return taken;
        }
        break;
      }
    }
  }
  return taken;
}

// --- answers ------------------------------------------------------------------------------------------------------

std::string answer_head(const HttpResponse& answer, std::size_t body_size, Persistence persistence,
                        std::string_view keep_alive) {
  std::string out;
  out.reserve(160 + answer.content_type.size() + answer.allow.size());
  out += "HTTP/1.1 ";
  out += std::to_string(answer.status);
  out += ' ';
  out += reason_phrase(answer.status);
  out += "\r\n";
  if (!answer.allow.empty()) out += "Allow: " + answer.allow + "\r\n";
  if (!answer.retry_after.empty()) out += "Retry-After: " + answer.retry_after + "\r\n";
  if (!answer.content_type.empty()) out += "Content-Type: " + answer.content_type + "\r\n";
  out += "Content-Length: ";
  out += std::to_string(body_size);
  out += "\r\n";
  // Here `keep_alive` is ignored, since no further request is awaited.
  if (persistence == Persistence::Close) {
    out += "Connection: close\r\n";
  } else {
    if (persistence == Persistence::KeepAsAsked) out += "Connection: keep-alive\r\n";
    if (!keep_alive.empty()) {
      out += "Keep-Alive: ";
      out += keep_alive;
      out += "\r\n";
    }
  }
  out += "\r\n";
  return out;
}

}  // namespace kova::local_control_server
