// The pack, local CRM and sales-agent commands as a page call reaches them through the command table, with
// stand-ins for docker, zenity and the opener first on PATH.
#include "app/dispatch.hpp"
#include "fakes/fake_docker.hpp"
#include "fakes/page_call.hpp"
#include "support/age.hpp"
#include "support/secret_store.hpp"
#include "support/test_env.hpp"

#include <chrono>
#include <thread>

namespace kova::app {
namespace {

using nlohmann::json;

class BusinessTools : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    support::set_secret_store_work_factor(2);
  }
  void TearDown() override {
    support::set_secret_store_work_factor(support::kAgeDefaultWorkFactor);
    TempHome::TearDown();
  }

  test::Answer call(const std::string& command, const Json& args = Json::object()) {
    return test::page_call(state, host, command, args).value_or(test::Answer{-1, "not in the table"});
  }

  core::ConfigState state{false};
  test::FakeHost host;
  test::FakeTools tools;
};

TEST_F(BusinessTools, InstallPackAsksOnlyForAKnownPackAndInstallsOnlyAfterYes) {
  tools.scenario({{"docker-compose.yml up", {{"stdout", " core is up \n"}}}});
  EXPECT_EQ(call("install_pack", {{"packName", "Core"}}), (test::Answer{400, R"("Unknown install pack: Core")"}));
  EXPECT_TRUE(tools.zenity_runs().empty()) << "an unknown pack is refused before any dialog";

  const struct {
    const char* zenity;  // a mode of the stand-in, or null for no zenity on PATH
    test::Answer answer;
  } cases[] = {
      {"yes", {200, R"("core is up")"}},
      {"no", {400, R"("Installation cancelled.")"}},
      {"fail", {400, R"("Installation cancelled.")"}},
      {nullptr, {400, R"("Installation cancelled.")"}},
  };
  std::size_t installs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zenity ? c.zenity : "missing");
    if (c.zenity) tools.zenity(c.zenity);
    if (!c.zenity) std::filesystem::remove(tools.bin() / "zenity");
    EXPECT_EQ(call("install_pack", {{"packName", "core"}}), c.answer);
    installs += c.answer.status == 200;
    EXPECT_EQ(tools.docker_runs().size(), installs);
  }
  ASSERT_EQ(tools.zenity_runs().size(), 3u);
  EXPECT_EQ(tools.zenity_runs()[0],
            json({"--question", "--icon-name=dialog-warning", "--title=Install local services?",
                  "--text=Kova will run 'docker compose up -d' to install and start the 'core' pack. This starts "
                  "local Docker containers on your machine. Continue?",
                  "--no-markup"}));
  EXPECT_EQ(call("install_pack", {{"packName", 5}}).status, 400) << "a non-text name is refused by the decoding";
}

// The synchronous commands whose work lasts minutes hand it to a task: the call returns to the main thread at
// once and is answered when the work ends.
TEST_F(BusinessTools, InstallPackAndStopAreAnsweredFromATask) {
  tools.scenario({{"*", {{"delay", 1.0}, {"stdout", "done"}}}});
  for (const auto& [command, args, body] :
       {std::tuple{"install_pack", Json{{"packName", "chatdev"}}, R"("done")"},
        std::tuple{"local_crm_stop", Json::object(), "null"}}) {
    SCOPED_TRACE(command);
    auto [held, future] = test::start_page_call(state, host, command, args);
    ASSERT_TRUE(held);
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the dispatch returned before the compose run ended";
    EXPECT_EQ(test::answer_of(std::move(future)), (test::Answer{200, body}));
  }
  const auto runs = tools.docker_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1]["argv"], json({"compose", "-f", tools.compose_file("docker-compose.twenty-local.yml"), "down"}));
}

TEST_F(BusinessTools, TheLocalCrmAndSalesAgentCommandsAnswer) {
  tools.zenity("no");
  EXPECT_EQ(call("local_crm_install_and_start"), (test::Answer{400, R"("Installation cancelled.")"}));
  EXPECT_EQ(call("local_crm_open"), (test::Answer{200, "null"}));
  for (int i = 0; i < 200 && tools.opened().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(tools.opened(), std::vector<json>{json({"http://localhost:5011"})});
  EXPECT_EQ(call("sales_agent_run_once"),
            (test::Answer{400, R"("No Kova Personal Access Token configured. Add one in Settings first.")"}));
  // Whatever listens on the CRM's port here, the status is a boolean and never an error.
  const test::Answer status = call("local_crm_status");
  EXPECT_EQ(status.status, 200);
  EXPECT_TRUE(status.body == "true" || status.body == "false") << status.body;
}

}  // namespace
}  // namespace kova::app
