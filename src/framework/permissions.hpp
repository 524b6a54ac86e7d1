#pragma once
// Which pages may call which commands. The table is data; the check runs in the framework before dispatch.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kova::framework {

// The origin a call comes from: the built-in pages, or the serialised origin of a remote page
// ("https://app.example", "http://127.0.0.1:3000"). An opaque or unknown origin matches no grant.
struct CallerOrigin {
  bool built_in = false;
  std::string origin;
  static CallerOrigin builtin() { return {true, {}}; }
  static CallerOrigin remote(std::string origin) { return {false, std::move(origin)}; }
  bool operator==(const CallerOrigin&) const = default;
};

// The scheme and host the built-in pages are served from.
inline constexpr std::string_view kBuiltinScheme = "kova";
inline constexpr std::string_view kBuiltinHost = "localhost";
inline constexpr std::string_view kBuiltinOrigin = "kova://localhost";

// Where a call was made: the window's label and whether the calling webview is that window's own webview (a child
// webview docked inside a window, such as a browser panel, is not).
struct CallerPlace {
  std::string window_label;
  bool own_webview = true;
};

class PermissionTable {
 public:
  // Grants `command` to the pages of `origins` in the windows `windows`.
  void grant(std::string command, std::vector<CallerOrigin> origins, std::set<std::string> windows);
  bool allows(std::string_view command, const CallerPlace& place, const CallerOrigin& origin) const;
  bool has_grant(std::string_view command) const;
  std::vector<std::string> granted_commands() const;

 private:
  struct Grant {
    std::vector<CallerOrigin> origins;
    std::set<std::string> windows;
  };
  std::map<std::string, std::vector<Grant>, std::less<>> grants_;
};

// The caller origin of a page address: the built-in origin for kova://localhost pages, the serialised origin for
// http and https pages, none for anything else (file:, data:, about:blank and other opaque origins).
std::optional<CallerOrigin> caller_origin_of_url(std::string_view url);

// The caller origin of an IPC request: its Origin header, or the built-in origin when the header is absent (a
// same-origin request from a built-in page carries none). "null" and unparsable values give none.
std::optional<CallerOrigin> caller_origin_of_header(const std::optional<std::string>& origin_header);

}  // namespace kova::framework
