#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova::support {

// Every child starts from argv (never a shell) with stdin on /dev/null, no descriptors but
// 0-2, default signal dispositions and an empty signal mask. A stdout or stderr that is not
// captured or redirected is shared with this process, so its messages reach our log.
struct ProcessOptions {
  std::optional<std::filesystem::path> cwd;
  // Set (value) or unset (nullopt), applied over this process's environment; a PATH set here
  // is also the one argv[0] is looked up on.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
  // The child leads a new process group, so kill_process_group also reaches the children it
  // starts itself.
  bool new_process_group = true;
};

struct ProcessResult {
  std::optional<int> exit_code;
  std::optional<int> signal;
  int wait_status = 0;  // as waitpid gave it, for describe_wait_status
  std::string out;
  std::string err;
  bool timed_out = false;
  bool stopped = false;  // the observer ended the run
  bool out_truncated = false;
  bool err_truncated = false;
  // Set when waiting for the child failed (someone else reaped it); its status is then unknown.
  std::optional<std::string> wait_error;
};

enum class OutputStream { out, err };

// Sees each piece read from the child's stdout or stderr, on the thread that called run_process, stdout's pieces
// before stderr's at each wake; an empty piece marks the end of that stream. Answering false kills the child's
// process group and ends the run at once, without the drain, and the result says stopped.
using OutputObserver = std::function<bool(OutputStream stream, std::string_view piece)>;

// How the pipes are read once the child has ended: a background grandchild may hold them open for as long as it
// likes, so the reading stops at a limit.
struct DrainRule {
  std::chrono::milliseconds limit{std::chrono::seconds(5)};
  // Off: one `limit` covers both pipes. On: stdout is read until it closes or `limit` has passed, then stderr
  // likewise for a `limit` of its own. Stderr is read and shown to the observer meanwhile; stdout, once its turn is
  // over, is still read but what it brings is dropped, so a writer left behind neither blocks nor dies of a closed
  // pipe while stderr has its turn.
  bool per_stream = false;
  // Off: a failed wait or a time-out ends the run at once, without reading on, for a caller that keeps no output
  // then.
  bool after_failure = true;
};

// Runs argv to its end (argv[0] is looked up on PATH when it holds no '/'), keeping the
// first `cap` bytes of stdout and of stderr and reading and dropping the rest so the child
// never blocks on a full pipe. A child still running after `limit` has its process group
// killed with SIGKILL and the result says timed_out. Once the child has ended, its pipes
// are read as `drain` says. The error is the cause (e.g. "No such file or directory").
// An observer, when given, sees every byte whatever the cap.
std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      const ProcessOptions& options, std::chrono::milliseconds limit,
                                                      std::size_t cap, const DrainRule& drain,
                                                      const OutputObserver& observer = {});

// The same with one drain limit for both pipes, read on after every ending.
std::expected<ProcessResult, std::string> run_process(
    const std::vector<std::string>& argv, const ProcessOptions& options,
    std::chrono::milliseconds limit, std::size_t cap = 8 << 20,
    std::chrono::milliseconds drain_limit = std::chrono::seconds(5), const OutputObserver& observer = {});

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when a core was dumped.
std::string describe_wait_status(int status);

// Starts argv and forgets it; a detached thread reaps it so that it leaves no zombie.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                const ProcessOptions& options = {});

// A started child whose pipes the caller reads (close-on-exec, blocking); -1 for a pipe not
// asked for. The caller reaps pid with waitpid.
struct Child {
  pid_t pid;
  int out_fd;
  int err_fd;
};

// Starts argv for a long-lived child such as a local server. out_to_fd, when given, becomes
// the child's stdout instead of a pipe (capture_out is then ignored); err_to_fd likewise for
// stderr (capture_err is then ignored).
std::expected<Child, std::string> spawn_child(const std::vector<std::string>& argv,
                                              const ProcessOptions& options, bool capture_out,
                                              bool capture_err,
                                              std::optional<int> out_to_fd = std::nullopt,
                                              std::optional<int> err_to_fd = std::nullopt);

// Signals the process group led by pid, or pid alone when it leads no group.
void kill_process_group(pid_t pid, int sig);

// The first executable regular file called `name` in an absolute $PATH directory; a name
// holding '/' is no PATH name and gives none. Relative and empty PATH entries are skipped
// so that the working directory never supplies a program.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// How execve would take `candidate` as a program found along PATH: 0 for an executable regular file; EACCES when
// something is there that cannot be run (no execute permission, a folder), which execvp passes over but reports when
// nothing runnable follows; ENOENT when nothing is there.
int exec_candidate_status(const std::filesystem::path& candidate);

// How a desktop names a program it runs: a name holding "/" must be a regular file as given; otherwise the first
// regular file of that name in a $PATH directory, an empty entry meaning the working directory. The result always
// holds a "/", so the child is started from that very file. Unlike find_on_path, this follows the user's PATH as is.
std::optional<std::filesystem::path> resolve_program(std::string_view name);

}  // namespace kova::support
