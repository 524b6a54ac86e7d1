// Event delivery to a real webview whose documents come and go, or whose page stops taking batches (needs a
// display; run under Xvfb).
#include "test_page_app.hpp"
#include "app/dispatch.hpp"
#include "framework/application.hpp"
#include "framework/tasks.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

namespace kova::app {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A document that leaves while a batch is on its way must neither hold up the next document nor keep the batch's
// bytes: the engine settles the old call only when it collects the old document, seconds later or never.
TEST(NavigationFloodGui, EachNewDocumentGetsItsEventsAtOnce) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  constexpr int kRounds = 150;
  auto context = test::test_page_context("nav-flood.html?rounds=" + std::to_string(kRounds), {"round", "kova:event|listen"});
  framework::Application app(std::move(context));
  app.set_known_commands({"round"});

  std::atomic<bool> stop{false};
  std::map<int, double> first_event_ms;  // by document; main thread only
  std::size_t backlog_after = SIZE_MAX;
  app.set_command_handler([&](framework::Invocation& call) {
    call.responder->resolve(nullptr);
    const int round = call.args.at("round").get<int>();
    first_event_ms[round] = call.args.at("ms").get<double>();
    if (round == kRounds) {
      // The flood ends; what is still on its way is taken by the last document, so nothing stays counted.
      stop = true;
      framework::TaskRuntime::spawn_dedicated([&] {
        const auto until = Clock::now() + 5s;
        while (app.delivery_backlog() > 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
        backlog_after = app.delivery_backlog();
        app.exit(0);
      });
    }
    return true;
  });
  const std::string data(1000, 'x');
  app.on_setup([&](framework::Application& a) {
    test::exit_after(a, 120);
    framework::TaskRuntime::spawn_dedicated([&a, &stop, &data] {
      for (long i = 0; !stop; ++i) {
        a.emit("flood", framework::Json{{"i", i}, {"data", data}});
        a.wait_for_delivery_room();
      }
    });
  });
  ASSERT_EQ(app.run(), 0) << "the documents stalled: " << first_event_ms.size() << " of " << kRounds
                          << " got an event";

  double slowest = 0;
  for (int round = 1; round <= kRounds; ++round) {
    ASSERT_TRUE(first_event_ms.contains(round)) << "document " << round << " got no event";
    // Generous for a loaded two-core machine; a held-up document waited for the engine's collector, 4 s and more.
    EXPECT_LT(first_event_ms[round], 2500) << "document " << round << " waited for its first event";
    slowest = std::max(slowest, first_event_ms[round]);
  }
  EXPECT_EQ(backlog_after, 0u) << "bytes of batches that no document will take still count against the producers";
  std::printf("%d documents, slowest first event %.0f ms\n", kRounds, slowest);
}

// A page that stops taking batches holds a producer back, but a chat job's wait for it ends with the job's limit.
TEST(StalledPageGui, AChatJobKeepsItsLimitWhileThePageTakesNothing) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  namespace fs = std::filesystem;
  const fs::path root = fs::path(std::getenv("HOME")) / "stalled-page";
  fs::create_directories(root / "bin");
  fs::create_symlink(fs::path(KOVA_FAKES_DIR) / "claude", root / "bin" / "claude");
  // Far more output than the pages may have waiting, then a program that would run on for a minute.
  std::string lines;
  for (int i = 0; i < 6000; ++i) lines += std::string(1000, 'x') + "\n";
  std::ofstream(root / "scenario.jsonl") << nlohmann::json{{"out", lines}}.dump() << "\n"
                                         << nlohmann::json{{"sleep", 60}}.dump() << "\n";
  const char* path = std::getenv("PATH");
  ::setenv("PATH", ((root / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  ::setenv("FAKE_CLI_SCENARIO", (root / "scenario.jsonl").c_str(), 1);

  auto context = test::test_page_context("stalled-listener.html", {"ready", "kova:event|listen"});
  framework::Application app(std::move(context));
  app.set_known_commands({"ready"});
  core::ConfigState state(false);
  state.config.value.server_url = "http://127.0.0.1:3000/";
  std::expected<std::string, std::string> answer = std::unexpected("no answer");
  Clock::duration took{};
  app.set_command_handler([&](framework::Invocation& call) {
    call.responder->resolve(nullptr);
    framework::TaskRuntime::spawn_dedicated([&] {
      auto job = chat_job_context(state, app);
      job.limit = 2s;
      const auto started = Clock::now();
      answer = kelvo_chat_cli::run_kelvo_chat_model({"kova-local/claude-code", "hi", {}, {}, {}}, job);
      took = Clock::now() - started;
      app.exit(0);
    });
    return true;
  });
  app.on_setup([](framework::Application& a) { test::exit_after(a, 30); });
  ASSERT_EQ(app.run(), 0) << "the job did not end while the page stood still";
  EXPECT_EQ(answer, std::unexpected(std::string("Kelvo chat CLI timed out after 2 seconds")));
  EXPECT_LT(took, 12s);
}

}  // namespace
}  // namespace kova::app
