#include "local_crm/launcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../support/secret_store_home.hpp"
#include "../support/test_helpers.hpp"
#include "fakes/fake_docker.hpp"
#include "fakes/scripted_http_server.hpp"
#include "local_crm/secrets.hpp"
#include "local_crm/settings.hpp"
#include "support/age.hpp"
#include "support/fs.hpp"
#include "support/secret_store.hpp"

namespace kova::local_crm::launcher {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Reply = test::ScriptedHttpServer::Reply;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Success becomes a fixed text, so one comparison covers both outcomes and a failing test prints
// the actual error.
std::string error_of(const std::expected<void, std::string>& result) { return result ? "<null>" : result.error(); }

class LocalCrm : public ::testing::Test {
 protected:

  fs::path store() const { return home.path() / "data" / "kova-desktop" / "local_crm" / "secrets.age"; }
  // A missing or unreadable store gives an empty map, so tests check the size before they look up
  // a secret.
  support::SecretMap stored() const { return support::load_secret_map(store(), kSecretsPassphrase).value_or(support::SecretMap{}); }

  // Shrunk limits against a health stand-in.
  static LocalCrmLimits limits_for(const test::ScriptedHttpServer& server) {
    // All the limits are well under a second, so a test that runs into the timeout still ends
    // quickly.
    return LocalCrmLimits{server.url() + "/healthz", milliseconds(300), milliseconds(50), milliseconds(400)};
  }

  // Builds the exact arguments docker should receive. Only up gets -d, which makes compose return
  // once the containers are started, so that the health wait can begin.
  json compose(const std::string& subcommand) const {
    json argv = {"compose", "-f", tools.compose_file("docker-compose.twenty-local.yml")};
    argv.push_back(subcommand);
    if (subcommand == "up") argv.push_back("-d");
    return argv;
  }

  // The order matters: home is built from env, so env must come first, and it is destroyed last.
  support::test::ScopedEnv env;
  support::test::SecretStoreHome home{env};
  test::FakeTools tools;
};

TEST_F(LocalCrm, ComposeFileLiesInTheComposeFolder) {
  EXPECT_EQ(compose_file_path(), tools.compose_dir() / "docker-compose.twenty-local.yml");
}

// A refusal, a failing dialog and a dialog program that does not exist all count as no. The health
// server would answer 204, so an install that went ahead by mistake would show up in the records.
TEST_F(LocalCrm, AnythingButYesCancelsBeforeTheStoreOrDockerIsTouched) {
  test::ScriptedHttpServer health({Reply{204}});
  for (const char* mode : {"no", "fail"}) {
    tools.zenity(mode);
    EXPECT_EQ(error_of(local_crm_install_and_start(limits_for(health))), "Installation cancelled.") << mode;
  }
  EXPECT_EQ(error_of(local_crm_install_and_start(limits_for(health), (home.path() / "no-zenity").string())),
            "Installation cancelled.");
  EXPECT_FALSE(fs::exists(store()));
  EXPECT_TRUE(tools.docker_runs().empty());
  EXPECT_TRUE(health.seen().empty());
  // Three installs were tried but only two dialogs ran, since the third was given a path with no
  // program behind it.
  ASSERT_EQ(tools.zenity_runs().size(), 2u);
  EXPECT_EQ(tools.zenity_runs()[0],
            json({"--question", "--icon-name=dialog-warning", "--title=Install local CRM?",
                  "--text=Kova will run 'docker compose up -d' to install and start a local CRM (Twenty CRM). This "
                  "starts local Docker containers on your machine, using their own dedicated database. Continue?",
                  "--no-markup"}));
}

// The secrets are made by the first install and read back by the second, and both docker runs must
// receive the same pair.
TEST_F(LocalCrm, InstallMakesTheSecretsOnceAndHandsThemOnlyThroughTheEnvironment) {
  test::ScriptedHttpServer health({Reply{204}});
  EXPECT_EQ(error_of(local_crm_install_and_start(limits_for(health))), "<null>");
  const auto secrets = stored();
  ASSERT_EQ(secrets.size(), 2u);
  const std::string app = secrets.at("app_secret");
  const std::string postgres = secrets.at("postgres_password");
  EXPECT_EQ(app.size(), 64u);
  EXPECT_NE(app, postgres);

  EXPECT_EQ(error_of(local_crm_install_and_start(limits_for(health))), "<null>");
  EXPECT_EQ(stored(), secrets) << "the second install reuses them";

  const auto runs = tools.docker_runs();
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& run : runs) {
    EXPECT_EQ(run["argv"], compose("up"));
    // Both runs are compared with the pair read after the first install, so a secret made anew for
    // the second run would fail here.
    EXPECT_EQ(run["env"], json({{"TWENTY_LOCAL_APP_SECRET", app}, {"TWENTY_LOCAL_POSTGRES_PASSWORD", postgres}}));
    EXPECT_EQ(run["stdin_empty"], true);
    // Other processes can read a command line, so the secret must not appear among the arguments.
    EXPECT_EQ(run["argv"].dump().find(app), std::string::npos);
  }
  // One request for each install, because the first 204 already ends the wait. The server repeats
  // the last reply of its script, so one entry serves both.
  ASSERT_EQ(health.seen().size(), 2u);
  EXPECT_EQ(health.seen()[0].method, "GET");
  EXPECT_EQ(health.seen()[0].target, "/healthz");
}

TEST_F(LocalCrm, AFailedUpEndsTheInstallWithItsStandardErrorAndNoHealthRequest) {
  test::ScriptedHttpServer health({Reply{204}});
  // The error text is trimmed at both ends: the line break and spaces around the message are gone
  // in the result.
  tools.scenario({{"docker-compose.twenty-local.yml up", {{"stderr", "\n  port 5011 is taken \n"}, {"exit", 1}}}});
  EXPECT_EQ(error_of(local_crm_install_and_start(limits_for(health))), "port 5011 is taken");
  EXPECT_TRUE(health.seen().empty());

  // From here on this second set of tools is in force, and it has no docker. The error is then
  // that of starting the program, and stop reports it in the same words.
  test::FakeTools without_docker({"zenity"});
  EXPECT_EQ(error_of(local_crm_install_and_start(limits_for(health))),
            "Failed to run docker compose: No such file or directory");
  EXPECT_EQ(error_of(local_crm_stop()), "Failed to run docker compose: No such file or directory");
}

// Any status from 200 to 299 ends the wait, which is why one row uses 299. Other statuses and
// dropped connections cost another round, and the request count shows how many rounds were needed.
TEST_F(LocalCrm, TheHealthWaitEndsAtTheFirst2xx) {
  const struct {
    const char* name;
    std::vector<Reply> script;
    std::size_t requests;
  } cases[] = {
      {"204 at once", {{204}}, 1},
      {"503 then 204", {{503}, {204}}, 2},
      {"no answer, then 200", {Reply{.close = true}, {200, "ok"}}, 2},
      {"a redirect is not health", {{302, "", {{"Location", "/healthz"}}}, {299}}, 2},
      {"a 200 whose body never comes", {{.status = 200, .body = "{}", .sent = Reply::Part::head}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedHttpServer health(c.script);
    auto limits = limits_for(health);
    // The short limit of the other tests could run out before the second request on a busy
    // machine, so these rows get ten seconds.
    limits.give_up_after = std::chrono::seconds(10);
    EXPECT_EQ(error_of(wait_for_local_crm_healthy(limits)), "<null>");
    EXPECT_EQ(health.seen().size(), c.requests);
  }
}

TEST_F(LocalCrm, AServerThatStaysUnhealthyTimesOutWithinTheLimitAndOneMoreRound) {
  test::ScriptedHttpServer health({Reply{503}});
  const LocalCrmLimits limits = limits_for(health);
  const auto start = Clock::now();
  EXPECT_EQ(error_of(wait_for_local_crm_healthy(limits)), std::string(kTimeoutText));
  const auto took = Clock::now() - start;
  // It gives up only once more than the limit has passed, and at the latest one request and one pause later.
  EXPECT_GT(took, limits.give_up_after);
  // The last half second is slack for a busy machine. With the fixture's limits the whole bound is
  // 1250 ms.
  EXPECT_LT(took, limits.give_up_after + limits.request_timeout + limits.pause + milliseconds(500));
  const auto seen = health.seen();
  // With fewer than two requests the loop below would compare nothing and pass.
  ASSERT_GE(seen.size(), 2u);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].at - seen[i - 1].at, limits.pause) << "one request at a time, a pause between them";
  }

  EXPECT_EQ(error_of(local_crm_install_and_start(limits)), std::string(kTimeoutText));
  // The single run is the up: a timeout reports the error but does not run down afterwards.
  EXPECT_EQ(tools.docker_runs().size(), 1u) << "the containers are left running";
}

// The silent server never answers, so only the request timeout ends that row. Where the body never
// comes, a status that waited for it would time out and wrongly report false.
TEST_F(LocalCrm, StatusIsTrueOnlyForA2xxAnswer) {
  const struct {
    const char* name;
    Reply reply;
    bool healthy;
  } cases[] = {
      {"204", {204}, true},
      {"200 with a body", {200, "{}"}, true},
      {"503", {503}, false},
      {"302", {302}, false},
      {"a silent server", Reply{.silent = true}, false},
      {"closed unanswered", Reply{.close = true}, false},
      // The status line decides; what should follow it may never come.
      {"a 204 status line alone", {.status = 204, .sent = Reply::Part::status_line}, true},
      {"a 200 whose body never comes", {.status = 200, .body = "{}", .sent = Reply::Part::head}, true},
      {"a 503 whose body never comes", {.status = 503, .body = "down", .sent = Reply::Part::head}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedHttpServer health({c.reply});
    EXPECT_EQ(local_crm_status(limits_for(health)), c.healthy);
  }
  // The server lives only inside the block. Its address is kept, and once the server is gone a
  // connection to it finds nobody listening.
  std::string closed;
  {
    test::ScriptedHttpServer gone({Reply{204}});
    closed = gone.url();
  }
  EXPECT_FALSE(local_crm_status(LocalCrmLimits{closed + "/healthz", milliseconds(300)})) << "nothing listens";
}

// Down is handed the same two variables as up, so a stop with no store yet has to make the secrets
// first and save them.
TEST_F(LocalCrm, StopBeforeAnyInstallMakesTheSecretsAndRunsDown) {
  EXPECT_EQ(error_of(local_crm_stop()), "<null>");
  const auto secrets = stored();
  ASSERT_EQ(secrets.size(), 2u);
  const auto runs = tools.docker_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"], compose("down"));
  EXPECT_EQ(runs[0]["env"], json({{"TWENTY_LOCAL_APP_SECRET", secrets.at("app_secret")},
                                  {"TWENTY_LOCAL_POSTGRES_PASSWORD", secrets.at("postgres_password")}}));
  EXPECT_TRUE(tools.zenity_runs().empty()) << "stopping asks nothing";

  // The error of a failed down is trimmed like that of a failed up.
  tools.scenario({{"docker-compose.twenty-local.yml down", {{"stderr", "  no such project\n"}, {"exit", 1}}}});
  EXPECT_EQ(error_of(local_crm_stop()), "no such project");
}

// All four calls find no store and may try to make the secrets together. If two of them each made
// a pair, one docker run would receive secrets that differ from those in the file.
TEST_F(LocalCrm, AnInstallAndStopsAtOnceHandTheSameSecrets) {
  test::ScriptedHttpServer health({Reply{204}});
  for (int round = 0; round < 3; ++round) {
    // Removing the store makes every round begin with the creation again, and removing docker's
    // record keeps the count to this round: one install and three stops make 4 runs. In the first
    // round neither file need exist, as removing a missing file is no error.
    std::filesystem::remove(store());
    std::filesystem::remove(tools.root() / "docker.jsonl");
    // The explicit launch policy gives each call its own thread; the default could put it off
    // until get and run the calls one after another.
    auto install = std::async(std::launch::async, [&] { return local_crm_install_and_start(limits_for(health)); });
    std::vector<std::future<std::expected<void, std::string>>> stops;
    for (int i = 0; i < 3; ++i) stops.push_back(std::async(std::launch::async, [] { return local_crm_stop(); }));
    EXPECT_EQ(error_of(install.get()), "<null>");
    for (auto& stop : stops) EXPECT_EQ(error_of(stop.get()), "<null>");
    const auto runs = tools.docker_runs();
    ASSERT_EQ(runs.size(), 4u);
    for (const auto& run : runs) {
      EXPECT_EQ(run["env"], json({{"TWENTY_LOCAL_APP_SECRET", stored().at("app_secret")},
                                  {"TWENTY_LOCAL_POSTGRES_PASSWORD", stored().at("postgres_password")}}));
    }
  }
}

// A store that cannot be read is reported and not replaced, since new secrets would overwrite
// whatever the file still held.
TEST_F(LocalCrm, ADamagedStoreIsTheErrorAndNothingRuns) {
  fs::create_directories(store().parent_path());
  ASSERT_TRUE(support::atomic_write(store(), "garbage", 0600));
  test::ScriptedHttpServer health({Reply{204}});
  // Both calls finish before the first pass of the loop, install first, so each meets the same
  // damaged file.
  for (const auto& result : {local_crm_install_and_start(limits_for(health)), local_crm_stop()}) {
    EXPECT_TRUE(error_of(result).starts_with("Failed to read encrypted secrets file: ")) << error_of(result);
  }
  // The file still holds exactly what was written, so neither call repaired or overwrote it.
  EXPECT_EQ(support::read_file(store()).value_or(""), "garbage");
  EXPECT_TRUE(tools.docker_runs().empty());
  EXPECT_TRUE(health.seen().empty());
}

TEST_F(LocalCrm, OpenHandsTheAddressToTheOpener) {
  // Success here means only that the opener was started, not that it has finished.
  EXPECT_EQ(error_of(local_crm_open()), "<null>");
  // The opener is not waited for; its record appears once it has run.
  for (int i = 0; i < 200 && tools.opened().empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
  // The wait above allows 200 pauses of 10 ms, about two seconds, for the record to appear; if it
  // never does, this comparison fails.
  EXPECT_EQ(tools.opened(), std::vector<json>{json({"http://localhost:5011"})});

  // A missing opener is still noticed although it is not waited for, because starting it already
  // fails.
  test::FakeTools without_opener({"docker", "zenity"});
  EXPECT_EQ(error_of(local_crm_open()), "Failed to open browser: No such file or directory");
}

}  // namespace
}  // namespace kova::local_crm::launcher
