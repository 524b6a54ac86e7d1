/*
 * Runs wexil in pseudo-terminals and passes their bytes to and from the page. A session sits in a
 * table under its id, and whoever removes it under the table's lock becomes the one to end or reap
 * its child. A thread per session emits the output and then one exit event; it knows its session
 * by id and generation and holds no handle. Dropping the last handle closes a pipe, which wakes
 * that thread. Writers and resizers work on a shared copy of the handle with the lock released.
 */
#include "local_coding_agent/terminals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "framework/tasks.hpp"
#include "local_coding_agent/wexil.hpp"
#include "support/pty.hpp"
#include "support/base64.hpp"
#include "support/process.hpp"
#include "support/xdg.hpp"

namespace kova::local_coding_agent {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Tells apart sessions that use the same id one after another; a number is not handed out twice in
// a run.
std::atomic<std::uint64_t> g_next_generation{1};

std::string errno_text(int err) { return std::strerror(err); }

// Resetting the variable makes a second call harmless; closing the old number again could hit a
// descriptor opened since.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::shared_ptr<TerminalSessionHandle> find_session(core::ConfigState& state, const std::string& id) {
  std::lock_guard lock(state.terminal_sessions.lock);
  auto it = state.terminal_sessions.value.find(id);
  return it == state.terminal_sessions.value.end() ? nullptr : it->second;
}

// Accepts null, as take_own_terminal_session may return it. The child is ended before this
// reference goes; the descriptors close once no writer holds a copy either.
void end_and_drop(std::shared_ptr<TerminalSessionHandle> handle) {
  if (!handle) return;
  end_terminal_child(handle->child);
  handle->child = -1;
}

// Owns reader and closed and closes both when the loop ends, whether by end of output, an error or
// the session being dropped.
void read_terminal(core::ConfigState& state, const EmitFn& emit, const std::string& id, std::uint64_t generation,
                   int reader, int closed) {
  const std::string output_event = "terminal-output:" + id;
  std::vector<char> buffer(kTerminalReadBuffer);
  while (true) {
    pollfd fds[2] = {{reader, POLLIN, 0}, {closed, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The other end of this pipe is the handle's closed_signal, so its closing shows up here as a
    // hang-up. It is tested first, so output still waiting is not emitted for a dropped session.
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(reader, buffer.data(), buffer.size());
    if (n > 0) {
      // Output is raw bytes and a read may split a character, so it travels as base64 rather than
      // as a JSON string.
      emit(output_event, Json(support::base64_encode(std::string_view(buffer.data(), static_cast<std::size_t>(n)))));
      continue;
    }
    // EAGAIN can occur because the duplicate shares its non-blocking flag with the master.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of file, or EIO once no one holds the terminal's other side any more.
    break;
  }
  close_fd(reader);
  close_fd(closed);

  // Stays null when another caller has already taken the session and ends the child itself.
  Json code = nullptr;
  // Taking the session out before waiting means that no close can find it and signal or reap the
  // same pid.
  if (auto handle = take_own_terminal_session(state, id, generation)) {
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(handle->child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited == handle->child) {
      handle->child = -1;
      // An exit with status 3 is reported as 3; a death by any signal is reported as 1.
      if (WIFEXITED(status)) {
        code = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        code = 1;
      }
    }
  }
  emit("terminal-exit:" + id, Json{{"code", code}});
}

}  // namespace

// Closing closed_signal is what makes the reader's poll return; the reader has its own duplicate
// of the master, so closing ours does not pull the descriptor from under it.
TerminalSessionHandle::~TerminalSessionHandle() {
  close_fd(closed_signal);
  close_fd(master);
}

std::filesystem::path terminal_working_directory(core::ConfigState& state) {
  std::optional<std::string> project;
  {
    std::shared_lock lock(state.config.lock);
    // The path is copied so that the configuration lock is not held during the file system call
    // below.
    if (state.config.value.local_project) project = state.config.value.local_project->path;
  }
  const auto home = support::home_dir();
  const std::filesystem::path fallback = home ? *home : std::filesystem::path(".");
  if (!project) return fallback;
  struct stat st {};
  // stat follows links, so a link to a directory is accepted. A project folder that has been
  // deleted falls back to the home directory.
  if (::stat(project->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return *project;
  return fallback;
}

std::shared_ptr<TerminalSessionHandle> take_own_terminal_session(core::ConfigState& state, const std::string& id,
                                                                 std::uint64_t generation) {
  std::lock_guard lock(state.terminal_sessions.lock);
  auto& sessions = state.terminal_sessions.value;
  auto it = sessions.find(id);
  // If an id is closed and opened again, the old reader may ask with generation 4 while the table
  // holds 5; it gets null and leaves the new session alone.
  if (it == sessions.end() || it->second->generation != generation) return nullptr;
  auto handle = std::move(it->second);
  sessions.erase(it);
  return handle;
}

void end_terminal_child(pid_t pid, std::chrono::milliseconds interval, int checks) {
  // -1 marks a child already ended, and zero or negative pids mean whole groups to kill and
  // waitpid.
  if (pid <= 0) return;
  // The hang-up signal lets the program leave by itself before force is used.
  support::kill_process_group(pid, SIGHUP);
  for (int i = 0; i < checks; ++i) {
    // The first check comes at once, so 5 checks at 50 ms would sleep 4 times, 200 ms in all.
    if (i > 0) std::this_thread::sleep_for(interval);
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so the pid must not be signalled
    // again.
    if (waited == pid || (waited < 0 && errno == ECHILD)) return;
  }
  // The child has not been reaped here, so its pid cannot have passed to another process.
  support::kill_process_group(pid, SIGKILL);
  try {
    // The wait moves to a detached thread so that the caller is not held up by a child slow to
    // die.
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper the killed child stays a zombie until the process ends; nothing else depends on it.
  }
}

std::expected<void, std::string> spawn_terminal_session(core::ConfigState& state, EmitFn emit,
                                                        const std::string& session_id, std::uint16_t cols,
                                                        std::uint16_t rows) {
  // An early answer that avoids starting a program for nothing; the insertion further down is what
  // decides.
  if (find_session(state, session_id)) return std::unexpected(std::string("Terminal session already exists"));

  support::PtyProgram program{local_coding_agent::resolve_wexil_binary(), terminal_working_directory(state), support::login_shell(), cols,
                     rows};
  auto started = support::spawn_on_pty(program);
  if (!started) {
    switch (started.error().kind) {
      case support::PtyFailure::OpenPty:
        return std::unexpected("Failed to open pty: " + started.error().cause);
      case support::PtyFailure::NotFound:
        return std::unexpected(std::string(
            "wexil not found on PATH. Install wexil and ensure it is reachable from Kova's launch environment."));
      case support::PtyFailure::Spawn:
        return std::unexpected("Failed to spawn wexil: " + started.error().cause);
    }
  }
  // From here on the handle's destructor closes the master on each way out, while the child has to
  // be ended explicitly.
  auto handle = std::make_shared<TerminalSessionHandle>();
  handle->master = started->master;
  handle->child = started->pid;
  handle->generation = g_next_generation.fetch_add(1);

  // The reader gets its own duplicate, so its descriptor stays valid after the handle is gone.
  // Close-on-exec keeps it out of programs started later.
  int reader = ::fcntl(handle->master, F_DUPFD_CLOEXEC, 0);
  int closed[2] = {-1, -1};
  if (reader < 0 || ::pipe2(closed, O_CLOEXEC) != 0) {
    // Read before the cleanup, whose system calls may change errno.
    const std::string cause = errno_text(errno);
    close_fd(reader);
    end_and_drop(std::move(handle));
    return std::unexpected("Failed to open pty reader: " + cause);
  }
  // The handle now owns the write end, so the error paths below close just the read end.
  handle->closed_signal = closed[1];
  // A program that stops reading must not block a write for good; the writer waits with a bound instead.
  const int flags = ::fcntl(handle->master, F_GETFL);
  if (flags < 0 || ::fcntl(handle->master, F_SETFL, flags | O_NONBLOCK) != 0) {
    const std::string cause = errno_text(errno);
    close_fd(reader);
    close_fd(closed[0]);
    end_and_drop(std::move(handle));
    return std::unexpected("Failed to open pty writer: " + cause);
  }

  {
    std::lock_guard lock(state.terminal_sessions.lock);
    // Two callers can both pass the first check; the one whose insertion fails ends its own child
    // and leaves the stored session untouched.
    auto [it, inserted] = state.terminal_sessions.value.emplace(session_id, handle);
    if (!inserted) {
      close_fd(reader);
      close_fd(closed[0]);
      end_and_drop(std::move(handle));
      return std::unexpected(std::string("Terminal session already exists"));
    }
  }
  // The reader is given this number instead of the handle: a reference held by the reader would
  // keep the pipe open, and dropping the session would never wake it.
  const std::uint64_t generation = handle->generation;
  try {
    framework::TaskRuntime::spawn_dedicated(
        [&state, emit = std::move(emit), session_id, generation, reader, read_closed = closed[0]] {
          read_terminal(state, emit, session_id, generation, reader, read_closed);
        });
  } catch (const std::exception& e) {
    // A session without its reader would never report its end.
    close_fd(reader);
    close_fd(closed[0]);
    // The session is visible in the table by now and may have been closed meanwhile; in that case
    // this gets null and does nothing.
    end_and_drop(take_own_terminal_session(state, session_id, generation));
    return std::unexpected(std::string("Failed to open pty reader: ") + e.what());
  }
  return {};
}

std::expected<void, std::string> write_terminal_input(core::ConfigState& state, const std::string& session_id,
                                                      const std::string& data_base64, std::chrono::milliseconds wait) {
  auto bytes = support::base64_decode(data_base64);
  if (!bytes) return std::unexpected("Invalid base64 input: " + bytes.error());
  // The handle is kept alive by this copy, so a session closed meanwhile never has its descriptor reused under us.
  auto handle = find_session(state, session_id);
  if (!handle) return std::unexpected(std::string("Terminal session not found"));
  // The bound covers the whole input, not each part of it.
  const auto deadline = Clock::now() + wait;
  std::size_t done = 0;
  while (done < bytes->size()) {
    // The terminal may take part of the input: if 4096 of 5000 bytes are accepted, the next round
    // writes the remaining 904.
    const ssize_t n = ::write(handle->master, bytes->data() + done, bytes->size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected("Failed to write to terminal: " + errno_text(errno));
    // Rounded up, so 0.4 ms left becomes a 1 ms wait instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd fd{handle->master, POLLOUT, 0};
    // An interrupted poll returns -1, not 0, so the loop tries the write again with the time that
    // is left.
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) == 0) {
      return std::unexpected("Failed to write to terminal: the program did not take its input within " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                             " seconds");
    }
  }
  return {};
}

std::expected<void, std::string> resize_terminal_session(core::ConfigState& state, const std::string& session_id,
                                                         std::uint16_t cols, std::uint16_t rows) {
  auto handle = find_session(state, session_id);
  if (!handle) return std::unexpected(std::string("Terminal session not found"));
  if (auto sized = support::set_pty_size(handle->master, cols, rows); !sized) {
    return std::unexpected("Failed to resize terminal: " + sized.error());
  }
  return {};
}

// An unknown id is ignored. Since the session leaves the table first, its reader reports the exit
// with a null code.
void close_terminal_session(core::ConfigState& state, const std::string& session_id) {
  std::shared_ptr<TerminalSessionHandle> handle;
  {
    std::lock_guard lock(state.terminal_sessions.lock);
    auto it = state.terminal_sessions.value.find(session_id);
    if (it == state.terminal_sessions.value.end()) return;
    handle = std::move(it->second);
    state.terminal_sessions.value.erase(it);
  }
  // Ending a child can take a few hundred milliseconds; the other sessions stay usable meanwhile.
  end_and_drop(std::move(handle));
}

void kill_all_terminal_sessions(core::ConfigState& state) {
  std::map<std::string, std::shared_ptr<TerminalSessionHandle>> sessions;
  {
    std::lock_guard lock(state.terminal_sessions.lock);
    // The swap empties the table in one step, so the children are ended one after another with the
    // lock released.
    sessions.swap(state.terminal_sessions.value);
  }
  for (auto& [id, handle] : sessions) end_and_drop(std::move(handle));
}

}  // namespace kova::local_coding_agent
