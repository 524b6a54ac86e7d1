// The bridge's handling of one request: method, raw target, headers and body bytes, to the answer. No sockets: the
// transport hands the same values to the same function.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

// Input: one byte choosing the method, the target line, header lines "name: value" up to an empty line, then the
// body. "<T>" in a header value stands for the token.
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
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  if (data.empty()) return 0;
  HttpRequest request;
  request.method = kMethods[static_cast<unsigned char>(data.front()) % std::size(kMethods)];
  data.remove_prefix(1);
  request.target = take_line(data);
  while (!data.empty()) {
    const std::string_view line = take_line(data);
    if (line.empty()) break;
    const auto colon = line.find(':');
    std::string_view raw = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    // The transport strips the white space around a value.
    while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
    std::string value(raw);
    if (auto at = value.find("<T>"); at != std::string::npos) value.replace(at, 3, kToken);
    request.headers.emplace_back(line.substr(0, colon), std::move(value));
  }
  request.body = data;

  const HttpResponse answer = handle_request(state, request);

  const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  const std::string* authorization = find_header(request.headers, "authorization");
  const bool authorized = authorization != nullptr && *authorization == "Bearer " + std::string(kToken);
  if (path != "/health") check(authorized || answer.status == 401);
  check((answer.status == 405) == !answer.allow.empty());
  switch (answer.status) {
    case 200:
    case 500:
      check(answer.content_type == "application/json" && nlohmann::json::accept(answer.body));
      break;
    case 400:
      if (path == "/install-pack" && answer.content_type == "application/json") {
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
