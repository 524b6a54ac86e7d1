#include "support/process.hpp"

#include "support/child_setup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace kova::support {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::strerror(err); }

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

struct Pipe {
  int read = -1;
  int write = -1;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return Pipe{fds[0], fds[1]};
}

std::string_view entry_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

std::expected<std::vector<std::string>, std::string> child_environment(
    const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  for (const auto& [name, value] : options.env_changes) {
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        (value && value->find('\0') != std::string::npos)) {
      return std::unexpected("Invalid environment variable \"" + name + "\"");
    }
    std::erase_if(env, [&](const std::string& entry) { return entry_name(entry) == name; });
    if (value) {
      env.push_back(name + "=" + *value);
    }
  }
  return env;
}

// The errno the search ends with when nothing could be started, as execvp reports it.
std::expected<std::filesystem::path, int> find_in(std::string_view search_path, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) {
    return std::unexpected(ENOENT);
  }
  int failure = ENOENT;
  while (true) {
    const auto colon = search_path.find(':');
    const std::string_view dir = search_path.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      const int status = exec_candidate_status(candidate);
      if (status == 0) {
        return candidate;
      }
      if (status == EACCES) failure = EACCES;
    }
    if (colon == std::string_view::npos) {
      return std::unexpected(failure);
    }
    search_path.remove_prefix(colon + 1);
  }
}

// What execvp falls back on when PATH is unset.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

// Everything the child needs, prepared before the fork so that the child only makes
// async-signal-safe calls.
struct ExecPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // nullptr: stay
  int out_target;   // -1: keep ours
  int err_target;
  int dev_null;
  int status_fd;
  bool new_process_group;
};

[[noreturn]] void report_and_exit(int status_fd, int err) {
  while (::write(status_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void exec_child(const ExecPlan& plan) {
  const int status_fd = child::above_standard(plan.status_fd);
  if (status_fd < 0) ::_exit(127);
  const int out = child::above_standard(plan.out_target);
  const int err = child::above_standard(plan.err_target);
  const int null_fd = child::above_standard(plan.dev_null);
  if ((plan.out_target >= 0 && out < 0) || (plan.err_target >= 0 && err < 0) || null_fd < 0) {
    report_and_exit(status_fd, errno);
  }
  if (plan.new_process_group && ::setpgid(0, 0) != 0) report_and_exit(status_fd, errno);

  child::reset_signals();

  if (out >= 0 && ::dup2(out, 1) != 1) report_and_exit(status_fd, errno);
  if (err >= 0 && ::dup2(err, 2) != 2) report_and_exit(status_fd, errno);
  if (::dup2(null_fd, 0) != 0) report_and_exit(status_fd, errno);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) report_and_exit(status_fd, errno);
  // Descriptors other threads opened without O_CLOEXEC must not leak into the child.
  child::close_others_on_exec(status_fd);
  child::restore_open_file_limit();

  ::execve(plan.program, plan.argv, plan.envp);
  report_and_exit(status_fd, errno);
}

// Starts argv with stdout and stderr on the given descriptors (-1: shared with us). A
// failure in the child before or at exec comes back as errno over a close-on-exec pipe.
std::expected<pid_t, std::string> spawn_with(const std::vector<std::string>& argv,
                                             const ProcessOptions& options, int out_target,
                                             int err_target) {
  if (argv.empty() || argv.front().empty()) {
    return std::unexpected("No program was given");
  }
  for (const auto& arg : argv) {
    if (arg.find('\0') != std::string::npos) {
      return std::unexpected("A program argument contains a NUL character");
    }
  }
  auto env = child_environment(options);
  if (!env) {
    return std::unexpected(env.error());
  }

  std::filesystem::path program = argv.front();
  if (argv.front().find('/') == std::string::npos) {
    std::string_view search_path = kDefaultPath;
    for (const auto& entry : *env) {
      if (entry_name(entry) == "PATH") {
        search_path = std::string_view(entry).substr(5);
      }
    }
    auto found = find_in(search_path, argv.front());
    if (!found) {
      return std::unexpected(errno_text(found.error()));
    }
    program = std::move(*found);
  }

  std::vector<char*> argv_c;
  argv_c.reserve(argv.size() + 1);
  for (const auto& arg : argv) argv_c.push_back(const_cast<char*>(arg.c_str()));
  argv_c.push_back(nullptr);
  std::vector<char*> env_c;
  env_c.reserve(env->size() + 1);
  for (auto& entry : *env) env_c.push_back(entry.data());
  env_c.push_back(nullptr);

  int dev_null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (dev_null < 0) {
    return std::unexpected(errno_text(errno));
  }
  auto status = make_pipe();
  if (!status) {
    close_fd(dev_null);
    return std::unexpected(status.error());
  }

  const ExecPlan plan{program.c_str(),
                      argv_c.data(),
                      env_c.data(),
                      options.cwd ? options.cwd->c_str() : nullptr,
                      out_target,
                      err_target,
                      dev_null,
                      status->write,
                      options.new_process_group};
  // _Fork skips the atfork handlers, which need not be safe in a child of a threaded process.
  const pid_t pid = ::_Fork();
  if (pid == 0) {
    exec_child(plan);
  }
  const int fork_errno = errno;
  close_fd(dev_null);
  close_fd(status->write);
  if (pid < 0) {
    close_fd(status->read);
    return std::unexpected(errno_text(fork_errno));
  }

  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(status->read, &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  close_fd(status->read);
  if (n > 0) {
    // The child never reached the program; reap it here, nobody else knows of it.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_text(child_errno));
  }
  return pid;
}

// Reads what the pipe holds now, keeping up to cap bytes in total and showing every piece to the observer.
struct Capture {
  int fd;
  std::string* text;
  bool* truncated;
  std::size_t cap;
  OutputStream stream;
  const OutputObserver* observer;
  bool* stop;  // shared by both streams: set once the observer has had enough
  bool muted = false;  // read on, but what comes is no longer output

  bool open() const { return fd >= 0; }

  // Bounded per call so a child that writes without pause cannot keep us past a deadline.
  void read_available() {
    char buf[65536];
    for (int round = 0; round < 16 && fd >= 0 && !*stop; ++round) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        // Any other read error ends the stream; what was read stays delivered.
        end();
        return;
      }
      if (n == 0) {
        end();
        return;
      }
      if (muted) continue;
      const std::size_t room = cap - text->size();
      const std::size_t keep = static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
      text->append(buf, keep);
      if (keep < static_cast<std::size_t>(n)) *truncated = true;
      if (*observer && !(*observer)(stream, std::string_view(buf, static_cast<std::size_t>(n)))) *stop = true;
    }
  }

  void end() {
    close_fd(fd);
    if (!muted && *observer && !(*observer)(stream, {})) *stop = true;
  }
};

int poll_timeout_ms(Clock::time_point deadline, Clock::time_point now) {
  if (now >= deadline) return 0;
  // Round up so a sub-millisecond remainder sleeps instead of spinning.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

// Waits for readable pipes (and the child's exit when exit_fd >= 0) until deadline.
void poll_captures(Capture& a, Capture& b, int exit_fd, int timeout_ms) {
  pollfd fds[3];
  nfds_t n = 0;
  Capture* owners[3] = {nullptr, nullptr, nullptr};
  for (Capture* c : {&a, &b}) {
    if (c->open()) {
      owners[n] = c;
      fds[n++] = pollfd{c->fd, POLLIN, 0};
    }
  }
  if (exit_fd >= 0) {
    fds[n++] = pollfd{exit_fd, POLLIN, 0};
  }
  if (n == 0) {
    return;
  }
  const int rc = ::poll(fds, n, timeout_ms);
  if (rc <= 0) {
    return;
  }
  for (nfds_t i = 0; i < n; ++i) {
    if (owners[i] != nullptr && fds[i].revents != 0) {
      owners[i]->read_available();
    }
  }
}

// Reads both pipes until `done` holds or `limit` has passed; false once the observer has stopped the run.
template <class Done>
bool drain_until(Capture& out, Capture& err, std::chrono::milliseconds limit, const Done& done) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    out.read_available();
    err.read_available();
    if (*out.stop) return false;
    const auto now = Clock::now();
    if (now >= deadline) break;
    poll_captures(out, err, -1, poll_timeout_ms(deadline, now));
  }
  return true;
}

void record_status(int status, ProcessResult& result) {
  result.wait_status = status;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

}  // namespace

std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      const ProcessOptions& options,
                                                      std::chrono::milliseconds limit,
                                                      std::size_t cap,
                                                      std::chrono::milliseconds drain_limit,
                                                      const OutputObserver& observer) {
  return run_process(argv, options, limit, cap, DrainRule{.limit = drain_limit}, observer);
}

std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      const ProcessOptions& options,
                                                      std::chrono::milliseconds limit,
                                                      std::size_t cap, const DrainRule& drain,
                                                      const OutputObserver& observer) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) {
    close_fd(out_pipe->read);
    close_fd(out_pipe->write);
    return std::unexpected(err_pipe.error());
  }
  auto pid = spawn_with(argv, options, out_pipe->write, err_pipe->write);
  close_fd(out_pipe->write);
  close_fd(err_pipe->write);
  if (!pid) {
    close_fd(out_pipe->read);
    close_fd(err_pipe->read);
    return std::unexpected(pid.error());
  }

  ProcessResult result;
  bool stop = false;
  Capture out{out_pipe->read, &result.out, &result.out_truncated, cap, OutputStream::out, &observer, &stop};
  Capture err{err_pipe->read, &result.err, &result.err_truncated, cap, OutputStream::err, &observer, &stop};
  ::fcntl(out.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(err.fd, F_SETFL, O_NONBLOCK);
  const auto kill_child = [&] {
    if (options.new_process_group) {
      ::kill(-*pid, SIGKILL);
    } else {
      ::kill(*pid, SIGKILL);
    }
  };

  // A pidfd wakes the poll at the child's exit; without one (old kernel) poll in short steps.
  // (Called through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.)
  int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  const auto deadline = Clock::now() + limit;
  while (true) {
    int status = 0;
    if (stop) {
      kill_child();
      while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
      }
      record_status(status, result);
      result.stopped = true;
      break;
    }
    const pid_t w = ::waitpid(*pid, &status, WNOHANG);
    if (w == *pid) {
      record_status(status, result);
      break;
    }
    if (w < 0 && errno != EINTR) {
      // Someone else reaped the child (SIGCHLD ignored): its status is lost, not its output.
      result.wait_error = errno_text(errno);
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      kill_child();
      while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
      }
      record_status(status, result);
      result.timed_out = true;
      break;
    }
    int timeout = poll_timeout_ms(deadline, now);
    if (exit_fd < 0 && timeout > 10) timeout = 10;
    if (!out.open() && !err.open() && exit_fd < 0) {
      ::poll(nullptr, 0, timeout);
    } else {
      poll_captures(out, err, exit_fd, timeout);
    }
  }
  close_fd(exit_fd);

  const bool failed = result.wait_error || result.timed_out;
  if (!result.stopped && (drain.after_failure || !failed)) {
    bool observed;
    if (drain.per_stream) {
      observed = drain_until(out, err, drain.limit, [&] { return !out.open(); });
      out.muted = true;
      observed = observed && drain_until(out, err, drain.limit, [&] { return !err.open(); });
    } else {
      observed = drain_until(out, err, drain.limit, [&] { return !out.open() && !err.open(); });
    }
    // The child is reaped, so its pid may be another's by now: closing the pipes is what stops a writer left behind.
    result.stopped = !observed;
  }
  close_fd(out.fd);
  close_fd(err.fd);
  return result;
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(sig);
    if (const char* name = ::sigabbrev_np(sig)) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "unknown status " + std::to_string(status);
}

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                const ProcessOptions& options) {
  auto pid = spawn_with(argv, options, -1, -1);
  if (!pid) {
    return std::unexpected(pid.error());
  }
  try {
    std::thread([child = *pid] {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // The child runs already; without a waiter it stays a zombie until we exit, which is
    // better than reporting a failure and having the caller start it twice.
  }
  return {};
}

std::expected<Child, std::string> spawn_child(const std::vector<std::string>& argv,
                                              const ProcessOptions& options, bool capture_out,
                                              bool capture_err, std::optional<int> out_to_fd,
                                              std::optional<int> err_to_fd) {
  Pipe out;
  Pipe err;
  auto close_all = [&] {
    close_fd(out.read);
    close_fd(out.write);
    close_fd(err.read);
    close_fd(err.write);
  };
  if (capture_out && !out_to_fd) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    out = *p;
  }
  if (capture_err && !err_to_fd) {
    auto p = make_pipe();
    if (!p) {
      close_all();
      return std::unexpected(p.error());
    }
    err = *p;
  }
  const int out_target = out_to_fd ? *out_to_fd : out.write;
  const int err_target = err_to_fd ? *err_to_fd : err.write;
  auto pid = spawn_with(argv, options, out_target, err_target);
  close_fd(out.write);
  close_fd(err.write);
  if (!pid) {
    close_all();
    return std::unexpected(pid.error());
  }
  return Child{*pid, out.read, err.read};
}

void kill_process_group(pid_t pid, int sig) {
  if (pid <= 0) {
    // kill(0) or kill(-1) would signal our own group or every process we may signal.
    return;
  }
  if (::kill(-pid, sig) != 0 && errno == ESRCH) {
    ::kill(pid, sig);
  }
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  auto found = find_in(path != nullptr ? std::string_view(path) : kDefaultPath, name);
  if (!found) return std::nullopt;
  return std::move(*found);
}

int exec_candidate_status(const std::filesystem::path& candidate) {
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return errno == EACCES ? EACCES : ENOENT;
  if (!S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0) return EACCES;
  return 0;
}

namespace {
bool is_regular_file_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

std::optional<std::filesystem::path> resolve_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    if (is_regular_file_at(std::filesystem::path(name))) return std::filesystem::path(name);
    return std::nullopt;
  }
  if (name.empty()) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    std::filesystem::path candidate = std::filesystem::path(entry.empty() ? std::string_view(".") : entry) / name;
    if (is_regular_file_at(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace kova::support
