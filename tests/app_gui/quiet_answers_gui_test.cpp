// Answers that come after the bridge has been quiet for longer than the engine keeps the script context that page
// messages arrive in: by then the engine has let that context go and made a fresh one. The answers of the calls from
// before the quiet go first, and answers of the same texts follow at once and over the next seconds. An answer made
// as a value of the context its call came in, and handed back after the engine had replaced it, corrupted the
// engine's heap, and the process died in the engine's allocator in some of the rounds; so the rounds run in fresh
// processes, several at once (needs a display; run under Xvfb).
#include "test_page_app.hpp"
#include "framework/application.hpp"
#include "support/process.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kova::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRoundsVariable = "KOVA_QUIET_ANSWERS_ROUNDS";
constexpr int kProcesses = 8;
constexpr int kRounds = 4;
constexpr int kCalls = 8;

struct Heard {
  int got = 0;
  framework::Json wrong;
};

void after(guint ms, std::function<void()> fn) {
  g_timeout_add(ms, [](gpointer data) -> gboolean {
    std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(data));
    (*run)();
    return G_SOURCE_REMOVE;
  }, new std::function<void()>(std::move(fn)));
}

// One process's rounds; only the test below starts it.
TEST(QuietAnswersRounds, InOneProcess) {
  const char* rounds_text = std::getenv(kRoundsVariable);
  if (!rounds_text) GTEST_SKIP() << "started by QuietAnswersGui in processes of its own";
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  const int rounds = std::atoi(rounds_text);
  framework::Application app(test::test_page_context(
      "quiet-answers.html?rounds=" + std::to_string(rounds) + "&calls=" + std::to_string(kCalls),
      {"park", "release", "heard"}));
  app.set_known_commands({"park", "release", "heard"});

  std::vector<std::shared_ptr<framework::Responder>> parked;  // main thread only
  std::map<int, Heard> heard;
  app.set_command_handler([&](framework::Invocation& call) {
    auto answer = [](const std::shared_ptr<framework::Responder>& responder, const framework::Json& n) {
      responder->resolve(framework::Json{{"answer", "the same answer every time"}, {"n", n}});
    };
    if (call.command == "park") {
      parked.push_back(call.responder);
      return true;
    }
    if (call.command == "release") {
      const auto calls = static_cast<std::size_t>(kCalls);
      if (parked.size() != 2 * calls) {
        call.responder->reject("parked " + std::to_string(parked.size()) + " calls");
        return true;
      }
      // The calls from before the quiet are answered, and let go, first.
      for (std::size_t i = 0; i < calls; ++i) answer(parked[i], static_cast<int>(i));
      for (std::size_t i = 0; i < calls; ++i) parked[i].reset();
      static constexpr guint kSpread[] = {0, 0, 5, 20, 50, 200, 1000, 3000};
      for (std::size_t i = 0; i < calls; ++i)
        after(kSpread[i % std::size(kSpread)],
              [responder = parked[calls + i], answer, i] { answer(responder, static_cast<int>(i)); });
      parked.clear();
      call.responder->resolve(nullptr);
      return true;
    }
    heard[call.args.at("round").get<int>()] = Heard{call.args.at("got").get<int>(), call.args.at("wrong")};
    call.responder->resolve(nullptr);
    if (call.args.at("last").get<bool>()) app.exit(0);
    return true;
  });
  app.on_setup([rounds](framework::Application& a) { test::exit_after(a, static_cast<guint>(30 * rounds + 30)); });
  ASSERT_EQ(app.run(), 0) << "the pages stopped reporting after " << heard.size() << " of " << rounds << " rounds";
  for (int round = 1; round <= rounds; ++round) {
    ASSERT_TRUE(heard.contains(round)) << "round " << round << " never reported";
    EXPECT_EQ(heard[round].got, 2 * kCalls) << "round " << round;
    EXPECT_EQ(heard[round].wrong, framework::Json::array()) << "round " << round << " heard answers not its own";
  }
}

TEST(QuietAnswersGui, EveryAnswerAfterAQuietWhileArrivesAndNoProcessDies) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  const std::vector<std::string> argv = {"/proc/self/exe", "--gtest_filter=QuietAnswersRounds.InOneProcess"};
  support::ProcessOptions options;
  options.env_changes = {{kRoundsVariable, std::to_string(kRounds)}};

  std::vector<std::expected<support::ProcessResult, std::string>> results(kProcesses,
                                                                         std::unexpected(std::string("not run")));
  std::vector<std::thread> runs;
  for (int i = 0; i < kProcesses; ++i)
    runs.emplace_back([&, i] { results[i] = support::run_process(argv, options, 240s, 1 << 20); });
  for (auto& run : runs) run.join();

  for (int i = 0; i < kProcesses; ++i) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error();
    const auto& result = *results[i];
    const std::string tail = result.out.substr(result.out.size() > 3000 ? result.out.size() - 3000 : 0) + "\n" +
                             result.err.substr(result.err.size() > 3000 ? result.err.size() - 3000 : 0);
    EXPECT_FALSE(result.timed_out) << "process " << i << " ran past its limit\n" << tail;
    EXPECT_EQ(result.exit_code, 0) << "process " << i << " ended with " << support::describe_wait_status(result.wait_status)
                                   << "\n" << tail;
    EXPECT_NE(result.out.find("[       OK ] QuietAnswersRounds.InOneProcess"), std::string::npos)
        << "process " << i << " did not run its rounds\n" << tail;
  }
}

}  // namespace
}  // namespace kova::app
