/*
 * Checks the docked browser panel: its geometry, the address and preset rules, and the open,
 * close, toggle and navigate operations against a fake host. The operations share two pieces of
 * state that the tests compare after each step: the open flag in ConfigState and the web view the
 * host keeps under kBrowserPanelLabel. Closing hides that view and keeps it, so later calls find
 * it again. Two host subclasses replace post_to_main to run posted work late on another thread, or
 * not at all, which tests turn-taking and the end of a wait.
 */
#include "shell/browser_panel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fakes/fake_host.hpp"
#include "support/test_env.hpp"

namespace kova::shell {
namespace {

// Sizes go in as physical pixels and come out divided by the scale, so 2400 by 1600 at 2 equals
// 1200 by 800 at 1. The 408 is 34 percent of 1200. The same share would be 272 at 800 and 680 at
// 2000, but the rows expect 360 and 560, and a 300 wide window is filled completely. In each row x
// plus width is the logical window width.
TEST(BrowserPanel, GeometryDocksToTheRightAtEveryWidth) {
  const struct {
    double physical_width, physical_height, scale;
    double x, width, height;
  } cases[] = {
      {1200, 800, 1, 792, 408, 800}, {800, 600, 1, 440, 360, 600},  {2000, 900, 1, 1440, 560, 900},
      {300, 200, 1, 0, 300, 200},    {2400, 1600, 2, 792, 408, 800}, {0, 0, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const PanelRect rect = browser_panel_rect(c.physical_width, c.physical_height, c.scale);
    EXPECT_NEAR(rect.x, c.x, 1e-9) << c.physical_width;
    EXPECT_EQ(rect.y, 0) << c.physical_width;
    EXPECT_NEAR(rect.width, c.width, 1e-9) << c.physical_width;
    EXPECT_NEAR(rect.height, c.height, 1e-9) << c.physical_width;
  }
}

TEST(BrowserPanel, UrlRules) {
  const struct {
    std::optional<std::string> input;
    std::string expected;
    bool ok;
  } cases[] = {
      {std::nullopt, "https://chatgpt.com/", true},
      {"", "https://chatgpt.com/", true},
      {"   ", "https://chatgpt.com/", true},
      {"example.com", "https://example.com/", true},
      {"HTTP://Example.com", "http://example.com/", true},
      {" http://127.0.0.1:3000/x ", "http://127.0.0.1:3000/x", true},
      {"ftp://example.com", "Browser panel only supports http and https URLs", false},
      {"mailto:someone", "Invalid browser URL: invalid port number", false},
      {"javascript://alert(1)", "Browser panel only supports http and https URLs", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_browser_panel_url(c.input);
    // Stops on a mismatch, because the next line reads either the value or the error according to
    // c.ok.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.input.value_or("(none)");
    EXPECT_EQ(c.ok ? *parsed : parsed.error(), c.expected) << c.input.value_or("(none)");
  }
}

TEST(BrowserPanel, Presets) {
  EXPECT_EQ(browser_panel_preset_url("  ChatGPT "), "https://chatgpt.com/");
  EXPECT_EQ(browser_panel_preset_url("chat-gpt"), "https://chatgpt.com/");
  EXPECT_EQ(browser_panel_preset_url("Git-Hub"), "https://github.com/");
  EXPECT_EQ(browser_panel_preset_url("linked-in"), "https://www.linkedin.com/");
  EXPECT_TRUE(browser_panel_preset_url("CLAUDE")->starts_with("https://"));
  // Case, outer spaces and the listed hyphens are accepted, but not an inner space or an
  // underscore. A blank name gives no result here, unlike a blank address, which means the default
  // page.
  for (const char* name : {"chat gpt", "linked_in", "", "  ", "gitlab"}) EXPECT_FALSE(browser_panel_preset_url(name)) << name;
}

TEST(BrowserPanel, OpenCloseAndNavigateKeepOnePanelAndTheFlag) {
  test::FakeHost host;
  core::ConfigState state(false);
  // Navigating needs a panel that has been opened once; it does not create one.
  ASSERT_EQ(test::error_of(browser_panel_navigate_for_app(host, state, "a.example")), "Browser panel is not open");
  ASSERT_TRUE(browser_panel_open_for_app(host, state, "http://a.example/"));
  EXPECT_TRUE(browser_panel_status_for_app(state));
  EXPECT_EQ(host.webviews_.at(std::string(kBrowserPanelLabel)).url, "http://a.example/");
  EXPECT_NEAR(host.webviews_.at(std::string(kBrowserPanelLabel)).bounds.width, 408, 1e-9);

  // A second open shows the same panel and leaves its page alone.
  ASSERT_TRUE(browser_panel_open_for_app(host, state, "ftp://b.example/"));
  // An ftp address is refused when parsed, yet that open succeeded, so with a panel already there
  // a bad address does not make opening fail.
  EXPECT_EQ(host.webviews_.at(std::string(kBrowserPanelLabel)).url, "http://a.example/");

  ASSERT_TRUE(browser_panel_close_for_app(host, state));
  EXPECT_FALSE(browser_panel_status_for_app(state));
  // The view is still in the map after closing, only hidden, which is what lets the navigate below
  // succeed with the panel closed.
  EXPECT_FALSE(host.webviews_.at(std::string(kBrowserPanelLabel)).visible);
  ASSERT_TRUE(browser_panel_navigate_for_app(host, state, " c.example "));
  EXPECT_EQ(host.webviews_.at(std::string(kBrowserPanelLabel)).url, "https://c.example/");
  EXPECT_FALSE(host.webviews_.at(std::string(kBrowserPanelLabel)).visible) << "navigating does not show the panel";
  EXPECT_FALSE(browser_panel_status_for_app(state));

  // The host's error text must come back unchanged. The flag is false from the close above, so a
  // flag set before the show succeeded would be caught.
  host.fail_with = "hide refused";
  EXPECT_EQ(test::error_of(browser_panel_open_for_app(host, state, std::nullopt)), "hide refused");
  EXPECT_FALSE(browser_panel_status_for_app(state)) << "a failed show leaves the flag as it was";
}

// Posted work runs on a thread of its own after a pause, as a busy main loop would run it: two callers can then
// interleave unless something keeps each operation whole.
class SlowMainThread : public test::FakeHost {
 public:
  void post_to_main(std::function<void()> fn) override {
    std::thread([fn = std::move(fn)] {
      // Sleeping before taking the lock lets posts from different callers overtake each other,
      // while the lock still runs them one at a time, as a single main thread would.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::lock_guard lock(main_mutex);
      fn();
    }).detach();
  }
  // Static so that it outlives the host: a detached thread releases the lock after fn() has let
  // its caller go on, and by then the host may be destroyed.
  static inline std::mutex main_mutex;
};

// Taken one at a time from a closed panel, toggles alternate: open, close, open and so on. Sixteen
// therefore give eight of each and end closed in whatever order the threads run. If two callers
// both saw the panel closed, both would count as opened and the halves would no longer match.
TEST(BrowserPanel, SimultaneousTogglesTakeTurns) {
  SlowMainThread host;
  core::ConfigState state(false);
  constexpr int kToggles = 16;
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kToggles; ++i) {
    callers.emplace_back([&] {
      auto open = browser_panel_toggle_for_app(host, state, std::nullopt);
      ASSERT_TRUE(open.has_value()) << open.error();
      (*open ? opened : closed)++;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(opened.load(), kToggles / 2);
  EXPECT_EQ(closed.load(), kToggles / 2);
  EXPECT_FALSE(browser_panel_status_for_app(state));
  // Posted functions run under this lock, so the view is read under it as well.
  std::lock_guard lock(SlowMainThread::main_mutex);
  EXPECT_FALSE(host.webviews_.at(std::string(kBrowserPanelLabel)).visible);
}

// A main loop that has ended: what is posted stays queued and never runs.
class EndedMainLoop : public test::FakeHost {
 public:
  void post_to_main(std::function<void()> fn) override {
    std::lock_guard lock(mutex);
    // Keeping the functions, not dropping them, lets the test count how often something was
    // posted.
    never_run.push_back(std::move(fn));
  }
  std::mutex mutex;
  std::vector<std::function<void()>> never_run;
};

TEST(BrowserPanel, AWaitForTheMainThreadEndsWhenTheLoopDoes) {
  EndedMainLoop host;
  core::ConfigState state(false);
  // Ends the loop 100 ms in, while the open below is waiting for work that will not run, so the
  // flag alone can release it. Five seconds is a loose ceiling for that wait.
  std::thread exit_hook([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state.main_loop_ended = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto opened = browser_panel_open_for_app(host, state, std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - started;
  exit_hook.join();
  EXPECT_EQ(test::error_of(opened), "Main window is not available");
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_FALSE(browser_panel_status_for_app(state));

  // Once the loop has ended nothing more is posted.
  const std::size_t posted = host.never_run.size();
  EXPECT_EQ(test::error_of(browser_panel_close_for_app(host, state)), "Main window is not available");
  EXPECT_EQ(test::error_of(browser_panel_toggle_for_app(host, state, std::nullopt)), "Main window is not available");
  EXPECT_EQ(test::error_of(browser_panel_navigate_for_app(host, state, "a.example")), "Main window is not available");
  EXPECT_EQ(host.never_run.size(), posted);
}

}  // namespace
}  // namespace kova::shell
