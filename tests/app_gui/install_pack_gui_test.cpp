// A built-in page of window "main" installs a pack in the real application: the user's Yes and a compose run that
// takes two seconds, while a main-loop timer keeps ticking, so the windows never freeze (needs a display: run under
// Xvfb).
#include "app/run.hpp"
#include "framework/application.hpp"
#include "framework/main_thread.hpp"
#include "framework/tasks.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

extern "C" void kova_pages_register_resource(void);

namespace kova::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs a script in window "main" and hands back its value as JSON, or an error text. It blocks on
// an answer that the main thread produces, so it belongs on a worker: on the main thread it would
// just wait out its ten seconds.
std::expected<nlohmann::json, std::string> evaluate(framework::Application& app, const std::string& script) {
  // Shared by the posted closure and the answer callback, so an answer that comes after the
  // timeout still finds a live promise.
  auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto future = promise->get_future();
  framework::post_to_main([&app, script, promise] {
    app.evaluate("main", script, [promise](std::expected<std::string, std::string> result) { promise->set_value(result); });
  });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::unexpected("no answer");
  auto text = future.get();
  if (!text) return std::unexpected(text.error());
  return nlohmann::json::parse(*text);
}

// Polls a page expression until it is true, for at most about `seconds`.
bool wait_until(framework::Application& app, const std::string& script, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    auto value = evaluate(app, script);
    // A failed evaluation counts as not yet, and the comparison takes only the boolean true, not a
    // truthy string or number.
    if (value && *value == true) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

struct Ticks {
  std::vector<Clock::time_point> at;  // touched on the main thread only
};

TEST(InstallPackGui, ABuiltInPageInstallsAPackWhileTheWindowsKeepResponding) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  const fs::path root = fs::path(std::getenv("HOME")) / "install-pack";
  fs::create_directories(root / "bin");
  fs::create_directories(root / "compose");
  // create_symlink throws when the link already exists, so each run needs a fresh HOME.
  for (const char* program : {"docker", "zenity"}) {
    fs::create_symlink(fs::path(KOVA_SOURCE_DIR) / "tests" / "fakes" / program, root / "bin" / program);
  }
  std::ofstream(root / "scenario.json") << R"({"docker-compose.yml up": {"stdout": "core installed\n", "delay": 2}})";
  const char* path = std::getenv("PATH");
  ::setenv("PATH", ((root / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  ::setenv("KOVA_COMPOSE_DIR", (root / "compose").c_str(), 1);
  ::setenv("FAKE_DOCKER_SCENARIO", (root / "scenario.json").c_str(), 1);
  ::setenv("FAKE_DOCKER_LOG", (root / "docker.jsonl").c_str(), 1);
  ::setenv("FAKE_ZENITY_MODE", "yes", 1);
  ::setenv("FAKE_ZENITY_ARGV_FILE", (root / "zenity.jsonl").c_str(), 1);

  kova_pages_register_resource();
  auto& app = *new framework::Application(build_context());
  install_app(app, std::make_shared<core::ConfigState>(false));

  // The callbacks below hold these by reference; the worker makes its last write before it calls
  // exit, and the checks read them after run() has returned.
  Ticks ticks;
  nlohmann::json result;
  Clock::time_point asked, answered;
  app.on_setup([&](framework::Application& a) {
    g_timeout_add(20, [](gpointer data) -> gboolean {
      static_cast<Ticks*>(data)->at.push_back(Clock::now());
      return G_SOURCE_CONTINUE;
    }, &ticks);
    framework::TaskRuntime::spawn_dedicated([&] {
      framework::run_on_main([&] { return a.navigate("main", "kova://localhost/settings.html"); }).get();
      // An earlier document can be complete too, so the address is tested as well, and the bridge
      // object must exist before the call.
      const bool ready = wait_until(a,
                                    "document.readyState === 'complete' && location.href.endsWith('settings.html') &&"
                                    " !!window.__KOVA__",
                                    30);
      if (ready) {
        // Taken before the script goes out. The script parks the outcome on the window and ends in
        // true, so evaluate returns without waiting for the install.
        asked = Clock::now();
        (void)evaluate(a,
                       "window.__packResult = null;"
                       "window.__KOVA__.core.invoke('install_pack', { packName: 'core' }).then("
                       "  v => { window.__packResult = { output: v }; },"
                       "  e => { window.__packResult = { error: String(e) }; });"
                       "true");
        if (wait_until(a, "window.__packResult !== null", 30)) {
          answered = Clock::now();
          result = evaluate(a, "JSON.stringify(window.__packResult)").value_or(nullptr);
        }
      }
      // Also reached when the page never gets ready, so the run still ends, with result left null.
      a.exit(0);
    });
  });
  EXPECT_EQ(app.run(), 0);

  ASSERT_TRUE(result.is_string()) << "the page got no answer";
  // JSON.stringify gives a string, and evaluate takes off only the outer JSON layer, hence a
  // second parse here. The fake's closing newline is gone from the answer.
  EXPECT_EQ(nlohmann::json::parse(result.get<std::string>()), nlohmann::json({{"output", "core installed"}}));
  EXPECT_GE(answered - asked, std::chrono::seconds(2)) << "the answer came after the compose run";
  // The timer went on firing all through the dialog and the compose run.
  std::vector<Clock::time_point> during;
  for (auto at : ticks.at) {
    if (at >= asked && at <= answered) during.push_back(at);
  }
  // One gap needs two ticks; with fewer, longest would stay zero and the check on it would pass on
  // nothing.
  ASSERT_GE(during.size(), 2u);
  Clock::duration longest{};
  // Ticks at 0, 20 and 640 ms give gaps of 20 and 620, so longest is 620 ms and the check fails.
  for (std::size_t i = 1; i < during.size(); ++i) longest = std::max(longest, during[i] - during[i - 1]);
  EXPECT_LT(longest, std::chrono::milliseconds(500)) << "the main loop stood still";
  std::ifstream zenity(root / "zenity.jsonl");
  std::string asked_line;
  EXPECT_TRUE(std::getline(zenity, asked_line)) << "the user was asked";
}

}  // namespace
}  // namespace kova::app
