/*
 * Runs terminal sessions against a fake wexil program on a real pseudo-terminal and checks what
 * the child was given, what it answers and how its end is reported. Tests write command lines as
 * input; a reader thread for the session turns the child's output and its end into events, which a
 * recorder stores and the tests wait on. The fixture counts the sessions that started, and
 * teardown needs one exit event from each before the state and the recorder may be freed. Output
 * and exits are kept by session id, so a reused id still shows what its earlier session sent.
 */
#include <gmock/gmock.h>
#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/env_guard.hpp"
#include "support/pty.hpp"
#include "local_coding_agent/terminals.hpp"
#include "support/base64.hpp"
#include "support/test_env.hpp"

namespace kova::local_coding_agent {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The waits return as soon as their condition holds, so a long limit costs time only when
// something fails.
constexpr auto kWait = std::chrono::seconds(10);

// Every event the sessions emit, in order, from whichever reader thread sent it.
class Events {
 public:
  // The returned function keeps a bare pointer to this recorder, which therefore has to outlive
  // every session it was given to.
  EmitFn emitter() {
    return [this](std::string_view event, const Json& payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload);
      changed_.notify_all();
    };
  }
  std::string output(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return output_locked(id);
  }
  std::vector<Json> exits(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return exits_locked(id);
  }
  std::size_t exit_count() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [event, payload] : events_) n += event.starts_with("terminal-exit:");
    return n;
  }
  bool wait_output(const std::string& id, const std::string& text, std::size_t times = 1) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first sleep, so output that came earlier counts. It uses
    // output_locked because the mutex is already held here, and output() would lock it a second
    // time.
    return changed_.wait_for(lock, kWait, [&] { return count(output_locked(id), text) >= times; });
  }
  bool wait_exits(const std::string& id, std::size_t n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return exits_locked(id).size() >= n; });
  }
  // Counts exits over all ids, where wait_exits looks at one. The loop is repeated here because
  // exit_count() takes the mutex itself.
  bool wait_all_exits(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] {
      std::size_t seen = 0;
      for (const auto& [event, payload] : events_) seen += event.starts_with("terminal-exit:");
      return seen >= n;
    });
  }

 private:
  static std::size_t count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    // The search goes on one character after each match, so overlapping matches count: "aa" is
    // found twice in "aaa".
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
  }
  // Each event is decoded by itself and the pieces are joined, so a text that the reader split
  // over two events is still found.
  std::string output_locked(const std::string& id) const {
    std::string text;
    for (const auto& [event, payload] : events_)
      if (event == "terminal-output:" + id) text += support::base64_decode(payload.get<std::string>()).value();
    return text;
  }
  // Keeps the order of arrival: for a reused id, front() is the older session's exit and back()
  // the newer one's.
  std::vector<Json> exits_locked(const std::string& id) const {
    std::vector<Json> codes;
    for (const auto& [event, payload] : events_)
      if (event == "terminal-exit:" + id) codes.push_back(payload);
    return codes;
  }
  // Mutable, as the const queries have to lock and wait too.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
};

class Terminals : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    env_.set("KOVA_WEXIL_BIN", std::string(KOVA_FAKES_DIR) + "/wexil");
    state_ = std::make_unique<core::ConfigState>(false);
    events_ = std::make_unique<Events>();
  }
  void TearDown() override {
    kill_all_terminal_sessions(*state_);
    // Reader threads use the state and the recorder until their last event; never free them under a late reader.
    if (!events_->wait_all_exits(spawned_)) {
      ADD_FAILURE() << "a session never reported its end";
      (void)state_.release();
      (void)events_.release();
    }
    TempHome::TearDown();
  }
  std::expected<void, std::string> spawn(const std::string& id, std::uint16_t cols = 80, std::uint16_t rows = 24) {
    auto spawned = spawn_terminal_session(*state_, events_->emitter(), id, cols, rows);
    // A refused spawn sends no exit event. Counting it would make TearDown wait its full time and
    // then report a failure.
    if (spawned) ++spawned_;
    return spawned;
  }
  // Spawns and waits for the program's report of what it was given.
  nlohmann::json start(const std::string& id, std::uint16_t cols = 80, std::uint16_t rows = 24) {
    auto spawned = spawn(id, cols, rows);
    EXPECT_TRUE(spawned) << spawned.error();
    // The terminal turns the program's newline into \r\n, so seeing it means the INFO line is
    // complete and can be parsed. For a reused id the older session's output already satisfies
    // this, so such a test must call spawn() and wait by itself. Failure gives a JSON null, which
    // callers catch with is_object().
    if (!spawned || !events_->wait_output(id, "\r\n")) return nullptr;
    const std::string out = events_->output(id);
    const auto at = out.find("INFO ");
    if (at == std::string::npos) return nullptr;
    // The 5 skips "INFO ". With "INFO {}\r\n" at position 0 the line ends at 7, and 7 - 0 - 5 = 2
    // characters leave "{}".
    return nlohmann::json::parse(out.substr(at + 5, out.find("\r\n", at) - at - 5));
  }
  std::expected<void, std::string> send(const std::string& id, const std::string& bytes) {
    return write_terminal_input(*state_, id, support::base64_encode(bytes));
  }
  bool in_map(const std::string& id) {
    // Reader threads take their own sessions out of this map, so even a lookup needs the lock.
    std::lock_guard lock(state_->terminal_sessions.lock);
    return state_->terminal_sessions.value.contains(id);
  }
  static bool gone_soon(pid_t pid) {
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      // Signal 0 sends nothing and just asks whether the pid exists. A child that has ended but
      // was not waited for still exists, so ESRCH shows that it was reaped as well.
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  test::EnvGuard env_;
  std::unique_ptr<core::ConfigState> state_;
  std::unique_ptr<Events> events_;
  std::size_t spawned_ = 0;
};

TEST_F(Terminals, ChildStartsInItsOwnSessionWithACleanInheritance) {
  const fs::path project = root_ / "project";
  fs::create_directories(project);
  // Without a project the child starts in the home folder, and a project folder that no longer
  // exists falls back to the same place instead of failing the spawn.
  const struct {
    const char* name;
    std::optional<std::string> active;
    fs::path cwd;
  } cases[] = {{"no project", std::nullopt, root_},
               {"project", project.string(), project},
               {"deleted project", (root_ / "deleted").string(), root_}};
  for (const auto& c : cases) {
    if (c.active) {
      state_->config.value.local_project = core::LocalProjectConfig{"id", "p", *c.active, "t", "t"};
    } else {
      state_->config.value.local_project.reset();
    }
    // The number of sessions so far makes the id new for each case, so start() cannot read an
    // earlier child's report.
    const std::string id = std::string("info-") + std::to_string(spawned_);
    const auto info = start(id, 91, 37);
    ASSERT_TRUE(info.is_object()) << c.name << ": " << events_->output(id);
    // The child reports its resolved folder, so the expected path has its symbolic links resolved
    // too.
    EXPECT_EQ(info["cwd"], fs::canonical(c.cwd).string()) << c.name;
    // Two different numbers, neither of them a default, reveal swapped or dropped sizes.
    EXPECT_EQ(info["size"], nlohmann::json({91, 37})) << c.name;
    EXPECT_EQ(info["shell"], support::login_shell()) << c.name;
    EXPECT_EQ(info["fds"], nlohmann::json({0, 1, 2})) << c.name;
    // Blocked and ignored signals survive exec, so both masks must be cleared before the program
    // starts. Otherwise the child would inherit what this process blocks or ignores.
    EXPECT_EQ(info["signals"], "SigBlk:\t0000000000000000 SigIgn:\t0000000000000000 ") << c.name;
    EXPECT_EQ(info["session_leader"], true) << c.name;
    EXPECT_EQ(info["foreground"], true) << c.name;
    close_terminal_session(*state_, id);
  }
}

TEST_F(Terminals, BytesRoundTripAndResizesReachTheChild) {
  ASSERT_TRUE(start("io").is_object());
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  // Byte 3 is Ctrl-C and has to arrive as data here, and 0xff can never occur in UTF-8, so nothing
  // on the way may treat the stream as text.
  ASSERT_TRUE(send("io", std::string("\x00\x03\xff\n", 4)));
  EXPECT_TRUE(events_->wait_output("io", std::string("ECHO 0003ff RAW[\x00\x03\xff]", 19))) << events_->output("io");
  EXPECT_TRUE(send("io", ""));
  ASSERT_TRUE(resize_terminal_session(*state_, "io", 132, 50));
  EXPECT_TRUE(events_->wait_output("io", "SIZE 132 50")) << events_->output("io");
}

TEST_F(Terminals, EachEndIsReportedOnceWithItsCode) {
  const struct {
    const char* id;
    const char* input;  // none: the session is closed instead
    Json code;
  } cases[] = {{"exits-3", "exit 3\n", 3}, {"killed", "kill\n", 1}, {"closed", nullptr, nullptr}};
  for (const auto& c : cases) {
    ASSERT_TRUE(start(c.id).is_object()) << c.id;
    if (c.input) {
      ASSERT_TRUE(send(c.id, c.input));
    } else {
      close_terminal_session(*state_, c.id);
    }
    ASSERT_TRUE(events_->wait_exits(c.id, 1)) << c.id;
    EXPECT_EQ(events_->exits(c.id).front(), Json({{"code", c.code}})) << c.id;
    // Checked right after the exit event without a wait: the session has to leave the map before
    // its end is announced.
    EXPECT_FALSE(in_map(c.id)) << c.id;
  }
  // Every reader has ended by now, so a second event could only have come already.
  ASSERT_TRUE(start("last").is_object());
  close_terminal_session(*state_, "last");
  ASSERT_TRUE(events_->wait_exits("last", 1));
  for (const auto& c : cases) EXPECT_EQ(events_->exits(c.id).size(), 1u) << c.id;
}

TEST_F(Terminals, BadInputAndUnknownIdsAnswerTheirTexts) {
  ASSERT_TRUE(start("busy").is_object());
  EXPECT_EQ(spawn("busy"), std::unexpected(std::string("Terminal session already exists")));
  auto bad = write_terminal_input(*state_, "busy", "!!");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), StartsWith("Invalid base64 input: "));
  EXPECT_GT(bad.error().size(), std::string("Invalid base64 input: ").size());
  EXPECT_EQ(write_terminal_input(*state_, "nobody", "aGk="),
            std::unexpected(std::string("Terminal session not found")));
  // With both faults present the base64 error wins, so the input is decoded before the session is
  // looked up.
  EXPECT_EQ(write_terminal_input(*state_, "nobody", "!!").error().rfind("Invalid base64 input: ", 0), 0u);
  EXPECT_EQ(resize_terminal_session(*state_, "nobody", 10, 10),
            std::unexpected(std::string("Terminal session not found")));
  close_terminal_session(*state_, "nobody");
  // The first session was left alone by all of it.
  ASSERT_TRUE(send("busy", "still here\n"));
  EXPECT_TRUE(events_->wait_output("busy", "RAW[still here]"));
}

TEST_F(Terminals, AProgramThatCannotBeFoundLeavesNoSession) {
  for (const std::string& name :
       {(root_ / "missing-wexil").string(), std::string("no-such-wexil-anywhere"), std::string()}) {
    env_.set("KOVA_WEXIL_BIN", name);
    EXPECT_EQ(spawn("x"),
              std::unexpected(std::string("wexil not found on PATH. Install wexil and ensure it is reachable "
                                          "from Kova's launch environment.")))
        << name;
    EXPECT_FALSE(in_map("x"));
  }
  // No session was made, so no end may be announced either.
  EXPECT_EQ(events_->exit_count(), 0u);
}

// PATH is searched as execvp searches it: a file that cannot be run is passed over, and when nothing runnable
// follows, the start fails with the reason it could not be run.
TEST_F(Terminals, APathMatchThatCannotBeRunIsPassedOver) {
  const fs::path plain = root_ / "plain";
  const fs::path folder = root_ / "folder";
  const fs::path real = root_ / "real";
  fs::create_directories(plain);
  fs::create_directories(folder / "wexil");
  fs::create_directories(real);
  // The script itself is valid; the missing execute permission set below is all that stops it from
  // running.
  std::ofstream(plain / "wexil") << "#!/bin/sh\necho never\n";
  fs::permissions(plain / "wexil", fs::perms(0644));
  fs::create_symlink(std::string(KOVA_FAKES_DIR) + "/wexil", real / "wexil");
  // The override would decide which program runs, so it has to go before PATH is searched.
  env_.set("KOVA_WEXIL_BIN", std::nullopt);
  const std::string tools = ":/usr/bin:/bin";

  env_.set("PATH", plain.string() + ":" + folder.string() + ":" + real.string() + tools);
  EXPECT_TRUE(start("after-plain").is_object());

  env_.set("PATH", plain.string() + ":" + folder.string() + tools);
  const auto refused = spawn("only-plain");
  ASSERT_FALSE(refused);
  // A match that cannot be run gives a different error from no match at all, which would say that
  // wexil was not found on PATH.
  EXPECT_EQ(refused.error(), "Failed to spawn wexil: Permission denied");
  EXPECT_FALSE(in_map("only-plain"));
}

TEST_F(Terminals, ClosingEndsAChildThatIgnoresHangUp) {
  const auto info = start("stubborn");
  ASSERT_TRUE(info.is_object());
  ASSERT_TRUE(send("stubborn", "ignore-hup\n"));
  // Closing before the child has confirmed this could hang it up while it still obeys the signal,
  // and the test would pass without testing anything.
  ASSERT_TRUE(events_->wait_output("stubborn", "HUP-IGNORED"));
  const auto started = Clock::now();
  close_terminal_session(*state_, "stubborn");
  const auto took = Clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(2));
  // The child ignores the hang-up, so its end shows that closing goes further than that signal.
  // The code is still null, not the 1 of a child killed by a signal from elsewhere.
  EXPECT_TRUE(gone_soon(info["pid"].get<pid_t>()));
  ASSERT_TRUE(events_->wait_exits("stubborn", 1));
  EXPECT_EQ(events_->exits("stubborn").front(), Json({{"code", nullptr}}));
}

TEST_F(Terminals, KillAllEmptiesTheMapAndHangsUpEveryChild) {
  const auto a = start("a");
  const auto b = start("b");
  ASSERT_TRUE(a.is_object() && b.is_object());
  kill_all_terminal_sessions(*state_);
  EXPECT_FALSE(in_map("a") || in_map("b"));
  EXPECT_TRUE(gone_soon(a["pid"].get<pid_t>()));
  EXPECT_TRUE(gone_soon(b["pid"].get<pid_t>()));
  ASSERT_TRUE(events_->wait_exits("a", 1) && events_->wait_exits("b", 1));
  EXPECT_EQ(events_->exits("a").front(), Json({{"code", nullptr}}));
}

TEST_F(Terminals, AnOldReaderNeverTakesOutANewSessionOfTheSameId) {
  ASSERT_TRUE(start("same").is_object());
  std::uint64_t old_generation;
  {
    std::lock_guard lock(state_->terminal_sessions.lock);
    // The generation tells two sessions of one id apart, so it is noted before the first one is
    // closed.
    old_generation = state_->terminal_sessions.value.at("same")->generation;
  }
  close_terminal_session(*state_, "same");
  ASSERT_TRUE(spawn("same"));
  // Both children write under the same id, so the second INFO is the sign that the new one is up.
  ASSERT_TRUE(events_->wait_output("same", "INFO ", 2));
  ASSERT_TRUE(events_->wait_exits("same", 1));
  EXPECT_EQ(events_->exits("same").front(), Json({{"code", nullptr}}));
  // This is what a late reader of the first session would ask for. The id matches but the
  // generation does not, so it gets nothing and the new session stays in the map.
  EXPECT_EQ(take_own_terminal_session(*state_, "same", old_generation), nullptr);
  ASSERT_TRUE(in_map("same"));
  ASSERT_TRUE(send("same", "new one\n"));
  EXPECT_TRUE(events_->wait_output("same", "RAW[new one]"));
  ASSERT_TRUE(send("same", "exit 5\n"));
  ASSERT_TRUE(events_->wait_exits("same", 2));
  EXPECT_EQ(events_->exits("same").back(), Json({{"code", 5}}));
}

TEST_F(Terminals, WritingToAProgramThatStoppedReadingGivesUpInTime) {
  ASSERT_TRUE(start("stuck").is_object());
  ASSERT_TRUE(send("stuck", "stop-reading\n"));
  ASSERT_TRUE(events_->wait_output("stuck", "STOPPED"));
  const auto started = Clock::now();
  // 1 << 20 is 1,048,576 bytes, far more than a terminal takes in while nobody reads, so the write
  // blocks and has to give up after 300 milliseconds.
  auto written = write_terminal_input(*state_, "stuck", support::base64_encode(std::string(1 << 20, 'z')),
                                      std::chrono::milliseconds(300));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error(), StartsWith("Failed to write to terminal: "));
  // A write that timed out does not end the session; TearDown still has to close it.
  EXPECT_TRUE(in_map("stuck"));
}

}  // namespace
}  // namespace kova::local_coding_agent
