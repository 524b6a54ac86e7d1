#include "kelvo_chat_cli/command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "chat_env.hpp"

namespace kova::kelvo_chat_cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Command = test::ChatEnv;
using Strings = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// As expected arguments, the override for kova comes before the one for kova-tools, although
// registration handles kova-tools first.
constexpr const char* kPatApproval = R"(mcp_servers.kova.default_tools_approval_mode="approve")";
constexpr const char* kToolsApproval = R"(mcp_servers.kova-tools.default_tools_approval_mode="approve")";
const std::optional<std::string> kNone;

// An entry without a value and no entry at all are different results here. The marker text keeps
// them apart, since returning nullopt for both would hide which one the command holds.
std::optional<std::string> env_value(const CliCommand& command, const std::string& name) {
  for (const auto& [key, value] : command.env)
    if (key == name) return value;
  return "(not mentioned)";
}

TEST_F(Command, ResolveExecutableFollowsPathAsGiven) {
  const fs::path a = root_ / "a";
  const fs::path b = root_ / "b";
  fs::create_directories(a / "codex");  // a folder of that name is no program
  test::write_text(b / "codex", "not even executable");
  // Replaces the fixture's PATH, so only these two folders are searched. The folder named codex in
  // the first is passed over, and the file in the second is taken without a check that it can be
  // executed.
  env_.set("PATH", a.native() + ":" + b.native());
  EXPECT_EQ(resolve_executable("codex"), b / "codex");
  EXPECT_EQ(resolve_executable("claude"), std::nullopt);
  EXPECT_EQ(resolve_executable("b/codex"), std::nullopt);
  EXPECT_EQ(resolve_executable(""), std::nullopt);

  // An empty entry is the working directory, named absolutely since the job runs elsewhere.
  env_.set("PATH", a.native() + "::/nonexistent");
  const fs::path before = fs::current_path();
  fs::current_path(b);
  const auto found = resolve_executable("codex");
  // The working directory belongs to the whole process, so it is put back before the ASSERT, which
  // would leave the test at once on failure.
  fs::current_path(before);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->is_absolute()) << *found;
  // Both sides are resolved because the working directory may come back with links followed while
  // root_ still contains them.
  EXPECT_EQ(fs::weakly_canonical(*found), fs::canonical(b / "codex"));

  env_.unset("PATH");
  EXPECT_EQ(resolve_executable("codex"), std::nullopt);
}

// The key belongs to kova-tools and KOVA_MCP_TOKEN, the pat to kova and KOVA_PAT. A "--" stands
// before a prompt that starts with a dash, so "-x" is not read as an option; codex also gets it
// after images, even for "draw". Images reach codex as --image options and claude as a folder plus
// a note in the prompt, while wexil gets nothing of them.
TEST_F(Command, ArgumentsAndEnvironmentPerModel) {
  for (const char* name : {"codex", "claude", "wexil"}) install(name);
  const fs::path cwd = home();
  const std::vector<fs::path> two = {"/t/i/a.png", "/t/i/b.jpg"};
  const std::string note =
      "\n\nThe user attached these images (local copies you can open with your Read tool): /t/i/a.png, /t/i/b.jpg";
  const std::optional<std::string> key = "key-1";
  const std::optional<std::string> pat = "pat-1";
  const struct {
    const char* name;
    std::string model;
    std::string prompt;
    std::optional<std::string> key, pat;
    std::optional<fs::path> dir;
    std::vector<fs::path> paths;
    Strings args;
  } cases[] = {
      {"codex, both tokens, two images", "kova-local/codex", "draw", key, pat, "/t/i", two,
       {"-c", kPatApproval, "-c", kToolsApproval, "exec", "--json", "--skip-git-repo-check", "--cd", cwd, "--image",
        "/t/i/a.png", "--image", "/t/i/b.jpg", "--", "draw"}},
      {"codex, nothing", "kova-local/codex", "hi", kNone, kNone, std::nullopt, {},
       {"exec", "--json", "--skip-git-repo-check", "--cd", cwd, "hi"}},
      {"codex, empty tokens count as given", "kova-local/codex", "hi", "", "", std::nullopt, {},
       {"-c", kPatApproval, "-c", kToolsApproval, "exec", "--json", "--skip-git-repo-check", "--cd", cwd, "hi"}},
      {"codex, a prompt like an option", "kova-local/codex", "-x", kNone, kNone, std::nullopt, {},
       {"exec", "--json", "--skip-git-repo-check", "--cd", cwd, "--", "-x"}},
      {"codex, a prompt like an option after images", "kova-local/codex", "--help", kNone, kNone, "/t/i", two,
       {"exec", "--json", "--skip-git-repo-check", "--cd", cwd, "--image", "/t/i/a.png", "--image", "/t/i/b.jpg", "--",
        "--help"}},
      {"claude, no images", "kova-local/claude-code", "hi", key, pat, std::nullopt, {},
       {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "auto", "hi"}},
      {"claude, images", "kova-local/claude-code", "look", kNone, kNone, "/t/i", two,
       {"--add-dir", "/t/i", "-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "auto",
        "look" + note}},
      {"claude, a prompt like an option", "kova-local/claude-code", "-x", kNone, kNone, std::nullopt, {},
       {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "auto", "--", "-x"}},
      {"wexil ignores images", "kova-local/wexil", "hi", kNone, pat, "/t/i", two, {"run", "--format", "json", "hi"}},
      {"wexil, a prompt like an option", "kova-local/wexil", "-x", kNone, kNone, std::nullopt, {},
       {"run", "--format", "json", "--", "-x"}},
  };
  for (const auto& c : cases) {
    auto command = build_kelvo_chat_command(c.model, c.prompt, cwd, c.key, c.pat, "http://127.0.0.1:3000", c.dir, c.paths);
    ASSERT_TRUE(command) << c.name << ": " << command.error();
    EXPECT_EQ(command->args, c.args) << c.name;
    EXPECT_EQ(command->cwd, cwd) << c.name;
    const bool codex = c.model == "kova-local/codex";
    EXPECT_EQ(command->program, installed(codex ? "codex" : c.model == "kova-local/wexil" ? "wexil" : "claude")) << c.name;
    // Only codex takes tokens from its environment; it never sees one the page did not send.
    EXPECT_EQ(env_value(*command, "KOVA_PAT"), codex ? c.pat : "(not mentioned)") << c.name;
    // For the other models the entry is missing altogether. For codex without a key it is present
    // but has no value, which is what c.key holds in those rows.
    EXPECT_EQ(env_value(*command, "KOVA_MCP_TOKEN"), codex ? c.key : "(not mentioned)") << c.name;
    // No descriptor file is written in this test, so each model's command must carry the entry
    // without a value.
    EXPECT_EQ(env_value(*command, "KOVA_DESKTOP_BRIDGE_DESCRIPTOR"), kNone) << c.name;
  }
}

TEST_F(Command, ModelIdsMatchByteForByte) {
  // With all three installed, a failure can only come from the id and not from a missing program.
  for (const char* name : {"codex", "claude", "wexil"}) install(name);
  for (const char* id : {"KOVA-LOCAL/CODEX", " kova-local/codex", "kova-local/claude", "kova-local/wexil ", "", "codex"}) {
    auto command = build_kelvo_chat_command(id, "hi", home(), kNone, kNone, "http://s", std::nullopt, {});
    ASSERT_FALSE(command) << id;
    EXPECT_EQ(command.error(), "Unsupported kelvo chat model: " + std::string(id));
  }
  EXPECT_TRUE(records().empty());
}

TEST_F(Command, MissingProgramsAreNamedAndNothingIsRegistered) {
  // Leaves out /usr/bin and /bin, which the fixture adds, so that a program installed on the
  // machine cannot be found.
  env_.set("PATH", (root_ / "bin").native());
  const std::pair<const char*, const char*> cases[] = {
      {"kova-local/codex", "Codex CLI is not installed on this desktop."},
      {"kova-local/claude-code", "Claude Code CLI is not installed on this desktop."},
      {"kova-local/wexil", "wexil CLI is not installed on this desktop."},
  };
  for (const auto& [model, text] : cases) {
    // Tokens are passed on purpose: if registration ran before the program lookup, the wexil
    // configuration would exist by the check below.
    auto command = build_kelvo_chat_command(model, "hi", home(), "key", "pat", "http://s", std::nullopt, {});
    ASSERT_FALSE(command) << model;
    EXPECT_EQ(command.error(), text);
  }
  EXPECT_FALSE(fs::exists(wexil_json()));
  env_.unset("PATH");
  for (const auto& [model, text] : cases) {
    EXPECT_EQ(build_kelvo_chat_command(model, "hi", home(), kNone, kNone, "", std::nullopt, {}).error(), text);
  }
}

// A lookup passed in the options replaces the PATH search for wexil in both directions: it can
// name a program outside PATH, even under another file name, and its empty answer counts although
// a wexil is on PATH.
TEST_F(Command, WexilComesFromTheLookupItIsGiven) {
  const fs::path elsewhere = root_ / "tools" / "my-wexil";
  fs::create_directories(elsewhere.parent_path());
  fs::create_symlink(fs::path(KOVA_FAKES_DIR) / "wexil", elsewhere);
  BuildOptions options;
  options.find_wexil = [&] { return std::optional(elsewhere); };
  auto command = build_kelvo_chat_command("kova-local/wexil", "hi", home(), kNone, kNone, "", std::nullopt, {}, options);
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->program, elsewhere);
  options.find_wexil = [] { return std::optional<fs::path>(); };
  install("wexil");  // on PATH, but the lookup has the last word
  EXPECT_EQ(build_kelvo_chat_command("kova-local/wexil", "hi", home(), kNone, kNone, "", std::nullopt, {}, options).error(),
            "wexil CLI is not installed on this desktop.");
}

TEST_F(Command, TheBridgeDescriptorIsPassedOnlyWhileItExists) {
  install("codex");
  // Builds afresh at each call, because the descriptor is looked for while the command is being
  // built and the test changes the file in between.
  auto build = [&] { return build_kelvo_chat_command("kova-local/codex", "hi", home(), kNone, kNone, "", std::nullopt, {}); };
  EXPECT_EQ(env_value(*build(), "KOVA_DESKTOP_BRIDGE_DESCRIPTOR"), kNone);
  // A value inherited from the surrounding process must not reach codex; the entry stays present
  // without a value.
  env_.set("KOVA_DESKTOP_BRIDGE_DESCRIPTOR", "/stale/inherited.json");
  EXPECT_EQ(env_value(*build(), "KOVA_DESKTOP_BRIDGE_DESCRIPTOR"), kNone);
  test::write_text(descriptor(), "{}");
  EXPECT_EQ(env_value(*build(), "KOVA_DESKTOP_BRIDGE_DESCRIPTOR"), descriptor().native());
  fs::remove(descriptor());
  fs::create_symlink(root_ / "gone", descriptor());  // a dangling link is nothing there
  EXPECT_EQ(env_value(*build(), "KOVA_DESKTOP_BRIDGE_DESCRIPTOR"), kNone);
}

// Every slash at the end goes before the suffix is added, so "/" and "" both leave just the
// suffix, while a path such as /base is kept.
TEST(McpUrls, TrailingSlashesGo) {
  EXPECT_EQ(mcp_tools_url("https://app.kova.cloud"), "https://app.kova.cloud/mcp/sales-actions/mcp");
  EXPECT_EQ(mcp_tools_url("https://app.kova.cloud//"), "https://app.kova.cloud/mcp/sales-actions/mcp");
  EXPECT_EQ(mcp_kova_url("http://127.0.0.1:3000/base/"), "http://127.0.0.1:3000/base/mcp");
  EXPECT_EQ(mcp_tools_url(""), "/mcp/sales-actions/mcp");
  EXPECT_EQ(mcp_kova_url("/"), "/mcp");
}

// --- registration ---------------------------------------------------------------------------------------------------

class Registration : public test::ChatEnv {
 protected:
  // Returns what the build wrote to stderr, so an empty string means that registration had nothing
  // to report. The server address ends in a slash on purpose: the registered addresses expected
  // below also show that it is removed.
  std::string build(const std::string& model, const std::optional<std::string>& key, const std::optional<std::string>& pat,
                    std::chrono::seconds limit = kRegistrationLimit) {
    BuildOptions options;
    options.registration_limit = limit;
    ::testing::internal::CaptureStderr();
    auto command = build_kelvo_chat_command(model, "hi", home(), key, pat, "http://127.0.0.1:3000/", std::nullopt, {}, options);
    // Ends the capture before the next build starts one, as googletest allows only one stderr
    // capture at a time.
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(command) << command.error();
    return warnings;
  }
  // Joins each argv with spaces to make calls easy to compare. An argument that itself contains
  // spaces can then no longer be told from several arguments.
  Strings registration_calls() const {
    Strings out;
    for (const auto& argv : started()) {
      std::string line;
      for (const auto& arg : argv) line += (line.empty() ? "" : " ") + arg;
      out.push_back(line);
    }
    return out;
  }
  nlohmann::json state(const char* program) const {
    const fs::path file = std::string(program) == "codex" ? home() / ".codex" / "fake-mcp.json" : home() / ".claude.json";
    return fs::exists(file) ? nlohmann::json::parse(test::read_text(file)) : nlohmann::json();
  }
};

TEST_F(Registration, CodexAddsWhatIsMissingOnce) {
  install("codex");
  EXPECT_EQ(build("kova-local/codex", "key-1", "pat-1"), "");
  // Each server gets its own list call right before its add, with kova-tools first.
  EXPECT_EQ(registration_calls(),
            (Strings{"mcp list", "mcp add kova-tools --url http://127.0.0.1:3000/mcp/sales-actions/mcp --bearer-token-env-var KOVA_MCP_TOKEN",
                     "mcp list", "mcp add kova --url http://127.0.0.1:3000/mcp --bearer-token-env-var KOVA_PAT"}));
  EXPECT_EQ(state("codex")["mcp_servers"]["kova"]["bearer_token_env_var"], "KOVA_PAT");

  fs::remove(record_file());
  // The new tokens cause no further add: codex's entry names an environment variable, not the
  // token, so it stays right when the token changes.
  EXPECT_EQ(build("kova-local/codex", "key-2", "pat-2"), "");
  EXPECT_EQ(registration_calls(), (Strings{"mcp list", "mcp list"}));
  fs::remove(record_file());
  EXPECT_EQ(build("kova-local/codex", std::nullopt, std::nullopt), "");
  EXPECT_TRUE(registration_calls().empty());
}

// Presets kova-tools for both programs with addresses that could be mistaken for kova, so exactly
// one add, for kova, is expected from each.
TEST_F(Registration, OnlyTheNameCounts) {
  install("codex");
  install("claude");
  // "kova-tools" anywhere counts; "kova" only as a codex line's first word or a claude line's "kova:" start.
  test::write_text(home() / ".codex" / "fake-mcp.json",
                   R"({"mcp_servers": {"kova-tools": {"url": "http://elsewhere/kova"}}})");
  test::write_text(home() / ".claude.json",
                   R"({"mcpServers": {"other": {"url": "http://x/kova-tools"}, "kova-tools": {"url": "http://y"}}})");
  EXPECT_EQ(build("kova-local/codex", "key", "pat"), "");
  EXPECT_EQ(build("kova-local/claude-code", "key", "pat"), "");
  // Indexes 0 to 2 are codex and 3 to 5 claude: the list for kova-tools finds it, the list for
  // kova does not, and the add follows.
  const Strings calls = registration_calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[1], "mcp list");
  EXPECT_EQ(calls[2], "mcp add kova --url http://127.0.0.1:3000/mcp --bearer-token-env-var KOVA_PAT");
  EXPECT_EQ(calls[4], "mcp list");
  EXPECT_EQ(calls[5], "mcp add --transport http kova http://127.0.0.1:3000/mcp --header Authorization: Bearer pat -s user");
  // The old address of an existing server stays.
  EXPECT_EQ(state("codex")["mcp_servers"]["kova-tools"]["url"], "http://elsewhere/kova");
  // claude's entry holds the token itself, unlike codex's, which names a variable.
  EXPECT_EQ(state("claude")["mcpServers"]["kova"]["headers"]["Authorization"], "Bearer pat");

  fs::remove(record_file());
  EXPECT_EQ(build("kova-local/claude-code", "key", "pat"), "");
  EXPECT_EQ(registration_calls(), (Strings{"mcp list", "mcp list"}));
}

TEST_F(Registration, FailuresAreTheFiveWarnings) {
  for (const char* name : {"codex", "claude", "wexil"}) install(name);
  env_.set("FAKE_CLI_MCP_ADD", "fail");
  // Valid JSON but not an object, so it cannot take an entry. The file must be left as it was,
  // which the last check confirms.
  test::write_text(wexil_json(), "[]");
  EXPECT_EQ(build("kova-local/codex", "key", "pat"),
            "Warning: Failed to setup Codex MCP: Failed to add Codex MCP: fake fake_cli_mcp_add failure\n\n"
            "Warning: Failed to setup Codex Kova MCP: Could not add the Kova MCP server to Codex.\n");
  EXPECT_EQ(build("kova-local/claude-code", "key", "pat"),
            "Warning: Failed to setup Claude MCP: Failed to add Claude MCP: fake fake_cli_mcp_add failure\n\n"
            "Warning: Failed to setup Claude Kova MCP: Could not add the Kova MCP server to Claude Code.\n");
  EXPECT_EQ(build("kova-local/wexil", "key", "pat"),
            "Warning: Failed to setup wexil MCP: Failed to parse wexil config: expected an object, found array\n");
  EXPECT_EQ(test::read_text(wexil_json()), "[]");
}

// A list that gives no answer in time is treated as if the server were missing, so the add still
// runs and can succeed without a warning. Only an add that hangs is reported. The limit of 1
// second replaces the default to keep the waits short.
TEST_F(Registration, AHangingListCountsAsNotStartedAndAHangingAddTimesOut) {
  install("codex");
  env_.set("FAKE_CLI_MCP_LIST", "hang");
  EXPECT_EQ(build("kova-local/codex", "key", std::nullopt, 1s), "");
  EXPECT_EQ(state("codex")["mcp_servers"]["kova-tools"]["bearer_token_env_var"], "KOVA_MCP_TOKEN");

  env_.set("FAKE_CLI_MCP_ADD", "hang");
  EXPECT_EQ(build("kova-local/codex", std::nullopt, "pat", 1s),
            "Warning: Failed to setup Codex Kova MCP: Could not add the Kova MCP server to Codex.\n");
  install("claude");
  EXPECT_EQ(build("kova-local/claude-code", "key", std::nullopt, 1s),
            "Warning: Failed to setup Claude MCP: Failed to add Claude MCP: timed out after 1 seconds\n");
}

TEST_F(Registration, JobsBuiltAtOnceAddAMissingServerOnce) {
  install("claude");
  // Without one registration at a time both would find the server missing, and claude refuses the second add.
  env_.set("FAKE_CLI_MCP_LIST", "slow");
  std::string other_warnings;
  ::testing::internal::CaptureStderr();
  std::thread other([&] {
    auto command = build_kelvo_chat_command("kova-local/claude-code", "hi", home(), "key", std::nullopt, "http://s",
                                            std::nullopt, {});
    EXPECT_TRUE(command);
  });
  auto command = build_kelvo_chat_command("kova-local/claude-code", "hi", home(), "key", std::nullopt, "http://s",
                                          std::nullopt, {});
  // Both jobs must be done before the captured output and the record are read, or late calls and
  // warnings could be missed.
  other.join();
  EXPECT_TRUE(command);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const Strings calls = registration_calls();
  // The job that comes second finds the server in its list and adds nothing, so one add is left
  // for the two jobs.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("mcp add"); }), 1);
}

TEST_F(Registration, RunsTheProgramItFoundNotAnotherOnPath) {
  // The first "codex" on PATH cannot run; a second search that skips it would register with the other one.
  const fs::path first = root_ / "first";
  // write_text gives the file no execute permission. The lookup accepts it all the same, and the
  // attempt to run it ends in "Permission denied".
  test::write_text(first / "codex", "#!/bin/sh\n");
  env_.set("PATH", first.native() + ":" + (root_ / "bin").native() + ":/usr/bin:/bin");
  install("codex");
  EXPECT_EQ(build("kova-local/codex", "key", std::nullopt),
            "Warning: Failed to setup Codex MCP: Failed to add Codex MCP: Permission denied\n");
  // An empty record shows that the working codex further along PATH was never started.
  EXPECT_TRUE(records().empty());
}

// wexil's file holds the token itself, so it is written at each build with a key: key-2 replaces
// key-1. A pat alone writes nothing, and a pat next to a key adds no second entry.
TEST_F(Registration, WexilIsRegisteredAgainAtEveryJob) {
  install("wexil");
  EXPECT_EQ(build("kova-local/wexil", std::nullopt, "pat"), "");
  EXPECT_FALSE(fs::exists(wexil_json()));
  EXPECT_EQ(build("kova-local/wexil", "key-1", "pat"), "");
  EXPECT_EQ(build("kova-local/wexil", "key-2", std::nullopt), "");
  const auto config = nlohmann::json::parse(test::read_text(wexil_json()));
  EXPECT_EQ(config["mcp"].size(), 1u);  // no "kova" entry for wexil
  EXPECT_EQ(config["mcp"]["kova-tools"]["headers"]["Authorization"], "Bearer key-2");
}

// --- availability ---------------------------------------------------------------------------------------------------

TEST_F(Command, AvailabilityInItsOrder) {
  install("codex");
  EXPECT_EQ(to_json(get_kelvo_chat_cli_availability()).dump(), R"({"claude":false,"codex":true,"wexil":false})");
  // The lookup decides for wexil alone: the test installs nothing at this path, yet wexil turns
  // true while claude stays false.
  const ProgramLookup somewhere = [] { return std::optional<fs::path>("/opt/wexil"); };
  EXPECT_EQ(to_json(get_kelvo_chat_cli_availability(somewhere)).dump(), R"({"claude":false,"codex":true,"wexil":true})");
  install("claude");
  install("wexil");
  EXPECT_EQ(to_json(get_kelvo_chat_cli_availability()).dump(), R"({"claude":true,"codex":true,"wexil":true})");
  env_.unset("PATH");
  EXPECT_EQ(to_json(get_kelvo_chat_cli_availability()).dump(), R"({"claude":false,"codex":false,"wexil":false})");
}

}  // namespace
}  // namespace kova::kelvo_chat_cli
