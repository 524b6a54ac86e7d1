#pragma once
// A program on a new pseudo-terminal, as an interactive terminal session runs it.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace kova::support {

struct PtyProgram {
  std::string program;  // looked up on PATH when it has no "/"
  std::filesystem::path cwd;
  std::string shell;  // the child's SHELL
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

enum class PtyFailure { OpenPty, NotFound, Spawn };

struct PtyError {
  PtyFailure kind;
  std::string cause;
};

// The host's side of the terminal (close-on-exec) and the child, which leads a new session with the terminal as its
// controlling terminal and as its standard input, output and error.
struct PtyChild {
  int master = -1;
  pid_t pid = -1;
};

// The child keeps no other descriptor of ours and starts with default signal dispositions and an empty signal mask.
std::expected<PtyChild, PtyError> spawn_on_pty(const PtyProgram& request);

std::expected<void, std::string> set_pty_size(int master, std::uint16_t cols, std::uint16_t rows);

// The user's login shell from the password database, else $SHELL, else /bin/sh.
std::string login_shell();

}  // namespace kova::support
