#pragma once
// The framework's own page commands, named "kova:<set>|<command>", and who may hold them. The application grants
// each of them as it grants its own commands: the framework names the pages a command is meant for, never an origin.
#include <string>
#include <string_view>
#include <vector>

namespace kova::framework {

// The pages of the application (every origin the application grants its page commands to), or its built-in pages
// only: the native dialogs, the operating system's details and the window-state commands stay with those.
enum class FrameworkHolders { AppPages, BuiltInPages };

struct FrameworkCommandName {
  std::string_view name;
  FrameworkHolders holders;
};

// Every command of the framework's own sets, in table order.
std::vector<FrameworkCommandName> framework_command_names();

// An event name holds only letters, digits, "-", "/", ":" and "_"; events of any other name are never delivered.
bool is_valid_event_name(std::string_view name);
std::string invalid_event_name_text(std::string_view name);

}  // namespace kova::framework
