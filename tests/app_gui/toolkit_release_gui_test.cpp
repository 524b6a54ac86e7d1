// Toolkit objects that workers hold last: the answers of asynchronous calls that finish on workers, some after
// their document has gone, and the clipboard's image encoded on a worker. Each is released on the main thread; the
// test build stops at once on a release anywhere else (needs a display; run under Xvfb).
#include "test_page_app.hpp"
#include "framework/application.hpp"
#include "framework/gref.hpp"
#include "framework/main_thread.hpp"
#include "framework/tasks.hpp"
#include "shell/clipboard.hpp"
#include "support/base64.hpp"

#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

namespace kova::app {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using framework::GRef;

struct Heard {
  int got = 0;
  framework::Json wrong;
};

TEST(LateAnswersGui, EveryAnswerReachesItsDocumentOrGoesWithIt) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  constexpr int kRounds = 30;
  constexpr int kCallsPerRound = 12;
  auto context = test::test_page_context("async-answers.html?rounds=" + std::to_string(kRounds), {"wait", "heard"});
  framework::Application app(std::move(context));
  app.set_known_commands({"wait", "heard"});

  std::atomic<int> finished{0};
  std::map<int, Heard> heard;  // main thread only
  app.set_command_handler([&](framework::Invocation& call) {
    if (call.command == "wait") {
      framework::TaskRuntime::global().spawn(
          [&finished, responder = call.responder, args = call.args]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(args.at("ms").get<int>()));
            responder->resolve(framework::Json{{"round", args.at("round")}, {"seq", args.at("seq")}});
            // The answer goes out on the main thread; once a later post has run there, this task holds the last
            // reference to the call, and drops it here, on its worker.
            framework::run_on_main([] {}).wait();
            responder.reset();
            ++finished;
          });
      return true;
    }
    heard[call.args.at("round").get<int>()] = Heard{call.args.at("got").get<int>(), call.args.at("wrong")};
    call.responder->resolve(nullptr);
    if (call.args.at("last").get<bool>()) {
      framework::TaskRuntime::spawn_dedicated([&] {
        const auto until = Clock::now() + 20s;
        while (finished < kRounds * kCallsPerRound && Clock::now() < until) std::this_thread::sleep_for(10ms);
        app.exit(0);
      });
    }
    return true;
  });
  app.on_setup([](framework::Application& a) { test::exit_after(a, 120); });
  ASSERT_EQ(app.run(), 0) << "the pages stopped reporting after " << heard.size() << " of " << kRounds << " rounds";

  EXPECT_EQ(finished, kRounds * kCallsPerRound) << "calls still running when the last page was done";
  for (int round = 1; round <= kRounds; ++round) {
    ASSERT_TRUE(heard.contains(round)) << "round " << round << " never reported";
    EXPECT_EQ(heard[round].wrong, framework::Json::array()) << "round " << round << " heard answers not its own";
    // Every round waits for its four quickest calls before it leaves; the last one waits for all of them.
    EXPECT_GE(heard[round].got, round == kRounds ? kCallsPerRound : 4) << "round " << round;
  }
}

TEST(ClipboardImageGui, AnImageEncodedOnAWorkerIsReleasedOnTheMainThread) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  framework::Application app(test::test_page_context("call-order.html", {}));
  std::expected<std::optional<std::string>, std::string> read = std::unexpected("not read");
  app.on_setup([&](framework::Application& a) {
    test::exit_after(a, 60);
    auto image = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2));
    gdk_pixbuf_fill(image.get(), 0x336699ff);
    gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), image.get());
    framework::TaskRuntime::spawn_dedicated([&] {
      read = shell::read_clipboard_image(shell::native_clipboard_source(app));
      app.exit(0);
    });
  });
  ASSERT_EQ(app.run(), 0) << "the clipboard never answered";
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->has_value()) << "the clipboard held no image";
  auto png = support::base64_decode(**read);
  ASSERT_TRUE(png.has_value());
  // The PNG's header names the picture's size: 3 by 2.
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png->substr(16, 8), std::string("\0\0\0\x03\0\0\0\x02", 8));
}

}  // namespace
}  // namespace kova::app
