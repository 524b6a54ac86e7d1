#include "framework/opener.hpp"

#include "support/process.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <future>
#include <memory>
#include <thread>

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
  auto child = support::spawn_child({kOpener, target}, {}, false, false);
  if (!child) return;
  // Without a desktop environment it knows, the handler runs the viewer itself and ends only when the user closes it,
  // so past the limit we stop waiting and leave both running; a thread of their own reaps the handler.
  auto ended = std::make_shared<std::promise<void>>();
  auto waited = ended->get_future();
  std::thread([pid = child->pid, ended] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ended->set_value();
  }).detach();
  waited.wait_for(limit);
}

}  // namespace kova::framework
