#include "local_control_server/head.hpp"

#include <algorithm>
#include <charconv>

namespace kova::local_control_server {
namespace {

// A target is any run of bytes without white space or control characters; what it names is the router's business.
bool is_target(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7F;
  });
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "HTTP/" DIGIT "." DIGIT, as the version the bridge serves: 1.0, or 1.1 for any later 1.x (RFC 9110 2.5). Another
// major version is 505, anything else 400.
std::expected<std::string_view, int> http_version(std::string_view text) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.size() != 8 || !text.starts_with("HTTP/") || !digit(text[5]) || text[6] != '.' || !digit(text[7])) {
    return std::unexpected(400);
  }
  if (text[5] != '1') return std::unexpected(505);
  return text[7] == '0' ? std::string_view("HTTP/1.0") : std::string_view("HTTP/1.1");
}

}  // namespace

HeadScan scan_head(std::string_view bytes, const HeadLimits& limits, HeadScan scan) {
  if (scan.state != HeadScan::State::Incomplete) return scan;
  // Only the first `limits.bytes` bytes can belong to a head within the limit.
  const std::string_view window = bytes.substr(0, limits.bytes);
  for (std::size_t at = scan.scanned; at < window.size(); ++at) {
    if (window[at] != '\n') continue;
    if (at == 0 || window[at - 1] != '\r') {
      scan.state = HeadScan::State::Malformed;
      scan.scanned = at + 1;
      return scan;
    }
    ++scan.line_breaks;
    const bool blank_line = at >= 3 && window[at - 2] == '\n';
    // Every CRLF so far but the request line's, and the blank line's once it is there, ends a header line.
    const std::size_t header_lines = scan.line_breaks - (blank_line ? 2 : 1);
    if (header_lines > limits.header_lines) {
      scan.state = HeadScan::State::TooLarge;
      scan.scanned = at + 1;
      return scan;
    }
    if (blank_line) {
      scan.state = HeadScan::State::Complete;
      scan.length = at + 1;
      scan.scanned = at + 1;
      return scan;
    }
  }
  scan.scanned = window.size();
  if (bytes.size() >= limits.bytes) scan.state = HeadScan::State::TooLarge;
  return scan;
}

std::expected<RequestHead, HeadError> parse_head(std::string_view head) {
  auto fail = [](std::string why, int status = 400) { return std::unexpected(HeadError{status, std::move(why)}); };
  if (!head.ends_with("\r\n\r\n")) return fail("the head does not end with a blank line");
  head.remove_suffix(2);

  RequestHead out;
  auto next_line = [&head]() {
    const auto end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 2);
    return line;
  };
  const std::string_view request_line = next_line();
  if (request_line.find_first_of("\r\n") != std::string_view::npos) return fail("a bare CR or LF in the request line");
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.find(' ', first_space == std::string_view::npos ? 0 : first_space + 1);
  if (second_space == std::string_view::npos) return fail("the request line is not method, target and version");
  const std::string_view method = request_line.substr(0, first_space);
  const std::string_view target = request_line.substr(first_space + 1, second_space - first_space - 1);
  const std::string_view version = request_line.substr(second_space + 1);
  if (!is_token(method)) return fail("the method is not a token");
  if (!is_target(target)) return fail("the target is empty or holds white space or control characters");
  const auto served = http_version(version);
  if (!served) {
    return fail(served.error() == 505 ? "the version is not HTTP/1.x" : "the version is not HTTP/ and two digits",
                served.error());
  }
  out.method = method;
  out.target = target;
  out.version = *served;

  bool host = false;
  while (!head.empty()) {
    const std::string_view line = next_line();
    if (line.find_first_of("\r\n") != std::string_view::npos) return fail("a bare CR or LF in a header line");
    const auto colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    // This also refuses a line folded onto the one before and white space before the colon.
    if (colon == std::string_view::npos || !is_token(name)) return fail("a header line is not a name and a value");
    const std::string_view value = trim_ows(line.substr(colon + 1));
    // A reader in C would stop at a NUL and see another value than the bridge does (RFC 9110 5.5).
    if (value.find('\0') != std::string_view::npos) return fail("a NUL in a header value");
    if (iequals(name, "Host")) {
      if (host) return fail("more than one Host header");
      host = true;
    }
    if (iequals(name, "Content-Length")) {
      const auto length = decimal(value);
      if (!length) return fail("a Content-Length is not a decimal number");
      if (out.content_length && *out.content_length != *length) return fail("two Content-Length headers differ");
      out.content_length = length;
    } else if (iequals(name, "Transfer-Encoding")) {
      out.transfer_encoding = true;
    }
    out.headers.emplace_back(name, value);
  }
  if (!host && out.version == "HTTP/1.1") return fail("an HTTP/1.1 request without a Host header");
  return out;
}

}  // namespace kova::local_control_server
