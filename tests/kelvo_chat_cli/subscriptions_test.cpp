// Subscriptions of the claude and codex stand-ins, with the waits and lifetimes shrunk.
#include "kelvo_chat_cli/subscriptions.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "chat_env.hpp"

namespace kova::kelvo_chat_cli {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the claude stand-in's sign-in shows by default.
constexpr std::string_view kClaudeAddress = "https://login.example.test/oauth/authorize?client_id=fake&state=s1";

// Whether the process is gone for good: not running, and reaped (a zombie still answers kill).
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Polls every 10 ms and checks once more after the deadline, so a condition that came true during
// the last sleep still counts and a limit of zero still gets one check.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// Gives each test its own registry and limits. A sign-in program may go on running after
// subscription_login has returned, so the tests look it up in the registry to see what became of
// it.
class Subscriptions : public test::ChatEnv {
 protected:
  void SetUp() override {
    ChatEnv::SetUp();
    for (const char* name : {"FAKE_CLI_LOGIN", "FAKE_CLI_LOGOUT", "FAKE_CLI_STATUS", "FAKE_CLI_CODE_DELAY"}) {
      env_.unset(name);
    }
    // These bound how long a login waits for its output. Tests that check for an early answer use
    // a limit below them, such as 2500 ms against the 3 s here.
    limits_.claude_wait = 3s;
    limits_.codex_wait = 5s;
  }
  // Ends sign-ins that a test left waiting for a browser, so that their processes do not outlive
  // it.
  void TearDown() override { registry_.end_all(); }

  // A scenario file of JSON steps for one of the stand-ins' subscription command lines.
  void steps(const std::string& variable, std::initializer_list<json> list) {
    std::string text;
    // dump() escapes newlines inside strings, so each step stays on one line of the file whatever
    // its text holds.
    for (const auto& step : list) text += step.dump() + "\n";
    const auto path = root_ / (variable + ".jsonl");
    test::write_text(path, text);
    env_.set(variable, path.native());
  }

  // Picks the records that carry an argv, one for each start of the program, in the order of the
  // records. The result is a copy, so a list taken earlier does not grow with later starts.
  std::vector<json> starts_of(std::string_view program) const {
    std::vector<json> out;
    for (const auto& r : records()) {
      if (r.value("program", "") == program && r.contains("argv")) out.push_back(r);
    }
    return out;
  }

  // Folds success and failure into one string, so that a table row can compare either with a
  // single expected text, and an unexpected error shows up in the failure message.
  std::string login_json(const std::string& provider) {
    auto login = subscription_login(provider, registry_, limits_);
    return login ? to_json(*login).dump() : "error: " + login.error();
  }

  SignInRegistry registry_;
  SubscriptionLimits limits_;
};

TEST_F(Subscriptions, AnUnknownProviderStartsNothing) {
  install("claude");
  install("codex");
  // Provider names must match exactly: another case or a stray space is refused. Both programs are
  // installed, so a name that slipped through would leave a record and fail the last check.
  for (const std::string& provider : std::vector<std::string>{"Claude", " claude", "claude ", "CODEX", ""}) {
    EXPECT_EQ(subscription_login(provider, registry_, limits_).error(), "Unsupported subscription provider");
    EXPECT_EQ(subscription_logout(provider, limits_).error(), "Unsupported subscription provider");
    EXPECT_EQ(subscription_status(provider, limits_).error(), "Unsupported subscription provider");
    EXPECT_EQ(subscription_test(provider, limits_).error(), "Unsupported subscription provider");
  }
  EXPECT_TRUE(records().empty());
}

TEST_F(Subscriptions, AMissingProgram) {
  EXPECT_EQ(subscription_login("claude", registry_, limits_).error(), "CLI is not installed");
  EXPECT_EQ(subscription_logout("claude", limits_).error(), "CLI is not installed");
  // Login and logout report a missing program as an error, but status and the connection test
  // return a normal answer that says so. Callers must handle both forms.
  EXPECT_EQ(to_json(*subscription_status("claude", limits_)).dump(),
            R"({"installed":false,"signedIn":false,"plan":null})");
  EXPECT_EQ(to_json(*subscription_test("codex", limits_)).dump(), R"({"ok":false,"message":"CLI is not installed"})");
  EXPECT_EQ(registry_.find("claude"), nullptr);
}

TEST_F(Subscriptions, ClaudeSignInAnswersWithTheAddressAlone) {
  install("claude");
  const auto started = Clock::now();
  EXPECT_EQ(login_json("claude"), R"({"started":true,"url":")" + std::string(kClaudeAddress) + R"(","code":null})");
  // It answered at the chunk with the address, not at the end of its wait.
  EXPECT_LT(Clock::now() - started, 2500ms);
  const auto starts = starts_of("claude");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"], json({"auth", "login", "--claudeai"}));
  EXPECT_EQ(starts[0]["stdin_null"], true);
  // The program goes on waiting for the browser.
  const auto sign_in = registry_.find("claude");
  ASSERT_NE(sign_in, nullptr);
  EXPECT_EQ(sign_in->pid(), starts[0]["pid"].get<pid_t>());
  // Both checks are needed: signal 0 only asks whether the pid exists, and a zombie would pass
  // that as well.
  EXPECT_FALSE(sign_in->reaped());
  EXPECT_EQ(::kill(sign_in->pid(), 0), 0);
}

TEST_F(Subscriptions, SignInOutputs) {
  install("claude");
  install("codex");
  // The noise alone is 16 KiB, so with the address before it the code arrives too late to be
  // found. With 15,000 characters the total is 33 + 15,000 + 11 = 15,044 bytes, which is under
  // 16,384, and the code is found.
  const std::string noise(16384, '~');
  const std::string url = "https://auth.example.test/device";
  // For codex the answer waits for a code after the address is known; in the first case the code
  // comes half a second later. Steps ending in a sleep of 600 keep the program alive, so the
  // answer cannot come from its exit. In the split case 15 + 1,008 = 1,023 bytes come before the
  // two-byte character, so each half lands in its own read and is decoded alone, giving two
  // replacement characters.
  const struct {
    const char* name;
    const char* provider;
    std::vector<json> steps;
    std::string answer;
  } cases[] = {
      {"codex waits for its code", "codex",
       {{{"err", "\x1b[94m" + url + "\x1b[0m\n"}}, {{"sleep", 0.5}}, {{"err", "code: \x1b[1mWXYZ-98765\x1b[0m\n"}}},
       R"({"started":true,"url":")" + url + R"(","code":"WXYZ-98765"})"},
      {"three before the hyphen, six before it, two hyphens", "codex",
       {{{"out", url + "\nABC-12345 ABCDEF-12345 AB12-CD34-EF56\n"}}, {{"sleep", 600}}},
       R"({"started":true,"url":")" + url + R"(","code":null})"},
      {"a code inside the address counts", "codex",
       {{{"out", "https://auth.example.test/?user_code=KLMN-4321.\n"}}},
       R"({"started":true,"url":"https://auth.example.test/?user_code=KLMN-4321","code":"KLMN-4321"})"},
      {"claude keeps no code", "claude",
       {{{"out", "Code ABCD-12345 at https://login.example.test/x\"],\n"}}, {{"sleep", 600}}},
       R"({"started":true,"url":"https://login.example.test/x","code":null})"},
      {"16 KiB of noise before the code", "codex",
       {{{"out", url + "\n"}}, {{"sleep", 0.2}}, {{"out", noise}}, {{"sleep", 0.2}}, {{"out", "ABCD-12345\n"}},
        {{"sleep", 600}}},
       R"({"started":true,"url":")" + url + R"(","code":null})"},
      {"less noise than the cap", "codex",
       {{{"out", url + "\n"}}, {{"sleep", 0.2}}, {{"out", noise.substr(0, 15000)}}, {{"sleep", 0.2}},
        {{"out", "ABCD-12345\n"}}, {{"sleep", 600}}},
       R"({"started":true,"url":")" + url + R"(","code":"ABCD-12345"})"},
      // One write whose two-byte character spans the end of the first 1,024-byte read.
      {"a character split between two reads", "codex",
       {{{"out", "https://x.test/" + std::string(1023 - 15, 'a') + "\u00e9b ABCD-12345\n"}}, {{"sleep", 600}}},
       R"({"started":true,"url":"https://x.test/)" + std::string(1023 - 15, 'a') + "\uFFFD\uFFFDb" +
           R"(","code":"ABCD-12345"})"},
      {"nothing, then an exit", "codex", {{{"exit", 0}}}, R"({"started":true,"url":null,"code":null})"},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& step : c.steps) text += step.dump() + "\n";
    test::write_text(root_ / "login.jsonl", text);
    env_.set("FAKE_CLI_LOGIN", (root_ / "login.jsonl").native());
    // Codex cases that never show a usable code last as long as this wait, so it is shorter than
    // the fixture's 5 s.
    limits_.codex_wait = 3s;
    const auto started = Clock::now();
    EXPECT_EQ(login_json(c.provider), c.answer) << c.name;
    if (c.name == std::string("nothing, then an exit")) {
      // Both pipes closed: the answer comes at once, not at the end of the wait.
      EXPECT_LT(Clock::now() - started, 2s);
    }
  }
}

TEST_F(Subscriptions, EscapeStripping) {
  // In "a\x1b" "7b" the literal is split because a hex escape takes in all the hex digits after
  // it, and 7 and b would become part of the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[1;34mblue\x1b[0m", "blue"},
      {"a\x1b" "7b", "ab"},         // ESC and the one character after it
      {"a\x1b\u00e9b", "ab"},       // that character may be more than one byte
      {"a\x1b[\u00e9\u00e9mb", "ab"},  // characters inside a sequence are skipped whole
      {"a\x1b[12", "a"},            // an unfinished sequence runs to the end
      {"end\x1b", "end"},
      {"\x1b\x1b[0mx", "[0mx"},     // the second ESC is the character after the first
  };
  // The text is dumped as JSON in the failure message, so that escape characters are printed
  // visibly instead of acting on the terminal.
  for (const auto& [text, expected] : cases) EXPECT_EQ(strip_terminal_escapes(text), expected) << json(text).dump();
}

TEST_F(Subscriptions, AddressAndCodeSearch) {
  EXPECT_EQ(find_sign_in_address("visit (https://a.test/x?y=1).\nthen"), "https://a.test/x?y=1");
  EXPECT_EQ(find_sign_in_address("\"https://a.test/\"],."), "https://a.test/");
  EXPECT_EQ(find_sign_in_address("https://a.test/one\u3000https://b.test"), "https://a.test/one");
  EXPECT_EQ(find_sign_in_address("http://plain.test only"), std::nullopt);
  // The accepted codes have four or five ASCII letters or digits on each side of a single hyphen.
  // Three or six on a side fail, and so does a second hyphen: in AB-CD-1234 no part is taken on
  // its own. A non-ASCII letter next to the hyphen spoils the match too, while a failed candidate
  // such as ABC-1 does not stop the search from reaching WXYZ-0000.
  const std::pair<const char*, std::optional<std::string>> codes[] = {
      {"ABCD-12345", "ABCD-12345"}, {"abcd-1234", "abcd-1234"},      {"12345-ABCDE", "12345-ABCDE"},
      {"ABC-12345", std::nullopt},  {"ABCDEF-1234", std::nullopt},   {"AB-CD-1234", std::nullopt},
      {"ABCD-123", std::nullopt},   {"x ABC-1 WXYZ-0000!", "WXYZ-0000"}, {"ABCD\u00e9-12345", std::nullopt},
  };
  for (const auto& [text, code] : codes) EXPECT_EQ(find_device_code(text), code) << text;
}

TEST_F(Subscriptions, ASecondSignInEndsTheFirst) {
  install("codex");
  ASSERT_TRUE(subscription_login("codex", registry_, limits_));
  // Kept here because the registry hands out the second sign-in after the next login, and the
  // first is still to be inspected.
  const auto first = registry_.find("codex");
  ASSERT_NE(first, nullptr);
  const pid_t first_pid = first->pid();
  ASSERT_TRUE(subscription_login("codex", registry_, limits_));
  // Checked without polling: by the time the second login returns, the first process must already
  // be ended and reaped.
  EXPECT_TRUE(first->reaped());
  EXPECT_TRUE(gone(first_pid));
  const auto second = registry_.find("codex");
  ASSERT_NE(second, nullptr);
  // A provider has one current sign-in, so find() must now give a different one, still running,
  // rather than the ended first.
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->reaped());
  EXPECT_EQ(starts_of("codex").size(), 2u);
}

TEST_F(Subscriptions, TheWatchdogEndsASignInAtItsLifetime) {
  install("claude");
  // The short lifetime lets the watchdog act within the test, and the poll interval is far below
  // it, so the end is noticed soon after 300 ms.
  limits_.lifetime = 300ms;
  limits_.poll = 20ms;
  ASSERT_TRUE(subscription_login("claude", registry_, limits_));
  const auto sign_in = registry_.find("claude");
  ASSERT_NE(sign_in, nullptr);
  // Polled, because the watchdog works on its own after the login has answered, and nothing tells
  // the test when it is done.
  EXPECT_TRUE(eventually([&] { return sign_in->reaped(); }));
  EXPECT_TRUE(gone(sign_in->pid()));
  // The entry stays until the next sign-in.
  EXPECT_EQ(registry_.find("claude"), sign_in);
}

TEST_F(Subscriptions, AThreadThatCannotStartEndsTheSignIn) {
  install("claude");
  // A sign-in starts at least three threads, and each round refuses a different one. Threads
  // before the refused one really run, so the cleanup is tried with none, one and two of them
  // already started.
  for (int refused : {1, 2, 3}) {
    int calls = 0;
    const std::size_t before = starts_of("claude").size();
    // The lambda refers to variables of this round, so it is replaced at the start of the next
    // round, before another login can call it.
    limits_.start_thread = [&](std::function<void()> body) {
      // Without the wait the program could be killed before it recorded its start, and back()
      // below would then read the pid of an earlier round or an empty list.
      if (++calls == refused) {
        // Once the stand-in has said its pid, the system refuses the thread.
        eventually([&] { return starts_of("claude").size() > before; });
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      start_detached(std::move(body));
    };
    EXPECT_EQ(subscription_login("claude", registry_, limits_).error(), "Could not start sign-in") << refused;
    EXPECT_EQ(registry_.find("claude"), nullptr) << refused;
    const pid_t pid = starts_of("claude").back()["pid"].get<pid_t>();
    EXPECT_TRUE(gone(pid)) << refused;
    errno = 0;
    // waitpid answers 0 for a child still running and its pid for a zombie, so only -1 with ECHILD
    // shows that the child was already collected. errno is cleared first so that an old value
    // cannot pass the check.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "the sign-in was not reaped";
  }
  // One start for each round: a refused thread does not lead to a second attempt.
  EXPECT_EQ(starts_of("claude").size(), 3u);
}

TEST_F(Subscriptions, EndingAllReapsEverySignIn) {
  install("claude");
  install("codex");
  ASSERT_TRUE(subscription_login("claude", registry_, limits_));
  ASSERT_TRUE(subscription_login("codex", registry_, limits_));
  // Both are fetched before end_all(), so the checks afterwards do not depend on what the registry
  // still holds.
  const auto claude = registry_.find("claude");
  const auto codex = registry_.find("codex");
  registry_.end_all();
  for (const auto& sign_in : {claude, codex}) {
    // No polling here either: end_all() must not return before every process is reaped.
    EXPECT_TRUE(sign_in->reaped());
    EXPECT_TRUE(gone(sign_in->pid()));
  }
}

// For claude the JSON is read from standard output alone, and loggedIn must be the boolean true:
// the string "true" does not count, and neither does valid JSON followed by more text. Of a
// repeated key the last value wins. The plan is matched by exact case, so "Max" gives null. It is
// also judged apart from the sign-in: exit code 1 turns signedIn to false but keeps "team".
TEST_F(Subscriptions, Status) {
  install("claude");
  install("codex");
  // For codex either stream may carry the message, and its case matters. An API key counts as
  // signed in but has no plan. "Not logged in" on one stream outweighs a ChatGPT line on the other
  // and clears the plan, while a non-zero exit clears only signedIn.
  const struct {
    const char* provider;
    std::vector<json> steps;
    const char* answer;
  } cases[] = {
      {"claude", {{{"out", R"({"loggedIn": true, "subscriptionType": "max"})"}}},
       R"({"installed":true,"signedIn":true,"plan":"max"})"},
      {"claude", {{{"out", R"({"loggedIn": true, "subscriptionType": "Max"})"}}},
       R"({"installed":true,"signedIn":true,"plan":null})"},
      {"claude", {{{"out", R"({"loggedIn": true, "subscriptionType": "team"})"}}, {{"exit", 1}}},
       R"({"installed":true,"signedIn":false,"plan":"team"})"},
      {"claude", {{{"err", "Warning: update available\n"}}, {{"out", "\n  {\"loggedIn\": true}\n"}}},
       R"({"installed":true,"signedIn":true,"plan":null})"},
      {"claude", {{{"err", R"({"loggedIn": true, "subscriptionType": "pro"})"}}},
       R"({"installed":true,"signedIn":false,"plan":null})"},
      {"claude", {{{"out", R"({"loggedIn": false, "loggedIn": true, "subscriptionType": "free"})"}}},
       R"({"installed":true,"signedIn":true,"plan":"free"})"},
      {"claude", {{{"out", R"({"loggedIn": "true", "subscriptionType": 5})"}}},
       R"({"installed":true,"signedIn":false,"plan":null})"},
      {"claude", {{{"out", "Logged in as someone\n"}}}, R"({"installed":true,"signedIn":false,"plan":null})"},
      {"claude", {{{"out", "{\"loggedIn\": true} {}"}}}, R"({"installed":true,"signedIn":false,"plan":null})"},
      {"codex", {{{"out", "Logged in using ChatGPT\n"}}}, R"({"installed":true,"signedIn":true,"plan":"ChatGPT"})"},
      {"codex", {{{"err", "Logged in using ChatGPT\n"}}}, R"({"installed":true,"signedIn":true,"plan":"ChatGPT"})"},
      {"codex", {{{"err", "Logged in using an API key - sk-...\n"}}},
       R"({"installed":true,"signedIn":true,"plan":null})"},
      {"codex", {{{"err", "Logged in using ChatGPT\n"}}, {{"exit", 2}}},
       R"({"installed":true,"signedIn":false,"plan":"ChatGPT"})"},
      {"codex", {{{"out", "Logged in using ChatGPT\n"}}, {{"err", "Not logged in\n"}}},
       R"({"installed":true,"signedIn":false,"plan":null})"},
      {"codex", {{{"out", "logged in using chatgpt\n"}}}, R"({"installed":true,"signedIn":false,"plan":null})"},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& step : c.steps) text += step.dump() + "\n";
    test::write_text(root_ / "status.jsonl", text);
    env_.set("FAKE_CLI_STATUS", (root_ / "status.jsonl").native());
    auto status = subscription_status(c.provider, limits_);
    // The step text is part of the message because many rows share a provider, whose name alone
    // would not tell which row failed.
    EXPECT_EQ(status ? to_json(*status).dump() : status.error(), c.answer) << c.provider << " " << text;
  }
  EXPECT_EQ(starts_of("claude").back()["argv"], json({"auth", "status", "--json"}));
  EXPECT_EQ(starts_of("codex").back()["argv"], json({"login", "status"}));
}

TEST_F(Subscriptions, AProgramThatCannotRun) {
  // Found on PATH, but not executable: the status run fails to start.
  test::write_text(installed("claude"), "#!/bin/sh\n");
  ::chmod(installed("claude").c_str(), 0644);
  // Unlike a program that is not installed, one that is found but fails to start is an error for
  // status and the connection test as well.
  EXPECT_EQ(subscription_status("claude", limits_).error(), "Could not check subscription status");
  EXPECT_EQ(subscription_test("claude", limits_).error(), "Could not check subscription status");
  EXPECT_EQ(subscription_logout("claude", limits_).error(), "Could not sign out");
  EXPECT_EQ(subscription_login("claude", registry_, limits_).error(), "Could not start sign-in");
  // A login that could not start its program must leave no entry behind.
  EXPECT_EQ(registry_.find("claude"), nullptr);
}

TEST_F(Subscriptions, SignOut) {
  install("claude");
  install("codex");
  EXPECT_EQ(to_json(*subscription_logout("claude", limits_)).dump(),
            R"({"installed":true,"signedIn":true,"plan":"max"})");
  steps("FAKE_CLI_LOGOUT", {{{"err", "not signed in"}}, {{"exit", 1}}});
  EXPECT_EQ(subscription_logout("codex", limits_).error(), "Could not sign out");
  const auto codex = starts_of("codex");
  ASSERT_EQ(codex.size(), 1u);  // no status read after a failed sign-out
  EXPECT_EQ(codex[0]["argv"], json({"logout"}));
  const auto claude = starts_of("claude");
  ASSERT_EQ(claude.size(), 2u);
  EXPECT_EQ(claude[0]["argv"], json({"auth", "logout"}));
  EXPECT_EQ(claude[1]["argv"], json({"auth", "status", "--json"}));
}

TEST_F(Subscriptions, ConnectionTest) {
  install("claude");
  install("codex");
  // Less than the 5 s sleep in the time-out row, so that row ends by the limit and not by the
  // program's exit.
  limits_.test = 1s;
  // Success needs both exit code 0 and some visible output: white space alone fails, and so does
  // "OK" followed by exit code 1. The signed-out row is answered from the status.
  const struct {
    const char* provider;
    std::optional<std::vector<json>> prompt;  // the test prompt's steps; none: the stand-in's "OK"
    bool signed_out;
    const char* answer;
  } cases[] = {
      {"claude", std::nullopt, false, R"({"ok":true,"message":"Connection successful"})"},
      {"codex", std::nullopt, false, R"({"ok":true,"message":"Connection successful"})"},
      {"claude", std::vector<json>{{{"out", " \t\r\n\f\n"}}}, false,
       R"({"ok":false,"message":"The CLI could not complete the connection test"})"},
      {"codex", std::vector<json>{{{"out", "OK\n"}}, {{"exit", 1}}}, false,
       R"({"ok":false,"message":"The CLI could not complete the connection test"})"},
      {"claude", std::vector<json>{{{"sleep", 5}}}, false, R"({"ok":false,"message":"Connection test timed out"})"},
      {"codex", std::nullopt, true, R"({"ok":false,"message":"Not signed in"})"},
  };
  for (const auto& c : cases) {
    // Variables stay set from one row to the next, so each row has to set or unset both; otherwise
    // the last codex row would still run the steps of the time-out row.
    if (c.prompt) {
      std::string text;
      for (const auto& step : *c.prompt) text += step.dump() + "\n";
      test::write_text(root_ / "prompt.jsonl", text);
      env_.set("FAKE_CLI_SCENARIO", (root_ / "prompt.jsonl").native());
    } else {
      env_.unset("FAKE_CLI_SCENARIO");
    }
    if (c.signed_out) {
      env_.set("FAKE_CLI_SIGNED_OUT", "1");
    } else {
      env_.unset("FAKE_CLI_SIGNED_OUT");
    }
    auto test = subscription_test(c.provider, limits_);
    EXPECT_EQ(test ? to_json(*test).dump() : test.error(), c.answer) << c.provider;
  }
  // Index 0 is the status run that comes before the prompt, so index 1 is the prompt run of the
  // provider's first row.
  EXPECT_EQ(starts_of("claude")[1]["argv"], json({"-p", "Reply with exactly: OK"}));
  EXPECT_EQ(starts_of("codex")[1]["argv"], json({"exec", "--skip-git-repo-check", "Reply with exactly: OK"}));
}

TEST(SubscriptionTasks, ABodyThatThrowsAnswersItsCommandsText) {
  for (std::string_view text : {kSignInFailed, kSignOutFailed, kStatusFailed, kTestFailed}) {
    // The return type is spelled out because a body that only throws would otherwise be deduced as
    // returning void.
    auto answer = contain_failure<SubscriptionStatus>(
        text, []() -> std::expected<SubscriptionStatus, std::string> { throw std::runtime_error("lost"); });
    EXPECT_EQ(answer.error(), text);
  }
  // An error that the body returns itself passes through unchanged; the command's general text
  // replaces only a thrown exception.
  auto passed = contain_failure<SubscriptionTest>(kTestFailed, [] {
    return std::expected<SubscriptionTest, std::string>(std::unexpected("Not the failure text"));
  });
  EXPECT_EQ(passed.error(), "Not the failure text");
}

}  // namespace
}  // namespace kova::kelvo_chat_cli
