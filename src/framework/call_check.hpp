#pragma once
// The checks a page call passes before anything runs, free of GTK so they can be tested and fuzzed on their own:
// the transport's proof that the call is a real invoke, the caller's webview and origin, the command's name and
// grant, and the argument body.
#include "framework/invoke.hpp"
#include "framework/permissions.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kova::framework {

// Bodies carry page arguments (images in base64 among them); anything larger is refused unread.
inline constexpr std::size_t kMaxCallBody = 256u << 20;
// Larger bodies are parsed off the main thread, so one big call cannot hold up every other command.
inline constexpr std::size_t kMainThreadBodyLimit = 64u << 10;

// The webview a call came from, as the host knows it; none of it comes from the page.
struct CallSite {
  bool bridge = false;  // the webview carries the page bridge
  CallerPlace place;
  // The origin of the webview's top-level document: a frame holds grants only inside a top page of its own origin.
  std::optional<CallerOrigin> top_origin;
};

// What the transport tells of one request.
struct CallRequest {
  std::string_view method;
  std::string_view command;  // decoded name bytes, any bytes
  std::optional<std::string> invoke_header;
  std::optional<std::string> origin_header;
  std::optional<CallSite> site;  // none: the request came from no webview of ours
};

struct CallRefusal {
  int status = 403;
  std::string text;  // the error text; it goes to the page as a JSON string
};

struct CheckedCall {
  std::string command;
  CallerOrigin origin;
  bool framework = false;  // one of the framework's own "kova:" commands
};

class CallRules {
 public:
  CallRules(const PermissionTable& permissions, const std::set<std::string, std::less<>>& known_commands)
      : permissions_(permissions), known_(known_commands) {}

  // Everything but the body, in this order: the method and the invoke header (a no-cors request cannot carry it),
  // a webview of ours with the bridge and a usable origin, a known command, and a grant for that webview and origin.
  std::expected<CheckedCall, CallRefusal> check(const CallRequest& request) const;

 private:
  const PermissionTable& permissions_;
  const std::set<std::string, std::less<>>& known_;
};

// The arguments: an empty body is no arguments; otherwise exactly one strict JSON value. Any byte may arrive here.
std::expected<Json, CallRefusal> parse_call_body(std::string_view command, std::string_view body);
CallRefusal body_too_large(std::string_view command);

// A JSON string of `text` whatever its bytes: invalid UTF-8 becomes U+FFFD instead of throwing.
std::string json_text(std::string_view text);

// "Invalid arguments for command <command>: <cause>", the one form every argument error takes, and its form for one
// argument: "…: key \"<key>\": <cause>".
std::string invalid_arguments_text(std::string_view command, std::string_view cause);
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view cause);

}  // namespace kova::framework
