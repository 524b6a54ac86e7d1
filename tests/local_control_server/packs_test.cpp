/*
 * Checks how a pack name becomes a series of docker compose runs, first by direct calls and then
 * over HTTP. FakeTools takes the place of docker: a test gives it a scenario keyed by compose file
 * and command, installs a pack, and reads the recorded runs back. The route tests build on the
 * same fixture and add a live bridge, so they can compare the JSON answer with what was really
 * run. The compose folder lookup is tested separately through the environment.
 */
#include "local_control_server/packs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../support/test_helpers.hpp"
#include "bridge_client.hpp"
#include "fakes/fake_docker.hpp"
#include "local_control_server/server.hpp"
#include "support/age.hpp"
#include "support/secret_store.hpp"

namespace kova::local_control_server {
namespace {

using nlohmann::json;

// Folds both outcomes into one text so that a single comparison covers them. The marker around a
// success keeps it from passing as an error with the same words, and a failure message shows the
// unexpected output.
std::string error_of(const std::expected<std::string, std::string>& result) {
  return result ? "<succeeded: " + *result + ">" : result.error();
}

class Packs : public ::testing::Test {
 protected:
  json up(const std::string& file) const {
    return json{"compose", "-f", tools.compose_file(file), "up", "-d"};
  }
  std::vector<json> argvs() const {
    std::vector<json> out;
    for (const auto& run : tools.docker_runs()) out.push_back(run["argv"]);
    return out;
  }

  kova::test::FakeTools tools;
};

TEST_F(Packs, EachPackRunsItsFilesInOrderFromTheComposeFolder) {
  const struct {
    const char* pack;
    std::vector<std::string> files;
  } cases[] = {
      {"core", {"docker-compose.yml"}},
      {"flows", {"docker-compose.flowise.yml"}},
      {"social", {"docker-compose.postiz.yml", "docker-compose.kitsune.yml"}},
      {"chatdev", {"docker-compose.chatdev.yml"}},
      {"training", {"docker-compose.unsloth.yml"}},
  };
  json scenario = json::object();
  for (const auto& c : cases) {
    // Each output is padded with white space on both sides, while the expected text has none,
    // which shows that every run is trimmed before the outputs are joined.
    for (const auto& file : c.files) scenario[file + " up"] = {{"stdout", "\n  started " + file + " \t\n"}};
  }
  tools.scenario(scenario);
  // Records pile up across packs, so this marks where the current pack's runs begin.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pack);
    auto output = install_pack_internal(c.pack);
    std::string joined;
    // Puts a line break between outputs but not before the first; "social" gives two lines, postiz
    // and then kitsune.
    for (const auto& file : c.files) joined += (joined.empty() ? "" : "\n") + ("started " + file);
    EXPECT_EQ(error_of(output), "<succeeded: " + joined + ">");
    const auto runs = tools.docker_runs();
    // Has to be fatal, because the loop below indexes the records up to this count.
    ASSERT_EQ(runs.size(), seen + c.files.size());
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const json& run = runs[seen + i];
      EXPECT_EQ(run["argv"], up(c.files[i]));
      EXPECT_EQ(run["cwd"], std::filesystem::current_path().string()) << "the working directory is inherited";
      EXPECT_EQ(run["stdin_empty"], true);
      EXPECT_EQ(run["env"], json::object()) << "a pack run is handed no TWENTY_* variable";
    }
    seen = runs.size();
  }
}

// Empty outputs still take part in the join: two of them with one separator give a single line
// break, and the joined text is not trimmed again.
TEST_F(Packs, ComposeRunsThatPrintNothingJoinToALineBreak) {
  // The stand-in's default: progress on standard error only.
  EXPECT_EQ(error_of(install_pack_internal("social")), "<succeeded: \n>");
  EXPECT_EQ(argvs(), (std::vector<json>{up("docker-compose.postiz.yml"), up("docker-compose.kitsune.yml")}));
}

// Only standard error becomes the message, even when it is empty and standard output has text. In
// the row with invalid bytes, ff and c3 each turn into one replacement character, 28 stays as "("
// and the final 0a is trimmed.
TEST_F(Packs, AFailedRunEndsThePackWithItsTrimmedStandardError) {
  const struct {
    const char* name;
    json failing;
    std::string error;
  } cases[] = {
      {"exit status 1", {{"stderr", "\n pull access denied \n\n"}, {"stdout", "ignored"}, {"exit", 1}},
       "pull access denied"},
      {"another status", {{"stderr", "no such service"}, {"exit", 17}}, "no such service"},
      {"invalid bytes replaced", {{"stderr", " bad:"}, {"stderr_hex", "ff c3 28 0a"}, {"exit", 1}},
       "bad:\xEF\xBF\xBD\xEF\xBF\xBD("},
      {"nothing on standard error", {{"exit", 1}}, ""},
      {"white space only", {{"stderr", " \n\t "}, {"exit", 2}}, ""},
      {"killed by a signal", {{"stderr", "interrupted\n"}, {"signal", 9}}, "interrupted"},
      {"a signal after output", {{"stdout", "done"}, {"signal", 15}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the records of the previous row, so argvs() below holds this row's runs alone.
    std::filesystem::remove(tools.root() / "docker.jsonl");
    tools.scenario({{"docker-compose.postiz.yml up", c.failing}});
    EXPECT_EQ(error_of(install_pack_internal("social")), c.error);
    EXPECT_EQ(argvs(), std::vector<json>{up("docker-compose.postiz.yml")}) << "the second file is not run";
  }
}

TEST_F(Packs, OutputIsDecodedTrimmedAndCapped) {
  // The byte 80 is not valid UTF-8 by itself and becomes a replacement character; the space before
  // it is inside the text by then and survives the trim. The two fills of 3 MiB go past the cap,
  // one on each stream.
  tools.scenario({{"docker-compose.yml up", {{"stdout", "  ok "}, {"stdout_hex", "80 0a"}}},
                  {"docker-compose.flowise.yml up", {{"stdout_fill", 3 << 20}}},
                  {"docker-compose.chatdev.yml up", {{"stderr_fill", 3 << 20}, {"exit", 1}}}});
  EXPECT_EQ(error_of(install_pack_internal("core")), "<succeeded: ok \xEF\xBF\xBD>");
  auto flows = install_pack_internal("flows");
  // Shows only the start of the error, which could be as long as the cap.
  ASSERT_TRUE(flows.has_value()) << flows.error().substr(0, 200);
  EXPECT_EQ(*flows, std::string(kComposeOutputCap, 'x')) << "the rest is read and dropped, so the run ends";
  auto chatdev = install_pack_internal("chatdev");
  ASSERT_FALSE(chatdev.has_value());
  EXPECT_EQ(chatdev.error(), std::string(kComposeOutputCap, 'x'));
}

// The name is not trimmed, case-folded or matched by prefix. The error repeats it byte for byte,
// including the line break and the invalid byte ff.
TEST_F(Packs, NamesMatchExactlyAndAnUnknownOneRunsNothing) {
  for (const char* name : {"Core", "CORE", " core", "core ", "core\n", "", "socia", "social,core", "core\xFF"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(install_pack_internal(name)), "Unknown install pack: " + std::string(name));
  }
  EXPECT_TRUE(tools.docker_runs().empty());
}

TEST(PacksWithoutDocker, AMissingDockerGivesTheSystemsText) {
  // Only zenity is provided here, so docker cannot be found and starting it fails before there is
  // any exit status or output.
  kova::test::FakeTools tools({"zenity"});
  EXPECT_EQ(error_of(install_pack_internal("core")), "Failed to run docker compose: No such file or directory");
}

TEST(ComposeDir, TheEnvironmentNamesItOnlyWithAnAbsolutePath) {
  support::test::ScopedEnv env;
  env.unset("KOVA_COMPOSE_DIR");
  // The build's folder, used as written: its ".." parts stay.
  EXPECT_EQ(compose_dir().native(), KOVA_COMPOSE_DIR_BUILT);
  // None of these is absolute, "~/compose" included, since the tilde is expanded by a shell and
  // not by a path. Each one falls back to the build's folder without an error.
  for (const char* ignored : {"", "relative/compose", "./compose", "~/compose"}) {
    env.set("KOVA_COMPOSE_DIR", ignored);
    EXPECT_EQ(compose_dir().native(), KOVA_COMPOSE_DIR_BUILT) << ignored;
  }
  // An absolute value is taken as written; comparing the native text would reveal it if the ".."
  // were resolved.
  env.set("KOVA_COMPOSE_DIR", "/srv/compose/../stacks");
  EXPECT_EQ(compose_dir().native(), "/srv/compose/../stacks");
}

// The route, through a real bridge started in-process.
class PackRoute : public Packs {
 protected:
  void SetUp() override {
    // The data folders must point into the temporary directory before the bridge starts, so that
    // it does not use the real ones of the user running the tests.
    env.set("HOME", (home.path() / "home").string());
    env.set("XDG_DATA_HOME", (home.path() / "data").string());
    // A low work factor keeps the secret store quick to write; TearDown puts the default back for
    // the tests that follow.
    support::set_secret_store_work_factor(2);
    StartOptions options;
    options.log = [](const std::string&) {};
    bridge = start_bridge(std::move(options));
    ASSERT_NE(bridge, nullptr);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so the bridge may be null
    // here.
    if (bridge) bridge->stop();
    support::set_secret_store_work_factor(support::kAgeDefaultWorkFactor);
  }

  test::Reply post(const std::string& body) const {
    return test::exchange(bridge->port(),
                          test::Outgoing{.method = "POST",
                                         .target = "/install-pack",
                                         .headers = {{"Authorization", "Bearer " + bridge->state().token->value},
                                                     {"Content-Type", "application/json"}},
                                         .body = body});
  }

  // Destruction runs in reverse: the bridge goes first, then the environment is restored, and the
  // folder is removed last.
  support::test::TempDir home;
  support::test::ScopedEnv env;
  std::unique_ptr<Bridge> bridge;
};

// A pack that fails and a name that is unknown both answer 400 with the same JSON shape, where
// output or error is null. For "social" only postiz prints, so the join with kitsune's empty
// output leaves a line break at the end. The escaped name comes back as plain UTF-8 with its quote
// escaped again.
TEST_F(PackRoute, AnswersTheOutcomeAndNeverAsks) {
  tools.scenario({{"docker-compose.postiz.yml up", {{"stdout", "postiz up\n"}}},
                  {"docker-compose.unsloth.yml up", {{"stderr", "no space left\n"}, {"exit", 1}}}});
  const struct {
    const char* body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"pack_name":"social"})", 200, R"({"success":true,"output":"postiz up\n","error":null})"},
      {R"({"extra":[1,{"a":null}],"pack_name":"social"})", 200,
       R"({"success":true,"output":"postiz up\n","error":null})"},
      {R"({"pack_name":"training"})", 400, R"({"success":false,"output":null,"error":"no space left"})"},
      {R"({"pack_name":"Core"})", 400, R"({"success":false,"output":null,"error":"Unknown install pack: Core"})"},
      {R"({"pack_name":"\u00e9\"x"})", 400,
       "{\"success\":false,\"output\":null,\"error\":\"Unknown install pack: \xC3\xA9\\\"x\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const test::Reply reply = post(c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, c.answer);
  }
  // Two "social" requests with two files each and one "training" request make 5; the unknown names
  // add none.
  EXPECT_EQ(tools.docker_runs().size(), 5u);
  EXPECT_TRUE(tools.zenity_runs().empty()) << "the route shows no dialog";
}

// A body of the wrong shape gets 422 and a plain text message, unlike the JSON answer for a failed
// install. The column is where parsing stopped: in the first row the 5 is the 14th character, and
// the duplicate is noticed at column 31, where the second key ends.
TEST_F(PackRoute, ABodyThatIsNoRequestNeverReachesTheInstall) {
  const struct {
    const char* body;
    std::string answer;
  } cases[] = {
      {R"({"pack_name":5})",
       "Failed to deserialize the JSON body into the target type: pack_name: invalid type: integer `5`, expected a "
       "string at line 1 column 14"},
      {"{}", "Failed to deserialize the JSON body into the target type: missing field `pack_name` at line 1 column 2"},
      {R"({"pack_name":"core","pack_name":"core"})",
       "Failed to deserialize the JSON body into the target type: duplicate field `pack_name` at line 1 column 31"},
      {R"({"pack_name":null})",
       "Failed to deserialize the JSON body into the target type: pack_name: invalid type: null, expected a string "
       "at line 1 column 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const test::Reply reply = post(c.body);
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(reply.body, c.answer);
  }
  EXPECT_TRUE(tools.docker_runs().empty());
  EXPECT_TRUE(tools.zenity_runs().empty());
}

TEST_F(PackRoute, ConcurrentRequestsRunSideBySide) {
  tools.scenario({{"*", {{"delay", 1.0}}}});
  // The async policy gives each request its own thread; a deferred call would only start at get(),
  // one after the other.
  auto first = std::async(std::launch::async, [&] { return post(R"({"pack_name":"core"})"); });
  auto second = std::async(std::launch::async, [&] { return post(R"({"pack_name":"flows"})"); });
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  // Each run waits a second before it ends; the second started before the first had ended.
  const auto runs = tools.docker_runs();
  ASSERT_EQ(runs.size(), 2u);
  // Runs made in turn would start at least 1.0 second apart, so a gap below 0.9 shows an overlap.
  // The absolute value allows either request to be recorded first.
  EXPECT_LT(std::abs(runs[0]["t"].get<double>() - runs[1]["t"].get<double>()), 0.9);
}

}  // namespace
}  // namespace kova::local_control_server
