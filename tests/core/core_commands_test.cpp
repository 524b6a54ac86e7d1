/*
 * Runs the core commands against real files under a temporary home and checks three things side by
 * side: what a command returns, what the ConfigState holds in memory, and what text ends up on
 * disk. The log tests open the debug log themselves and compare its lines with the copy sent to
 * stderr. The opener tests put a shell script named xdg-open first on PATH, so the target handed
 * to the desktop can be read back from a file.
 */
#include "core/core_commands.hpp"
#include "support/test_env.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

namespace kova::core {
namespace {

using CoreCommands = test::TempHome;

TEST_F(CoreCommands, BootstrapStateFollowsTheFileAndTheFlag) {
  ConfigState state(false);
  auto bootstrap = get_bootstrap_state(state);
  // The comparison is on the dumped text, so key order counts too: server_url comes before
  // config_exists, which is not alphabetical.
  EXPECT_EQ(bootstrap.dump(), R"({"server_url":"http://127.0.0.1:3000","config_exists":false})");

  // Saving a token alone does not count as storing a configuration.
  ASSERT_TRUE(set_kelvo_mcp_pat(state, std::string("p")));
  EXPECT_FALSE(get_bootstrap_state(state)["config_exists"].get<bool>());

  ASSERT_TRUE(reset_config(state));
  EXPECT_TRUE(get_bootstrap_state(state)["config_exists"].get<bool>());
  // The state is left alone and just the file goes, so the answer has to look at the disk again
  // instead of trusting memory.
  std::filesystem::remove(config_file());
  EXPECT_FALSE(get_bootstrap_state(state)["config_exists"].get<bool>());
}

TEST_F(CoreCommands, TokensRoundTripThroughTheFile) {
  ConfigState state(false);
  ASSERT_TRUE(set_kelvo_mcp_api_key(state, std::string("")));
  // An empty string is a stored value and must not come back as nullopt.
  EXPECT_EQ(get_kelvo_mcp_api_key(state), std::optional<std::string>(""));
  ASSERT_TRUE(set_kelvo_mcp_pat(state, std::string("secret")));
  EXPECT_NE(read(config_file()).find("\"kelvo_mcp_pat\": \"secret\""), std::string::npos);
  ASSERT_TRUE(set_kelvo_mcp_pat(state, std::nullopt));
  EXPECT_EQ(get_kelvo_mcp_pat(state), std::nullopt);
  // Clearing a token writes null and keeps the key in the file. The search text includes the space
  // after the colon, so it also depends on the indented output format.
  EXPECT_NE(read(config_file()).find("\"kelvo_mcp_pat\": null"), std::string::npos);
}

TEST_F(CoreCommands, FailedSaveKeepsTheChangeInMemory) {
  std::filesystem::create_directories(root_ / "config");
  // A plain file sits where the directory should go, so creating the directory fails whatever the
  // user's permissions are.
  std::ofstream(config_dir()) << "not a directory";
  ConfigState state(false);
  auto saved = set_kelvo_mcp_pat(state, std::string("kept"));
  ASSERT_FALSE(saved);
  // rfind with position 0 is a prefix test; the rest of the message is left open because it may
  // vary by system.
  EXPECT_EQ(saved.error().rfind("Failed to create config dir: ", 0), 0u);
  EXPECT_EQ(get_kelvo_mcp_pat(state), std::optional<std::string>("kept"));
  EXPECT_FALSE(reset_config(state));
  std::shared_lock lock(state.config_persisted.lock);
  // A reset that could not be saved must leave the persisted flag down.
  EXPECT_FALSE(state.config_persisted.value);
}

TEST_F(CoreCommands, NodeIdentityIsAnsweredAsStored) {
  ConfigState state(false);
  EXPECT_EQ(get_local_node_identity(state).dump(), R"({"node_id":""})");
  state.config.value.node_id = "desktop-node-x";
  EXPECT_EQ(get_local_node_identity(state).dump(), R"({"node_id":"desktop-node-x"})");
}

TEST_F(CoreCommands, FrontendLogLinesInDebugModeOnly) {
  ConfigState quiet(false);
  log_from_frontend(quiet, "info", "nothing");
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "frontend_debug.log"));

  ConfigState debug(true);
  // The test puts the open log into the state itself; the debug flag alone is not relied on for
  // that.
  debug.debug_log_file.value = init_debug_log_file();
  ASSERT_TRUE(debug.debug_log_file.value);
  log_from_frontend(debug, "warn", "first\nsecond");
  // Upper-casing has to follow Unicode: ß becomes two letters, which a byte-by-byte conversion
  // would not give.
  log_from_frontend(debug, "straße", "x");
  log_from_frontend(debug, "", "empty level");
  const std::string log = read(config_dir() / "frontend_debug.log");
  const std::string ts = R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] )";
  // In the pattern, the doubled backslash matches a literal backslash followed by n, while the
  // last \n matches the real line end.
  EXPECT_TRUE(std::regex_search(log, std::regex("^" + ts + R"(\[WARN\] first\\nsecond\n)"))) << log;
  EXPECT_NE(log.find("[STRASSE] x\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[] empty level\n"), std::string::npos) << log;
}

// A page's message must not be able to add lines of its own to the log, nor make one line without end.
TEST_F(CoreCommands, FrontendLogLinesCannotBeForgedOrEndless) {
  ConfigState debug(true);
  debug.debug_log_file.value = init_debug_log_file();
  ASSERT_TRUE(debug.debug_log_file.value);
  // The ellipsis is not counted in the limit. With a limit of 8, "a" and three two-byte characters
  // make 7 bytes, a fourth would not fit, and the ellipsis brings the field to 10.
  const std::string ellipsis = "\xE2\x80\xA6";
  const struct {
    std::string level, message, written;
  } cases[] = {
      {"info", "ok\n[2024-03-05T07:08:09.012Z] [ERROR] forged", R"(ok\n[2024-03-05T07:08:09.012Z] [ERROR] forged)"},
      {"info", "cr\rtab\tnul" + std::string(1, '\0') + "esc\x1B\xC2\x85", R"(cr\rtab\tnul\u0000esc\u001B\u0085)"},
      {"warn\n[ERROR", "in the level", "in the level"},
      // 1 MB, with a two-byte character across the cut.
      {"info", "a" + test::repeat("\xC3\xA9", 1 << 19),
       "a" + test::repeat("\xC3\xA9", (kLogFieldMaxBytes - 1) / 2) + ellipsis},
  };
  std::string all_err;
  for (const auto& c : cases) {
    // Capturing per case lets the newline count below apply to a single log call.
    testing::internal::CaptureStderr();
    log_from_frontend(debug, c.level, c.message);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err.substr(0, 200);
    EXPECT_TRUE(err.ends_with("] " + c.written + "\n")) << err.substr(0, 200);
    all_err += err;
  }
  const std::string log = read(config_dir() / "frontend_debug.log");
  // The file must hold the same bytes as stderr, in the same order.
  EXPECT_EQ(log, all_err);
  EXPECT_NE(log.find("] [WARN\\n[ERROR] in the level\n"), std::string::npos) << log.substr(0, 400);
  // One case alone is oversized, so twice the limit leaves room for its cut text and the short
  // lines.
  EXPECT_LT(log.size(), 2 * kLogFieldMaxBytes);
}

TEST(DebugLogUrl, PathIsTurnedIntoAFileUrlWithoutEncoding) {
  EXPECT_EQ(debug_log_file_url("/home/u/.config/kova-desktop/frontend_debug.log"),
            "file:///home/u/.config/kova-desktop/frontend_debug.log");
  EXPECT_EQ(debug_log_file_url("/home/a b/x.log"), "file:///home/a b/x.log");
  // Leading slashes collapse into the three of the scheme and the backslash becomes a slash.
  EXPECT_EQ(debug_log_file_url("//srv\\share/x.log"), "file:///srv/share/x.log");
}

class OpenCommands : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    bin_ = root_ / "bin";
    std::filesystem::create_directories(bin_);
    const auto fake = bin_ / "xdg-open";
    // The script appends each argument on its own line. The temporary stream closes at the end of
    // this statement, before anything tries to run the file.
    std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << (root_ / "opened").string() << "\"\n";
    ::chmod(fake.c_str(), 0755);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    // The old PATH stays behind the fake directory because the scripts still need tools such as mv
    // and sleep.
    setenv("PATH", (bin_.string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    TempHome::TearDown();
  }
  // The opener runs detached, so its line may still be on its way: wait for a whole one.
  std::string opened() {
    std::string text;
    // Gives up after about 5 seconds (500 rounds of 10 ms) and returns whatever was read, so a
    // missing line shows up as a failed comparison.
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(root_ / "opened")) text = read(root_ / "opened");
      if (!text.empty() && text.back() == '\n') break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }
  std::filesystem::path bin_;
  std::string saved_path_;
};

TEST_F(OpenCommands, OpenConfigFileWritesTheDefaultNotTheLiveConfiguration) {
  ASSERT_TRUE(open_config_file());
  EXPECT_EQ(read(config_file()), serialize_config(AppConfig{}));
  EXPECT_EQ(opened(), config_file().string() + "\n");
  EXPECT_EQ(get_config_path_cmd().value_or(""), config_file().string());
}

TEST_F(OpenCommands, OpenConfigDirectoryCreatesIt) {
  ASSERT_TRUE(open_config_directory());
  EXPECT_TRUE(std::filesystem::is_directory(config_dir()));
  EXPECT_EQ(opened(), config_dir().string() + "\n");
}

// The menus wait for the opener, which has normally handed the target on by the time it ends.
TEST_F(OpenCommands, DefaultBrowserOpenerIsWaitedFor) {
  open_in_default_browser("https://docs.example/x", std::chrono::seconds(20));
  // Read directly, not through opened(): the line must already be there when the call returns.
  EXPECT_EQ(read(root_ / "opened"), "https://docs.example/x\n");
}

// Without a desktop environment it knows, xdg-open runs the viewer itself and waits for it to close: the viewer is
// the user's browser or editor, and must outlive our wait.
TEST_F(OpenCommands, ViewerStartedByTheOpenerOutlivesTheWait) {
  const auto pid_file = root_ / "viewer.pid";
  // Overwriting keeps the execute permission from SetUp. The inner shell writes its pid to a
  // temporary name and renames it, so the pid file appears complete, and exec lets sleep keep that
  // pid.
  std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nsh -c 'echo $$ > \"" << pid_file.string()
                                   << ".tmp\"; mv \"" << pid_file.string() << ".tmp\" \"" << pid_file.string()
                                   << "\"; exec sleep 60'\n";
  open_in_default_browser("file:///x/frontend_debug.log", std::chrono::milliseconds(300));
  for (int i = 0; i < 500 && !std::filesystem::exists(pid_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  const pid_t viewer = std::stoi(read(pid_file));
  // A killed process nobody has reaped yet is still listed, as a zombie.
  const std::string stat = read("/proc/" + std::to_string(viewer) + "/stat");
  // The state letter follows the process name in parentheses, as in "4242 (sleep) S". Searching
  // from the end copes with a name that itself contains a parenthesis.
  const auto state = stat.rfind(") ");
  EXPECT_TRUE(state != std::string::npos && stat[state + 2] != 'Z') << "the viewer was killed: " << stat;
  ::kill(viewer, SIGKILL);
}

TEST_F(OpenCommands, MissingOpenerIsReported) {
  setenv("PATH", "/nonexistent", 1);
  auto result = open_config_directory();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("Failed to open directory: ", 0), 0u) << result.error();
}

}  // namespace
}  // namespace kova::core
