/*
 * Runs real /bin/sh scripts through run_with_timeout and checks the text, wait status, error and
 * progress chunks that come back. Several scripts print or save the pid of a background child,
 * which the test then uses to check that it died or to kill it. Others hold the output pipes open,
 * so that elapsed time shows whether a drain was waited out. SIGCHLD is changed for the whole
 * process in some tests and has to be put back before an assertion can leave the test.
 */
#include "kelvo_chat_cli/runner.hpp"

#include <signal.h>

#include <atomic>
#include <thread>

#include "chat_env.hpp"
#include "support/process_state.hpp"

namespace kova::kelvo_chat_cli {
namespace {

using namespace std::chrono_literals;
using kova::test::has_died;
namespace fs = std::filesystem;
using RunnerFiles = test::ChatEnv;

CliCommand sh(const std::string& script) { return {"/bin/sh", {"-c", script}, std::nullopt, {}}; }

// The callback keeps a pointer to this object, so a Seen must stay in place until the run returns.
// The thread id is taken when callback() is called, which therefore has to happen on the thread
// that calls run_with_timeout.
struct Seen {
  std::vector<std::string> chunks;
  bool other_thread = false;
  ProgressFn callback() {
    return [this, thread = std::this_thread::get_id()](std::string_view chunk) {
      if (std::this_thread::get_id() != thread) other_thread = true;
      chunks.emplace_back(chunk);
    };
  }
};

TEST(Runner, LinesAreCutCleanedAndForwarded) {
  // One carriage return goes with the newline and no more: 'c\r\r\n' becomes "c\r\n". An
  // unfinished last line gains a newline. A line with an invalid byte is dropped whole, so of the
  // five lines in the UTF-8 case only "ok" and "after" remain, although the fourth also holds a
  // valid character.
  const struct {
    const char* name;
    std::string script;
    std::string out;
    std::string err;
    int code;
  } cases[] = {
      {"nothing", "exit 0", "", "", 0},
      {"line ends", R"(printf 'a\nb\r\nc\r\r\n\n')", "a\nb\nc\r\n\n", "", 0},
      {"last line without an end", R"(printf 'x\ny')", "x\ny\n", "", 0},
      {"a carriage return alone is kept", R"(printf 'x\r')", "x\r\n", "", 0},
      {"invalid UTF-8 is dropped", R"(printf 'ok\n\377bad\n\303\n\303\251t\351\nafter')", "ok\nafter\n", "", 0},
      {"NUL is a character", R"(printf 'a\000b\n')", std::string("a\0b\n", 4), "", 0},
      {"both streams", R"(echo out; echo err >&2; printf 'tail' >&2)", "out\n", "err\ntail\n", 0},
      {"exit code is no error", R"(echo partial; exit 3)", "partial\n", "", 3},
      {"last line then exit at once", R"(printf 'final'; exec true)", "final\n", "", 0},
      {"lines longer than a read", R"(head -c 200000 /dev/zero | tr '\0' a; printf '\r\nz')",
       std::string(200000, 'a') + "\nz\n", "", 0},
  };
  for (const auto& c : cases) {
    Seen seen;
    auto result = run_with_timeout(sh(c.script), 20s, seen.callback());
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->out, c.out) << c.name;
    EXPECT_EQ(result->err, c.err) << c.name;
    EXPECT_TRUE(WIFEXITED(result->wait_status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(result->wait_status), c.code) << c.name;
    EXPECT_EQ(result->succeeded(), c.code == 0) << c.name;
    std::string joined;
    for (const auto& chunk : seen.chunks) {
      EXPECT_TRUE(chunk.ends_with('\n')) << c.name;
      // The first newline being the last character proves that a chunk holds exactly one line,
      // even when a single read delivered several.
      EXPECT_EQ(chunk.find('\n'), chunk.size() - 1) << c.name;
      joined += chunk;
    }
    // Only the sizes are compared, because chunks of both streams arrive through one callback and
    // their order across the streams is not settled here.
    EXPECT_EQ(joined.size(), c.out.size() + c.err.size()) << c.name;
  }
}

TEST(Runner, CallbackRunsOnTheCallersThreadInPollOrder) {
  Seen seen;
  // The pause keeps the second pair out of the reads that deliver the first, so e1 must come
  // before o2. Within a pair both pipes may be ready together, and standard output is then
  // expected first.
  auto result = run_with_timeout(sh("echo o1; echo e1 >&2; sleep 0.3; echo o2; echo e2 >&2"), 20s, seen.callback());
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(seen.other_thread);
  EXPECT_EQ(seen.chunks, (std::vector<std::string>{"o1\n", "e1\n", "o2\n", "e2\n"}));
}

TEST(Runner, WithoutCallbackTheOutputIsTheSame) {
  auto result = run_with_timeout(sh(R"(printf 'a\r\nb')"), 20s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, "a\nb\n");
}

TEST(Runner, TimeOutKillsTheGroupAndKeepsWhatWasForwarded) {
  Seen seen;
  // The shell stays in wait, so the run reaches its 1 s limit. A shell without job control leaves
  // the sleep in its own process group, which is why killing the group must reach it too.
  auto result = run_with_timeout(sh("sleep 60 & echo $!; wait"), 1s, seen.callback(), {.drain = 2s});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Kelvo chat CLI timed out after 1 seconds");
  ASSERT_EQ(seen.chunks.size(), 1u);
  EXPECT_TRUE(has_died(std::stoi(seen.chunks[0])));
}

TEST(Runner, ABackgroundChildHoldingThePipesCostsAtMostTheDrain) {
  Seen seen;
  const auto start = std::chrono::steady_clock::now();
  // The shell exits at once, but the sleep has inherited both pipes and no end of file arrives.
  // Only the drain ends the reading.
  auto result = run_with_timeout(sh("sleep 30 & echo $!; echo done"), 20s, seen.callback(), {.drain = 200ms});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result) << result.error();
  ASSERT_FALSE(seen.chunks.empty());
  ::kill(std::stoi(seen.chunks[0]), SIGKILL);
  EXPECT_TRUE(result->succeeded());
  EXPECT_TRUE(result->out.ends_with("done\n"));
  EXPECT_LT(elapsed, 20s);  // far below the child's 30 s
}

TEST(Runner, StandardErrorHasADrainOfItsOwnAfterStandardOutputs) {
  constexpr auto kDrain = 2s;
  // The background child holds both pipes and writes to both after standard output's drain is over: what goes to
  // standard output then is dropped, yet the writer lives on to write standard error's line.
  Seen seen;
  const auto start = std::chrono::steady_clock::now();
  // Standard output's drain ends about 2 s after the shell exits and standard error's about 4 s
  // after, so the writes at 3 s fall between the two.
  auto result = run_with_timeout(sh("(sleep 3; echo dropped; echo late >&2) & echo done"), 20s, seen.callback(),
                                 {.drain = kDrain});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, "done\n");
  EXPECT_EQ(result->err, "late\n");
  EXPECT_EQ(seen.chunks, (std::vector<std::string>{"done\n", "late\n"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * kDrain + 5s) << "it ends when the background child does";

  // One that holds them for good costs one drain per stream.
  seen.chunks.clear();
  const auto held_start = std::chrono::steady_clock::now();
  result = run_with_timeout(sh("sleep 30 & echo $!"), 20s, seen.callback(), {.drain = 500ms});
  const auto held = std::chrono::steady_clock::now() - held_start;
  ASSERT_FALSE(seen.chunks.empty());
  ::kill(std::stoi(seen.chunks[0]), SIGKILL);
  ASSERT_TRUE(result) << result.error();
  // Two drains of 500 ms in a row make 1 s; a drain shared by both streams would end after half of
  // that.
  EXPECT_GE(held, 1s);
  EXPECT_LT(held, 10s);
}

TEST_F(RunnerFiles, AFailedWaitOrATimeOutAnswersWithoutTheDrain) {
  // In each case a child outside the process group keeps the pipes open; a drain would wait it out.
  const fs::path pid_file = root_ / "background.pid";
  // setsid moves the sleep into a new session, out of reach of a kill sent to the shell's group.
  // Its pid goes to a file because a failed run returns only an error and no callback is given.
  const std::string background = "setsid sleep 60 & echo $! > '" + pid_file.native() + "'; ";
  const struct {
    const char* name;
    std::string script;
    bool ignore_sigchld;
    std::string error;
  } cases[] = {
      {"a failed wait", background + "exit 0", true, "Failed to poll kelvo chat CLI: No child processes"},
      {"a time-out", background + "sleep 60", false, "Kelvo chat CLI timed out after 1 seconds"},
  };
  for (const auto& c : cases) {
    // With SIGCHLD ignored the kernel reaps children itself, so waiting for one fails.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    if (c.ignore_sigchld) ::sigaction(SIGCHLD, &ignore, &old);
    const auto start = std::chrono::steady_clock::now();
    auto result = run_with_timeout(sh(c.script), 1s, {}, {.drain = 30s});
    const auto took = std::chrono::steady_clock::now() - start;
    // Restored before the assertions, since a failing ASSERT returns from the test at once and
    // would leave SIGCHLD ignored for later tests.
    if (c.ignore_sigchld) ::sigaction(SIGCHLD, &old, nullptr);
    const std::string pid = test::read_text(pid_file);
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    // Removed so that the next case cannot read this case's pid.
    fs::remove(pid_file);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_LT(took, 10s) << c.name;
    EXPECT_FALSE(pid.empty()) << c.name << ": the background child did not start";
  }
}

TEST_F(RunnerFiles, StartFailuresNameTheCause) {
  const fs::path plain = root_ / "not-executable";
  test::write_text(plain, "#!/bin/sh\n");
  // Strings holding a NUL are built with an explicit length, as a plain literal would end at the
  // NUL. The environment error names the variable but not its value.
  const struct {
    CliCommand command;
    const char* error;
  } cases[] = {
      {{root_ / "missing", {}, std::nullopt, {}}, "Failed to start kelvo chat CLI: No such file or directory"},
      {{plain, {}, std::nullopt, {}}, "Failed to start kelvo chat CLI: Permission denied"},
      {{"/bin/sh", {"-c", "true"}, root_ / "no-folder", {}}, "Failed to start kelvo chat CLI: No such file or directory"},
      {{"/bin/sh", {"-c", std::string("echo a\0b", 8)}, std::nullopt, {}},
       "Failed to start kelvo chat CLI: A program argument contains a NUL character"},
      {{"/bin/sh", {"-c", "true"}, std::nullopt, {{"KOVA_PAT", std::string("a\0b", 3)}}},
       "Failed to start kelvo chat CLI: Invalid environment variable \"KOVA_PAT\""},
  };
  for (const auto& c : cases) {
    Seen seen;
    auto result = run_with_timeout(c.command, 20s, seen.callback());
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(seen.chunks.empty());
  }
}

TEST(Runner, OutputPastTheCapKillsTheGroup) {
  EXPECT_EQ(kOutputCap, 67108864u);
  Seen seen;
  // Each "flood" line is 6 bytes, so the cap is passed after some 16,700 lines, long before the 20
  // s limit. The pid is printed first and so is forwarded before the cap is reached.
  auto result = run_with_timeout(sh("sleep 60 & echo $!; while :; do echo flood; done"), 20s, seen.callback(),
                                 {.output_cap = 100000});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Kelvo chat CLI output exceeded 100000 bytes");
  ASSERT_FALSE(seen.chunks.empty());
  EXPECT_TRUE(has_died(std::stoi(seen.chunks[0])));

  // One endless line counts as much as many short ones.
  result = run_with_timeout(sh("tr '\\0' x < /dev/zero"), 20s, {}, {.output_cap = 100000});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Kelvo chat CLI output exceeded 100000 bytes");
}

TEST(Runner, AShortRunEndsBesideALongOne) {
  std::atomic<bool> long_done = false;
  std::thread long_run([&] {
    std::this_thread::sleep_for(100ms);  // starts while the short run's pipes are open
    auto result = run_with_timeout(sh("sleep 4"), 20s);
    EXPECT_TRUE(result) << result.error();
    long_done = true;
  });
  // Had the long run's child inherited this run's pipes, this run would wait for it, its drain being longer.
  auto result = run_with_timeout(sh("sleep 0.5; echo short"), 20s, {}, {.drain = 30s});
  // Read before the join: the short run should end after about 0.5 s, while the long one goes on
  // until about 4.1 s.
  EXPECT_FALSE(long_done);
  // Joined before the ASSERT, because leaving the test with a joinable thread would terminate the
  // program.
  long_run.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, "short\n");
}

TEST(Runner, AChildReapedBySomeoneElseIsAPollingFailure) {
  // With SIGCHLD ignored the kernel reaps children itself, so waiting for one fails.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old);
  // The script itself succeeds, yet the run is an error, as its exit status can no longer be
  // collected.
  auto result = run_with_timeout(sh("exit 0"), 20s);
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to poll kelvo chat CLI: No child processes");
}

}  // namespace
}  // namespace kova::kelvo_chat_cli
