// A producer thread emitting as fast as it can to a listening page in a real webview: every event arrives, in
// order, and the producer is held back instead of the queue growing (needs a display; run under Xvfb). The
// sanitizer run of this test is also the leak check of event delivery.
#include "app/run.hpp"
#include "framework/application.hpp"
#include "framework/tasks.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

extern "C" void kova_test_pages_register_resource(void);

namespace kova::app {
namespace {

TEST(EventFloodGui, EveryEventArrivesInOrderWhileTheProducerIsHeldBack) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  kova_test_pages_register_resource();
  framework::AppContext context;
  context.name = "flood";
  context.identifier = "cloud.kova.desktop.test";
  context.resource_prefix = "/cloud/kova/desktop/test-pages/";
  context.csp = builtin_csp();
  for (const char* command : {"report", "ready", "kova:event|listen"})
    context.permissions.grant(command, {framework::CallerOrigin::builtin()}, {"main"});
  framework::WindowOptions main;
  main.label = "main";
  main.url = "event-flood.html";
  main.title = "flood";
  context.windows.push_back(main);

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
    g_timeout_add_seconds(120, [](gpointer data) {
      static_cast<framework::Application*>(data)->exit(3);
      return G_SOURCE_REMOVE;
    }, &a);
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
