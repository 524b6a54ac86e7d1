/*
 * Drives the command table both by direct lookup and through page calls, and checks names,
 * argument decoding and the exact JSON text a page gets back. Page calls take a fresh ConfigState,
 * a command name and JSON arguments, and the tests compare the status and body that return. The
 * decoding table goes to find_command and decode_args directly, so no command runs there. The home
 * directory comes from the fixture, and the store tests look at the files beneath it. Calls within
 * a store test depend on their order, since each one works on what the earlier ones left on disk.
 */
#include "app/dispatch.hpp"
#include "fakes/page_call.hpp"
#include "support/test_env.hpp"
#include "support/age.hpp"
#include "support/secret_store.hpp"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

namespace kova::app {
namespace {

// Runs one call through the table and waits for its one answer.
std::optional<test::Answer> call(core::ConfigState& state, const std::string& command, const Json& args) {
  // The host is built on the first call and then shared by the tests in this process, while the
  // configuration state belongs to the caller. A setting made in one test therefore does not reach
  // the next through the state.
  static test::FakeHost host;
  return test::page_call(state, host, command, args);
}

using Dispatch = test::TempHome;

TEST_F(Dispatch, TableHoldsEveryNameOnceWithItsKind) {
  std::set<std::string_view> names;
  std::size_t sync = 0;
  // insert reports false for a name it already holds, so a duplicate is printed by name here and
  // also leaves the set smaller than the table.
  for (const auto& entry : command_table()) {
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name << " twice";
    // The comparison adds as 0 or 1, so the sum counts the entries of kind Sync.
    sync += entry.kind == CommandKind::Sync;
  }
  // Both totals are fixed: 96 names with 58 of them Sync leaves 38 of another kind. Adding or
  // removing a command means changing this number and the same total in the permission test.
  EXPECT_EQ(names.size(), 96u);
  EXPECT_EQ(sync, 58u);
}

TEST_F(Dispatch, NamesMatchExactly) {
  core::ConfigState state(false);
  state.config.value.server_url = "http://configured.test";
  // Lookup neither folds case nor trims spaces. An unknown name gives an empty optional, not an
  // answer with an error status.
  EXPECT_FALSE(call(state, "GET_SERVER_URL", Json::object()));
  EXPECT_FALSE(call(state, "get_server_url ", Json::object()));
  EXPECT_FALSE(call(state, "", Json::object()));
  auto answer = call(state, "get_server_url", Json::object());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The body is JSON text, so a string answer includes its quotes.
  EXPECT_EQ(answer->body, R"("http://configured.test")");
}

TEST_F(Dispatch, ArgumentDecodingTable) {
  // The cols rows mark the accepted range: 0 and 65535 pass, -1 and 65536 do not. 80.0 and 8e1 are
  // whole numbers in value, but JSON parsing makes them floating point, and they are refused. An
  // optional key such as pat may be absent or null, whereas payload may be null but not absent.
  // Keys the command does not know are ignored. A rejected row needs a non-null key, because the
  // expected message is built from it.
  const struct {
    const char* command;
    const char* args;
    bool accepted;
    const char* key;  // the key the rejection names
  } cases[] = {
      {"spawn_terminal_session", R"({"sessionId": "s", "cols": 80.0, "rows": 24})", false, "cols"},
      {"spawn_terminal_session", R"({"sessionId": "s", "cols": 80.5, "rows": 24})", false, "cols"},
      {"spawn_terminal_session", R"({"sessionId": "s", "cols": -1, "rows": 24})", false, "cols"},
      {"spawn_terminal_session", R"({"sessionId": "s", "cols": 65536, "rows": 24})", false, "cols"},
      {"spawn_terminal_session", R"({"sessionId": "s", "cols": "80", "rows": 24})", false, "cols"},
      {"spawn_terminal_session", R"({"sessionId": "s", "cols": 8e1, "rows": 24})", false, "cols"},
      {"spawn_terminal_session", R"({"sessionId": "s", "cols": 80, "rows": null})", false, "rows"},
      {"spawn_terminal_session", R"({"sessionId": "s", "cols": 0, "rows": 0})", true, nullptr},
      {"spawn_terminal_session", R"({"sessionId": "s", "cols": 65535, "rows": 1})", true, nullptr},
      {"resize_terminal_session", R"({})", false, "sessionId"},
      {"resize_terminal_session", R"([1, 2, 3])", false, "sessionId"},
      {"close_terminal_session", R"({"sessionId": "s", "url": 5})", true, nullptr},
      {"set_kelvo_mcp_pat", R"({})", true, nullptr},
      {"set_kelvo_mcp_pat", R"({"pat": null})", true, nullptr},
      {"set_kelvo_mcp_pat", R"({"pat": 5})", false, "pat"},
      {"set_kelvo_mcp_pat", R"({"pat": ["x"]})", false, "pat"},
      {"local_store_save_conversation",
       R"({"chatSessionId": "c", "title": "t", "timeCreated": "a", "timeUpdated": "b", "payload": null})", true, nullptr},
      {"local_store_save_conversation", R"({"chatSessionId": "c", "title": "t", "timeCreated": "a", "timeUpdated": "b"})",
       false, "payload"},
      {"run_kova_agent_task", R"({"capability": "c", "task": "t", "contextPaths": ["a", 1]})", false, "contextPaths"},
      {"run_kova_agent_task", R"({"capability": "c", "task": "t", "contextPaths": []})", true, nullptr},
      {"proxy_fetch_page", R"({"url": "u", "proxy": {"protocol": "http", "host": "h", "port": 70000}})", false, "proxy"},
      {"proxy_fetch_page", R"({"url": "u", "proxy": {"protocol": "http", "host": "h"}})", false, "proxy"},
      {"proxy_fetch_page", R"({"url": "u", "proxy": {"protocol": "http", "host": "h", "port": 8080, "username": null}})",
       true, nullptr},
      {"run_kelvo_chat_model", R"({"modelName": "m", "prompt": "p", "images": [{"fileId": "f", "dataBase64": "d"}]})",
       false, "images"},
      {"run_kelvo_chat_model", R"({"modelName": "m", "prompt": "p", "images": null})", true, nullptr},
      {"llama_run_inference", R"({"messages": [], "generationParams": {}, "onToken": {"__kova_channel__": 3}})", true,
       nullptr},
      {"llama_run_inference", R"({"messages": [], "generationParams": {"maxOutputTokens": -1}, "onToken": {"__kova_channel__": 3}})",
       false, "generationParams"},
      {"llama_run_inference", R"({"messages": [], "generationParams": {}, "onToken": 3})", false, "onToken"},
      {"run_local_model_chat", R"({"source": "ollama", "model": "m", "messages": [{"role": "user"}]})", false, "messages"},
  };
  for (const auto& c : cases) {
    // The argument list comes from the table entry itself, so a row tests what the command really
    // declares and not a copy of it.
    const CommandSpec* entry = find_command(c.command);
    ASSERT_TRUE(entry) << c.command;
    auto decoded = decode_args(entry->name, entry->args, Json::parse(c.args));
    EXPECT_EQ(decoded.has_value(), c.accepted) << c.command << " " << c.args;
    // The second condition protects decoded.error(): a row that was wrongly accepted has already
    // failed above and has no error to read.
    if (!c.accepted && !decoded) {
      // Only the text up to the key is compared. For the 65536 row it ends in `key "cols": `, and
      // the reason that follows is left open.
      const std::string prefix = "Invalid arguments for command " + std::string(c.command) + ": key \"" + c.key + "\": ";
      // With a start position of 0, rfind can match only at the front of the message, so this is a
      // starts-with test.
      EXPECT_EQ(decoded.error().rfind(prefix, 0), 0u) << decoded.error();
    }
  }
}

TEST_F(Dispatch, RejectedArgumentsChangeNothing) {
  core::ConfigState state(false);
  // The seeded value distinguishes a refused call, which leaves it alone, from one that cleared or
  // replaced it.
  state.config.value.kelvo_mcp_pat = "before";
  auto answer = call(state, "set_kelvo_mcp_pat", Json{{"pat", 42}});
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->status, 200);
  EXPECT_EQ(state.config.value.kelvo_mcp_pat, "before");
  // The state was seeded in memory only, so a configuration file here could have come only from
  // the refused call.
  EXPECT_FALSE(std::filesystem::exists(config_file()));

  // Leaving pat out is a valid call and clears the stored value: absent means none, not unchanged.
  answer = call(state, "set_kelvo_mcp_pat", Json::object());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(state.config.value.kelvo_mcp_pat, std::nullopt);
}

TEST_F(Dispatch, EchoAndAsynchronousRejection) {
  core::ConfigState state(false);
  auto echo = call(state, "send_folder_to_backend", Json{{"folderPath", ""}});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, R"("")");
  // The path comes back encoded as JSON, so the quotes inside it return escaped.
  echo = call(state, "send_folder_to_backend", Json{{"folderPath", "/a \"b\""}});
  EXPECT_EQ(echo->body, R"("/a \"b\"")");

  auto missing = call(state, "subscription_status", Json::object());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  // The message is itself inside a JSON string, so the quotes around the key carry backslashes and
  // the search text must contain them too.
  EXPECT_NE(missing->body.find("key \\\"provider\\\""), std::string::npos) << missing->body;
}

// The four store commands answer what the page sees: the value or null, a boolean, null; the store lies in the data
// directory of this test's home.
TEST_F(Dispatch, SalesAgentSecretCommands) {
  // The work factor lives outside the state handed to the calls. It is lowered before the first
  // secret is stored and put back at the end, so later tests run with the default.
  support::set_secret_store_work_factor(2);
  core::ConfigState state(false);
  // The steps run in order against one store. A key that was never set reads as null and false, a
  // set without a value is refused, and the value stored afterwards can be read back until the
  // delete. Where body is null, only the status is compared.
  const struct {
    const char* command;
    Json args;
    int status;
    const char* body;
  } steps[] = {
      {"sales_agent_get_secret", Json{{"key", "pat"}}, 200, "null"},
      {"sales_agent_has_secret", Json{{"key", "pat"}}, 200, "false"},
      {"sales_agent_set_secret", Json{{"key", "pat"}}, 400, nullptr},
      {"sales_agent_set_secret", Json{{"key", "pat"}, {"value", "p-1"}}, 200, "null"},
      {"sales_agent_get_secret", Json{{"key", "pat"}}, 200, R"("p-1")"},
      {"sales_agent_has_secret", Json{{"key", "pat"}}, 200, "true"},
      {"sales_agent_delete_secret", Json{{"key", 5}}, 400, nullptr},
      {"sales_agent_delete_secret", Json{{"key", "pat"}}, 200, "null"},
      {"sales_agent_has_secret", Json{{"key", "pat"}}, 200, "false"},
  };
  for (const auto& step : steps) {
    auto answer = call(state, step.command, step.args);
    ASSERT_TRUE(answer) << step.command;
    EXPECT_EQ(answer->status, step.status) << step.command << " " << step.args.dump() << ": " << answer->body;
    if (step.body) {
      EXPECT_EQ(answer->body, step.body) << step.command << " " << step.args.dump();
    }
  }
  // The file remains although its one key was deleted, so removing the last secret does not remove
  // the store.
  EXPECT_TRUE(std::filesystem::exists(root_ / "data" / "kova-desktop" / "sales_agent" / "secrets.age"));
  support::set_secret_store_work_factor(support::kAgeDefaultWorkFactor);
}

TEST_F(Dispatch, StoreCommandsKeepThePagesValues) {
  core::ConfigState state(false);
  const std::filesystem::path data = root_ / "data" / "kova-desktop";
  auto answer = call(state, "local_store_get_data_dir", Json::object());
  EXPECT_EQ(answer->body, Json(data.string()).dump());
  // Asking where the data lies must not create the directory; the first save does that.
  EXPECT_FALSE(std::filesystem::exists(data));

  // The first integer is the largest unsigned 64-bit value and the second the smallest signed one.
  // Passing through a double would turn the first into 18446744073709551616, so the test shows
  // that integers stay integers. The keys are out of order on purpose of the comparison that
  // follows.
  const Json payload = Json::parse(R"({"b": {"y": 1, "x": 2}, "a": [18446744073709551615, -9223372036854775808]})");
  answer = call(state, "local_store_save_conversation",
                Json{{"chatSessionId", "c"}, {"title", "t"}, {"timeCreated", "1"}, {"timeUpdated", "2"},
                     {"payload", payload}});
  EXPECT_EQ(answer->status, 200) << answer->body;
  answer = call(state, "local_store_get_conversation", Json{{"chatSessionId", "c"}});
  // Object members return sorted by key at both levels, while the array keeps its order.
  EXPECT_EQ(answer->body, R"({"a":[18446744073709551615,-9223372036854775808],"b":{"x":2,"y":1}})");
  answer = call(state, "local_store_list_conversations", Json::object());
  // The list carries the description of each conversation without its payload, and its keys are in
  // snake case although the arguments were in camel case.
  EXPECT_EQ(answer->body, R"([{"chat_session_id":"c","title":"t","time_created":"1","time_updated":"2"}])");

  answer = call(state, "local_store_enqueue_outbox_entry",
                Json{{"chatSessionId", "c"}, {"createdAt", "now"}, {"payload", Json::parse(R"({"z": 1, "m": null})")}});
  ASSERT_EQ(answer->status, 200) << answer->body;
  // The store makes the id and answers it as a JSON string. Parsing removes the quotes, so that
  // the bare id can go into later arguments and expected texts.
  const std::string id = Json::parse(answer->body).get<std::string>();
  answer = call(state, "local_store_mark_outbox_failed", Json{{"entryId", id}, {"error", "offline"}});
  EXPECT_EQ(answer->body, "null");
  answer = call(state, "local_store_list_outbox", Json::object());
  // One failure mark gives attempt_count 1, the status failed and the error passed in. The entry
  // stays listed until it is discarded.
  EXPECT_EQ(answer->body, R"([{"id":")" + id +
                              R"(","chat_session_id":"c","sequence":0,"created_at":"now","attempt_count":1,)"
                              R"("last_error":"offline","status":"failed","payload":{"m":null,"z":1}}])");
  answer = call(state, "local_store_discard_outbox_entry", Json{{"entryId", id}});
  EXPECT_EQ(answer->body, "null");
  EXPECT_EQ(call(state, "local_store_list_outbox", Json::object())->body, "[]");
  // After the discard the same id is unknown, and the answer names it instead of silently
  // succeeding.
  answer = call(state, "local_store_mark_outbox_failed", Json{{"entryId", id}, {"error", "e"}});
  EXPECT_EQ(answer->body, Json("Outbox entry not found: " + id).dump());

  // An id with a separator is refused as invalid rather than looked up and reported as not found.
  answer = call(state, "local_store_delete_conversation", Json{{"chatSessionId", "a/b"}});
  EXPECT_EQ(answer->body, R"("Invalid session ID: contains path separators")");
  EXPECT_EQ(call(state, "local_store_clear_all", Json::object())->body, "null");
  // Clearing removes the directory itself and not just its contents, which returns the disk to the
  // state checked at the start of this test.
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST_F(Dispatch, WithoutAStoreRootEveryStoreCommandFailsFirst) {
  // A user without a passwd entry and without HOME has no data directory; only a child can become one.
  constexpr uid_t kNobodyKnown = 54321;
  // Changing the user id needs root, and a passwd entry for that id could supply a home directory
  // even with HOME unset.
  if (::geteuid() != 0 || ::getpwuid(kNobodyKnown) != nullptr) GTEST_SKIP() << "needs root and a free uid";
  // Some rows hold arguments that would fail by themselves, such as the id a/b. Expecting one
  // common answer from all of them shows that the directory is looked up before such checks.
  const std::pair<const char*, Json> calls[] = {
      {"local_store_save_conversation",
       Json{{"chatSessionId", ""}, {"title", "t"}, {"timeCreated", "1"}, {"timeUpdated", "2"}, {"payload", nullptr}}},
      {"local_store_get_conversation", Json{{"chatSessionId", ""}}},
      {"local_store_list_conversations", Json::object()},
      {"local_store_delete_conversation", Json{{"chatSessionId", "a/b"}}},
      {"local_store_clear_all", Json::object()},
      {"local_store_get_data_dir", Json::object()},
      {"local_store_enqueue_outbox_entry", Json{{"chatSessionId", ""}, {"createdAt", "now"}, {"payload", 1}}},
      {"local_store_list_outbox", Json::object()},
      {"local_store_mark_outbox_sent", Json{{"entryId", ""}}},
      {"local_store_discard_outbox_entry", Json{{"entryId", "x"}}},
      {"local_store_mark_outbox_failed", Json{{"entryId", "x"}, {"error", "e"}}},
  };
  // Expectations recorded in the child would be lost with its copy of the process, so it sends the
  // bodies over this pipe and the parent compares them.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  // The user and environment change only in the child, which leaves the parent fit to run the
  // tests that follow.
  if (child == 0) {
    ::close(fds[0]);
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    // The group has to change first, because after setuid has given up root the process may no
    // longer set it.
    if (::setgid(kNobodyKnown) != 0 || ::setuid(kNobodyKnown) != 0) ::_exit(1);
    core::ConfigState state(false);
    std::string bodies;
    for (const auto& [command, args] : calls) bodies += std::string(command) + " " + call(state, command, args)->body + "\n";
    // A short write becomes exit status 1. Leaving through _exit keeps the child from returning
    // into the test runner and from running exit handlers copied from the parent.
    const bool written = ::write(fds[1], bodies.data(), bodies.size()) == static_cast<ssize_t>(bodies.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string bodies;
  char buffer[4096];
  // read returns 0 only once every write end is closed, which is why the parent closed its own
  // copy first. Reading before waitpid also lets a child blocked on a full pipe finish.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) bodies.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit status 1 means that the user change or the write failed, and then the text received would
  // prove nothing.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string expected;
  for (const auto& [command, args] : calls) {
    expected += std::string(command) + " \"Could not determine local store directory\"\n";
  }
  // Comparing the whole text checks the order and number of the lines as well as their content.
  EXPECT_EQ(bodies, expected);
}

}  // namespace
}  // namespace kova::app
