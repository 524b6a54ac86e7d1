// The bridge's handling of one request as it comes off the wire: where its head ends, what the head says, and the
// answer. No sockets: the connection hands the same bytes to the same functions.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "local_control_server/framing.hpp"
#include "local_control_server/head.hpp"
#include "local_control_server/panel_routes.hpp"
#include "local_control_server/request.hpp"

using namespace kova::local_control_server;

namespace {

constexpr std::string_view kToken = "0a1b2c3d-0000-4000-8000-000000000000";

std::string_view take_line(std::string_view& data) {
  const auto end = data.find('\n');
  std::string_view line = data.substr(0, end);
  data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
  return line;
}

// A method from the table, the target line, a Host and the header lines up to an empty line, then the body, put on
// the wire: a run reaches the routes without first finding out what a head looks like.
std::string to_wire(std::string_view method, std::string_view data) {
  std::string wire(method);
  wire += " ";
  wire += take_line(data);
  wire += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  while (!data.empty()) {
    const std::string_view line = take_line(data);
    if (line.empty()) break;
    wire += line;
    wire += "\r\n";
  }
  wire += "\r\n";
  wire += data;
  return wire;
}

bool is_tchar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

// Input: one byte, then bytes. An odd first byte: the bytes are the request as sent. An even one: it chooses the
// method, and the bytes are the target line, header lines up to an empty line, then the body (see to_wire). "<T>"
// in a header value stands for the token.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static const ServerState state = [] {
    // The lead and outreach routes write their files under a data home of the run's own, removed at exit.
    static char home[] = "/tmp/kova-bridge-fuzz-XXXXXX";
    if (::mkdtemp(home) == nullptr) std::abort();
    ::setenv("XDG_DATA_HOME", home, 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(home, ignored);
    });
    // A pack request that gets this far finds no docker to run, and answers that failure.
    ::setenv("PATH", "/nonexistent", 1);
    auto token = std::make_shared<TokenLock>();
    token->value = kToken;
    return ServerState{.token = std::move(token), .panel = no_panel_ops()};
  }();
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "PURGE"};
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  if (data.empty()) return 0;
  const auto mode = static_cast<unsigned char>(data.front());
  data.remove_prefix(1);
  const std::string wire = (mode & 1) ? std::string(data) : to_wire(kMethods[(mode >> 1) % std::size(kMethods)], data);

  // A head that arrives in two pieces ends where it ends when it arrives whole.
  const HeadLimits limits{};
  const HeadScan scan = scan_head(wire, limits);
  const HeadScan first = scan_head(std::string_view(wire).substr(0, wire.size() * mode / 256), limits);
  const HeadScan rest = scan_head(wire, limits, first);
  check(rest.state == scan.state && rest.length == scan.length);
  if (scan.state != HeadScan::State::Complete) return 0;
  check(scan.length <= limits.bytes);
  auto head = parse_head(std::string_view(wire).substr(0, scan.length));
  if (!head) return 0;

  check(!head->method.empty() && std::all_of(head->method.begin(), head->method.end(), is_tchar));
  check(!head->target.empty() && std::none_of(head->target.begin(), head->target.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
  }));
  check(head->version == "HTTP/1.1" || head->version == "HTTP/1.0");
  check(head->headers.size() <= limits.header_lines);
  std::size_t hosts = 0;
  for (const auto& [name, value] : head->headers) {
    check(!name.empty() && std::all_of(name.begin(), name.end(), is_tchar));
    check(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    if (iequals(name, "Host")) ++hosts;
    check(value.empty() || (!is_ows(value.front()) && !is_ows(value.back())));
    if (iequals(name, "Content-Length")) check(head->content_length && std::stoull(value) == *head->content_length);
  }
  // One Host at most, and one in every HTTP/1.1 request.
  check(hosts == 1 || (hosts == 0 && head->version == "HTTP/1.0"));

  // A chunked body that arrives in two pieces is read as when it arrives whole.
  std::string body = wire.substr(scan.length);
  const auto framing = body_framing(*head);
  if (framing && framing->kind == BodyFraming::Kind::Chunked) {
    std::string whole_data;
    ChunkedReader whole(kMaxBodyBytes);
    const std::size_t whole_taken = whole.read(body, &whole_data);
    std::string split_data;
    ChunkedReader split(kMaxBodyBytes);
    std::string pending = body.substr(0, body.size() * mode / 256);
    pending.erase(0, split.read(pending, &split_data));
    pending += body.substr(body.size() * mode / 256);
    const std::size_t left = pending.size() - split.read(pending, &split_data);
    check(split.state() == whole.state() && split_data == whole_data);
    if (whole.state() == ChunkedReader::State::Done) check(left == body.size() - whole_taken);
    check(whole_data.size() == whole.decoded() && whole.decoded() <= kMaxBodyBytes);
    if (whole.state() != ChunkedReader::State::Done) return 0;
    body = std::move(whole_data);
  }
  HttpRequest request{head->method, head->target, head->headers, std::move(body)};
  for (auto& [name, value] : request.headers) {
    if (auto at = value.find("<T>"); at != std::string::npos) value.replace(at, 3, kToken);
  }
  const HttpResponse answer = handle_request(state, request);

  const std::string* authorization = find_header(request.headers, "authorization");
  const bool authorized = authorization != nullptr && *authorization == "Bearer " + std::string(kToken);
  // Without the token only the open health path is answered, whatever form its target takes.
  if (!authorized && answer.status != 401) {
    check(request.target.find("/health") != std::string::npos &&
          (answer.body == R"({"status":"ok"})" || answer.body.empty()) &&
          (answer.status == 200 || answer.allow == "GET, HEAD"));
  }
  check((answer.status == 405) == !answer.allow.empty());
  switch (answer.status) {
    case 200:
    case 500:
      check(answer.content_type == "application/json" && nlohmann::json::accept(answer.body_text()));
      break;
    case 400:
      if (request.target.find("/install-pack") != std::string::npos && answer.content_type == "application/json") {
        check(nlohmann::json::parse(answer.body).at("success") == false);
        break;
      }
      // A refused body is plain text; a handler's own refusal (a blank company or message, no url) is JSON.
      check(answer.content_type == "application/json" ? nlohmann::json::accept(answer.body)
                                                      : answer.content_type == "text/plain; charset=utf-8" &&
                                                            !answer.body.empty());
      break;
    case 413:
    case 415:
    case 422:
      check(answer.content_type == "text/plain; charset=utf-8" && !answer.body.empty());
      break;
    case 401:
    case 404:
    case 405:
    case 501:
      check(answer.content_type.empty() && answer.body.empty());
      break;
    default:
      check(false);
  }
  return 0;
}
