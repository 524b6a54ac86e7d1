/*
 * Runs the coding agent's lookup, version probe and run functions against a fake wexil program.
 * The fixture selects that program through KOVA_WEXIL_BIN, and each test steers it with
 * FAKE_WEXIL_ variables set before the call. The fake records its arguments in a file, one JSON
 * array per line, from which tests learn how it was started or that it was not started at all.
 * Returned texts are compared exactly, including the errors, while the time tests use generous
 * upper bounds.
 */
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/env_guard.hpp"
#include "local_coding_agent/wexil.hpp"
#include "support/test_env.hpp"

namespace kova::local_coding_agent {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kFakeWexil = std::string(KOVA_FAKES_DIR) + "/wexil";
const std::string kNotFound = "wexil binary not found. Install wexil or set KOVA_WEXIL_BIN environment variable.";

class CodingAgent : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    argv_file_ = root_ / "argv.jsonl";
    env_.set("KOVA_WEXIL_BIN", kFakeWexil);
    env_.set("FAKE_WEXIL_ARGV_FILE", argv_file_.string());
    // Clears the fake's controls, so values from the surrounding environment cannot change a test
    // that leaves them unset.
    for (const char* name : {"FAKE_WEXIL_VERSION_MODE", "FAKE_WEXIL_RUN_MODE", "FAKE_WEXIL_STDOUT", "FAKE_WEXIL_STDERR",
                             "FAKE_WEXIL_EXIT", "FAKE_WEXIL_SLEEP", "FAKE_WEXIL_PID_FILE", "FAKE_WEXIL_STDOUT_TIMES"}) {
      env_.set(name, std::nullopt);
    }
  }
  // Lines come back in the order of the starts. If the fake never ran, the file does not exist,
  // the stream fails to open and the result is empty, which tests use as proof that nothing was
  // started.
  std::vector<nlohmann::json> recorded_argv() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(argv_file_);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
  // Creates missing parent folders first. The permissions are set explicitly after writing, so the
  // process's umask does not affect them.
  static fs::path make_file(const fs::path& path, fs::perms perms = fs::perms(0755)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, perms);
    return path;
  }

  test::EnvGuard env_;
  fs::path argv_file_;
};

// A folder, an absent path and an empty name all count as not installed. The status and
// availability calls report this as data with nulls, whereas a run fails with the installation
// hint.
TEST_F(CodingAgent, NamesThatFindNoExecutableReportNotInstalled) {
  fs::create_directories(root_ / "a-folder");
  for (const std::string& name : {(root_ / "a-folder").string(), (root_ / "missing").string(), std::string()}) {
    env_.set("KOVA_WEXIL_BIN", name);
    EXPECT_FALSE(resolve_wexil_executable()) << name;
    // Compared as dumped text, so the key order is part of the expectation; it differs between
    // this object and the next.
    EXPECT_EQ(to_json(get_wexil_status()).dump(), R"({"installed":false,"version":null,"executable":null})") << name;
    EXPECT_EQ(to_json(check_local_coding_agent_available()).dump(),
              R"({"available":false,"executable":null,"version":null})")
        << name;
    auto run = run_local_coding_agent("hi", root_.string());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), kNotFound);
  }
}

TEST_F(CodingAgent, PathSearchTakesTheFirstRegularFileWithoutCheckingExecution) {
  // The variable would otherwise name the fake directly and the PATH search would not be reached.
  env_.set("KOVA_WEXIL_BIN", std::nullopt);
  EXPECT_EQ(resolve_wexil_binary(), "wexil");
  fs::create_directories(root_ / "empty");
  fs::create_directories(root_ / "first" / "wexil");  // a folder of that name does not count
  // Mode 0644 has no execute bit, yet this file is expected to win over the executable one in
  // "third": the search takes the first regular file and leaves the execute permission unchecked.
  make_file(root_ / "second" / "wexil", fs::perms(0644));
  make_file(root_ / "third" / "wexil");
  env_.set("PATH", (root_ / "empty").string() + ":" + (root_ / "first").string() + ":" + (root_ / "second").string() +
                       ":" + (root_ / "third").string());
  EXPECT_EQ(resolve_wexil_executable(), root_ / "second" / "wexil");
  env_.set("PATH", std::nullopt);
  // Without PATH there is no built-in list of folders to fall back on.
  EXPECT_FALSE(resolve_wexil_executable());
}

// A probe that prints nothing, fails or hangs costs only the version: the binary still counts as
// installed and available. The hanging case is probed twice, so it takes about a second with its
// limit of 500 ms.
TEST_F(CodingAgent, VersionProbeGivesTheTrimmedVersionOrNull) {
  using std::chrono::milliseconds;
  const struct {
    const char* mode;
    std::optional<std::string> version;
    milliseconds limit;  // short only where the probe is meant to run out of time
  } cases[] = {{"version", "wexil 1.4.2 (fake)", milliseconds(10000)},
               {"blank", std::nullopt, milliseconds(10000)},
               {"fail", std::nullopt, milliseconds(10000)},
               {"hang", std::nullopt, milliseconds(500)}};
  for (const auto& c : cases) {
    env_.set("FAKE_WEXIL_VERSION_MODE", std::string(c.mode));
    const auto status = get_wexil_status(c.limit);
    EXPECT_TRUE(status.installed) << c.mode;
    EXPECT_EQ(status.executable, kFakeWexil) << c.mode;
    EXPECT_EQ(status.version, c.version) << c.mode;
    const auto available = check_local_coding_agent_available(c.limit);
    EXPECT_EQ(
        to_json(available).dump(),
        nlohmann::ordered_json({{"available", true},
                                {"executable", kFakeWexil},
                                {"version", c.version ? nlohmann::ordered_json(*c.version) : nlohmann::ordered_json()}})
            .dump())
        << c.mode;
  }
  // Looks at the last start only, since the loop has started the fake several times.
  EXPECT_EQ(recorded_argv().back(), nlohmann::json::array({"--version"}));
}

// On success the trimmed standard output is the answer. On failure standard error is used if it
// holds any bytes, then standard output, then a description of the exit status. Emptiness is
// decided before trimming: a standard error of " \n" still wins over "out" and leaves an empty
// error text.
TEST_F(CodingAgent, RunAnswersOrFailsWithTheExactTexts) {
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::expected<std::string, std::string> outcome;
  } cases[] = {
      {"answer trimmed", {{"FAKE_WEXIL_STDOUT", "\n\n  the answer \n\n"}}, "the answer"},
      {"success ignores stderr", {{"FAKE_WEXIL_STDOUT", "ok"}, {"FAKE_WEXIL_STDERR", "warning"}}, "ok"},
      {"stderr wins",
       {{"FAKE_WEXIL_EXIT", "3"}, {"FAKE_WEXIL_STDERR", "  bad thing \n"}, {"FAKE_WEXIL_STDOUT", "out"}},
       std::unexpected(std::string("bad thing"))},
      {"blank stderr still wins",
       {{"FAKE_WEXIL_EXIT", "1"}, {"FAKE_WEXIL_STDERR", " \n"}, {"FAKE_WEXIL_STDOUT", "out"}},
       std::unexpected(std::string(""))},
      {"stdout when stderr empty",
       {{"FAKE_WEXIL_EXIT", "2"}, {"FAKE_WEXIL_STDOUT", "oops"}},
       std::unexpected(std::string("oops"))},
      {"exit status",
       {{"FAKE_WEXIL_EXIT", "4"}},
       std::unexpected(std::string("wexil exited with status: exit status: 4"))},
      {"signal",
       {{"FAKE_WEXIL_RUN_MODE", "sigkill"}},
       std::unexpected(std::string("wexil exited with status: signal: 9 (SIGKILL)"))},
  };
  for (const auto& c : cases) {
    // A guard per case makes its settings end with the case. If the blank standard error stayed
    // set, the next case would return "" instead of "oops".
    test::EnvGuard env;
    for (const auto& [name, value] : c.env) env.set(name, std::string(value));
    EXPECT_EQ(run_local_coding_agent("prompt", root_.string()), c.outcome) << c.name;
  }
}

// Only the text that is given back has to fit; one that does not fails the run instead of coming back cut.
TEST_F(CodingAgent, OutputPastTheCapIsAnErrorNamingTheCap) {
  const std::string over = "wexil output exceeded 8 bytes";
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::expected<std::string, std::string> outcome;
  } cases[] = {
      {"answer of exactly the cap", {{"FAKE_WEXIL_STDOUT", "12345678"}}, "12345678"},
      {"answer one byte over", {{"FAKE_WEXIL_STDOUT", "123456789"}}, std::unexpected(over)},
      {"error text over", {{"FAKE_WEXIL_EXIT", "1"}, {"FAKE_WEXIL_STDERR", "123456789"}}, std::unexpected(over)},
      {"standard output as the error, over", {{"FAKE_WEXIL_EXIT", "1"}, {"FAKE_WEXIL_STDOUT", "123456789"}},
       std::unexpected(over)},
      {"unused standard error over", {{"FAKE_WEXIL_STDOUT", "ok"}, {"FAKE_WEXIL_STDERR", "123456789"}}, "ok"},
      {"unused standard output over",
       {{"FAKE_WEXIL_EXIT", "2"}, {"FAKE_WEXIL_STDERR", "bad"}, {"FAKE_WEXIL_STDOUT", "123456789"}},
       std::unexpected(std::string("bad"))},
  };
  RunLimits limits;
  // With a cap of 8, "12345678" fits exactly and "123456789" is one byte over.
  limits.output_cap = 8;
  for (const auto& c : cases) {
    test::EnvGuard env;
    for (const auto& [name, value] : c.env) env.set(name, std::string(value));
    EXPECT_EQ(run_local_coding_agent("prompt", root_.string(), limits), c.outcome) << c.name;
  }

  env_.set("FAKE_WEXIL_STDOUT", "x");
  // Asks the fake for one byte more than the default cap, so the built-in limit is tested as well
  // as the one passed in.
  env_.set("FAKE_WEXIL_STDOUT_TIMES", std::to_string(kRunOutputCap + 1));
  const auto large = run_local_coding_agent("prompt", root_.string());
  // Prints the size instead of the answer, which would flood the log. The size is read only if the
  // assertion fails, and then there is an answer to measure.
  ASSERT_FALSE(large) << "an answer of " << large->size() << " bytes came back";
  EXPECT_EQ(large.error(), "wexil output exceeded " + std::to_string(kRunOutputCap) + " bytes");
}

TEST_F(CodingAgent, WorkingDirectoryMustBeAnExistingFolder) {
  make_file(root_ / "plain-file");
  const std::string missing = (root_ / "nowhere").string();
  const std::string file = (root_ / "plain-file").string();
  EXPECT_EQ(run_local_coding_agent("p", missing), std::unexpected("Working directory does not exist: " + missing));
  EXPECT_EQ(run_local_coding_agent("p", file), std::unexpected("Working directory is not a directory: " + file));
  // Both folders were refused before the program was started.
  EXPECT_TRUE(recorded_argv().empty());
}

// A prompt that begins with a dash is preceded by "--", and a folder that begins with a dash gets
// "./" in front, so neither can be parsed as an option. Ordinary prompts and absolute folders are
// passed unchanged.
TEST_F(CodingAgent, ArgumentsKeepPageTextFromBeingReadAsOptions) {
  fs::create_directories(root_ / "-dashed");
  env_.set("FAKE_WEXIL_STDOUT", "done");
  ASSERT_TRUE(run_local_coding_agent("fix the bug", root_.string()));
  ASSERT_TRUE(run_local_coding_agent("--help me", root_.string()));
  const fs::path old_cwd = fs::current_path();
  // The folder has to be given by a relative name to begin with a dash, so the process must stand
  // in root_ for this call.
  fs::current_path(root_);
  ASSERT_TRUE(run_local_coding_agent("x", "-dashed"));
  fs::current_path(old_cwd);
  const auto argv = recorded_argv();
  // Three runs leave three lines, so a run starts the program once, without a version probe before
  // it. The check also protects the indexing below.
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[0], nlohmann::json({"run", "-q", "-c", root_.string(), "fix the bug"}));
  EXPECT_EQ(argv[1], nlohmann::json({"run", "-q", "-c", root_.string(), "--", "--help me"}));
  EXPECT_EQ(argv[2], nlohmann::json({"run", "-q", "-c", "./-dashed", "x"}));
}

TEST_F(CodingAgent, RunStopsAtItsTimeLimit) {
  env_.set("FAKE_WEXIL_SLEEP", "30");
  env_.set("FAKE_WEXIL_STDOUT", "too late");
  const auto started = Clock::now();
  // The first limit is for the run itself, the second for collecting the output afterwards. The
  // bound of 10 s below lies well under the fake's sleep of 30 s, so waiting for the program to
  // finish would fail.
  EXPECT_EQ(run_local_coding_agent("p", root_.string(), {std::chrono::seconds(1), std::chrono::seconds(1)}),
            std::unexpected(std::string("wexil timed out after 1 seconds")));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
}

// A pipe reaches its end only when the last process holding it closes it, so reading to the end
// would wait for the background child even after the program itself has exited.
TEST_F(CodingAgent, ABackgroundChildHoldingTheOutputEndsTheRunWithinTheCollectionWindow) {
  env_.set("FAKE_WEXIL_RUN_MODE", "background");
  env_.set("FAKE_WEXIL_STDOUT", "answer nobody sees");
  env_.set("FAKE_WEXIL_PID_FILE", (root_ / "bg.pid").string());
  const auto started = Clock::now();
  // The run limit of 20 s is longer than the 15 s allowed below, so the test passes only if the
  // 300 ms collection window ends the wait.
  auto answer = run_local_coding_agent("p", root_.string(), {std::chrono::seconds(20), std::chrono::milliseconds(300)});
  const auto took = Clock::now() - started;
  std::ifstream pid_file(root_ / "bg.pid");
  pid_t background = 0;
  pid_file >> background;
  // The pid stays 0 if the file is missing or unreadable, and kill with 0 would hit the test's own
  // process group.
  if (background > 0) ::kill(background, SIGKILL);
  // The background child holds the pipes for 30 s; the run waits only for the collection windows.
  EXPECT_LT(took, std::chrono::seconds(15));
  // Output not collected in time is dropped, and the run still counts as a success with an empty
  // answer.
  EXPECT_EQ(answer, std::string(""));
}

}  // namespace
}  // namespace kova::local_coding_agent
