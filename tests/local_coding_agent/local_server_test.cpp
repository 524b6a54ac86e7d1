/*
 * Starts, reuses, replaces and kills a local wexil server, then maps keys to workspaces and
 * sessions on it, with a fake program standing in for the real one. A fixture test sets the fake's
 * behaviour with control(), calls the library on the shared state_, and reads the outcome from the
 * return value, from slot() and mapping(), and from the records in servers.jsonl and
 * requests.jsonl. A mapping is tied to a server by client_id, so a replaced server makes it stale.
 * Processes start and die asynchronously, so tests wait with eventually() or wait_gone() before
 * relying on either.
 */
#include "fakes/fake_wexil_server.hpp"
#include "local_coding_agent/local_server.hpp"

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <future>

namespace kova::local_coding_agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Short enough that the failure cases of the start-up wait run in a fraction of a second.
const LocalServerLimits kQuickStart{std::chrono::milliseconds(600), std::chrono::milliseconds(50),
                                    std::chrono::milliseconds(300)};

// A slash, question mark or hash left bare in an id would split the path or end it, so these are
// percent-encoded. Encoding works on bytes: "é" is two bytes in UTF-8 and becomes %C3%A9.
TEST(LocalProjectServerText, IdsBecomeSinglePathSegments) {
  // Dots pass unchanged inside "ws-1_a.b~", but an id that is just "." or ".." is encoded whole,
  // because URL handling may resolve such a segment as a step within the path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ws-1_a.b~", "ws-1_a.b~"}, {"a/b", "a%2Fb"}, {"a?b#c", "a%3Fb%23c"}, {"..", "%2E%2E"}, {".", "%2E"},
      {"a b%", "a%20b%25"},       {"é", "%C3%A9"},   {"", ""}};
  for (const auto& [id, segment] : cases) EXPECT_EQ(encode_path_segment(id), segment) << id;
}

// Two lookups in a row must differ, since a port repeated at once could send two servers to the
// same address.
TEST(LocalProjectServerText, FreePortsAreDistinctLoopbackPorts) {
  auto a = find_free_local_port();
  auto b = find_free_local_port();
  ASSERT_TRUE(a && b);
  // Port 0 asks the system to choose when binding, so getting 0 back would mean the chosen number
  // had not been read.
  EXPECT_GT(*a, 0);
  EXPECT_NE(*a, *b);
}

using LocalProjectServerStart = test::FakeWexilServer;

// Reuse is checked by pointer identity: both calls and the slot must hold the very same record,
// not merely equal ones.
TEST_F(LocalProjectServerStart, OneServerIsStartedAndReusedWhileItRuns) {
  auto first = ensure_local_project_server(state_);
  ASSERT_TRUE(first) << first.error();
  auto second = ensure_local_project_server(state_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(slot().get(), first->get());

  const auto servers = lines("servers.jsonl");
  // One start record after two calls shows that the second call spawned nothing, not even a child
  // that was thrown away later.
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]["port"], (*first)->port);
  EXPECT_EQ((*first)->client.base_url, "http://127.0.0.1:" + std::to_string((*first)->port) + "/v1");
  // The shape of a random (version 4) UUID: the third group begins with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_THAT((*first)->client_id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));

  // The server runs as the leader of its own process group.
  const pid_t pid = servers[0]["pid"];
  // A group of its own lets one signal to the group reach the server together with children it has
  // started in that group.
  EXPECT_EQ(::getpgid(pid), pid);

  // Both of its output streams go to the log, which only we can read.
  const fs::path log = tmp_dir_ / ("kova-wexil-server-" + std::to_string((*first)->port) + ".log");
  // The start-up wait ends when the server is healthy, which says nothing about when its output
  // reaches the file, so the log has to be polled.
  ASSERT_TRUE(eventually([&] { return read(log).find("stderr reaches the log") != std::string::npos; }));
  EXPECT_THAT(read(log), HasSubstr("listening on 127.0.0.1:" + std::to_string((*first)->port)));
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so equality with
  // 0600 also shows that none of those is set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LocalProjectServerStart, AServerKilledFromOutsideIsReplacedWithANewPortAndClientId) {
  auto first = ensure_local_project_server(state_);
  ASSERT_TRUE(first) << first.error();
  const pid_t pid = lines("servers.jsonl")[0]["pid"];
  ::kill(pid, SIGKILL);
  // The signal takes effect asynchronously; without this wait the next call could still find the
  // old process running and hand it out again.
  ASSERT_TRUE(eventually([&] { return ended(pid); }));

  auto second = ensure_local_project_server(state_);
  ASSERT_TRUE(second) << second.error();
  // The test still holds the first record, so its memory cannot have been reused and different
  // pointers really mean different records.
  EXPECT_NE(first->get(), second->get());
  EXPECT_NE((*first)->port, (*second)->port);
  EXPECT_NE((*first)->client_id, (*second)->client_id);
  EXPECT_EQ(lines("servers.jsonl").size(), 2u);
  // The ended server was reaped when it was found out.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

// The process runs and answers, but with 503, so start-up has to end by the time limit and not by
// an exit or a refused connection.
TEST_F(LocalProjectServerStart, AServerThatNeverGetsHealthyIsKilledAfterTheLimit) {
  control({{"health", 503}});
  const auto started = Clock::now();
  auto server = ensure_local_project_server(state_, kQuickStart);
  const auto took = Clock::now() - started;
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error(), "Timed out waiting for the wexil server to start.");
  EXPECT_GT(took, kQuickStart.start);
  // A probe may still be under way when the start limit passes, so its own limit is added, with
  // two seconds of slack for a busy machine.
  EXPECT_LT(took, kQuickStart.start + kQuickStart.probe + std::chrono::seconds(2));
  // A failed start leaves the slot empty, so a later call cannot pick up a server that was not
  // healthy.
  EXPECT_EQ(slot(), nullptr);
  EXPECT_TRUE(eventually([&] { return fake_processes().empty(); }, std::chrono::seconds(5)));
}

// With the default limits, the specific message shows that the wait notices the child's exit
// instead of reporting a time-out. The 3 is the decoded exit code; the raw wait status on Linux
// would be 3 * 256 = 768.
TEST_F(LocalProjectServerStart, AProgramThatExitsAtOnceReportsItsStatus) {
  control({{"exit", 3}});
  auto server = ensure_local_project_server(state_);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error(), "wexil server exited on startup (status: exit status: 3)");
  EXPECT_EQ(slot(), nullptr);
}

TEST_F(LocalProjectServerStart, AMissingProgramIsNotFoundAndLeavesAnEmptyLog) {
  env_.set("KOVA_WEXIL_BIN", (root_ / "no-such-wexil").string());
  auto port = find_free_local_port();
  ASSERT_TRUE(port);
  // Spawning directly with a known port lets the test work out the log's name, which
  // ensure_local_project_server would not reveal after a failure.
  auto process = spawn_wexil_server_process(*port);
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error(),
            "wexil not found on PATH. Install wexil and ensure it is reachable from Kova's launch environment.");
  const fs::path log = tmp_dir_ / ("kova-wexil-server-" + std::to_string(*port) + ".log");
  ASSERT_TRUE(fs::exists(log));
  // The log is created before the program is launched, so a failed launch still leaves the file,
  // with nothing written to it.
  EXPECT_EQ(fs::file_size(log), 0u);

  // A bare name found nowhere on PATH, and the empty name, which names no program at all.
  for (const std::string name : {"no-such-wexil-on-path", ""}) {
    SCOPED_TRACE("KOVA_WEXIL_BIN=\"" + name + "\"");
    env_.set("KOVA_WEXIL_BIN", name);
    // This time the failure goes through the whole start-up path, which must pass the spawn error
    // on unchanged.
    auto by_name = ensure_local_project_server(state_, kQuickStart);
    ASSERT_FALSE(by_name);
    EXPECT_EQ(by_name.error(),
              "wexil not found on PATH. Install wexil and ensure it is reachable from Kova's launch environment.");
  }
}

TEST_F(LocalProjectServerStart, APathMatchThatCannotBeRunIsPassedOver) {
  const fs::path plain = root_ / "plain";
  const fs::path real = root_ / "real";
  fs::create_directories(plain);
  fs::create_directories(real);
  std::ofstream(plain / "wexil") << "#!/bin/sh\nexit 0\n";
  // With no execute bit for anyone, Linux refuses to run the file even for root, so the outcome
  // does not depend on who runs the test.
  fs::permissions(plain / "wexil", fs::perms(0644));
  fs::create_symlink(std::string(KOVA_FAKES_DIR) + "/wexil", real / "wexil");
  // With the variable unset, the program is looked up on PATH as plain "wexil"; an explicit path
  // would skip the search under test.
  env_.set("KOVA_WEXIL_BIN", std::nullopt);
  const std::string tools = ":/usr/bin:/bin";

  env_.set("PATH", plain.string() + tools);
  auto refused = ensure_local_project_server(state_, kQuickStart);
  ASSERT_FALSE(refused);
  // An unusable match that is the only one is reported as a permission problem, which tells the
  // user more than "not found" would.
  EXPECT_EQ(refused.error(), "Failed to spawn the wexil server: Permission denied");
  EXPECT_EQ(slot(), nullptr);

  // The unusable file still comes first, so a successful start proves that the search went on to
  // the next directory. Default limits give this real start its normal time.
  env_.set("PATH", plain.string() + ":" + real.string() + tools);
  auto started = ensure_local_project_server(state_);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(lines("servers.jsonl").size(), 1u);
}

// The log's name follows from the port alone, so something may already stand at that path. Each
// case puts a different kind of entry there and expects a refusal that names the reason.
TEST_F(LocalProjectServerStart, APlantedLogIsRefusedAndLeftAlone) {
  auto port = find_free_local_port();
  ASSERT_TRUE(port);
  const fs::path log = tmp_dir_ / ("kova-wexil-server-" + std::to_string(*port) + ".log");
  const fs::path victim = root_ / "victim.txt";
  std::ofstream(victim) << "precious";
  const std::string prefix = "Failed to create wexil server log at " + log.string() + ": ";

  // Opening through the link with truncation would empty the file it points to.
  fs::create_symlink(victim, log);
  auto linked = spawn_wexil_server_process(*port);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), prefix + "it is a symbolic link");
  // Removing a symbolic link deletes the link itself, so the victim stays in place for the next
  // case.
  fs::remove(log);

  // A hard link looks like a regular file, and only its link count, here 2, shows that writing to
  // it would change another name's content.
  fs::create_hard_link(victim, log);
  auto hard = spawn_wexil_server_process(*port);
  ASSERT_FALSE(hard);
  EXPECT_EQ(hard.error(), prefix + "it has other hard links");
  fs::remove(log);
  // Checked after both link cases, so it covers either attempt having truncated or written to the
  // shared file.
  EXPECT_EQ(read(victim), "precious");

  // Opening a FIFO for writing normally blocks until a reader appears, and there is none here, so
  // the refusal must come without waiting for one.
  ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
  auto fifo = spawn_wexil_server_process(*port);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), prefix + "it is not a regular file");
  fs::remove(log);

  // Giving a file to another user takes root's rights, so this case runs only for root and is left
  // out otherwise.
  if (::geteuid() == 0) {
    std::ofstream(log) << "theirs";
    ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
    auto foreign = spawn_wexil_server_process(*port);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), prefix + "it belongs to another user");
    fs::remove(log);
  }
}

TEST_F(LocalProjectServerStart, AnOldLogOfOursIsTruncatedAndMadePrivate) {
  auto port = find_free_local_port();
  ASSERT_TRUE(port);
  const fs::path log = tmp_dir_ / ("kova-wexil-server-" + std::to_string(*port) + ".log");
  std::ofstream(log) << "an earlier run's long output\n";
  ::chmod(log.c_str(), 0644);
  auto process = spawn_wexil_server_process(*port);
  ASSERT_TRUE(process) << process.error();
  ASSERT_TRUE(eventually([&] { return read(log).find("stderr reaches the log") != std::string::npos; }));
  // Appending instead of truncating would keep the old line in front of the new output.
  EXPECT_THAT(read(log), ::testing::Not(HasSubstr("earlier run")));
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // A mode passed to open() counts only when the file is created, so an existing 0644 file becomes
  // 0600 only if its permissions are changed explicitly.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // This process was spawned without state_, so clearing the state could not end it; the test
  // takes the pid and kills it itself.
  const pid_t pid = (*process)->pid();
  (*process)->kill();
  EXPECT_TRUE(wait_gone(pid));
}

TEST_F(LocalProjectServerStart, TwoStartersAtOnceShareTheFirstHealthyServer) {
  // The delay keeps the first child unhealthy long enough for the other thread to find the slot
  // empty as well and spawn its own.
  control({{"health_after", 0.4}});
  auto a = std::async(std::launch::async, [&] { return ensure_local_project_server(state_); });
  auto b = std::async(std::launch::async, [&] { return ensure_local_project_server(state_); });
  auto first = a.get();
  auto second = b.get();
  ASSERT_TRUE(first && second);
  // The starter whose server came second must return the stored record, not its own.
  EXPECT_EQ(first->get(), second->get());
  const auto servers = lines("servers.jsonl");
  // Two start records show that the callers really raced; with just one, the test would have
  // exercised plain reuse.
  ASSERT_EQ(servers.size(), 2u);
  // The loser killed its own child; the winner's runs on.
  const bool first_won = servers[0]["port"] == (*first)->port;
  // The records stand in the order the children wrote them, which need not be the order in which
  // they became healthy, so the winner is found by its port.
  const pid_t winner = servers[first_won ? 0 : 1]["pid"];
  const pid_t loser = servers[first_won ? 1 : 0]["pid"];
  EXPECT_TRUE(wait_gone(loser));
  EXPECT_TRUE(alive(winner));
}

TEST_F(LocalProjectServerStart, KillAllEmptiesTheSlotAndKeepsTheMappings) {
  kill_all_local_project_sessions(state_);  // an empty slot: nothing happens
  EXPECT_EQ(slot(), nullptr);

  auto made = get_or_create_local_project_mapping(state_, "k", canonical_project());
  ASSERT_TRUE(made) << made.error();
  const pid_t pid = lines("servers.jsonl")[0]["pid"];
  kill_all_local_project_sessions(state_);
  EXPECT_EQ(slot(), nullptr);
  // The mapping outlives its server. It does no harm, because its client_id will not match that of
  // the next server and it is then made anew.
  EXPECT_EQ(mapping("k"), made->second);
  EXPECT_TRUE(wait_gone(pid));
  // The record the caller still holds stays usable; its process is just gone.
  EXPECT_EQ(made->first->client_id, made->second.client_id);
}

TEST_F(LocalProjectServerStart, AServerStillStartingAtExitIsKilledAndNeverStored) {
  // Healthy only a while after its first probe: the exit step comes while its starter is still waiting for it.
  control({{"health_after", 2}});
  // The call blocks until its server is healthy, so it needs a thread of its own while this one
  // carries out the exit step.
  auto starting = std::async(std::launch::async, [&] { return ensure_local_project_server(state_); });
  // The start record appears before the server is healthy, which gives the pid of a child that is
  // not yet in the slot.
  ASSERT_TRUE(eventually([&] { return !lines("servers.jsonl").empty(); }));
  const pid_t pid = lines("servers.jsonl")[0]["pid"];

  // The flag goes up before the kill; in the other order a new start could begin between the two
  // and outlive the exit step.
  state_.main_loop_ended = true;
  kill_all_local_project_sessions(state_);
  // The slot does not hold this child yet, so emptying the slot alone would leave it running.
  EXPECT_TRUE(wait_gone(pid));
  // Only once the starter has returned is an empty slot conclusive, since until then it might
  // still store its server.
  auto server = starting.get();
  EXPECT_FALSE(server);
  EXPECT_EQ(slot(), nullptr);

  // A message that arrives after the exit step starts no server at all.
  auto late = ensure_local_project_server(state_, kQuickStart);
  EXPECT_FALSE(late);
  EXPECT_EQ(slot(), nullptr);
  // The count is still one, so the late call was turned away before spawning, not killed
  // afterwards.
  EXPECT_EQ(lines("servers.jsonl").size(), 1u);
  EXPECT_TRUE(fake_processes().empty());
}

using LocalProjectSessions = test::FakeWexilServer;

TEST_F(LocalProjectSessions, AMappingIsMadeOnceAndReusedForTheSameProjectAndServer) {
  auto first = get_or_create_local_project_mapping(state_, "key", canonical_project());
  ASSERT_TRUE(first) << first.error();
  const auto& server = first->first;
  EXPECT_EQ(first->second, (LocalProjectSessionMapping{"ws-1", "sess-1", canonical_project(), server->client_id}));
  // The order is fixed by the data: the workspace reply supplies the id used in the other two
  // paths, and the agent is initialised before a session is opened.
  EXPECT_THAT(requests(),
              ElementsAre("POST /v1/workspaces", "POST /v1/workspaces/ws-1/agent/init", "POST /v1/workspaces/ws-1/sessions"));
  const auto workspace = requests_to("POST", "/v1/workspaces").at(0);
  // The body is compared as raw text, so key order and the absence of spaces count too.
  EXPECT_EQ(workspace["body"], R"({"client_id":")" + server->client_id + R"(","path":")" + canonical_project() + R"("})");
  EXPECT_EQ(workspace["content_type"], "application/json");
  EXPECT_EQ(requests_to("POST", "/v1/workspaces/ws-1/sessions").at(0)["body"], R"({"title":"Dravik"})");
  EXPECT_EQ(requests_to("POST", "/v1/workspaces/ws-1/agent/init").at(0)["body"], "");

  auto again = get_or_create_local_project_mapping(state_, "key", canonical_project());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second, first->second);
  // Still the three requests of the first call: a mapping whose path and client_id both match is
  // returned without contacting the server.
  EXPECT_EQ(requests().size(), 3u);

  // Another project: a new workspace and session replace the mapping.
  const fs::path other = root_ / "other";
  fs::create_directories(other);
  auto moved = get_or_create_local_project_mapping(state_, "key", other.string());
  ASSERT_TRUE(moved) << moved.error();
  // The client_id is unchanged because the server was reused; only the differing path made the old
  // mapping unfit.
  EXPECT_EQ(moved->second, (LocalProjectSessionMapping{"ws-2", "sess-2", other.string(), server->client_id}));
  EXPECT_EQ(mapping("key"), moved->second);
  EXPECT_THAT(requests_to("POST", "/v1/workspaces").at(1)["body"].get<std::string>(),
              HasSubstr(R"("path":")" + other.string() + "\""));
}

TEST_F(LocalProjectSessions, MappingsOfAnEarlierServerAreRecreatedOnTheNewOne) {
  auto first = get_or_create_local_project_mapping(state_, "key", canonical_project());
  ASSERT_TRUE(first) << first.error();
  const pid_t pid = lines("servers.jsonl")[0]["pid"];
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return ended(pid); }));
  // One call does both repairs: it replaces the dead server, then sees that the stored client_id
  // is the old one and builds a new workspace and session.
  auto second = get_or_create_local_project_mapping(state_, "key", canonical_project());
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->second.client_id, first->second.client_id);
  EXPECT_EQ(second->second.client_id, second->first->client_id);
  EXPECT_EQ(mapping("key"), second->second);
  const auto workspaces = requests_to("POST", "/v1/workspaces");
  ASSERT_EQ(workspaces.size(), 2u);
  EXPECT_THAT(workspaces[1]["body"].get<std::string>(), HasSubstr(second->first->client_id));
  // The port recorded with a request tells which server received it, so the second workspace was
  // made on the replacement.
  EXPECT_NE(workspaces[0]["port"], workspaces[1]["port"]);
}

// Two keys on one project get the same workspace id from the fake but a session each, so
// initialisation has to be remembered per workspace and not per key.
TEST_F(LocalProjectSessions, TheAgentOfAWorkspaceIsInitialisedOncePerServer) {
  ASSERT_TRUE(get_or_create_local_project_mapping(state_, "a", canonical_project()));
  ASSERT_TRUE(get_or_create_local_project_mapping(state_, "b", canonical_project()));
  EXPECT_EQ(requests_to("POST", "/v1/workspaces/ws-1/agent/init").size(), 1u);
  EXPECT_EQ(requests_to("POST", "/v1/workspaces/ws-1/sessions").size(), 2u);
}

TEST_F(LocalProjectSessions, AFailedInitialisationIsTriedAgainNextTime) {
  control({{"init_fail", 1}});
  auto failed = get_or_create_local_project_mapping(state_, "a", canonical_project());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to initialize the wexil agent (500 Internal Server Error): agent busy");
  EXPECT_EQ(mapping("a"), std::nullopt);
  // A failed request is no reason to drop a running server; the retry goes to the same one.
  EXPECT_NE(slot(), nullptr);
  auto retried = get_or_create_local_project_mapping(state_, "a", canonical_project());
  ASSERT_TRUE(retried) << retried.error();
  // The second request shows that a workspace counts as initialised only after success; marking it
  // earlier would make the retry skip this step.
  EXPECT_EQ(requests_to("POST", "/v1/workspaces/ws-1/agent/init").size(), 2u);
}

TEST_F(LocalProjectSessions, BadRepliesGiveTheirErrorsAndChangeNothing) {
  struct Case {
    // Written as the fake's pattern: without the /v1 prefix and with {ws} in place of the
    // workspace id.
    std::string route;
    json reply;
    std::string error;
  };
  // An id must be a string. For a failing status, a string "message" is used even when empty;
  // otherwise the body is quoted as it came, down to its final line feed.
  const std::vector<Case> cases = {
      {"POST /workspaces", {{"body", R"({"id": 7})"}}, "wexil did not return a workspace id"},
      {"POST /workspaces", {{"body", R"(["ws"])"}}, "wexil did not return a workspace id"},
      {"POST /workspaces", {{"status", 500}, {"body", R"({"message": "disk full"})"}},
       "wexil server error (500 Internal Server Error): disk full"},
      {"POST /workspaces", {{"status", 500}, {"body", R"({"message": ""})"}}, "wexil server error (500 Internal Server Error): "},
      {"POST /workspaces", {{"status", 500}, {"body", R"({"message": "first", "message": "disk full"})"}},
       "wexil server error (500 Internal Server Error): disk full"},
      {"POST /workspaces", {{"status", 500}, {"body", R"({"message": 3})"}},
       R"(wexil server error (500 Internal Server Error): {"message": 3})"},
      {"POST /workspaces", {{"status", 500}, {"body", "it broke\n"}, {"content_type", "text/plain"}},
       "wexil server error (500 Internal Server Error): it broke\n"},
      {"POST /workspaces", {{"status", 404}, {"body", ""}}, "wexil server error (404 Not Found): "},
      {"POST /workspaces/{ws}/agent/init", {{"status", 503}, {"body", "warming up"}},
       "Failed to initialize the wexil agent (503 Service Unavailable): warming up"},
      {"POST /workspaces/{ws}/sessions", {{"body", R"({"id": null})"}}, "wexil did not return a session id"},
  };
  // Starting the server first leaves the replies as the only source of failure in the loop.
  ASSERT_TRUE(ensure_local_project_server(state_));
  for (const auto& c : cases) {
    // A call to control() replaces the earlier settings: the agent/init case can get past
    // workspace creation only because the previous override is gone.
    control({{"replies", {{c.route, c.reply}}}});
    auto made = get_or_create_local_project_mapping(state_, "k", canonical_project());
    ASSERT_FALSE(made) << c.route;
    EXPECT_EQ(made.error(), c.error) << c.reply.dump();
    // The mapping is stored after the last step, so a failure at the session request leaves
    // nothing behind either.
    EXPECT_EQ(mapping("k"), std::nullopt);
  }
  control({{"replies", {{"POST /workspaces", {{"body", "not json"}}}}}});
  auto unparsable = get_or_create_local_project_mapping(state_, "k", canonical_project());
  ASSERT_FALSE(unparsable);
  EXPECT_THAT(unparsable.error(), StartsWith("Failed to parse wexil response: "));
  EXPECT_EQ(lines("servers.jsonl").size(), 1u);
  EXPECT_NE(slot(), nullptr);
}

// Each reply is read as one JSON value: a repeated key fails nothing, and its last value stands.
TEST_F(LocalProjectSessions, ARepeatedKeyInAReplyLeavesItsLastValue) {
  // The first session id is the number 1, so a reader that kept the first value would fail for
  // lack of a string id.
  control({{"replies",
            {{"POST /workspaces", {{"body", R"({"id": "ws-first", "path": "/p", "id": "ws-last"})"}}},
             {"POST /workspaces/{ws}/sessions", {{"body", R"({"id": 1, "title": "Dravik", "id": "sess-last"})"}}}}}});
  auto made = get_or_create_local_project_mapping(state_, "k", canonical_project());
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(mapping("k"));
  EXPECT_EQ(mapping("k")->workspace_id, "ws-last");
  EXPECT_EQ(mapping("k")->session_id, "sess-last");
  EXPECT_THAT(requests(), ElementsAre("POST /v1/workspaces", "POST /v1/workspaces/ws-last/agent/init",
                                      "POST /v1/workspaces/ws-last/sessions"));
}

TEST_F(LocalProjectSessions, AServerThatNeverAnswersFailsAtTheRequestLimit) {
  LocalServerLimits limits;
  // Only the request limit is shortened; start-up keeps its defaults so that it cannot be what
  // fails.
  limits.request = std::chrono::milliseconds(300);
  ASSERT_TRUE(ensure_local_project_server(state_, limits));
  control({{"replies", {{"POST /workspaces", {{"delay", 5}, {"body", R"({"id":"late"})"}}}}}});
  const auto started = Clock::now();
  auto made = get_or_create_local_project_mapping(state_, "k", canonical_project(), limits);
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error(), StartsWith("Failed to reach the wexil server: "));
  // The bound lies well above the 300 ms limit but below the reply's delay of 5, so the call was
  // ended by the limit and not by the late answer.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(mapping("k"), std::nullopt);
  EXPECT_NE(slot(), nullptr);
}

TEST_F(LocalProjectSessions, IdsFromTheServerArePercentEncodedInPaths) {
  control({{"workspace_id", "../a b/?x"}});
  auto made = get_or_create_local_project_mapping(state_, "k", canonical_project());
  ASSERT_TRUE(made) << made.error();
  // The mapping keeps the id as received and encoding happens when a path is built. Storing the
  // encoded form would encode it twice, turning %2F into %252F.
  EXPECT_EQ(made->second.workspace_id, "../a b/?x");
  EXPECT_THAT(requests(), ElementsAre("POST /v1/workspaces", "POST /v1/workspaces/..%2Fa%20b%2F%3Fx/agent/init",
                                      "POST /v1/workspaces/..%2Fa%20b%2F%3Fx/sessions"));
}

TEST_F(LocalProjectSessions, CancelAddressesTheCurrentServerAndFailsOnlyWhenUndelivered) {
  // With no mapping there is nothing to cancel, which counts as success and sends no request.
  ASSERT_TRUE(cancel_local_project_message(state_, "unknown"));
  EXPECT_THAT(requests(), IsEmpty());

  ASSERT_TRUE(get_or_create_local_project_mapping(state_, "k", canonical_project()));
  // Any answer proves delivery, so even a 404 makes the cancel succeed.
  control({{"replies", {{"POST /workspaces/{ws}/agent/sessions/{session}/cancel", {{"status", 404}}}}}});
  ASSERT_TRUE(cancel_local_project_message(state_, "k"));
  EXPECT_EQ(requests_to("POST", "/v1/workspaces/ws-1/agent/sessions/sess-1/cancel").size(), 1u);
  EXPECT_NE(mapping("k"), std::nullopt);

  const pid_t pid = lines("servers.jsonl")[0]["pid"];
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return ended(pid); }));
  auto refused = cancel_local_project_message(state_, "k");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("Failed to cancel: "));
  // The longer text shows that a reason follows the prefix, without fixing the wording of the
  // connection error.
  EXPECT_GT(refused.error().size(), std::string("Failed to cancel: ").size());
  EXPECT_NE(mapping("k"), std::nullopt);
}

TEST_F(LocalProjectSessions, CloseRemovesTheMappingWhateverHappensToTheRequest) {
  close_local_project_session(state_, "unknown");
  EXPECT_THAT(requests(), IsEmpty());

  ASSERT_TRUE(get_or_create_local_project_mapping(state_, "k", canonical_project()));
  close_local_project_session(state_, "k");
  EXPECT_EQ(mapping("k"), std::nullopt);
  EXPECT_EQ(requests().back(), "DELETE /v1/workspaces/ws-1/sessions/sess-1");

  // The server is gone: the DELETE fails, the mapping is removed all the same.
  ASSERT_TRUE(get_or_create_local_project_mapping(state_, "k", canonical_project()));
  // The first record is still the running server, as no replacement has been started up to here.
  const pid_t pid = lines("servers.jsonl")[0]["pid"];
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return ended(pid); }));
  close_local_project_session(state_, "k");
  EXPECT_EQ(mapping("k"), std::nullopt);

  // No server at all.
  auto made = get_or_create_local_project_mapping(state_, "k", canonical_project());
  // The previous server was killed, so this call also starts a new one.
  ASSERT_TRUE(made) << made.error();
  // This empties the slot but keeps the mapping, which leaves close with a session to forget and
  // no server to ask.
  kill_all_local_project_sessions(state_);
  close_local_project_session(state_, "k");
  EXPECT_EQ(mapping("k"), std::nullopt);

  // The next message of the key makes a new session.
  const auto sessions_before = lines("requests.jsonl").size();
  auto next = get_or_create_local_project_mapping(state_, "k", canonical_project());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(mapping("k"), next->second);
  EXPECT_GT(lines("requests.jsonl").size(), sessions_before);
  EXPECT_THAT(requests().back(), ::testing::EndsWith("/sessions"));
}

}  // namespace
}  // namespace kova::local_coding_agent
