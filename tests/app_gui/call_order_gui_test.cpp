// Calls a page sends without waiting for their answers run in the order they were sent, whether their bodies are
// parsed on the main thread or, being large, on a worker (needs a display; run under Xvfb).
#include "test_page_app.hpp"
#include "framework/application.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace kova::app {
namespace {

TEST(CallOrderGui, CallsRunInArrivalOrderWhateverTheirSize) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  auto context = test::test_page_context("call-order.html", {"note", "report"});

  framework::Application app(std::move(context));
  app.set_known_commands({"note", "report"});
  std::vector<int> ran;
  framework::Json answers;
  app.set_command_handler([&](framework::Invocation& call) {
    if (call.command == "note") {
      ran.push_back(call.args["seq"].get<int>());
      call.responder->resolve(call.args["seq"]);
    } else {
      answers = call.args["answers"];
      call.responder->resolve(nullptr);
      app.exit(0);
    }
    return true;
  });
  app.on_setup([](framework::Application& a) {
    test::exit_after(a, 120);
  });
  ASSERT_EQ(app.run(), 0) << "the page never reported";
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(answers, (framework::Json{0, 1, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
}  // namespace kova::app
