/*
 * Runs whole chat jobs through run_kelvo_chat_model against fake command line programs and checks
 * three things: the answer, the progress chunks forwarded meanwhile, and what the programs
 * recorded about their own start. A test shapes the fakes with scenario steps or environment
 * variables, builds a request and passes it to run(), which folds success and failure into one
 * string. Chunks and records pile up within a test, so one that runs several jobs clears chunks_
 * or picks records by index. Every call of run() also checks that no image folder is left.
 */
#include "kelvo_chat_cli/job.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "chat_env.hpp"
#include "support/base64.hpp"

namespace kova::kelvo_chat_cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

class Job : public test::ChatEnv {
 protected:
  void SetUp() override {
    ChatEnv::SetUp();
    for (const char* name : {"codex", "claude", "wexil"}) install(name);
    context_.server_url = "http://127.0.0.1:3000";
    // Events are checked as they arrive, so each job that keeps this callback also confirms the
    // event name and that the payload holds nothing besides the chunk.
    context_.emit = [this](std::string_view event, const nlohmann::ordered_json& payload) {
      EXPECT_EQ(event, "kelvo-chat-progress");
      EXPECT_EQ(payload.size(), 1u);
      chunks_.push_back(payload.at("chunk").get<std::string>());
    };
  }

  // A failure comes back with "ERROR: " in front, so a single comparison covers outcome and text.
  // What this process prints to stderr during the job goes to warnings_.
  std::string run(KelvoChatRequest request) {
    ::testing::internal::CaptureStderr();
    auto answer = run_kelvo_chat_model(request, context_);
    warnings_ = ::testing::internal::GetCapturedStderr();
    // No job leaves its images behind, whatever its outcome.
    EXPECT_EQ(image_folders(), 0u) << request.model_name;
    return answer ? *answer : "ERROR: " + answer.error();
  }

  // The remaining fields stay empty. Tests that need images or tokens assign them afterwards.
  static KelvoChatRequest request(std::string model, std::string prompt) { return {std::move(model), std::move(prompt), {}, {}, {}}; }
  // The content is ten bytes long, because the hex escape ends at "P" and counts as one. The
  // Claude image test relies on that size, and on "cat.png" becoming the stem "catpng".
  static std::vector<KelvoImageInput> one_image() {
    return {{"cat.png", support::base64_encode("\x89PNG-bytes"), "image/png"}};
  }

  KelvoChatContext context_;
  std::vector<std::string> chunks_;
  std::string warnings_;
};

TEST_F(Job, ABlankPromptStartsNothing) {
  auto r = request("kova-local/codex", " \t\u3000\n");
  r.images = one_image();
  EXPECT_EQ(run(r), "ERROR: Kelvo chat job did not include a prompt.");
  EXPECT_TRUE(records().empty());
  EXPECT_FALSE(fs::exists(images_root()));
}

TEST_F(Job, ModelAndPromptAreTrimmedAndTheAnswerParsed) {
  EXPECT_EQ(run(request("  kova-local/codex\n", "  hello  ")), "codex answer: hello");
  const auto record = records().at(0);
  // The prompt is the last argument, already trimmed.
  EXPECT_EQ(record["argv"].back(), "hello");
  EXPECT_EQ(record["cwd"], home().native());
  EXPECT_FALSE(record["stdin_pipe"]);  // stdin is /dev/null: codex reads a pipe to its end
  EXPECT_EQ(run(request("kova-local/claude-code", "hi")), "claude answer: hi");
  EXPECT_EQ(run(request("kova-local/wexil", "hi")), "wexil answer: hi");
}

TEST_F(Job, EveryClaudeAndCodexLineIsAnEventWexilsAreNot) {
  // The pause separates "bye" from the answer's output, so it is reliably read last. Five chunks
  // result: two stderr lines and three JSON lines.
  scenario({{{"err", "warming up\r\n"}}, {{"answer", "done"}}, {{"sleep", 0.2}}, {{"err", "bye"}}});
  EXPECT_EQ(run(request("kova-local/claude-code", "hi")), "done");
  // Lines of one stream keep their order; the two streams meet in the order they were read.
  ASSERT_EQ(chunks_.size(), 5u);
  // The place of this line among the stdout lines is not fixed, so it is only searched for. Its
  // "\r\n" has become "\n".
  EXPECT_NE(std::find(chunks_.begin(), chunks_.end(), "warming up\n"), chunks_.end());
  EXPECT_EQ(chunks_.back(), "bye\n");
  std::vector<std::string> types;
  for (const auto& chunk : chunks_) {
    // Stderr lines are plain text and would make the parser throw, so only chunks that look like
    // objects are parsed.
    if (chunk.starts_with("{")) types.push_back(json::parse(chunk)["type"]);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"system", "assistant", "result"}));

  chunks_.clear();
  EXPECT_EQ(run(request("kova-local/codex", "hi")), "done");
  // codex also says on stderr that it read its stdin.
  EXPECT_EQ(chunks_.size(), 8u);
  EXPECT_NE(std::find(chunks_.begin(), chunks_.end(), "Reading additional input from stdin...\n"), chunks_.end());

  chunks_.clear();
  // Wexil's stderr is not forwarded, and text on it does not turn a successful run into a failure.
  env_.set("FAKE_WEXIL_STDERR", "a wexil warning\n");
  EXPECT_EQ(run(request("kova-local/wexil", "hi")), "wexil answer: hi");
  EXPECT_TRUE(chunks_.empty());
}

TEST_F(Job, AClaudeJobWithAnImage) {
  auto r = request("kova-local/claude-code", "what is this?");
  r.images = one_image();
  const std::string answer = run(r);
  const auto record = records().at(0);
  const auto argv = record["argv"].get<std::vector<std::string>>();
  ASSERT_EQ(argv.size(), 9u);
  EXPECT_EQ(argv[0], "--add-dir");
  // The folder's name differs from job to job, so it is read back from the arguments and the file
  // path is built from it.
  const fs::path dir = argv[1];
  EXPECT_EQ(dir.parent_path(), images_root());
  const std::string file = (dir / "catpng.png").native();
  // Claude gets its images in two places: --add-dir names the folder, and the prompt text lists
  // the files after a blank line.
  EXPECT_EQ(argv[8], "what is this?\n\nThe user attached these images (local copies you can open with your Read tool): " + file);
  EXPECT_EQ(answer, "claude answer: " + argv[8]);
  // The program saw the folder and the bytes while it ran; they are gone now.
  EXPECT_EQ(record["images"][dir.native()]["mode"], "0o700");
  EXPECT_EQ(record["images"][file]["mode"], "0o600");
  EXPECT_EQ(record["images"][file]["size"], 10);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Job, ACodexJobWithImagesAndTokens) {
  auto r = request("kova-local/codex", "-describe");
  r.images = one_image();
  // The same id with another type needs no position suffix. Names clash only with their extension
  // included, so "catpng.png" and "catpng.gif" can stand side by side.
  r.images->push_back({"cat.png", support::base64_encode("GIF89a"), "image/gif"});
  r.mcp_api_key = "key-1";
  r.mcp_pat = "pat-1";
  EXPECT_EQ(run(r), "codex answer: -describe");
  const auto job = records().back();
  EXPECT_EQ(job["KOVA_PAT"], "pat-1");
  EXPECT_EQ(job["KOVA_MCP_TOKEN"], "key-1");
  ASSERT_EQ(job["images"].size(), 2u);
  for (const auto& [path, facts] : job["images"].items()) {
    EXPECT_EQ(facts["mode"], "0o600") << path;
    EXPECT_TRUE(path.ends_with("catpng.png") || path.ends_with("catpng.gif")) << path;
  }
  const auto argv = job["argv"].get<std::vector<std::string>>();
  // The prompt starts with "-" and would be read as an option. The "--" just before it ends option
  // parsing.
  EXPECT_EQ(argv[argv.size() - 2], "--");
  EXPECT_EQ(warnings_, "");
}

TEST_F(Job, AWexilJobRegistersItsServerBeforeItRuns) {
  auto r = request("kova-local/wexil", "hi");
  r.mcp_api_key = "key-1";
  r.images = one_image();
  // The trailing slash must not double up: the URL expected below has a single "/" before "mcp".
  context_.server_url = "http://127.0.0.1:3000/";
  EXPECT_EQ(run(r), "wexil answer: hi");
  const auto seen = json_lines(root_ / "wexil-config.jsonl").at(0);
  // The config is recorded as text inside a JSON record, so it has to be parsed a second time.
  ASSERT_TRUE(seen["content"].is_string());
  const auto config = json::parse(seen["content"].get<std::string>());
  EXPECT_EQ(config["mcp"]["kova-tools"]["url"], "http://127.0.0.1:3000/mcp/sales-actions/mcp");
  EXPECT_EQ(config["mcp"]["kova-tools"]["headers"]["Authorization"], "Bearer key-1");
}

TEST_F(Job, FailuresAnswerStderrThenStdoutThenTheStatus) {
  const struct {
    const char* name;
    std::vector<json> steps;
    const char* answer;
  } cases[] = {
      {"stderr wins", {{{"out", "partial answer\n"}}, {{"err", "  bad flag  \n"}}, {{"exit", 2}}}, "ERROR: bad flag"},
      {"then stdout", {{{"out", "\n only out \n"}}, {{"exit", 4}}}, "ERROR: only out"},
      {"then the status", {{{"exit", 1}}}, "ERROR: kova-local/claude-code exited with status: exit status: 1"},
      {"a signal", {{{"signal", 9}}}, "ERROR: kova-local/claude-code exited with status: signal: 9 (SIGKILL)"},
      {"invalid lines are no text", {{{"err_hex", "ff0a"}}, {{"exit", 3}}},
       "ERROR: kova-local/claude-code exited with status: exit status: 3"},
      {"success without an answer", {{{"out", "{}\n"}}},
       "ERROR: Claude completed without an assistant response or a generated image result."},
  };
  // The first source with text after trimming becomes the error: stderr, then stdout, then the
  // exit status. The byte ff cannot occur in UTF-8, so that line counts as no text and the status
  // is used. A zero exit is still an error when the output holds no answer.
  for (const auto& c : cases) {
    std::string text;
    for (const auto& step : c.steps) text += step.dump() + "\n";
    test::write_text(root_ / "scenario.jsonl", text);
    env_.set("FAKE_CLI_SCENARIO", (root_ / "scenario.jsonl").native());
    auto r = request("kova-local/claude-code", "hi");
    // With an image attached, run() also checks the clean-up for each of these failures.
    r.images = one_image();
    EXPECT_EQ(run(r), c.answer) << c.name;
  }
}

TEST_F(Job, NotSignedIn) {
  env_.set("FAKE_CLI_SIGNED_OUT", "1");
  const std::string claude = run(request("kova-local/claude-code", "hi"));
  // Claude reports the missing login as a JSON object, which is passed on whole as the error, so
  // only telling fragments are compared.
  EXPECT_TRUE(claude.starts_with("ERROR: {")) << claude;
  EXPECT_NE(claude.find("Not logged in · Please run /login"), std::string::npos) << claude;
  EXPECT_NE(claude.find("\"is_error\": true"), std::string::npos) << claude;
  // Stderr is not filtered: the notice about reading stdin stays in front of the actual error.
  EXPECT_EQ(run(request("kova-local/codex", "hi")),
            "ERROR: Reading additional input from stdin...\nError: Not logged in. Run `codex login` or set CODEX_API_KEY.");
}

TEST_F(Job, RunnerFailuresAndTheirCleanUp) {
  // The fake answers at once and then sleeps for 30 seconds. An answer already received does not
  // save a job that runs past its limit.
  context_.limit = 1s;
  scenario({{{"answer", "early"}}, {{"sleep", 30}}});
  auto r = request("kova-local/claude-code", "hi");
  r.images = one_image();
  EXPECT_EQ(run(r), "ERROR: Kelvo chat CLI timed out after 1 seconds");
  EXPECT_EQ(chunks_.size(), 3u);  // forwarded before the kill

  // The normal limit is put back so that the next failure can only come from the output cap.
  context_.limit = kKelvoChatLimit;
  context_.runner.output_cap = 1000;
  scenario({{{"lines", 100}}});
  EXPECT_EQ(run(r), "ERROR: Kelvo chat CLI output exceeded 1000 bytes");

  // The length is given because a plain literal would end at the NUL. Program arguments end at a
  // NUL as well, so the prompt would reach the program as "a"; the job fails to start instead.
  r.prompt = std::string("a\0b", 3);
  EXPECT_EQ(run(r), "ERROR: Failed to start kelvo chat CLI: A program argument contains a NUL character");
  r = request("kova-local/codex", "hi");
  r.mcp_api_key = std::string("k\0ey", 4);
  r.images = one_image();
  // The error names the variable but does not show the key.
  EXPECT_EQ(run(r), "ERROR: Failed to start kelvo chat CLI: Invalid environment variable \"KOVA_MCP_TOKEN\"");

  r = request("kova-local/other", "hi");
  r.images = one_image();
  EXPECT_EQ(run(r), "ERROR: Unsupported kelvo chat model: kova-local/other");
}

TEST_F(Job, TheLimitHoldsWhileThePagesAreBehind) {
  // The pages take nothing: every wait for them lasts as long as the job lets it (a wait without an end is cut
  // short, so it fails the test instead of hanging it).
  std::vector<std::chrono::steady_clock::time_point> waited_until;
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  // The callback receives the latest moment it may wait for and records it, so the test can
  // compare the deadlines afterwards.
  context_.wait_for_room = [&](std::chrono::steady_clock::time_point until) {
    waited_until.push_back(until);
    std::this_thread::sleep_until(std::min(until, give_up));
  };
  context_.limit = 1s;
  // The first wait uses up the whole second. Later waits get a moment that has already passed and
  // return at once, so 50 lines do not add up to 50 waits.
  scenario({{{"lines", 50}}, {{"sleep", 30}}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(request("kova-local/claude-code", "hi")), "ERROR: Kelvo chat CLI timed out after 1 seconds");
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_LT(answered - started, 6s) << "the job outlived its limit while it waited";
  ASSERT_FALSE(waited_until.empty());
  EXPECT_EQ(waited_until.size(), chunks_.size()) << "one wait after each line";
  // Equal values mean that the deadline is fixed once per job. If it were counted anew from each
  // line, every line could extend the job by another second.
  EXPECT_EQ(std::count(waited_until.begin(), waited_until.end(), waited_until.front()), std::ssize(waited_until))
      << "every wait ends when the limit does";
  // A wait without a real end would carry a time far in the future. The sleep is cut short by
  // give_up, so only this comparison would reveal it.
  EXPECT_LT(waited_until.front(), answered);
}

TEST_F(Job, AJobThatThrowsIsATaskFailure) {
  // The exception is thrown inside the job and must come back as an error text. The attached image
  // lets run() check that the folder is removed on this path too.
  context_.find_wexil = []() -> std::optional<fs::path> { throw std::runtime_error("lookup broke"); };
  auto r = request("kova-local/wexil", "hi");
  r.images = one_image();
  EXPECT_EQ(run(r), "ERROR: Kelvo chat task failed: lookup broke");

  // A page that cannot take an event does not stop the job.
  context_.emit = [](std::string_view, const nlohmann::ordered_json&) { throw std::runtime_error("no page"); };
  EXPECT_EQ(run(request("kova-local/codex", "hi")), "codex answer: hi");
}

TEST_F(Job, WorkingDirectoryFallsBackToTheCurrentOne) {
  env_.set("HOME", (root_ / "missing-home").native());
  const fs::path before = fs::current_path();
  // The job has to see root_ as the current folder, so the switch happens before run() and is
  // undone before the checks.
  fs::current_path(root_);
  const std::string answer = run(request("kova-local/codex", "hi"));
  fs::current_path(before);
  EXPECT_EQ(answer, "codex answer: hi");
  EXPECT_EQ(records().at(0)["cwd"], root_.native());
}

TEST_F(Job, TheBridgeDescriptorReachesTheProgramWhileItExists) {
  run(request("kova-local/codex", "hi"));
  test::write_text(descriptor(), "{\"port\": 1}");
  run(request("kova-local/claude-code", "hi"));
  const auto seen = records();
  // The descriptor file is looked for at each job. The first runs before it exists and sees no
  // variable, the second gets the path and not the content.
  EXPECT_TRUE(seen.at(0)["KOVA_DESKTOP_BRIDGE_DESCRIPTOR"].is_null());
  EXPECT_EQ(seen.at(1)["KOVA_DESKTOP_BRIDGE_DESCRIPTOR"], descriptor().native());
}

}  // namespace
}  // namespace kova::kelvo_chat_cli
