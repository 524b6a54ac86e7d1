#include "framework/opener.hpp"

#include "support/process.hpp"

namespace kova::framework {
namespace {

constexpr const char* kOpener = "xdg-open";

}  // namespace

std::expected<void, std::string> open_externally(const std::string& target) {
  if (target.empty()) return std::unexpected(std::string("there is nothing to open"));
  if (target.front() == '-') return std::unexpected(std::string("the target starts with \"-\""));
  return support::spawn_detached({kOpener, target});
}

void open_externally_and_wait(const std::string& target, std::chrono::milliseconds limit) {
  if (target.empty() || target.front() == '-') return;
  (void)support::run_process({kOpener, target}, {}, limit);
}

}  // namespace kova::framework
