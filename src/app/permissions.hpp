#pragma once
// Which pages may call which commands: four origin groups and the grants of each command, as data.
#include "framework/permissions.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kova::app {

enum class OriginGroup { BuiltIn, Cloud, DevAddress, DevName };

struct CommandGrant {
  std::string_view command;
  std::vector<OriginGroup> groups;
};

// Every granted command with the origin groups that hold it; commands not listed are held by no page.
const std::vector<CommandGrant>& command_grants();
// The framework's own commands and the groups that hold them.
const std::vector<CommandGrant>& framework_grants();

framework::CallerOrigin origin_of_group(OriginGroup group);
framework::PermissionTable build_permission_table();

// "allow-get-server-url" for get_server_url.
std::string permission_identifier(std::string_view command, bool allow = true);

}  // namespace kova::app
