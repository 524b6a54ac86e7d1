/*
 * Decides whether a page may run a command. The caller_origin functions turn a page address or an
 * Origin header into a CallerOrigin, or none when it is not acceptable; allows then compares that
 * origin and the window label with the grants stored for the command. A command without grants is
 * refused.
 */
#include "framework/permissions.hpp"

#include "support/url.hpp"

#include <algorithm>

namespace kova::framework {

// Grants for one command add up; a later one neither replaces nor merges with an earlier one.
void PermissionTable::grant(std::string command, std::vector<CallerOrigin> origins, std::set<std::string> windows) {
  grants_[std::move(command)].push_back(Grant{std::move(origins), std::move(windows)});
}

bool PermissionTable::allows(std::string_view command, const CallerPlace& place, const CallerOrigin& origin) const {
  // Child webviews and the pages inside them hold nothing, whatever their origin.
  if (!place.own_webview) return false;
  auto it = grants_.find(command);
  if (it == grants_.end()) return false;
  // One grant must match both window and origin: origin A in "main" plus origin B in "side" does
  // not admit A in "side".
  return std::ranges::any_of(it->second, [&](const Grant& grant) {
    return grant.windows.contains(place.window_label) && std::ranges::find(grant.origins, origin) != grant.origins.end();
  });
}

bool PermissionTable::has_grant(std::string_view command) const { return grants_.find(command) != grants_.end(); }

std::vector<std::string> PermissionTable::granted_commands() const {
  std::vector<std::string> names;
  for (const auto& [name, grants] : grants_) names.push_back(name);
  return names;
}

std::optional<CallerOrigin> caller_origin_of_url(std::string_view url) {
  auto parsed = support::Url::parse(url);
  if (!parsed) return std::nullopt;
  if (parsed->scheme() == kBuiltinScheme) {
    // A port makes it a different origin, so it is refused.
    if (parsed->hostname() == kBuiltinHost && !parsed->port()) return CallerOrigin::builtin();
    return std::nullopt;
  }
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return std::nullopt;
  return CallerOrigin::remote(parsed->origin());
}

std::optional<CallerOrigin> caller_origin_of_header(const std::optional<std::string>& origin_header) {
  if (!origin_header) return CallerOrigin::builtin();
  if (*origin_header == kBuiltinOrigin) return CallerOrigin::builtin();
  // An Origin header is a serialised origin, never a path; anything else is refused rather than normalised.
  auto parsed = support::Url::parse(*origin_header);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return std::nullopt;
  if (parsed->origin() != *origin_header) return std::nullopt;
  return CallerOrigin::remote(*origin_header);
}

}  // namespace kova::framework
