// Runs the framework with the built-in pages' policy in a real webview (needs a display; run by the end-to-end
// runner under Xvfb).
#include "test_page_app.hpp"
#include "framework/application.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace kova::app {
namespace {

TEST(BuiltinPageGui, PolicyBlocksInjectedScriptsAndChannelsDeliverInOrder) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  auto context = test::test_page_context("csp-probe.html", {"report", "channel_probe"});

  framework::Application app(std::move(context));
  app.set_known_commands({"report", "channel_probe"});
  nlohmann::ordered_json report;
  app.set_command_handler([&](framework::Invocation& call) {
    if (call.command == "channel_probe") {
      framework::ChannelRef channel{call.webview, call.args["onToken"]["__kova_channel__"].get<std::uint64_t>(),
                                    call.document};
      for (int i = 0; i < 3; ++i) app.send_channel(channel, i);
      call.responder->resolve(nullptr);
      return true;
    }
    report = call.args;
    call.responder->resolve(nullptr);
    app.exit(0);
    return true;
  });
  app.on_setup([](framework::Application& a) {
    // A page that never reports must not hang the test run.
    test::exit_after(a, 30);
  });
  ASSERT_EQ(app.run(), 0) << "the probe page never reported";
  EXPECT_EQ(report["injected"], false);
  EXPECT_EQ(report["violations"], nlohmann::ordered_json::array({"script-src-elem"}));
  EXPECT_EQ(report["styled"], "rgb(18, 52, 86)") << "the nonce did not admit the page's own style";
  EXPECT_EQ(report["received"], nlohmann::ordered_json::array({0, 1, 2}));
}

}  // namespace
}  // namespace kova::app
