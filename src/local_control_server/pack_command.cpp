/*
 * Puts a yes-or-no question in front of a pack installation; pack_name only fills in the wording
 * of the question, while the files passed in decide what is started.
 */
#include "local_control_server/packs.hpp"

#include "framework/dialogs.hpp"

namespace kova::local_control_server {

std::expected<std::string, std::string> confirm_and_install_pack(std::string_view pack_name,
                                                                 std::span<const std::string_view> files,
                                                                 const std::string& zenity,
                                                                 std::chrono::milliseconds limit) {
  const std::string text = "Kova will run 'docker compose up -d' to install and start the '" + std::string(pack_name) +
                           "' pack. This starts local Docker containers on your machine. Continue?";
  auto answer = framework::ask_yes_no("Install local services?", text, zenity);
  // A dialog that could not give an answer and an answer of No both end here. The test for a value
  // has to come first, since *answer may be read only when one is held.
  if (!answer || !*answer) return std::unexpected(std::string("Installation cancelled."));
  return install_pack_files(files, limit);
}

}  // namespace kova::local_control_server
