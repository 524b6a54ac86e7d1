/*
 * Starts an external command-line program, feeds it a prompt as an argument and turns its exit
 * status and two output pipes into either an answer or an error text. The executable is looked up
 * afresh for a status query and for a run. A run alternates between a non-blocking wait for the
 * child and short polls that empty both pipes into capped buffers. Once the child has ended, the
 * pipes get a further limited time to reach their end, and only then is the result chosen. No
 * state is kept between calls.
 */
#include "local_coding_agent/wexil.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "support/fs.hpp"
#include "support/process.hpp"
#include "support/unicode.hpp"

namespace kova::local_coding_agent {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// A --version that leaves a process behind holding its output costs the window at most this much more.
constexpr std::chrono::seconds kVersionDrainLimit{1};

// A failed start, a timeout, a non-zero exit and blank output all give nullopt, so a caller can't
// tell them apart.
std::optional<std::string> probe_version(const fs::path& executable, std::chrono::milliseconds limit) {
  auto result = support::run_process({executable.native(), "--version"}, {}, limit, 1 << 20, kVersionDrainLimit);
  if (!result || result->timed_out || result->exit_code != 0) return std::nullopt;
  std::string version(support::trim(support::lossy_utf8(result->out)));
  if (version.empty()) return std::nullopt;
  return version;
}

// One output pipe of a run, read as it fills so the program never blocks on it. Past the cap it is still read to
// its end, and what comes is dropped.
struct Stream {
  int fd = -1;
  std::size_t cap = 0;
  std::string data;
  bool eof = false;
  bool over_cap = false;

  // Resetting fd makes a second call harmless: a stream closed at its end is closed again when the
  // run cleans up.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Needs a non-blocking descriptor, since it reads until EAGAIN. The 16 rounds bound one call to
  // 1 MiB, so a program that writes without pause can't keep the caller from its deadline or from
  // the other pipe.
  void read_available() {
    char buf[65536];
    for (int round = 0; round < 16 && !eof; ++round) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        // A read error ends the stream; what was read is kept.
        eof = true;
        close();
        return;
      }
      // The data never outgrows cap, so this can't wrap. With cap 100 and 90 bytes held, a read of
      // 25 appends 10 and sets over_cap; a read of exactly 10 fits and leaves it unset.
      const std::size_t room = cap - data.size();
      if (static_cast<std::size_t>(n) > room) over_cap = true;
      data.append(buf, static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room);
    }
  }
};

// Ended streams are left out of the poll, so owners maps each packed slot back to its stream. Any
// event leads to a read, a hang-up included, because the read is what finds the end.
void pump(Stream& out, Stream& err, std::chrono::milliseconds wait) {
  pollfd fds[2];
  Stream* owners[2];
  nfds_t n = 0;
  for (Stream* s : {&out, &err}) {
    if (!s->eof) {
      owners[n] = s;
      fds[n++] = pollfd{s->fd, POLLIN, 0};
    }
  }
  const int timeout = static_cast<int>(wait.count() < 0 ? 0 : wait.count());
  // With both pipes ended this is a plain sleep; without it the run loop would spin while a child
  // that closed its outputs lives on.
  if (n == 0) {
    ::poll(nullptr, 0, timeout);
    return;
  }
  // A timeout and an interrupted poll both just return; the callers loop and work out their
  // remaining time again.
  if (::poll(fds, n, timeout) <= 0) return;
  for (nfds_t i = 0; i < n; ++i)
    if (fds[i].revents != 0) owners[i]->read_available();
}

// Rounded up, so that 0.4 ms left waits 1 ms instead of polling with a zero timeout over and over.
std::chrono::milliseconds until(Clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
}

// Waits until the stream ends or the window closes; true when it ended in time.
bool collect(Stream& wanted, Stream& out, Stream& err, std::chrono::milliseconds window) {
  // Both pipes are pumped while one is awaited, so the other keeps draining too. A stream that has
  // already ended returns without waiting.
  const auto deadline = Clock::now() + window;
  while (!wanted.eof && Clock::now() < deadline) pump(out, err, until(deadline));
  return wanted.eof;
}

std::string seconds_text(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace

std::string resolve_wexil_binary() {
  const char* value = std::getenv("KOVA_WEXIL_BIN");
  if (value && support::is_valid_utf8(value)) return value;
  return "wexil";
}

std::optional<fs::path> resolve_wexil_executable() { return support::resolve_program(resolve_wexil_binary()); }

// Absent values become JSON null, so the keys are present either way.
nlohmann::ordered_json to_json(const WexilStatus& status) {
  return {{"installed", status.installed},
          {"version", status.version ? nlohmann::ordered_json(*status.version) : nullptr},
          {"executable", status.executable ? nlohmann::ordered_json(*status.executable) : nullptr}};
}

nlohmann::ordered_json to_json(const LocalCodingAgentStatus& status) {
  return {{"available", status.available},
          {"executable", status.executable ? nlohmann::ordered_json(*status.executable) : nullptr},
          {"version", status.version ? nlohmann::ordered_json(*status.version) : nullptr}};
}

WexilStatus get_wexil_status(std::chrono::milliseconds probe_limit) {
  auto executable = resolve_wexil_executable();
  if (!executable) return {};
  return {true, probe_version(*executable, probe_limit), support::lossy_path_text(*executable)};
}

LocalCodingAgentStatus check_local_coding_agent_available(std::chrono::milliseconds probe_limit) {
  auto status = get_wexil_status(probe_limit);
  // Filled by position: here the executable comes before the version, the reverse of WexilStatus.
  // Both are optional strings, so a swap would still compile.
  return {status.installed, status.executable, status.version};
}

std::expected<std::string, std::string> run_local_coding_agent(const std::string& prompt,
                                                               const std::string& working_dir,
                                                               const RunLimits& limits) {
  auto executable = resolve_wexil_executable();
  if (!executable) {
    return std::unexpected(
        std::string("wexil binary not found. Install wexil or set KOVA_WEXIL_BIN environment variable."));
  }
  struct stat st {};
  if (::stat(working_dir.c_str(), &st) != 0) return std::unexpected("Working directory does not exist: " + working_dir);
  if (!S_ISDIR(st.st_mode)) return std::unexpected("Working directory is not a directory: " + working_dir);

  // Page-chosen texts never reach the agent where it could read them as options.
  const std::string dir_argument = working_dir.starts_with('-') ? "./" + working_dir : working_dir;
  std::vector<std::string> argv = {executable->native(), "run", "-q", "-c", dir_argument};
  if (prompt.starts_with('-')) argv.emplace_back("--");
  argv.push_back(prompt);

  auto child = support::spawn_child(argv, {}, true, true);
  if (!child) return std::unexpected("Failed to execute wexil: " + child.error());
  Stream out;
  out.fd = child->out_fd;
  out.cap = limits.output_cap;
  Stream err;
  err.fd = child->err_fd;
  err.cap = limits.output_cap;
  ::fcntl(out.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(err.fd, F_SETFL, O_NONBLOCK);
  // Stream has no destructor that closes its descriptor, so each return from here on has to call
  // this first.
  const auto abandon = [&] {
    out.close();
    err.close();
  };

  const auto started = Clock::now();
  int status = 0;
  while (true) {
    // Checked before the time limit, so a child that has ended by now counts as finished even when
    // the limit has just passed.
    const pid_t waited = ::waitpid(child->pid, &status, WNOHANG);
    if (waited == child->pid) break;
    if (waited < 0) {
      if (errno == EINTR) continue;
      // Saved first, as the kill and the closes may overwrite errno.
      const int error = errno;
      support::kill_process_group(child->pid, SIGKILL);
      abandon();
      return std::unexpected(std::string("Failed to poll wexil process: ") + std::strerror(error));
    }
    const auto elapsed = Clock::now() - started;
    if (elapsed >= limits.run) {
      support::kill_process_group(child->pid, SIGKILL);
      // Reaps the killed child so that it doesn't stay a zombie.
      while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
      }
      abandon();
      return std::unexpected("wexil timed out after " + seconds_text(limits.run) + " seconds");
    }
    // With 30 ms left the poll waits 30 ms, not the full interval, which keeps the timeout close
    // to its limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limits.run - elapsed);
    pump(out, err, left < kRunPollInterval ? left : kRunPollInterval);
  }

  // A process the agent left behind may hold a pipe open for as long as it likes; its output then counts as empty.
  const bool out_complete = collect(out, out, err, limits.collect);
  // Has a window of its own, so both together may take twice limits.collect. Standard output that
  // ends only during this second wait still counts as incomplete.
  const bool err_complete = collect(err, out, err, limits.collect);
  abandon();
  const std::string stdout_text = out_complete ? support::lossy_utf8(out.data) : std::string();
  const std::string stderr_text = err_complete ? support::lossy_utf8(err.data) : std::string();
  // Only the stream whose text is given back has to be whole.
  const std::string cut = "wexil output exceeded " + std::to_string(limits.output_cap) + " bytes";
  const bool stdout_cut = out_complete && out.over_cap;
  const bool stderr_cut = err_complete && err.over_cap;

  // On success standard error is ignored, even when it was cut or never ended.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (stdout_cut) return std::unexpected(cut);
    return std::string(support::trim(stdout_text));
  }
  // On failure standard error is preferred, then standard output; the wait status is described
  // only when neither gave any text.
  if (!stderr_text.empty()) return std::unexpected(stderr_cut ? cut : std::string(support::trim(stderr_text)));
  if (!stdout_text.empty()) return std::unexpected(stdout_cut ? cut : std::string(support::trim(stdout_text)));
  return std::unexpected("wexil exited with status: " + support::describe_wait_status(status));
}

}  // namespace kova::local_coding_agent
