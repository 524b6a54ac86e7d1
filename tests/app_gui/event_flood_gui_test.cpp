// A producer thread emitting as fast as it can to a listening page in a real webview: every event arrives, in
// order, and the producer is held back instead of the queue growing (needs a display; run under Xvfb). The
// sanitizer run of this test is also the leak check of event delivery.
#include "test_page_app.hpp"
#include "framework/application.hpp"
#include "framework/tasks.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

namespace kova::app {
namespace {

TEST(EventFloodGui, EveryEventArrivesInOrderWhileTheProducerIsHeldBack) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  auto context = test::test_page_context("event-flood.html", {"report", "ready", "kova:event|listen"});

  constexpr int kEvents = 20000;
  const std::string data(1000, 'x');
  framework::Application app(std::move(context));
  app.set_known_commands({"report", "ready"});
  nlohmann::ordered_json report;
  std::promise<void> ready;
  auto page_ready = ready.get_future();
  app.set_command_handler([&](framework::Invocation& call) {
    call.responder->resolve(nullptr);
    if (call.command == "ready") {
      ready.set_value();
    } else {
      report = call.args;
      app.exit(0);
    }
    return true;
  });
  app.on_setup([&](framework::Application& a) {
    test::exit_after(a, 120);
    framework::TaskRuntime::spawn_dedicated([&a, &page_ready, &data] {
      if (page_ready.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return;
      for (int i = 0; i < kEvents; ++i) {
        a.emit("flood", framework::Json{{"i", i}, {"data", data}, {"last", i + 1 == kEvents}});
        a.wait_for_delivery_room();
      }
    });
  });
  ASSERT_EQ(app.run(), 0) << "the page never reported";
  EXPECT_EQ(report["received"], kEvents);
  EXPECT_EQ(report["bytes"], static_cast<long>(kEvents) * 1000);
  EXPECT_EQ(report["outOfOrder"], 0);
}

}  // namespace
}  // namespace kova::app
