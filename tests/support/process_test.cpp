/*
 * Starts real children and checks what the process helpers report about them. run_process collects
 * output and status itself, while spawn_child hands over a pid and descriptors that the test must
 * read, close and wait for. Scripts that leave a grandchild print its pid first, so that a test
 * can look for it in /proc afterwards. Several tests change the test process itself, such as its
 * signals, working directory or open-file limit, because a child would inherit these.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_setup.hpp"
#include "support/process_state.hpp"
#include "support/pty.hpp"
#include "support/test_helpers.hpp"

namespace kova::support {
namespace {

using namespace std::chrono_literals;
using kova::test::has_died;
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Generous bounds for children that should end at once; reaching one is a failure, not a
// measurement.
constexpr auto kLongLimit = 20s;

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

ProcessResult run_ok(const std::vector<std::string>& argv, const ProcessOptions& options = {},
                     std::chrono::milliseconds limit = kLongLimit, std::size_t cap = 8 << 20,
                     std::chrono::milliseconds drain = 5s) {
  auto result = run_process(argv, options, limit, cap, drain);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed start is recorded
  // here and the caller goes on with an empty result. The error is read only when the check fails,
  // as it exists only then.
  EXPECT_TRUE(result.has_value()) << result.error();
  return result.value_or(ProcessResult{});
}

std::string status_line(const std::string& status, const std::string& field) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    // The colon keeps a field from matching a longer name that starts the same way. A missing
    // field gives an empty line, which fails the caller's comparison.
    if (line.starts_with(field + ":")) return line;
  }
  return "";
}

TEST(RunProcess, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    std::optional<int> exit_code;
    std::optional<int> signal;
  };
  // Either the exit code or the signal is set, not both. 255 is the largest code that fits the
  // eight bits a wait status has for it.
  const std::vector<Case> cases = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -KILL $$", std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    const auto r = run_ok(sh(c.script));
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
    EXPECT_FALSE(r.timed_out) << c.script;
  }
}

TEST(RunProcess, WaitStatusTexts) {
  EXPECT_EQ(describe_wait_status(0), "exit status: 0");
  // On Linux the exit code sits in the second byte of the status, so 7 is stored as 1792. A signal
  // sits in the low seven bits, and 0x80 marks a core dump.
  EXPECT_EQ(describe_wait_status(7 << 8), "exit status: 7");
  EXPECT_EQ(describe_wait_status(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(describe_wait_status(SIGABRT | 0x80), "signal: 6 (SIGABRT) (core dumped)");
  EXPECT_EQ(describe_wait_status(run_ok(sh("exit 4")).wait_status), "exit status: 4");
  EXPECT_EQ(describe_wait_status(run_ok(sh("kill -KILL $$")).wait_status), "signal: 9 (SIGKILL)");
}

// What an observer saw, piece by piece; an empty piece is the end of its stream.
struct Seen {
  std::string out;
  std::string err;
  int out_ends = 0;
  int err_ends = 0;
  std::thread::id thread = std::this_thread::get_id();
  bool other_thread = false;

  // The returned function points back to this object, which must stay in place until the run ends.
  // It asks to go on while both streams together are below stop_after; the piece that reaches the
  // bound is kept whole, so the total may exceed it.
  OutputObserver observer(std::size_t stop_after = SIZE_MAX) {
    return [this, stop_after](OutputStream stream, std::string_view piece) {
      if (std::this_thread::get_id() != thread) other_thread = true;
      const bool is_out = stream == OutputStream::out;
      // Appending an empty piece changes nothing, so ends are counted separately to show that each
      // stream reports its end once.
      if (piece.empty()) ++(is_out ? out_ends : err_ends);
      (is_out ? out : err) += piece;
      return out.size() + err.size() < stop_after;
    };
  }
};

TEST(RunProcess, ObserverSeesEveryByteOnTheCallersThreadWhateverTheCap) {
  Seen seen;
  // With a cap of 0 the result keeps nothing and says so through out_truncated, yet the observer
  // receives all 300003 bytes of stdout.
  auto r = run_process(sh("printf 'a\nb'; printf 'e\n' >&2; head -c 300000 /dev/zero | tr '\\0' z"), {}, kLongLimit,
                       0, 5s, seen.observer());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_TRUE(r->out.empty());
  EXPECT_TRUE(r->out_truncated);
  EXPECT_EQ(seen.out, "a\nb" + std::string(300000, 'z'));
  EXPECT_EQ(seen.err, "e\n");
  EXPECT_EQ(seen.out_ends, 1);
  EXPECT_EQ(seen.err_ends, 1);
  EXPECT_FALSE(seen.other_thread);
  EXPECT_FALSE(r->stopped);
}

TEST(RunProcess, ObserverStopsTheRunAndTheWholeGroup) {
  Seen seen;
  // The grandchild's pid comes first; then the shell writes without end.
  auto r = run_process(sh("sleep 60 & echo $!; while :; do echo flood; done"), {}, kLongLimit, 8 << 20, 5s,
                       seen.observer(100000));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->stopped);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  ASSERT_FALSE(r->out.empty());
  // stoi stops at the newline after the pid, so the flood that follows does not matter. The sleep
  // dies only if the kill reaches the whole group, not just the shell.
  EXPECT_TRUE(has_died(std::stoi(r->out)));
  EXPECT_GE(seen.out.size(), 100000u);
}

TEST(RunProcess, CapturesStdoutAndStderrSeparately) {
  const auto r = run_ok(sh("echo out; echo err >&2; printf 'no newline'"));
  EXPECT_EQ(r.out, "out\nno newline");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.out_truncated);
  EXPECT_FALSE(r.err_truncated);
}

TEST(RunProcess, CapKeepsTheStartAndTheChildStillFinishes) {
  // Far more than a pipe holds: a child blocked on a full pipe would never reach exit 7.
  const auto r = run_ok(sh("head -c 3000000 /dev/zero | tr '\\0' a; head -c 2000000 /dev/zero >&2; exit 7"), {},
                        kLongLimit, 1000);
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, std::string(1000, 'a'));
  EXPECT_TRUE(r.out_truncated);
  // The cap counts for each stream on its own: 1000 bytes of stdout do not use up the room for
  // stderr.
  EXPECT_EQ(r.err.size(), 1000u);
  EXPECT_TRUE(r.err_truncated);
}

TEST(RunProcess, OutputOfExactlyTheCapIsNotTruncated) {
  // Five bytes against a cap of five: a full buffer alone must not count as truncation, only a
  // byte that had to be dropped.
  const auto r = run_ok(sh("printf 12345"), {}, kLongLimit, 5);
  EXPECT_EQ(r.out, "12345");
  EXPECT_FALSE(r.out_truncated);
}

TEST(RunProcess, TimeOutKillsTheWholeProcessGroup) {
  // The grandchild's pid is printed first, so the test can check that it died too.
  const auto r = run_ok(sh("sleep 60 & echo $!; wait"), {}, 500ms, 8 << 20, 2s);
  // The script's wait keeps the shell alive past the 500 ms, so it is the limit that ends it and
  // not its own exit.
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exit_code, std::nullopt);
  ASSERT_FALSE(r.out.empty()) << "the shell did not start its grandchild in time";
  const pid_t grandchild = std::stoi(r.out);
  EXPECT_TRUE(has_died(grandchild));
}

TEST(RunProcess, GrandchildHoldingStdoutDoesNotHoldUpTheResult) {
  const auto start = std::chrono::steady_clock::now();
  // The sleep inherits stdout, so the pipe would not reach its end for 60 s. The last argument
  // bounds the wait for more output after the shell has exited to 200 ms.
  const auto r = run_ok(sh("sleep 60 & echo $!; echo done"), {}, kLongLimit, 8 << 20, 200ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.out.empty());
  // The run ended normally, so the test kills the sleep itself instead of leaving it behind.
  const pid_t grandchild = std::stoi(r.out);
  ::kill(grandchild, SIGKILL);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.out.find("done\n"), std::string::npos);
  EXPECT_LT(elapsed, 30s);  // far below the grandchild's 60 s
}

TEST(RunProcess, EnvironmentChangesApplyOverOurs) {
  ScopedEnv env;
  env.set("KOVA_TEST_KEEP", "kept");
  env.set("KOVA_TEST_DROP", "dropped");
  env.set("KOVA_TEST_OVERRIDE", "old");
  ProcessOptions options;
  // An empty optional removes the variable, a value adds or replaces it, and names not listed pass
  // through unchanged.
  options.env_changes = {{"KOVA_TEST_DROP", std::nullopt},
                         {"KOVA_TEST_OVERRIDE", "new"},
                         {"KOVA_TEST_NEW", "with spaces = and equals"}};
  const auto r = run_ok({"env"}, options);
  EXPECT_NE(r.out.find("KOVA_TEST_KEEP=kept\n"), std::string::npos);
  EXPECT_EQ(r.out.find("KOVA_TEST_DROP"), std::string::npos);
  EXPECT_NE(r.out.find("KOVA_TEST_OVERRIDE=new\n"), std::string::npos);
  // Replacing must not leave a second entry with the old value, since which of two entries a
  // program sees is up to that program.
  EXPECT_EQ(r.out.find("KOVA_TEST_OVERRIDE=old"), std::string::npos);
  EXPECT_NE(r.out.find("KOVA_TEST_NEW=with spaces = and equals\n"), std::string::npos);
}

TEST(RunProcess, InvalidEnvironmentNamesAreRefused) {
  // An equals sign would move the border between name and value: A=B set to x would read as A with
  // the value B=x. The explicit length keeps the NUL inside the third name, which would otherwise
  // be the valid name A.
  for (const std::string& name : std::vector<std::string>{"", "A=B", std::string("A\0B", 3)}) {
    ProcessOptions options;
    options.env_changes = {{name, "x"}};
    EXPECT_FALSE(run_process({"true"}, options, kLongLimit).has_value());
  }
}

TEST(RunProcess, ProgramIsLookedUpOnTheChildsPath) {
  TempDir dir;
  const fs::path tool = dir.path() / "kova-fake-tool";
  // The temporary stream closes at the end of the statement. The script is then complete, and no
  // open writer makes exec fail with ETXTBSY.
  std::ofstream(tool) << "#!/bin/sh\necho found \"$@\"\n";
  fs::permissions(tool, fs::perms::owner_all);
  // An earlier file of that name that cannot be run is passed over.
  fs::create_directories(dir.path() / "first");
  std::ofstream(dir.path() / "first" / "kova-fake-tool") << "#!/bin/sh\necho wrong\n";
  fs::permissions(dir.path() / "first" / "kova-fake-tool", fs::perms::owner_read | fs::perms::owner_write);
  ProcessOptions options;
  // This PATH exists only in the child's environment, so a lookup through the test's own PATH
  // would not find the tool.
  options.env_changes = {{"PATH", (dir.path() / "first").string() + ":" + dir.path().string() + ":/usr/bin:/bin"}};
  const auto r = run_ok({"kova-fake-tool", "arg one"}, options);
  EXPECT_EQ(r.out, "found arg one\n");
}

TEST(RunProcess, RunsInTheGivenDirectory) {
  TempDir dir;
  ProcessOptions options;
  options.cwd = dir.path();
  const auto r = run_ok({"/bin/pwd", "-P"}, options);
  // The directory may be reached through a symbolic link, and pwd -P prints the resolved path, so
  // the expected one is resolved too.
  EXPECT_EQ(r.out, fs::canonical(dir.path()).string() + "\n");

  options.cwd = dir.path() / "missing";
  // The program exists here, so the error comes from entering the directory and still reaches the
  // caller as a failed start.
  const auto missing = run_process({"/bin/pwd"}, options, kLongLimit);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(RunProcess, StartFailuresAreTheCause) {
  TempDir dir;
  const fs::path not_executable = dir.path() / "plain-file";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  // A name without a slash is searched for on PATH, one with a slash is used as it is. A file
  // without execute permission and a directory give the same cause, and an empty argv has a
  // message of its own.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"kova-no-such-program"}, "No such file or directory"},
      {{"/nonexistent/program"}, "No such file or directory"},
      {{not_executable.string()}, "Permission denied"},
      {{dir.path().string()}, "Permission denied"},
      {{}, "No program was given"},
  };
  for (const auto& [argv, error] : cases) {
    const auto r = run_process(argv, {}, kLongLimit);
    ASSERT_FALSE(r.has_value()) << (argv.empty() ? "(empty)" : argv[0]);
    EXPECT_EQ(r.error(), error);
  }

  // A name found on PATH only as something that cannot be run fails as execvp fails on it.
  fs::create_directories(dir.path() / "kova-folder-tool");
  // copy_file carries the permissions over, so the copy cannot be run either.
  std::filesystem::copy_file(not_executable, dir.path() / "kova-plain-tool");
  ProcessOptions options;
  // The remaining directories lack these names, so the search ends with nothing found; the earlier
  // refusal must be remembered and reported in its place.
  options.env_changes = {{"PATH", dir.path().string() + ":/usr/bin:/bin"}};
  for (const std::string name : {"kova-plain-tool", "kova-folder-tool"}) {
    const auto r = run_process({name}, options, kLongLimit);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), "Permission denied") << name;
  }
}

TEST(RunProcess, StdinIsDevNull) {
  // cat returns at once because /dev/null is at its end; with an inherited terminal it would wait
  // for input until the limit.
  const auto r = run_ok(sh("readlink /proc/self/fd/0; cat; echo end"));
  EXPECT_EQ(r.out, "/dev/null\nend\n");
}

TEST(RunProcess, ChildInheritsNoDescriptorsBeyondTheStandardThree) {
  // Deliberately without O_CLOEXEC, as a careless library elsewhere might open one.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // F_DUPFD takes the lowest free number from 100 up and leaves close-on-exec unset on the copy.
  // With one low and one high descriptor, closing just the first few would be noticed.
  const int high = ::fcntl(leaked, F_DUPFD, 100);
  ASSERT_GE(high, 100);
  // "test -e" stats the entries without opening a descriptor of its own.
  const auto r = run_ok(sh("for n in $(seq 3 130); do [ -e /proc/self/fd/$n ] && echo $n; done; exit 0"));
  ::close(high);
  ::close(leaked);
  EXPECT_EQ(r.out, "");
}

TEST(RunProcess, ChildStartsWithDefaultSignalsAndEmptyMask) {
  // Ignored signals and the blocked mask both survive exec, so the child would inherit them unless
  // they are reset. The mask belongs to the calling thread, the ignored signal to the whole
  // process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigset_t old_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  const auto r = run_ok({"cat", "/proc/self/status"});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  // Bit n-1 stands for signal n. On common Linux platforms an ignored SIGPIPE (13) would show as
  // 1000 and a blocked SIGUSR1 (10) as 200, in hexadecimal.
  EXPECT_EQ(status_line(r.out, "SigIgn"), "SigIgn:\t0000000000000000");
  EXPECT_EQ(status_line(r.out, "SigBlk"), "SigBlk:\t0000000000000000");
}

TEST(RunProcess, ChildLeadsItsOwnProcessGroupUnlessAskedNot) {
  // Field 5 of /proc/PID/stat is the process group; "sh" has no space in its name field.
  const std::string print_pgid = "read -r _ _ _ _ pgid _ < /proc/$$/stat; echo $pgid";
  // The appended $$ makes the script print the group and then the shell's own pid; a group leader
  // has both equal.
  const auto own = run_ok(sh(print_pgid + " $$"));
  std::istringstream own_in(own.out);
  pid_t pgid = 0;
  pid_t pid = 0;
  own_in >> pgid >> pid;
  EXPECT_EQ(pgid, pid);

  ProcessOptions shared;
  shared.new_process_group = false;
  const auto same = run_ok(sh(print_pgid), shared);
  EXPECT_EQ(std::stoi(same.out), ::getpgrp());
}

TEST(SpawnChild, PipesAreHandedToTheCaller) {
  auto child = spawn_child(sh("echo to-out; echo to-err >&2"), {}, true, true);
  ASSERT_TRUE(child.has_value()) << child.error();
  // Reading stdout to its end before touching stderr works because the short stderr text fits in
  // its pipe. A child that filled that pipe would block with stdout still open.
  auto read_all = [](int fd) {
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  };
  EXPECT_EQ(read_all(child->out_fd), "to-out\n");
  EXPECT_EQ(read_all(child->err_fd), "to-err\n");
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SpawnChild, StdoutCanGoToAGivenDescriptor) {
  TempDir dir;
  const fs::path log = dir.path() / "server.log";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The descriptor remains the test's to close, which it does right after the start; the child
  // goes on writing through its own copy.
  auto child = spawn_child(sh("echo logged"), {}, true, false, fd);
  ::close(fd);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(child->out_fd, -1);
  EXPECT_EQ(child->err_fd, -1);
  // Waiting first makes sure the line has been written before the file is read.
  ASSERT_EQ(::waitpid(child->pid, nullptr, 0), child->pid);
  std::ifstream in(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "logged\n");
}

TEST(KillProcessGroup, ReachesGrandchildren) {
  auto child = spawn_child(sh("sleep 60 & echo $!; wait"), {}, true, false);
  ASSERT_TRUE(child.has_value()) << child.error();
  // Reads byte by byte up to the newline. Reading to the end of the pipe would block, as the shell
  // and the sleep both keep it open.
  std::string line;
  char c;
  while (::read(child->out_fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(child->out_fd);
  const pid_t grandchild = std::stoi(line);

  // The child leads its own group by default, so its pid also names the group.
  kill_process_group(child->pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Only a direct child can be waited for, so the grandchild's end is looked up in /proc.
  EXPECT_TRUE(has_died(grandchild));
}

TEST(SpawnDetached, RunsAndLeavesNoZombie) {
  TempDir dir;
  const fs::path marker = dir.path() / "pid";
  // The pid goes to a temporary name first and is then renamed, so the polling loop sees either no
  // marker or a complete one.
  ASSERT_TRUE(spawn_detached(sh("echo $$ > '" + marker.string() + ".tmp'; mv '" + marker.string() + ".tmp' '" +
                                marker.string() + "'"))
                  .has_value());
  std::string text;
  // A marker that does not exist yet leaves the text empty, so the loop tries again, for about 10
  // s at most.
  for (int i = 0; i < 1000 && text.empty(); ++i) {
    std::ifstream in(marker);
    std::getline(in, text);
    if (text.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(text.empty());
  const pid_t pid = std::stoi(text);
  // Once reaped, the pid has no /proc entry at all; a zombie would keep one.
  bool gone = false;
  // has_died would accept a zombie, which is just what must not remain here, so the test waits for
  // the entry itself to vanish.
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = !fs::exists("/proc/" + std::to_string(pid));
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);

  // Although nobody waits for a detached program, a failed start is still returned to the caller.
  const auto missing = spawn_detached({"kova-no-such-program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(FindOnPath, FindsOnlyExecutableRegularFiles) {
  TempDir dir;
  const fs::path first = dir.path() / "first";
  const fs::path second = dir.path() / "second";
  fs::create_directories(first / "tool-dir");
  fs::create_directories(second);
  // The first directory holds a folder and a file without execute permission under names that the
  // second holds as runnable files.
  std::ofstream(first / "tool-plain") << "data";
  for (const auto& p : {second / "tool-dir", second / "tool-plain", second / "tool"}) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  ScopedEnv env;
  // The relative entry and the empty one between the two colons come first and must not stop the
  // search.
  env.set("PATH", "relative/dir::" + first.string() + ":" + second.string());

  EXPECT_EQ(find_on_path("tool"), second / "tool");
  EXPECT_EQ(find_on_path("tool-dir"), second / "tool-dir");      // a directory earlier is skipped
  EXPECT_EQ(find_on_path("tool-plain"), second / "tool-plain");  // so is a file without x bits
  EXPECT_EQ(find_on_path("missing"), std::nullopt);
  EXPECT_EQ(find_on_path(""), std::nullopt);
  // A name with a slash is a path and is not searched for, even when it points to a runnable file.
  EXPECT_EQ(find_on_path((second / "tool").string()), std::nullopt);
}

TEST(FindOnPath, IgnoresRelativeEntries) {
  TempDir dir;
  std::ofstream(dir.path() / "kova-here") << "#!/bin/sh\n";
  fs::permissions(dir.path() / "kova-here", fs::perms::owner_all);
  const fs::path old_cwd = fs::current_path();
  // An empty entry and a dot both mean the working directory, so the test moves to where the tool
  // lies: a search that used either would find it.
  fs::current_path(dir.path());
  ScopedEnv env;
  env.set("PATH", ":.:/nonexistent");
  const auto found = find_on_path("kova-here");
  fs::current_path(old_cwd);
  EXPECT_EQ(found, std::nullopt);
}

// What a pseudo-terminal's child prints for `command`, up to its exit.
std::string pty_output(const std::string& command) {
  auto child = spawn_on_pty(PtyProgram{.program = "/bin/sh", .cwd = "/", .shell = "/bin/sh"});
  // The failure is returned as text, so the caller's search fails and prints the cause.
  if (!child) return "could not start: " + child.error().cause;
  // The line is typed into the terminal, which may echo it next to prompts, so callers search the
  // output instead of comparing it whole. The exit ends the shell and with it the output.
  const std::string input = command + "; exit\n";
  EXPECT_EQ(::write(child->master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  std::string output;
  char buffer[4096];
  // On Linux, reading the master fails with EIO once the last user of the other side is gone, so
  // an error ends the loop just as a zero does.
  for (ssize_t n; (n = ::read(child->master, buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  ::close(child->master);
  ::waitpid(child->pid, nullptr, 0);
  return output;
}

// The app raises its own soft limit for the connections it may hold; a program it starts sees the limit it would
// have seen.
TEST(OpenFileLimit, ChildrenStartWithTheSoftLimitTheProcessHadBeforeRaisingIt) {
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 1000) GTEST_SKIP() << "the hard limit on open files is below 1000";
  // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
  // again. With a hard limit of at least 1000, the step up from 700 is visible.
  lim.rlim_cur = 700;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

  raise_open_file_limit();
  struct rlimit raised {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, raised.rlim_max);
  EXPECT_EQ(raised.rlim_max, lim.rlim_max);

  EXPECT_EQ(run_ok(sh("ulimit -Sn; ulimit -Hn")).out, "700\n" + std::to_string(lim.rlim_max) + "\n");
  const std::string on_pty = pty_output("ulimit -Sn");
  // The terminal turns the newline into CR LF. The echoed command does not contain 700, so a match
  // comes from the shell's answer.
  EXPECT_NE(on_pty.find("700\r\n"), std::string::npos) << on_pty;
  // A process that raises its limit once more keeps the first one for its children.
  raise_open_file_limit();
  // By the second call the soft limit already equals the hard one; storing it again would pass
  // that value on instead of 700.
  EXPECT_EQ(run_ok(sh("ulimit -Sn")).out, "700\n");
}

}  // namespace
}  // namespace kova::support
