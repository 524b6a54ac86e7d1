/*
 * These tests exercise four parts of the framework separately: page policy building, call answers,
 * the task pool and the saved window geometry. The policy test feeds the script hashes found in a
 * page back into the call that fills in the nonce and writes the policy. The responder and pool
 * tests observe behaviour through captured locals and bounded waits. The window state tests go
 * through JSON text first, then through real files in a temporary directory, with stderr captured
 * to count what is reported.
 */
#include "framework/csp.hpp"
#include "framework/invoke.hpp"
#include "framework/tasks.hpp"
#include "framework/window_state.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace kova::framework {
namespace {

TEST(Csp, InlineScriptsAreHashedAndTheNonceReplacesThePlaceholder) {
  // sha256("alert(1)") in base64, as a page engine computes it.
  const std::string html =
      "<style nonce=\"__KOVA_STYLE_NONCE__\">a{}</style><script>alert(1)</script>"
      "<SCRIPT type=\"module\">x</SCRIPT><script src=\"a.js\"></script>";
  auto hashes = inline_script_hashes(html);
  // Three script elements give two hashes: the upper-case tag is matched too, while the one with a
  // src has no inline text to hash.
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0], "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
  CspDirectives directives{{"default-src", {"'self'"}},
                           {"style-src", {"'self'", "'unsafe-inline'"}},
                           {"script-src", {"'self'", "'unsafe-inline'"}},
                           {"connect-src", {"'self'"}}};
  auto page = complete_page(html, directives, hashes, "N0NCE");
  EXPECT_EQ(page.html.find("__KOVA_STYLE_NONCE__"), std::string::npos);
  EXPECT_NE(page.html.find("nonce=\"N0NCE\""), std::string::npos);
  // The nonce is appended to style-src and the hashes to script-src in page order, each after the
  // sources already there; the other directives come through unchanged.
  EXPECT_EQ(page.policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-N0NCE'; script-src 'self' 'unsafe-inline' " +
                hashes[0] + " " + hashes[1] + "; connect-src 'self'");
  EXPECT_NE(make_nonce(), make_nonce());
}

TEST(Responder, AnswersExactlyOnceAndNeverLeavesACallPending) {
  // Declared outside the block because the responder's destructor may still call the lambda that
  // appends here.
  std::vector<std::pair<int, std::string>> sent;
  {
    Responder responder([&](int status, std::string body) { sent.emplace_back(status, std::move(body)); });
    responder.resolve(Json{{"b", 1}, {"a", 2}});
    responder.reject("late");
  }
  // The responder is already destroyed here, so one entry shows that neither the late reject nor
  // the destructor sent a second answer.
  ASSERT_EQ(sent.size(), 1u);
  // The keys keep their insertion order, b before a, rather than being sorted.
  EXPECT_EQ(sent[0], std::make_pair(200, std::string(R"({"b":1,"a":2})")));
  sent.clear();
  { Responder dropped([&](int status, std::string body) { sent.emplace_back(status, std::move(body)); }); }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].first, 200);
}

TEST(TaskRuntime, BlockedTasksDoNotStarveOthers) {
  TaskRuntime runtime(64, std::chrono::milliseconds(200));
  std::mutex mutex;
  std::condition_variable release;
  bool open = false;
  constexpr int kBlocked = 20;
  std::atomic<int> blocked{0};
  for (int i = 0; i < kBlocked; ++i) {
    runtime.spawn([&] {
      ++blocked;
      std::unique_lock lock(mutex);
      // The predicate lets a task that starts after the gate opens pass straight through, and
      // sends a spurious wake-up back to waiting.
      release.wait(lock, [&] { return open; });
    });
  }
  std::promise<void> ran;
  runtime.spawn([&] { ran.set_value(); });
  // The gate is still closed, so this task needs a thread that none of the 20 holds. EXPECT rather
  // than ASSERT lets a failure go on to open the gate below.
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  release.notify_all();
}

TEST(TaskRuntime, IdleThreadsAreTrimmedAndAThrowingTaskIsContained) {
  TaskRuntime runtime(8, std::chrono::milliseconds(50));
  std::promise<void> after;
  // An exception leaving a thread's function would end the whole process, so the next task
  // finishing shows it was caught.
  runtime.spawn([] { throw std::runtime_error("boom"); });
  runtime.spawn([&] { after.set_value(); });
  ASSERT_EQ(after.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Polls for about 2 seconds at most (100 times 20 ms) and stops as soon as the count reaches
  // zero.
  for (int i = 0; i < 100 && runtime.thread_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(runtime.thread_count(), 0u);
}

TEST(WindowState, EntriesThatDoNotFitAreSkipped) {
  auto states = window_states_from_json(nlohmann::json::parse(R"({
    "main": {"width": 1000, "height": 700, "x": 10, "y": 20, "maximized": true},
    "no-position": {"width": 900, "height": 600},
    "zero": {"width": 0, "height": 600},
    "text": {"width": "900", "height": 600},
    "array": []
  })"));
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states["main"], (WindowGeometry{1000, 700, 10, 20, true}));
  // A missing position stays unset instead of becoming 0,0, and a missing maximized reads as
  // false.
  EXPECT_EQ(states["no-position"], (WindowGeometry{900, 600, std::nullopt, std::nullopt, false}));
  EXPECT_EQ(window_states_from_json(nlohmann::json::parse(window_states_to_json(states).dump())), states);
}

// A FIFO would block the start before the main loop; a device or a huge file would be read without end.
TEST(WindowState, OddFilesGiveNoStatesWithOneLine) {
  // A writable array, since mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/kova-window-state-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  const std::string valid = R"({"main": {"width": 1000, "height": 700}})";
  // The padding alone is as long as the limit, so the text around it takes the file over; the JSON
  // is valid, leaving size as the reason to refuse it.
  const std::string oversized =
      R"({"main": {"width": 1000, "height": 700, "padding": ")" + std::string(kWindowStateMaxBytes, 'x') + "\"}}";
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  } cases[] = {
      {"a FIFO", [](const auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const auto& file) { std::filesystem::create_symlink("/dev/zero", file); }},
      {"a valid file above the size limit", [&](const auto& file) { std::ofstream(file) << oversized; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / "window-state.json";
    // Each case needs the name free, as mkfifo and create_symlink fail on an existing one;
    // removing a link leaves its target alone.
    std::filesystem::remove(file);
    c.make(file);
    testing::internal::CaptureStderr();
    const WindowStates states = load_window_states(file);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(states.empty());
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("window-state.json"), std::string::npos) << err;
  }
  // The same path holding a normal file loads, and a missing one is silent.
  const auto file = dir / "window-state.json";
  std::filesystem::remove(file);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(load_window_states(file).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the load reads it.
  std::ofstream(file) << valid;
  EXPECT_EQ(load_window_states(file).size(), 1u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kova::framework
