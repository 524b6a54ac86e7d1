#pragma once
// What /proc says of a process, for tests that watch children end.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace kova::test {

// The state letter of the process ('R', 'S', 'Z', ...), or nothing once it is gone. Read with plain calls: a process
// that ends while we read makes the read fail with ESRCH, which the stream classes would throw.
inline std::optional<char> process_state(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  // The command name sits in parentheses and may hold either itself.
  const std::string text(buffer, static_cast<std::size_t>(n));
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

// A killed process is gone, or a zombie waiting for a reaper that may never come in a container; either way it no
// longer runs. Polls for a few seconds, since the kernel and init act asynchronously.
inline bool has_died(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    const auto state = process_state(pid);
    if (!state || *state == 'Z' || *state == 'X') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace kova::test
