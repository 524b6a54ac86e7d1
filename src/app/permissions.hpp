#pragma once
// Which pages may call which commands: the holders column of the command table, turned into the framework's
// permission table, plus the framework's own commands.
#include "app/dispatch.hpp"
#include "framework/permissions.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kova::app {

enum class OriginGroup { BuiltIn, Cloud, DevAddress, DevName };

std::vector<OriginGroup> origin_groups(Holders holders);
framework::CallerOrigin origin_of_group(OriginGroup group);

struct CommandGrant {
  std::string_view command;
  Holders holders;
};
// The framework's own commands and who holds them: every page of the app, or the built-in pages only.
const std::vector<CommandGrant>& framework_grants();

framework::PermissionTable build_permission_table();

// "allow-get-server-url" for get_server_url.
std::string permission_identifier(std::string_view command, bool allow = true);

}  // namespace kova::app
