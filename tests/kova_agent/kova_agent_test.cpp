/*
 * Drives the Kova Agent commands from their C++ entry points and through the page command table,
 * with a fake executable in place of the agent and a local server answering the capability checks.
 * Environment variables tell the fake what to print, how to exit and what to wait for, and it
 * records its arguments in a file that the tests read back. A command has its capability checked
 * before the agent is looked up, and a refused capability or argument must leave no recorded run.
 * Scripted variables and recorded runs last for the whole test, so tests that loop over cases set
 * or clear them again.
 */
#include "kova_agent/kova_agent.hpp"
#include "fakes/page_call.hpp"
#include "support/env_guard.hpp"
#include "support/test_env.hpp"
#include "fakes/verify_server.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace kova::kova_agent {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Argv = std::vector<std::string>;

const std::string kFakeAgent = std::string(KOVA_FAKES_DIR) + "/kova-agent";
const std::string kInvalid(kZeltraAccessInvalid);
// Stands in when a JSON run fails without usable words on stderr, or is ended by a signal. Plain
// proposal actions have a fallback text of their own.
const std::string kRejectedRequest = "Kova Agent rejected the request.";
const std::string kInvalidResponse = "Kova Agent returned an invalid response.";

using test::error_of;
using test::repeat;

// Runs the current directory elsewhere for one test, since the lookup reads relative names against it.
class ScopedCwd {
 public:
  // The old directory is saved by the member initializer, which runs before the body changes it.
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  // The current directory belongs to the whole process, so it has to be put back even when a
  // failed assertion leaves the test early.
  ~ScopedCwd() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Gives each test a scripted agent, a verification server and a small project. The state's server
// URL points at server_, so capability checks arrive there and can be counted.
class KovaAgent : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    argv_file_ = root_ / "argv.jsonl";
    // A proxy setting inherited from the shell could send the capability checks somewhere other
    // than the local server.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
      env_.set(name, std::nullopt);
    // Clears nine modes times five settings, 45 variables such as FAKE_KOVA_AGENT_LIST_AUDIT_EXIT,
    // so that values left in the surrounding environment cannot change what the fake answers.
    for (const char* mode : {"VERSION", "STATUS", "CONFIGURE", "CODING_TASK", "LIST_PROPOSALS", "LIST_AUDIT",
                             "APPLY_PROPOSAL", "APPROVE_PROPOSAL", "REJECT_PROPOSAL"})
      for (const char* what : {"STDOUT", "STDERR", "EXIT", "SIGNAL", "WAIT_FILE"})
        env_.set(std::string("FAKE_KOVA_AGENT_") + mode + "_" + what, std::nullopt);
    env_.set("KOVA_AGENT_BIN", kFakeAgent);
    env_.set("FAKE_KOVA_AGENT_ARGV_FILE", argv_file_.string());
    state_.config.value.server_url = server_.url();

    fs::create_directories(root_ / "project" / "src");
    std::ofstream(root_ / "project" / "src" / "main.cpp") << "int main() {}";
    std::ofstream(root_ / "project" / "readme.md") << "hello";
    // A file name starting with a dash, for checking that a context path is not handed over in a
    // form that reads as an option.
    std::ofstream(root_ / "project" / "-rf") << "dash";
    // The workspace path is compared exactly with the --workspace argument, so links in the
    // temporary folder's path have to be resolved first.
    workspace_ = fs::canonical(root_ / "project");
    state_.config.value.local_project = core::LocalProjectConfig{"id", "project", workspace_.string(), "t", "t"};
  }

  // Sets one variable for one mode of the fake, for example STATUS and EXIT. A nullopt unsets it,
  // which brings back the fake's own default answer; a value stays in force for later runs in the
  // same test.
  void script(const std::string& mode, const std::string& what, const std::optional<std::string>& value) {
    env_.set("FAKE_KOVA_AGENT_" + mode + "_" + what, value);
  }
  // Reads one JSON array of arguments per line, oldest run first. If no run has been recorded the
  // file does not exist, the first getline fails, and the result is empty.
  std::vector<Argv> runs() const {
    std::vector<Argv> lines;
    std::ifstream in(argv_file_);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line).get<Argv>());
    return lines;
  }
  // Removing a file that is not there is no error, so this also works before the first run.
  void forget_runs() { fs::remove(argv_file_); }

  test::EnvGuard env_;
  test::VerifyServer server_;
  core::ConfigState state_{false};
  fs::path argv_file_;
  fs::path workspace_;
};

// --- finding the executable -------------------------------------------------------------------------------------

TEST_F(KovaAgent, ResolvesTheNamedProgramOrSearchesPath) {
  fs::create_directories(root_ / "bin");
  fs::create_directories(root_ / "other");
  fs::create_directories(root_ / "bin" / "folder");
  std::ofstream(root_ / "bin" / "kova-agent") << "#!/bin/sh\n";
  fs::permissions(root_ / "bin" / "kova-agent", fs::perms(0644));  // the execute bit is not looked at
  std::ofstream(root_ / "other" / "kova-agent") << "#!/bin/sh\n";
  const std::string bin = (root_ / "bin").string();
  const std::string other = (root_ / "other").string();
  // The relative entries in the table, such as bin and ./bin/kova-agent, are resolved against the
  // current directory, so it must be root_ while the cases run.
  ScopedCwd cwd(root_);

  // A name containing a slash is used as a path, and a bare name is searched for along PATH in
  // order. A named path that is missing or is a directory gives nothing, without falling back to
  // PATH, and so does an empty name. An unset name, or one that is not valid UTF-8, means
  // kova-agent.
  const struct {
    std::optional<std::string> name;  // KOVA_AGENT_BIN
    std::optional<std::string> path;  // PATH
    std::optional<std::string> found;
  } cases[] = {
      {std::nullopt, "/nonexistent:" + bin + ":" + other, bin + "/kova-agent"},
      {std::nullopt, other + ":" + bin, other + "/kova-agent"},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "/nonexistent", std::nullopt},
      {std::nullopt, "/nonexistent::" + other, "./kova-agent"},  // an empty entry is the current directory
      {std::nullopt, "bin", "bin/kova-agent"},
      {std::string("\xff"), bin, bin + "/kova-agent"},  // not valid UTF-8: the default name
      {kFakeAgent, bin, kFakeAgent},
      {bin, bin, std::nullopt},                                // a directory
      {(root_ / "missing").string(), bin, std::nullopt},        // even with a kova-agent on PATH
      {"", bin, std::nullopt},
      {"./bin/kova-agent", "/nonexistent", "./bin/kova-agent"},  // relative to the current directory
      {"bin/folder", bin, std::nullopt},
      {"kova-agent", other, other + "/kova-agent"},
  };
  // Lets the empty PATH entry find something in the current directory. It also shows that an unset
  // PATH does not search there, since that case must still find nothing.
  std::ofstream(root_ / "kova-agent") << "#!/bin/sh\n";
  for (const auto& c : cases) {
    env_.set("KOVA_AGENT_BIN", c.name);
    env_.set("PATH", c.path);
    auto found = resolve_kova_agent_executable();
    // Paths are compared as text, so ./kova-agent must come back with its leading dot and not as
    // an absolute path.
    EXPECT_EQ(found ? std::optional<std::string>(found->string()) : std::nullopt, c.found)
        << c.name.value_or("(unset)") << " / " << c.path.value_or("(unset)");
  }
}

// --- runs ---------------------------------------------------------------------------------------------------------

TEST_F(KovaAgent, JsonRunAnswersTheValueOrTheAgentsCleanedError) {
  const std::string e_acute = "\xc3\xa9";
  // On exit code 0 stdout must hold exactly one JSON value, with blanks around it allowed and
  // stderr ignored. Any other ending takes the trimmed stderr as the error. The long message is
  // cut by characters, not bytes: of 3000 two-byte characters 1024 remain, which is 2048 bytes,
  // followed by the dots. Object members keep the order in which the agent wrote them, b before a.
  const struct {
    const char* what;
    std::optional<std::string> exit, out, err, signal;
    std::string expected;  // the value's compact dump, or the error
    bool ok;
  } cases[] = {
      {"object and newline", "0", "{\"b\":1,\"a\":[true,null]}\n", std::nullopt, std::nullopt,
       "{\"b\":1,\"a\":[true,null]}", true},
      {"spaces around a string", "0", " \n\"text\"\t\r\n", "noise on stderr", std::nullopt, "\"text\"", true},
      {"null", "0", "null", std::nullopt, std::nullopt, "null", true},
      {"code 1, nothing on stderr", "1", "{}", std::nullopt, std::nullopt, kRejectedRequest, false},
      {"code 1, blanks on stderr", "1", "{}", " \n ", std::nullopt, kRejectedRequest, false},
      {"code 3, a message", "3", "{}", "  model not found\n", std::nullopt, "model not found", false},
      {"long message", "1", "", repeat(e_acute, 3000), std::nullopt, repeat(e_acute, 1024) + "...", false},
      {"ended by a signal", "0", "{}", std::nullopt, "9", kRejectedRequest, false},
      {"plain word", "0", "ready\n", std::nullopt, std::nullopt, kInvalidResponse, false},
      {"empty output", "0", "", std::nullopt, std::nullopt, kInvalidResponse, false},
      {"two values", "0", "{} {}", std::nullopt, std::nullopt, kInvalidResponse, false},
      {"invalid UTF-8 in a string", "0", "\"\xff\"", std::nullopt, std::nullopt, kInvalidResponse, false},
  };
  // All four settings are written in each round, so a nullopt clears what the case before it had
  // scripted.
  for (const auto& c : cases) {
    script("LIST_AUDIT", "EXIT", c.exit);
    script("LIST_AUDIT", "STDOUT", c.out);
    script("LIST_AUDIT", "STDERR", c.err);
    script("LIST_AUDIT", "SIGNAL", c.signal);
    auto value = run_kova_agent_json(kFakeAgent, {"--list-audit"});
    EXPECT_EQ(value.has_value(), c.ok) << c.what << ": " << error_of(value);
    EXPECT_EQ(value ? value->dump() : value.error(), c.expected) << c.what;
  }
  // The caller passed just --list-audit; the JSON helper appends --output-json itself.
  EXPECT_EQ(runs().back(), (Argv{"--list-audit", "--output-json"}));
}

TEST_F(KovaAgent, CapturedOutputIsCappedAndACutAnswerIsInvalid) {
  // Cut to the cap, these digits would still read as a (different) number.
  script("LIST_AUDIT", "STDOUT", "12345678901234567890");
  // With a cap of 10 the captured text would be 1234567890, which parses, so the cut itself has to
  // make the answer invalid.
  EXPECT_EQ(error_of(run_kova_agent_json(kFakeAgent, {"--list-audit"}, 10)), kInvalidResponse);
  // Output exactly as long as the cap is not treated as cut. The number still fits an unsigned
  // 64-bit integer, so dump gives back the same 20 digits. On failure value_or yields JSON null,
  // which cannot match.
  EXPECT_EQ(run_kova_agent_json(kFakeAgent, {"--list-audit"}, 20).value_or(nullptr).dump(), "12345678901234567890");

  script("LIST_AUDIT", "EXIT", "1");
  script("LIST_AUDIT", "STDERR", repeat("e", 100));
  // This lower-level call passes its arguments on as given, so --output-json is spelled out. A
  // non-zero exit is not an error here: the result holds the exit code and the captured text, and
  // interpreting them is left to the caller.
  auto run = run_kova_agent(kFakeAgent, {"--list-audit", "--output-json"}, 64);
  ASSERT_TRUE(run.has_value()) << run.error();
  // 100 bytes were written and 64 are kept; the flag is what tells a cut text from one that
  // happens to be 64 bytes long.
  EXPECT_EQ(run->err, repeat("e", 64));
  EXPECT_TRUE(run->err_truncated);
  EXPECT_EQ(run->exit_code, 1);
}

TEST_F(KovaAgent, AProgramThatCannotStartGivesTheStartText) {
  std::ofstream(root_ / "not-executable") << "#!/bin/sh\n";
  // The lookup accepts a file without the execute bit, so the missing permission first shows when
  // the program is started.
  fs::permissions(root_ / "not-executable", fs::perms(0644));
  EXPECT_EQ(error_of(run_kova_agent(root_ / "missing", {"--version"})),
            "Failed to start Kova Agent: No such file or directory");
  EXPECT_EQ(error_of(run_kova_agent_json(root_ / "not-executable", {"--status"})),
            "Failed to start Kova Agent: Permission denied");
}

TEST_F(KovaAgent, AFailureEscapingTheWorkNamesItsKind) {
  // An exception thrown by the work comes back as an ordinary error, with the given kind placed in
  // front of "task failed". The lambda states its return type because a body that just throws
  // would be deduced as void.
  auto failed = run_kova_agent_work("coding", []() -> std::expected<AgentJson, std::string> {
    throw std::runtime_error("worker lost");
  });
  EXPECT_EQ(error_of(failed), "Kova Agent coding task failed: worker lost");
}

// --- the commands' command lines ---------------------------------------------------------------------------------

struct CommandCase {
  const char* what;
  std::function<std::string(core::ConfigState&)> call;  // "" on success, else the error
  std::vector<Argv> argv;                              // every run the command made, in order
};

TEST_F(KovaAgent, EachCommandRunsTheAgentWithItsExactCommandLine) {
  const std::string ws = workspace_.string();
  // An option and its value are two arguments unless the value starts with a dash; then they are
  // joined, so -m becomes --coding-model=-m and cannot be read as an option. Values are passed on
  // with their blanks, but a URL or note made of nothing but blanks drops its option. Context
  // paths are joined with commas into one value. Applying, approving and rejecting are plain runs
  // without --output-json.
  const CommandCase cases[] = {
      {"status", [](auto& s) { return error_of(get_kova_agent_status(s, "cap")); },
       {{"--version"}, {"--status", "--output-json"}}},
      {"configure openai",
       [](auto& s) { return error_of(configure_kova_agent(s, "cap", "openai", "gpt-4.1", std::nullopt)); },
       {{"--configure", "--coding-provider", "openai", "--coding-model", "gpt-4.1", "--output-json"}}},
      {"configure with a URL, also for openai",
       [](auto& s) { return error_of(configure_kova_agent(s, "cap", "openai", " m ", " http://127.0.0.1:1234 ")); },
       {{"--configure", "--coding-provider", "openai", "--coding-model", " m ", "--lmstudio-base-url",
         " http://127.0.0.1:1234 ", "--output-json"}}},
      {"configure with a blank URL",
       [](auto& s) { return error_of(configure_kova_agent(s, "cap", "lmstudio", "qwen", " \t ")); },
       {{"--configure", "--coding-provider", "lmstudio", "--coding-model", "qwen", "--output-json"}}},
      {"configure with values that look like options",
       [](auto& s) { return error_of(configure_kova_agent(s, "cap", "lmstudio", "-m", "--help")); },
       {{"--configure", "--coding-provider", "lmstudio", "--coding-model=-m", "--lmstudio-base-url=--help",
         "--output-json"}}},
      {"coding task",
       [](auto& s) { return error_of(run_kova_agent_task(s, "cap", " fix it ", {"src/main.cpp", "readme.md"})); },
       {{"--coding-task", " fix it ", "--workspace", ws, "--context", "src/main.cpp,readme.md", "--output-json"}}},
      {"coding task that looks like options",
       [](auto& s) { return error_of(run_kova_agent_task(s, "cap", "--rm -rf", {"-rf", "readme.md"})); },
       {{"--coding-task=--rm -rf", "--workspace", ws, "--context=-rf,readme.md", "--output-json"}}},
      {"proposals", [](auto& s) { return error_of(list_kova_agent_proposals(s, "cap")); },
       {{"--list-proposals", "--output-json"}}},
      {"audit", [](auto& s) { return error_of(list_kova_agent_audit(s, "cap")); }, {{"--list-audit", "--output-json"}}},
      {"apply", [](auto& s) { return error_of(apply_kova_agent_proposal(s, "cap", "p/1.json", std::nullopt)); },
       {{"--apply-proposal", "p/1.json"}}},
      {"apply with a note", [](auto& s) { return error_of(apply_kova_agent_proposal(s, "cap", "p", "  ok  ")); },
       {{"--apply-proposal", "p", "--note", "  ok  "}}},
      {"apply with a blank note", [](auto& s) { return error_of(apply_kova_agent_proposal(s, "cap", "p", " \n ")); },
       {{"--apply-proposal", "p"}}},
      {"apply with values that look like options",
       [](auto& s) { return error_of(apply_kova_agent_proposal(s, "cap", "-p", "-n")); },
       {{"--apply-proposal=-p", "--note=-n"}}},
      {"approve",
       [](auto& s) { return error_of(record_kova_agent_proposal_decision(s, "cap", "p", "approved", "yes")); },
       {{"--approve-proposal", "p", "--note", "yes"}}},
      {"reject",
       [](auto& s) { return error_of(record_kova_agent_proposal_decision(s, "cap", "p", "rejected", std::nullopt)); },
       {{"--reject-proposal", "p"}}},
  };
  for (const auto& c : cases) {
    // Recorded runs pile up over the test, so they are cleared to leave just this command's runs
    // for the exact comparison.
    forget_runs();
    // The server keeps counting across cases, hence the difference. The status command starts the
    // agent twice but must still check the capability once.
    const std::size_t before = server_.requests().size();
    EXPECT_EQ(c.call(state_), "") << c.what;
    EXPECT_EQ(runs(), c.argv) << c.what;
    EXPECT_EQ(server_.requests().size(), before + 1) << c.what << ": one capability check per command";
  }
}

TEST_F(KovaAgent, JsonCommandsAnswerTheAgentsValueUnchanged) {
  // The members are deliberately out of alphabetical order: an answer stored in a sorting JSON
  // type would come back with a before z.
  script("CONFIGURE", "STDOUT", R"({"z":1,"a":{"y":[1,2]}})");
  EXPECT_EQ(configure_kova_agent(state_, "cap", "openai", "m", std::nullopt).value_or(nullptr).dump(),
            R"({"z":1,"a":{"y":[1,2]}})");
  auto task = run_kova_agent_task(state_, "cap", "t", {"readme.md"});
  ASSERT_TRUE(task.has_value()) << task.error();
  // No output is scripted for the coding task, so the fake answers with the context it was given,
  // which shows that the list arrived.
  EXPECT_EQ((*task)["context"], AgentJson::array({"readme.md"}));
  script("LIST_PROPOSALS", "STDOUT", "[]");
  EXPECT_EQ(list_kova_agent_proposals(state_, "cap").value_or(nullptr), AgentJson::array());
  script("LIST_AUDIT", "EXIT", "2");
  script("LIST_AUDIT", "STDERR", "audit log unreadable\n");
  EXPECT_EQ(error_of(list_kova_agent_audit(state_, "cap")), "audit log unreadable");
}

// --- status --------------------------------------------------------------------------------------------------------

TEST_F(KovaAgent, StatusReportsVersionExecutableAndConfiguration) {
  // A version run that fails or prints blanks gives a null version, yet the agent still counts as
  // installed and its configuration is reported. The first expected text needs the j delimiter
  // because (fake)" contains the two characters that would end a plain raw string.
  const struct {
    const char* what;
    std::optional<std::string> version_exit, version_out;
    std::string expected;
  } cases[] = {
      {"all there", std::nullopt, std::nullopt,
       R"j({"installed":true,"version":"kova-agent 2.1.0 (fake)","executable":")j" + kFakeAgent +
           R"(","configuration":{"provider":"openai","model":"fake-model","ready":true}})"},
      {"version exits 2", "2", "kova-agent 9\n",
       R"({"installed":true,"version":null,"executable":")" + kFakeAgent +
           R"(","configuration":{"provider":"openai","model":"fake-model","ready":true}})"},
      {"blank version", "0", " \n\t",
       R"({"installed":true,"version":null,"executable":")" + kFakeAgent +
           R"(","configuration":{"provider":"openai","model":"fake-model","ready":true}})"},
  };
  for (const auto& c : cases) {
    script("VERSION", "EXIT", c.version_exit);
    script("VERSION", "STDOUT", c.version_out);
    auto status = get_kova_agent_status(state_, "cap");
    ASSERT_TRUE(status.has_value()) << c.what << ": " << status.error();
    // The whole dump is compared, so the order of the members is checked along with their values.
    EXPECT_EQ(to_json(*status).dump(), c.expected) << c.what;
  }
}

TEST_F(KovaAgent, AFailingStatusRunFailsTheWholeCommand) {
  script("STATUS", "EXIT", "1");
  script("STATUS", "STDERR", "\n  config file is corrupt  \n");
  EXPECT_EQ(error_of(get_kova_agent_status(state_, "cap")), "config file is corrupt");
  // The exit code goes back to 0 while the stderr text stays scripted. The expected error
  // therefore also shows that stderr is not used when the run succeeds.
  script("STATUS", "EXIT", "0");
  script("STATUS", "STDOUT", "not json");
  EXPECT_EQ(error_of(get_kova_agent_status(state_, "cap")), kInvalidResponse);
}

// --- refusals ------------------------------------------------------------------------------------------------------

// The six commands besides the status, each with arguments that pass every check.
std::vector<std::pair<std::string, std::function<std::string(core::ConfigState&, const std::string&)>>> six_commands() {
  // Each entry pairs the error expected when the agent is missing with the call that produces it.
  // Configuring and starting a task have their own wording, and the other four share one. Status
  // is left out because a missing agent is a valid answer there, not an error.
  return {
      {"Kova Agent was not found. Install it before configuring Zeltra.",
       [](auto& s, const auto& cap) { return error_of(configure_kova_agent(s, cap, "openai", "m", std::nullopt)); }},
      {"Kova Agent was not found. Install it before starting a task.",
       [](auto& s, const auto& cap) { return error_of(run_kova_agent_task(s, cap, "t", {"readme.md"})); }},
      {"Kova Agent was not found.", [](auto& s, const auto& cap) { return error_of(list_kova_agent_proposals(s, cap)); }},
      {"Kova Agent was not found.", [](auto& s, const auto& cap) { return error_of(list_kova_agent_audit(s, cap)); }},
      {"Kova Agent was not found.",
       [](auto& s, const auto& cap) { return error_of(apply_kova_agent_proposal(s, cap, "p", std::nullopt)); }},
      {"Kova Agent was not found.",
       [](auto& s, const auto& cap) {
         return error_of(record_kova_agent_proposal_decision(s, cap, "p", "rejected", std::nullopt));
       }},
  };
}

TEST_F(KovaAgent, WithoutTheAgentStatusSaysNotInstalledAndTheOthersFail) {
  // A full path keeps the lookup away from PATH, so an agent installed on the machine running the
  // test cannot be found instead.
  env_.set("KOVA_AGENT_BIN", (root_ / "missing").string());
  auto status = get_kova_agent_status(state_, "cap");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(to_json(*status).dump(), R"({"installed":false,"version":null,"executable":null,"configuration":null})");
  for (const auto& [text, call] : six_commands()) EXPECT_EQ(call(state_, "cap"), text);
}

TEST_F(KovaAgent, AnInvalidCapabilityStopsEveryCommandBeforeTheAgentIsLookedUp) {
  env_.set("KOVA_AGENT_BIN", (root_ / "missing").string());
  auto commands = six_commands();
  // Status joins the list here because it checks the capability like the others. Its text is left
  // empty, as this test does not look at the texts.
  commands.emplace_back("", [](auto& s, const auto& cap) { return error_of(get_kova_agent_status(s, cap)); });
  server_.answer(401);
  // The agent is missing at this point, so a lookup done before the capability check would show up
  // as a "not found" error, or as a successful status.
  for (const auto& [_, call] : commands) {
    EXPECT_EQ(call(state_, ""), kInvalid) << "empty capability";
    EXPECT_EQ(call(state_, repeat("c", 4097)), kInvalid) << "over-long capability";
    EXPECT_EQ(call(state_, "refused"), kInvalid) << "refused by the server";
  }
  // Three calls are made per command but one request arrives for each, 7 in total: the empty
  // capability and the one of 4097 bytes are refused before anything is sent.
  EXPECT_EQ(server_.requests().size(), commands.size()) << "only the well-sized capabilities are sent";
  // With the fake back in place a run would be possible and would be recorded, which gives the
  // empty list below its meaning.
  env_.set("KOVA_AGENT_BIN", kFakeAgent);
  for (const auto& [_, call] : commands) EXPECT_EQ(call(state_, "refused"), kInvalid);
  EXPECT_TRUE(runs().empty());
}

TEST_F(KovaAgent, TheDecisionIsCheckedBeforeTheCapability) {
  // The decision must match exactly: another case, a trailing space or an empty text is refused.
  for (const std::string decision : {"Approved", "REJECTED", "approved ", "", "apply"}) {
    // The empty capability would be refused too, so getting the decision's error shows which check
    // comes first.
    EXPECT_EQ(error_of(record_kova_agent_proposal_decision(state_, "", "p", decision, std::nullopt)),
              "Proposal decision must be approved or rejected.")
        << decision;
  }
  EXPECT_TRUE(server_.requests().empty());
  // The same empty capability with a valid decision now gives the capability error, and it still
  // leads to no run.
  EXPECT_EQ(error_of(record_kova_agent_proposal_decision(state_, "", "p", "approved", std::nullopt)), kInvalid);
  EXPECT_TRUE(runs().empty());
}

TEST_F(KovaAgent, ArgumentChecksRefuseInOrderWithoutARun) {
  const std::string task_text = "Coding task must be between 1 and 8192 characters.";
  const std::string model_text = "Coding model must be a valid model identifier.";
  const std::string path_text = "Proposal path is invalid.";
  const std::string note_text = "Approval note is too long.";
  // The length is given because a string built from the literal alone would stop at the NUL and
  // hold just "a".
  const std::string nul("a\0b", 3);
  using C = core::ConfigState;
  // Several cases are wrong in two ways at once to pin down the order: an empty model with a
  // 513-byte URL must give the model's error. The task limit counts bytes, so 4097 two-byte
  // characters, 8194 bytes, exceed 8192. A note is measured before blanks are considered, so 2049
  // spaces are refused although a short blank note is simply dropped.
  const struct {
    const char* what;
    std::function<std::string(C&)> call;
    std::string expected;
  } cases[] = {
      {"provider in another case", [](C& s) { return error_of(configure_kova_agent(s, "cap", "OpenAI", "m", {})); },
       "Coding provider must be openai or lmstudio."},
      {"provider before model", [](C& s) { return error_of(configure_kova_agent(s, "cap", "", "", {})); },
       "Coding provider must be openai or lmstudio."},
      {"empty model", [](C& s) { return error_of(configure_kova_agent(s, "cap", "openai", "", {})); }, model_text},
      {"blank model", [](C& s) { return error_of(configure_kova_agent(s, "cap", "openai", " \t\n", {})); }, model_text},
      {"model of 201 bytes",
       [](C& s) { return error_of(configure_kova_agent(s, "cap", "openai", repeat("m", 201), {})); }, model_text},
      {"model with NUL", [nul](C& s) { return error_of(configure_kova_agent(s, "cap", "openai", nul, {})); },
       model_text},
      {"model before URL",
       [](C& s) { return error_of(configure_kova_agent(s, "cap", "openai", "", repeat("u", 513))); }, model_text},
      {"URL of 513 bytes",
       [](C& s) { return error_of(configure_kova_agent(s, "cap", "lmstudio", "m", repeat("u", 513))); },
       "LM Studio URL is invalid."},
      {"URL with NUL", [nul](C& s) { return error_of(configure_kova_agent(s, "cap", "lmstudio", "m", nul)); },
       "LM Studio URL is invalid."},
      {"blank task", [](C& s) { return error_of(run_kova_agent_task(s, "cap", "   ", {"readme.md"})); }, task_text},
      {"task of 8193 bytes",
       [](C& s) { return error_of(run_kova_agent_task(s, "cap", repeat("t", 8193), {"readme.md"})); }, task_text},
      {"task of 4097 two-byte characters",
       [](C& s) { return error_of(run_kova_agent_task(s, "cap", repeat("\xc3\xa9", 4097), {"readme.md"})); },
       task_text},
      {"task with NUL", [nul](C& s) { return error_of(run_kova_agent_task(s, "cap", nul, {"readme.md"})); }, task_text},
      {"task before the project",
       [](C& s) {
         // The project is missing as well, so the task's error shows that the text is checked
         // first.
         s.config.value.local_project.reset();
         return error_of(run_kova_agent_task(s, "cap", "", {"readme.md"}));
       },
       task_text},
      {"no project",
       [](C& s) {
         s.config.value.local_project.reset();
         return error_of(run_kova_agent_task(s, "cap", "t", {"readme.md"}));
       },
       "Connect and select a local project before starting a coding task."},
      {"project before context",
       [](C& s) {
         // The path now names a folder that does not exist, and the context list is empty. The
         // folder's error has to win.
         s.config.value.local_project->path += "-gone";
         return error_of(run_kova_agent_task(s, "cap", "t", {}));
       },
       "The selected local project folder is no longer available."},
      {"context", [](C& s) { return error_of(run_kova_agent_task(s, "cap", "t", {"src"})); },
       "Context path is not a file: src"},
      {"empty proposal path", [](C& s) { return error_of(apply_kova_agent_proposal(s, "cap", "", {})); }, path_text},
      {"proposal path of 2049 bytes",
       [](C& s) { return error_of(apply_kova_agent_proposal(s, "cap", repeat("p", 2049), {})); }, path_text},
      {"proposal path with NUL",
       [nul](C& s) { return error_of(record_kova_agent_proposal_decision(s, "cap", nul, "approved", {})); }, path_text},
      {"path before note",
       [](C& s) { return error_of(apply_kova_agent_proposal(s, "cap", "", repeat("n", 2049))); }, path_text},
      {"note of 2049 bytes",
       [](C& s) { return error_of(apply_kova_agent_proposal(s, "cap", "p", repeat("n", 2049))); }, note_text},
      {"blank note of 2049 bytes",
       [](C& s) { return error_of(record_kova_agent_proposal_decision(s, "cap", "p", "rejected", repeat(" ", 2049))); },
       note_text},
      {"note with NUL", [nul](C& s) { return error_of(apply_kova_agent_proposal(s, "cap", "p", nul)); }, note_text},
  };
  for (const auto& c : cases) {
    // Some cases remove or change the project, so each gets a new state with a copy of the
    // fixture's configuration. Sharing state_ would let one case spoil those after it.
    core::ConfigState state(false);
    state.config.value = state_.config.value;
    EXPECT_EQ(c.call(state), c.expected) << c.what;
  }
  EXPECT_TRUE(runs().empty());
}

TEST_F(KovaAgent, LimitsThemselvesAreAccepted) {
  // These lengths are the largest accepted ones, each one byte below a length refused in the test
  // above: 200 for the model, 512 for the URL, 8192 for the task, and 2048 for both the proposal
  // path and the note.
  EXPECT_EQ(error_of(configure_kova_agent(state_, "cap", "lmstudio", repeat("m", 200), repeat("u", 512))), "");
  EXPECT_EQ(error_of(run_kova_agent_task(state_, "cap", repeat("t", 8192), {"readme.md"})), "");
  EXPECT_EQ(error_of(apply_kova_agent_proposal(state_, "cap", repeat("p", 2048), repeat("n", 2048))), "");
  const auto all = runs();
  // Stops the test if a run is missing, since the indexing below would otherwise read past the
  // end.
  ASSERT_EQ(all.size(), 3u);
  // Index 4 is the model: --configure, --coding-provider, lmstudio and --coding-model come before
  // it.
  EXPECT_EQ(all[0][4], repeat("m", 200));
  EXPECT_EQ(all[1][1], repeat("t", 8192));
  EXPECT_EQ(all[2], (Argv{"--apply-proposal", repeat("p", 2048), "--note", repeat("n", 2048)}));
}

TEST_F(KovaAgent, AFailedProposalActionGivesTheAgentsMessage) {
  // A non-zero exit gives the trimmed stderr, or a fixed text if that is blank; stdout does not
  // replace it. Exit code 0 is success whatever was printed, so the last case expects an empty
  // error.
  const struct {
    std::optional<std::string> exit, err, out;
    std::string expected;
  } cases[] = {
      {"1", " \n\t ", std::nullopt, "Kova Agent rejected the proposal action."},
      {"1", std::nullopt, "{}", "Kova Agent rejected the proposal action."},
      {"4", "  proposal already applied\n", std::nullopt, "proposal already applied"},
      {"0", "warning: slow disk", "not json at all", ""},  // a plain run: its output is not read
  };
  for (const auto& c : cases) {
    script("APPROVE_PROPOSAL", "EXIT", c.exit);
    script("APPROVE_PROPOSAL", "STDERR", c.err);
    script("APPROVE_PROPOSAL", "STDOUT", c.out);
    EXPECT_EQ(error_of(record_kova_agent_proposal_decision(state_, "cap", "p", "approved", std::nullopt)), c.expected)
        << c.exit.value_or("") << " " << c.err.value_or("");
  }
}

// --- through the command table -------------------------------------------------------------------------------------

using test::Answer;
using test::answer_of;

// Sends a command the way the page does and returns the future of its answer without waiting. The
// host is static, so it still exists while an answer is pending after this function has returned.
// The explicit move is needed because a structured binding is not moved implicitly on return and a
// future cannot be copied.
std::future<Answer> dispatch(core::ConfigState& state, const std::string& command, const app::Json& args) {
  static test::FakeHost host;
  auto [held, future] = test::start_page_call(state, host, command, args);
  EXPECT_TRUE(held) << command;
  return std::move(future);
}

TEST_F(KovaAgent, TheCommandTableHandsThePageArgumentsOverInOrder) {
  // Page arguments are matched by their JSON names, such as proposalPath. A null lmStudioBaseUrl
  // counts as not given, so its option is missing from the command line. Commands that have no
  // value to return answer with null.
  const struct {
    const char* command;
    const char* args;
    std::string body;
    Argv last_run;
  } cases[] = {
      {"get_kova_agent_status", R"({"capability":"c"})",
       R"j({"installed":true,"version":"kova-agent 2.1.0 (fake)","executable":")j" + kFakeAgent +
           R"(","configuration":{"provider":"openai","model":"fake-model","ready":true}})",
       {"--status", "--output-json"}},
      {"configure_kova_agent", R"({"capability":"c","provider":"lmstudio","model":"m","lmStudioBaseUrl":"u"})",
       R"({"configured":true,"provider":"lmstudio","model":"m","lmStudioBaseUrl":"u"})",
       {"--configure", "--coding-provider", "lmstudio", "--coding-model", "m", "--lmstudio-base-url", "u",
        "--output-json"}},
      {"configure_kova_agent", R"({"capability":"c","provider":"openai","model":"m","lmStudioBaseUrl":null})",
       R"({"configured":true,"provider":"openai","model":"m","lmStudioBaseUrl":null})",
       {"--configure", "--coding-provider", "openai", "--coding-model", "m", "--output-json"}},
      {"run_kova_agent_task", R"({"capability":"c","task":"t","contextPaths":["readme.md"]})",
       R"({"task":"t","workspace":")" + workspace_.string() + R"(","context":["readme.md"]})",
       {"--coding-task", "t", "--workspace", workspace_.string(), "--context", "readme.md", "--output-json"}},
      {"list_kova_agent_proposals", R"({"capability":"c"})",
       R"({"proposals":[{"path":"proposals/0001.json","status":"pending"}]})", {"--list-proposals", "--output-json"}},
      {"list_kova_agent_audit", R"({"capability":"c"})",
       R"({"entries":[{"action":"configure","at":"2024-01-01T00:00:00.000Z"}]})", {"--list-audit", "--output-json"}},
      {"apply_kova_agent_proposal", R"({"capability":"c","proposalPath":"p"})", "null", {"--apply-proposal", "p"}},
      {"record_kova_agent_proposal_decision",
       R"({"capability":"c","proposalPath":"p","decision":"rejected","note":"n"})", "null",
       {"--reject-proposal", "p", "--note", "n"}},
  };
  for (const auto& c : cases) {
    auto answer = answer_of(dispatch(state_, c.command, app::Json::parse(c.args)));
    EXPECT_EQ(answer.status, 200) << c.command << ": " << answer.body;
    EXPECT_EQ(answer.body, c.body) << c.command;
    // Calling back() on an empty vector is undefined, so a command without a run has to stop the
    // test here.
    ASSERT_FALSE(runs().empty()) << c.command;
    // Runs are not cleared between cases, so the last one belongs to the current command. For
    // status that is --status, as --version runs before it.
    EXPECT_EQ(runs().back(), c.last_run) << c.command;
  }
  // An error comes back with status 400, and its body is the text as a quoted JSON string.
  auto refused = answer_of(dispatch(state_, "list_kova_agent_audit", app::Json{{"capability", ""}}));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, app::Json(kInvalid).dump());
}

TEST_F(KovaAgent, ALongRunHoldsUpNeitherOtherCommandsNorAnotherRun) {
  const fs::path gate = root_ / "gate";
  // Coding runs wait until this file exists. It is created near the end of the test, so both runs
  // stay open while the other commands are tried.
  script("CODING_TASK", "WAIT_FILE", gate.string());
  auto first = dispatch(state_, "run_kova_agent_task",
                        app::Json{{"capability", "c"}, {"task", "one"}, {"contextPaths", app::Json::array({"readme.md"})}});
  auto second = dispatch(state_, "run_kova_agent_task",
                         app::Json{{"capability", "c"}, {"task", "two"}, {"contextPaths", app::Json::array({"readme.md"})}});

  // The audit starts an agent of its own and get_server_url starts none; both must be answered
  // while the two coding runs are still waiting.
  EXPECT_EQ(answer_of(dispatch(state_, "list_kova_agent_audit", app::Json{{"capability", "c"}})).status, 200);
  EXPECT_EQ(answer_of(dispatch(state_, "get_server_url", app::Json::object())).status, 200);
  // Both coding runs are under way at once: each has recorded its command line while neither has answered.
  for (int i = 0; i < 2000 && runs().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Three are the two coding runs plus the audit above. The loop gives them up to 2000 times 5 ms,
  // about ten seconds, to appear. A wrong count does not stop the test here, so the gate below is
  // still opened.
  EXPECT_EQ(runs().size(), 3u);
  // A wait of zero seconds just asks whether the answer is ready; timeout means it is not.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // This must come before the answers are collected, because both runs are still waiting for the
  // file and could not finish without it.
  std::ofstream(gate) << "open";
  EXPECT_EQ(answer_of(std::move(first)).status, 200);
  EXPECT_EQ(answer_of(std::move(second)).status, 200);
}

}  // namespace
}  // namespace kova::kova_agent
