#include "support/child_setup.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace kova::support {
namespace {

// RLIM_INFINITY: not raised. Read in forked children, where only a lock-free load is safe.
std::atomic<rlim_t> g_started_soft{RLIM_INFINITY};
static_assert(std::atomic<rlim_t>::is_always_lock_free);

}  // namespace

void raise_open_file_limit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t started = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) == 0) g_started_soft = started;
}

}  // namespace kova::support

namespace kova::support::child {

int above_standard(int fd) { return fd >= 0 && fd < 3 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd; }

void close_others_on_exec(int status_fd) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 lack the flag: close around the status pipe instead.
  const auto status = static_cast<unsigned>(status_fd);
  if ((status == 3 || ::close_range(3, status - 1, 0) == 0) && ::close_range(status + 1, ~0U, 0) == 0) return;
  struct rlimit lim {};
  unsigned long max_fd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    max_fd = lim.rlim_cur < (1UL << 20) ? lim.rlim_cur : (1UL << 20);
  }
  for (unsigned long fd = 3; fd < max_fd; ++fd) {
    if (static_cast<int>(fd) != status_fd) ::close(static_cast<int>(fd));
  }
}

void restore_open_file_limit() {
  const rlim_t started = g_started_soft.load(std::memory_order_relaxed);
  struct rlimit lim {};
  if (started == RLIM_INFINITY || ::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = started;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

void reset_signals() {
  // The kernel's own call, because the C library's wrapper refuses its two internal signals, and a parent started
  // with those ignored (some launchers do that) would otherwise pass the ignoring on across exec.
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= 64; ++sig) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace kova::support::child
