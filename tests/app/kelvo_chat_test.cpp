// The chat-job commands through the real command table, as a page of the cloud origin reaches them.
#include <future>

#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "fakes/page_call.hpp"
#include "support/env_guard.hpp"
#include "support/base64.hpp"
#include "support/test_env.hpp"

namespace kova::app {
namespace {

namespace fs = std::filesystem;

// Holds the body as parsed JSON, whereas test::Answer holds it as text.
struct Answer {
  int status = 0;
  nlohmann::json body;
};

// Gives each test its own bin directory at the front of PATH, with temporary files and the record
// file under the test's home. Nothing is in bin_ at first, so a test chooses which programs exist
// by installing them.
class KelvoChatCommands : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    fs::create_directories(root_ / "tmp");
    // bin_ is searched first, so an installed fake hides a program of the same name in the system
    // directories.
    env_.set("PATH", bin_.string() + ":/usr/bin:/bin");
    env_.set("TMPDIR", (root_ / "tmp").string());
    env_.set("FAKE_CLI_RECORD", (root_ / "record.jsonl").string());
    for (const char* name : {"KOVA_WEXIL_BIN", "FAKE_CLI_SCENARIO", "FAKE_CLI_SIGNED_OUT", "FAKE_CLI_MCP_LIST",
                             "FAKE_CLI_MCP_ADD", "FAKE_WEXIL_STDOUT", "FAKE_WEXIL_EXIT", "FAKE_WEXIL_RUN_MODE"}) {
      // These are cleared so that settings in the shell that starts the tests cannot change the
      // outcome; a test sets what it needs afterwards.
      env_.set(name, std::nullopt);
    }
    // The address ends in a slash, and the registered URL expected below has a single slash before
    // mcp, so joining must not double it.
    state_.config.value.server_url = "http://127.0.0.1:3000/";
  }
  // create_symlink throws if the name exists already, so a program can be installed once per test.
  void install(const char* name) const { fs::create_symlink(fs::path(KOVA_FAKES_DIR) / name, bin_ / name); }

  Answer call(const std::string& command, const Json& args) {
    auto [held, future] = test::start_page_call(state_, host_, command, args);
    EXPECT_TRUE(held) << command;
    auto answer = test::answer_of(std::move(future), std::chrono::seconds(60));
    // A negative status means that no answer came within the 60 seconds. It returns before the
    // parse, which needs a JSON body.
    if (answer.status < 0) return {-1, "no answer"};
    return {answer.status, nlohmann::json::parse(answer.body)};
  }

  // Reads one JSON value per line in file order, so the last element is the latest record.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read(root_ / "record.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // A missing folder counts as empty. It is tested first because is_empty throws for a path that
  // does not exist.
  bool images_left() const {
    const fs::path images = root_ / "tmp" / "kova-kelvo-images";
    return fs::exists(images) && !fs::is_empty(images);
  }

  core::ConfigState state_{false};
  test::FakeHost host_;
  test::EnvGuard env_;
  fs::path bin_;
};

// KOVA_WEXIL_BIN names the local projects' wexil; chat jobs find theirs along PATH only.
TEST_F(KelvoChatCommands, AvailabilityFindsWexilAlongPathOnly) {
  install("claude");
  env_.set("KOVA_WEXIL_BIN", std::string(KOVA_FAKES_DIR) + "/wexil");
  Answer answer = call("get_kelvo_chat_cli_availability", Json::object());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.dump(), R"({"claude":true,"codex":false,"wexil":false})");
  // The program appears between two calls on the same state and host, so the second answer shows
  // that the first result was not kept.
  install("wexil");
  answer = call("get_kelvo_chat_cli_availability", Json::object());
  EXPECT_EQ(answer.body.dump(), R"({"claude":true,"codex":false,"wexil":true})");
}

TEST_F(KelvoChatCommands, AClaudeJobWithAnImage) {
  install("claude");
  const Json args = {{"modelName", "kova-local/claude-code"},
                     {"prompt", "  what is this?  "},
                     {"mcpApiKey", "key-1"},
                     {"mcpPat", nullptr},
                     {"images", {{{"fileId", "shot 1.png"}, {"dataBase64", support::base64_encode("PNG")},
                                  {"mimeType", "image/png"}}}}};
  const Answer answer = call("run_kelvo_chat_model", args);
  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_TRUE(answer.body.is_string());
  // The prompt arrives trimmed: the two spaces on either side are gone, and a blank line separates
  // it from the note about the images.
  EXPECT_TRUE(answer.body.get<std::string>().starts_with("claude answer: what is this?\n\nThe user attached these images"));
  // The file id "shot 1.png" loses its space and its dot and becomes shot1png, after which the
  // extension .png is added.
  EXPECT_TRUE(answer.body.get<std::string>().ends_with("/shot1png.png")) << answer.body;
  // The image files live only as long as the job and are gone once the answer is out.
  EXPECT_FALSE(images_left());

  // The server URL came from the configuration; the registration used it.
  const auto claude = nlohmann::json::parse(read(root_ / ".claude.json"));
  EXPECT_EQ(claude["mcpServers"]["kova-tools"]["url"], "http://127.0.0.1:3000/mcp/sales-actions/mcp");
  EXPECT_EQ(claude["mcpServers"]["kova-tools"]["headers"]["Authorization"], "Bearer key-1");
  // mcpPat was null in this call, and no server is registered under this second name.
  EXPECT_FALSE(claude["mcpServers"].contains("kova"));
  const auto job = records().back();
  EXPECT_EQ(job["images"].size(), 2u);  // the folder and the one file in it
}

TEST_F(KelvoChatCommands, ErrorsReachThePageUnchanged) {
  install("claude");
  env_.set("FAKE_CLI_SIGNED_OUT", "1");
  // The program is present but reports that it is signed out, so this failure comes from running
  // it, unlike the next one.
  Answer answer = call("run_kelvo_chat_model", {{"modelName", "kova-local/claude-code"}, {"prompt", "hi"}});
  EXPECT_NE(answer.status, 200);
  ASSERT_TRUE(answer.body.is_string());
  EXPECT_NE(answer.body.get<std::string>().find("Not logged in · Please run /login"), std::string::npos) << answer.body;

  answer = call("run_kelvo_chat_model", {{"modelName", "kova-local/codex"}, {"prompt", "hi"}});
  EXPECT_EQ(answer.body, "Codex CLI is not installed on this desktop.");

  // An image the decoding refuses starts nothing.
  answer = call("run_kelvo_chat_model", {{"modelName", "kova-local/claude-code"},
                                         {"prompt", "hi"},
                                         {"images", {{{"fileId", "a"}, {"dataBase64", "QQ=="}}}}});
  EXPECT_NE(answer.status, 200);
  // This image has no mimeType, and the error names the top-level key images, not the field inside
  // it.
  EXPECT_NE(answer.body.get<std::string>().find("key \"images\""), std::string::npos) << answer.body;
  // The single record belongs to the signed-out run. Neither the missing program nor the refused
  // image added one.
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(KelvoChatCommands, AWexilJobRunsTheWexilAlongPath) {
  env_.set("KOVA_WEXIL_BIN", std::string(KOVA_FAKES_DIR) + "/wexil");
  Answer answer = call("run_kelvo_chat_model", {{"modelName", "kova-local/wexil"}, {"prompt", "hi"}});
  EXPECT_NE(answer.status, 200);
  // The variable points at a working fake, yet the job fails until the same fake is linked into
  // bin_.
  EXPECT_EQ(answer.body, "wexil CLI is not installed on this desktop.");
  install("wexil");
  answer = call("run_kelvo_chat_model", {{"modelName", "kova-local/wexil"}, {"prompt", "hi"}});
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "wexil answer: hi");
}

}  // namespace
}  // namespace kova::app
