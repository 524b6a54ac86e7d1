/*
 * Expands a command's holders into groups of pages, and each group into the origin its pages call
 * from. The app's command table and the framework's own command list go through the same
 * expansion, so one mapping decides for both. The resulting table is stored in the application
 * context before the application is created.
 */
#include "app/permissions.hpp"

#include "core/product.hpp"
#include "framework/framework_commands.hpp"
#include "support/url.hpp"

namespace kova::app {

std::vector<OriginGroup> origin_groups(Holders holders) {
  using G = OriginGroup;
  switch (holders) {
    case Holders::NoPage: return {};
    case Holders::AppPages: return {G::BuiltIn, G::Cloud, G::DevAddress, G::DevName};
    case Holders::BuiltInPages: return {G::BuiltIn};
    case Holders::BuiltInAndCloud: return {G::BuiltIn, G::Cloud};
    case Holders::RemoteApp: return {G::Cloud, G::DevAddress, G::DevName};
    case Holders::Cloud: return {G::Cloud};
  }
  // Reached only by a value outside the enumerators, which then yields no origins.
  return {};
}

framework::CallerOrigin origin_of_group(OriginGroup group) {
  switch (group) {
    case OriginGroup::BuiltIn:
      return framework::CallerOrigin::builtin();
    case OriginGroup::Cloud: {
      // Reduces the URL to its origin, or keeps the whole constant if it does not parse.
      // builtin_csp takes its cloud source from here too, so a change also alters what built-in
      // pages may frame, load and connect to.
      auto url = support::Url::parse(core::kCloudUrl);
      return framework::CallerOrigin::remote(url ? url->origin() : std::string(core::kCloudUrl));
    }
    case OriginGroup::DevAddress:
      return framework::CallerOrigin::remote("http://127.0.0.1:3000");
    case OriginGroup::DevName:
      return framework::CallerOrigin::remote("http://localhost:3000");
  }
  return framework::CallerOrigin::builtin();
}

const std::vector<CommandGrant>& framework_grants() {
  static const std::vector<CommandGrant> grants = [] {
    std::vector<CommandGrant> out;
    for (const auto& command : framework::framework_command_names())
      out.push_back({command.name, command.holders == framework::FrameworkHolders::BuiltInPages ? Holders::BuiltInPages
                                                                                                  : Holders::AppPages});
    return out;
  }();
  return grants;
}

framework::PermissionTable build_permission_table() {
  framework::PermissionTable table;
  auto add = [&](std::string_view command, Holders holders) {
    // These commands get no entry at all, though install_app still lists their names as known.
    if (holders == Holders::NoPage) return;
    std::vector<framework::CallerOrigin> origins;
    // BuiltInAndCloud, for example, gives two origins in one grant.
    for (auto group : origin_groups(holders)) origins.push_back(origin_of_group(group));
    table.grant(std::string(command), std::move(origins), {"main"});
  };
  for (const auto& entry : command_table()) add(entry.name, entry.holders);
  for (const auto& grant : framework_grants()) add(grant.command, grant.holders);
  return table;
}

std::string permission_identifier(std::string_view command, bool allow) {
  std::string out = allow ? "allow-" : "deny-";
  // With allow false, get_server_url becomes "deny-get-server-url".
  for (char c : command) out += c == '_' ? '-' : c;
  return out;
}

}  // namespace kova::app
