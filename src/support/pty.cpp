#include "support/pty.hpp"

#include "support/child_setup.hpp"
#include "support/process.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

extern char** environ;

namespace kova::support {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// The PATH search of execvp, done before the fork so that the child only has to call execve; when nothing can be
// started, the errno execvp would end with.
std::expected<std::string, int> find_program(const std::string& name) {
  if (name.empty()) return std::unexpected(ENOENT);
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? std::string_view(path) : std::string_view("/bin:/usr/bin");
  int failure = ENOENT;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    std::string candidate = (entry.empty() ? std::string(".") : std::string(entry)) + "/" + name;
    const int status = exec_candidate_status(candidate);
    if (status == 0) return candidate;
    if (status == EACCES) failure = EACCES;
    if (colon == std::string_view::npos) return std::unexpected(failure);
    rest.remove_prefix(colon + 1);
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct PtyPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  int slave;
  int status_fd;
};

// What the child reports when it cannot reach the program: the step that failed and its errno.
struct ChildFailure {
  int at_exec;
  int err;
};

[[noreturn]] void report_and_exit(int status_fd, int err, int at_exec = 0) {
  const ChildFailure failure{at_exec, err};
  while (::write(status_fd, &failure, sizeof failure) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}


// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_on_pty(const PtyPlan& plan) {
  const int status_fd = support::child::above_standard(plan.status_fd);
  if (status_fd < 0) ::_exit(127);
  const int slave = support::child::above_standard(plan.slave);
  if (slave < 0) report_and_exit(status_fd, errno);
  if (::setsid() < 0) report_and_exit(status_fd, errno);
  if (::ioctl(slave, TIOCSCTTY, 0) != 0) report_and_exit(status_fd, errno);

  support::child::reset_signals();

  for (int fd = 0; fd < 3; ++fd)
    if (::dup2(slave, fd) != fd) report_and_exit(status_fd, errno);
  if (::chdir(plan.cwd) != 0) report_and_exit(status_fd, errno);
  support::child::close_others_on_exec(status_fd);
  support::child::restore_open_file_limit();
  ::execve(plan.program, plan.argv, plan.envp);
  report_and_exit(status_fd, errno, 1);
}

}  // namespace

std::string login_shell() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_shell &&
      found->pw_shell[0] != '\0') {
    return found->pw_shell;
  }
  if (const char* shell = std::getenv("SHELL"); shell && shell[0] != '\0') return shell;
  return "/bin/sh";
}

std::expected<void, std::string> set_pty_size(int master, std::uint16_t cols, std::uint16_t rows) {
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  if (::ioctl(master, TIOCSWINSZ, &size) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<PtyChild, PtyError> spawn_on_pty(const PtyProgram& request) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return std::unexpected(PtyError{PtyFailure::OpenPty, errno_text(errno)});
  int slave = -1;
  const auto fail_with = [&](PtyFailure kind, std::string cause) {
    close_fd(slave);
    close_fd(master);
    return std::unexpected(PtyError{kind, std::move(cause)});
  };
  const auto fail = [&](PtyFailure kind, int err) { return fail_with(kind, errno_text(err)); };
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) return fail(PtyFailure::OpenPty, errno);
  if (int rc = ::ptsname_r(master, name, sizeof name); rc != 0) return fail(PtyFailure::OpenPty, rc);
  slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return fail(PtyFailure::OpenPty, errno);
  if (auto sized = set_pty_size(master, request.cols, request.rows); !sized) {
    return fail_with(PtyFailure::OpenPty, sized.error());
  }

  auto program = find_program(request.program);
  if (!program) return fail(program.error() == ENOENT ? PtyFailure::NotFound : PtyFailure::Spawn, program.error());
  if (request.program.find('\0') != std::string::npos || request.cwd.native().find('\0') != std::string::npos) {
    return fail(PtyFailure::Spawn, EINVAL);
  }
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::string_view(*e).starts_with("SHELL=")) continue;
    env.emplace_back(*e);
  }
  env.push_back("SHELL=" + request.shell);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string argv0 = request.program;
  char* argv[] = {argv0.data(), nullptr};

  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return fail(PtyFailure::Spawn, errno);
  const PtyPlan plan{program->c_str(), argv, envp.data(), request.cwd.c_str(), slave, status[1]};
  // _Fork skips the atfork handlers, which need not be safe in the child of a threaded process.
  const pid_t pid = ::_Fork();
  if (pid == 0) exec_on_pty(plan);
  const int fork_errno = errno;
  ::close(status[1]);
  close_fd(slave);
  if (pid < 0) {
    ::close(status[0]);
    return fail(PtyFailure::Spawn, fork_errno);
  }
  ChildFailure failure{};
  ssize_t n;
  while ((n = ::read(status[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(status[0]);
  if (n > 0) {
    // The child never reached the program; nobody else knows of it, so reap it here.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    const bool missing = failure.at_exec && failure.err == ENOENT;
    return fail(missing ? PtyFailure::NotFound : PtyFailure::Spawn, failure.err);
  }
  return PtyChild{master, pid};
}

}  // namespace kova::support
