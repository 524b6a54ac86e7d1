#pragma once
// The checks a page call passes before anything runs, free of GTK so they can be tested and fuzzed on their own:
// the message as the bridge's private world posts it, the caller's webview and origin, the command's name and grant,
// and the argument body.
#include "framework/invoke.hpp"
#include "framework/permissions.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kova::framework {

// Calls carry page arguments, images in base64 among them (a chat job may send four of 10 MiB each); anything larger
// is refused unread.
inline constexpr std::size_t kMaxCallMessage = 64u << 20;
// Larger bodies are parsed off the main thread, so one big call cannot hold up the window; the calls after it wait.
inline constexpr std::size_t kMainThreadBodyLimit = 64u << 10;

// The webview a call came from, as the host knows it; none of it comes from the page.
struct CallSite {
  bool bridge = false;  // the webview carries the page bridge
  CallerPlace place;
  // The origin of the webview's top-level document: a frame holds grants only inside a top page of its own origin.
  std::optional<CallerOrigin> top_origin;
};

// What a document's bridge says of the document itself instead of a call: that a top or frame document started
// (or came back from the page cache), or that a frame's document went (its frame navigated or was removed).
enum class DocumentNotice { TopStarted, FrameStarted, FrameEnded };

// One message as the bridge's private world posts it: "<envelope>\n<arguments>", the envelope a JSON object with the
// frame's origin "o" as that world read it, the document's name "d" that world made, "e" true when the frame sits
// below a frame of another origin, and either the command "c" of a call or a notice "n" ("start" or "end", with "f"
// true from a frame).
struct CallMessage {
  std::string command;  // empty for a notice
  std::string origin;
  std::string document;
  std::optional<DocumentNotice> notice;
  std::string_view arguments;  // JSON text, or empty for none
  bool embedded = false;
};

struct CallRequest {
  std::string_view command;  // any bytes
  std::string origin;        // a serialised origin; "null" for opaque ones
  std::optional<CallSite> site;  // none: the call came from no webview of ours
  // The calling frame sits below a frame of another origin, which may reach into it: it is that frame's, not the
  // page's, and holds nothing, whatever its own origin.
  bool embedded = false;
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

  // Everything but the arguments, in this order: a webview of ours with the bridge and a usable origin, a known
  // command, and a grant for that webview and origin.
  std::expected<CheckedCall, CallRefusal> check(const CallRequest& request) const;

 private:
  const PermissionTable& permissions_;
  const std::set<std::string, std::less<>>& known_;
};

// Splits a posted message; a text too large or not of that form is refused before anything reads its arguments.
std::expected<CallMessage, CallRefusal> read_call_message(std::string_view text);

// The arguments: an empty text is no arguments; otherwise exactly one strict JSON value. Any byte may arrive here.
std::expected<Json, CallRefusal> parse_call_body(std::string_view command, std::string_view body);
CallRefusal body_too_large(std::string_view command);

// A JSON string of `text` whatever its bytes: invalid UTF-8 becomes U+FFFD instead of throwing.
std::string json_text(std::string_view text);

// How an argument error names what came instead: "string", "integer 5", "floating-point number 1.5", "object".
std::string json_type_name(const Json& value);

// The integers an argument takes, both ends included.
struct IntegerRange {
  std::int64_t min;
  std::uint64_t max;
};
// Whether `value` is an integer within `range`.
bool integer_within(const Json& value, IntegerRange range);
// "expected <what> from <min> to <max>, got <value>": an integer is named by its value, anything else as
// json_type_name names it.
std::string integer_range_text(std::string_view what, IntegerRange range, const Json& value);

// "Invalid arguments for command <command>: <cause>", the one form every argument error takes, and its form for one
// argument: "…: key \"<key>\": <cause>".
std::string invalid_arguments_text(std::string_view command, std::string_view cause);
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view cause);

}  // namespace kova::framework
