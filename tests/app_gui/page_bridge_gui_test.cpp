// The page bridge of a page of the development origin and of its frames: what a frame hears, what a frame below a
// frame of another origin holds, document.open(), and events page script forges (needs a display; run under Xvfb).
#include "test_page_app.hpp"
#include "dev_origin_server.hpp"
#include "framework/application.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace kova::app {
namespace {

using framework::Json;

// The test pages of this folder, on the development origin.
void serve_pages(test::DevOriginServer& server) {
  server.http.set_mount_point("/", std::string(KOVA_SOURCE_DIR) + "/tests/app_gui");
  server.start();
}

// Each frame listens beside its page and hears what the page hears: the page's emit and emit_to its webview, a
// frame's emit and an event of the app's, in that order, also the frame that opened its document anew; and the page
// itself still calls and hears after its own document.open().
TEST(FrameEventsGui, AFrameHearsWhatItsPageHearsAndDocumentOpenKeepsTheBridge) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  test::DevOriginServer server;
  serve_pages(server);
  framework::Application app(test::dev_page_context("frame-events-top.html", {"report"}));
  app.set_known_commands({"report"});
  std::map<std::string, Json> seen;
  app.set_command_handler([&](framework::Invocation& call) {
    const std::string kind = call.args.at("kind").get<std::string>();
    seen[kind] = call.args;
    call.responder->resolve(nullptr);
    if (kind == "emitted") app.emit("news", "app");
    if (kind == "top-reopened") app.emit("news-again", "app");
    if (kind == "top-heard" || kind == "stuck") app.exit(0);
    return true;
  });
  app.on_setup([](framework::Application& a) { test::exit_after(a, 90); });
  ASSERT_EQ(app.run(), 0) << "the page never finished";
  ASSERT_FALSE(seen.contains("stuck")) << seen["stuck"].dump();
  ASSERT_TRUE(seen.contains("heard"));

  const Json all = Json::array({"emit", "emit_to", "frame emit", "app"});
  const Json& heard = seen["heard"];
  EXPECT_EQ(heard["top"], all);
  EXPECT_EQ(heard["plain"], all) << "a frame of the page's origin";
  EXPECT_EQ(heard["reopened"], all) << "the frame after document.open()";
  EXPECT_EQ(heard["reopenedName"], (Json{{"ok", true}, {"value", "frames"}})) << "a call after document.open()";
  ASSERT_TRUE(seen.contains("top-reopened"));
  EXPECT_EQ(seen["top-reopened"]["name"], (Json{{"ok", true}, {"value", "frames"}}));
  ASSERT_TRUE(seen.contains("top-heard")) << "the page's report after document.open() never settled";
  EXPECT_EQ(seen["top-heard"]["heard"], Json::array({"app"}));
}

// A foreign embed fills itself with frames of the page's origin: they hold no command at all, not the framework's
// nor the app's, and they take none of the places of the page's own frames.
TEST(ForeignEmbedGui, FramesBelowAFrameOfAnotherOriginHoldNothingAndTakeNoPlace) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  test::DevOriginServer server;
  serve_pages(server);
  test::DevOriginServer foreign(3001);
  serve_pages(foreign);
  constexpr int kFrames = 260;
  framework::Application app(
      test::dev_page_context("embed-top.html?frames=" + std::to_string(kFrames), {"report"}));
  app.set_known_commands({"report"});
  Json report;
  int nested_calls = 0;
  app.set_command_handler([&](framework::Invocation& call) {
    const std::string kind = call.args.at("kind").get<std::string>();
    call.responder->resolve(nullptr);
    if (kind == "nested-call") ++nested_calls;
    if (kind == "embed") {
      report = call.args;
      app.exit(0);
    }
    return true;
  });
  app.on_setup([](framework::Application& a) { test::exit_after(a, 120); });
  ASSERT_EQ(app.run(), 0) << "the page never reported";

  const Json refused = {{"ok", false}, {"error", "Command kova:app|name is not allowed for this page"}};
  ASSERT_EQ(report["nested"].size(), static_cast<std::size_t>(kFrames));
  int refusals = 0;
  for (const auto& outcome : report["nested"]) refusals += outcome == refused;
  EXPECT_EQ(refusals, kFrames) << "nested frames that held a framework command";
  EXPECT_EQ(nested_calls, 0) << "nested frames whose app command ran";
  EXPECT_EQ(report["own"], (Json{{"ok", true}, {"value", "frames"}})) << "the page's own frame";
}

// What page script dispatches where answers and deliveries once travelled reaches nothing, and what it listens to
// there carries none of the bridge's answers.
TEST(BridgePortGui, ForgedAnswersAndDeliveriesChangeNothing) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  test::DevOriginServer server;
  serve_pages(server);
  auto context = test::dev_page_context("forged-events.html", {"report"});
  context.version = "1.2.3";
  framework::Application app(std::move(context));
  app.set_known_commands({"report"});
  Json report;
  app.set_command_handler([&](framework::Invocation& call) {
    report = call.args;
    call.responder->resolve(nullptr);
    app.exit(0);
    return true;
  });
  app.on_setup([](framework::Application& a) { test::exit_after(a, 60); });
  ASSERT_EQ(app.run(), 0) << "the page never reported";

  EXPECT_EQ(report["ownAnswers"], Json::array({"1.2.3", "a/b"}));
  EXPECT_EQ(report["name"], "frames") << "a forged answer settled the call";
  EXPECT_EQ(report["chosen"], Json::array({{{"menu", 0}, {"id", "real"}}})) << "a forged delivery reached a listener";
  EXPECT_EQ(report["seen"], Json::array()) << "page script overheard the bridge";
}

}  // namespace
}  // namespace kova::app
