// The browser panel in the real application, driven the way the local bridge drives it, with a page of a granted
// origin inside the panel that must get no bridge, no command and no event (needs a display: run under Xvfb).
#include "dev_origin_server.hpp"
#include "app/run.hpp"
#include "shell/injected_scripts.hpp"
#include "framework/application.hpp"
#include "framework/main_thread.hpp"
#include "framework/tasks.hpp"
#include "shell/browser_panel.hpp"
#include "support/process.hpp"

#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>


namespace kova::app {
namespace {

// Runs the built application against a local HTTP server that plays both the main site and the
// site in the panel. Server picks the page by path and records the paths requested and the reports
// posted. A dedicated thread takes the panel through open, toggle, close and navigate while
// app.run() holds the main thread, and passes the first failure, or an empty string, back through
// a promise. The panel page tries from inside to reach the host and posts what happened, which is
// judged after the loop ends.
constexpr const char* kPanelPage = R"(<!DOCTYPE html><html><body style="background:#2a6;color:#fff">
<h1>panel page</h1><script>
(async function () {
  const result = { bridge: typeof window.__KOVA__ !== 'undefined' || typeof window.__KOVA_INTERNALS__ !== 'undefined',
                   messageHandlers: typeof window.webkit !== 'undefined' };
  // Nothing in here may reach the host: a call handed to where the bridge's private half would listen gets no
  // answer, and the old request path of the built-in origin serves nothing.
  result.replied = await new Promise(function (done) {
    window.addEventListener('__kova_reply', function () { done(true); }, true);
    document.dispatchEvent(new CustomEvent('__kova_call', { detail:
      JSON.stringify({ c: 'log_from_frontend', i: '1', o: 'http://127.0.0.1:3000' }) +
      '\n' + JSON.stringify({ level: 'info', message: 'FROM-PANEL' }) }));
    setTimeout(function () { done(false); }, 1500);
  });
  await new Promise(function (done) {
    const image = new Image();
    image.onload = image.onerror = done;
    image.src = 'kova://localhost/__ipc/%FF';
  });
  try {
    const response = await fetch('kova://localhost/__ipc/log_from_frontend', {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'Kova-Invoke': '1' },
      body: JSON.stringify({ level: 'info', message: 'FROM-PANEL' }) });
    result.status = response.status;
  } catch (e) { result.error = String(e); }
  await fetch('/report', { method: 'POST', body: JSON.stringify(result) });
})();
</script></body></html>)";

// Gives the event emitted later a listener in the main page, while the panel is open beside it.
constexpr const char* kMainPage = R"(<!DOCTYPE html><html><body style="background:#135"><h1 style="color:#fff">main</h1>
<script>
window.__KOVA__.event.listen('panel-check', function () {});
</script></body></html>)";

struct Server {
  // Guards reports and paths, which the server's handlers fill while the test's own thread reads
  // them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> reports;
  std::vector<std::string> paths;
  // Last, so it stops answering before what its routes use goes.
  test::DevOriginServer dev;

  Server() {
    dev.http.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex);
        paths.push_back(request.path);
      }
      // The prefix match gives /panel and /panel-two the probing page; other paths, such as / and
      // /ignored, get the main page.
      response.set_content(request.path.rfind("/panel", 0) == 0 ? kPanelPage : kMainPage, "text/html");
    });
    dev.http.Post("/report", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex);
      reports.push_back(request.body);
      changed.notify_all();
      response.status = 204;
    });
    dev.http.Options(".*", [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
    dev.start();
  }
  std::optional<std::string> wait_report(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex);
    // The predicate is tested before any waiting, so a report that came in before this call is
    // returned at once. It stays in the list, and later reports queue up behind it.
    if (!changed.wait_for(lock, timeout, [&] { return !reports.empty(); })) return std::nullopt;
    return reports.front();
  }
  std::size_t count(const std::string& path) {
    std::lock_guard lock(mutex);
    // Only whole paths match: a request for /panel does not count towards "/".
    return std::count(paths.begin(), paths.end(), path);
  }
};

TEST(BrowserPanelGui, OpenToggleNavigateAndNoBridgeInsideThePanel) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  const char* home = std::getenv("HOME");
  ASSERT_TRUE(home);
  std::filesystem::create_directories(std::filesystem::path(home) / ".config" / "kova-desktop");
  std::ofstream(std::filesystem::path(home) / ".config" / "kova-desktop" / "config.json")
      << R"({"server_url": "http://127.0.0.1:3000"})";

  Server server;
  shell::register_builtin_pages();
  auto& app = *new framework::Application(build_context());
  auto state = std::make_shared<core::ConfigState>(false);
  install_app(app, state);

  std::promise<std::string> failure;
  auto finished = failure.get_future();
  nlohmann::json panel_report;
  app.on_setup([&](framework::Application& a) {
    // The steps block on sleeps and on the panel page's report, which needs a running main loop.
    // Done directly in the set-up step, they would hold that loop up.
    framework::TaskRuntime::spawn_dedicated([&] {
      auto fail = [&](const std::string& what) {
        // The promise takes one value and a second set_value would throw, so every use of fail
        // returns from the thread's function straight away.
        failure.set_value(what);
        a.exit(1);
      };
      // Wait for the bootstrap page to hand over to the server's root.
      for (int i = 0; i < 200 && server.count("/") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (auto opened = shell::browser_panel_open_for_app(a, *state, "http://127.0.0.1:3000/panel"); !opened)
        return fail("open: " + opened.error());
      if (!shell::browser_panel_status_for_app(*state)) return fail("status after open");
      auto bounds = framework::run_on_main([&] { return shell::browser_panel_bounds(a, "main"); }).get();
      if (!bounds) return fail("panel bounds: " + bounds.error());
      // The panel must end flush with the window's right edge: 792 + 408 = 1200. The small
      // tolerance allows for floating-point rounding.
      if (std::abs(bounds->width - 408) > 1e-9 || std::abs(bounds->x - 792) > 1e-9 || bounds->y != 0)
        return fail("panel bounds for a 1200 px window: x " + std::to_string(bounds->x) + " width " +
                    std::to_string(bounds->width) + " height " + std::to_string(bounds->height));
      // The page spends 1.5 s waiting for a reply that should not come before it goes on to its
      // other probes, so the report cannot be immediate.
      auto report = server.wait_report(std::chrono::seconds(20));
      if (!report) return fail("the panel page never reported");
      panel_report = nlohmann::json::parse(*report);
      a.emit("panel-check", nullptr);

      std::filesystem::create_directories(std::string(KOVA_BINARY_DIR) + "/e2e-artifacts");
      (void)std::system(("import -window root " + std::string(KOVA_BINARY_DIR) + "/e2e-artifacts/browser-panel.png").c_str());

      auto toggled = shell::browser_panel_toggle_for_app(a, *state, std::nullopt);
      // toggled carries two answers: whether the call succeeded and, dereferenced, whether the
      // panel is now open. The panel was open before, so the value must be false.
      if (!toggled || *toggled) return fail("first toggle should close");
      toggled = shell::browser_panel_toggle_for_app(a, *state, "http://127.0.0.1:3000/ignored");
      if (!toggled || !*toggled) return fail("second toggle should open");
      // Closing hides the webview and keeps it, so the second toggle is expected to show the page
      // already there and make no request for the URL passed in.
      if (server.count("/ignored") != 0) return fail("an open of an existing panel loaded its URL");
      if (auto closed = shell::browser_panel_close_for_app(a, *state); !closed) return fail("close");
      // The panel is closed here, so the new page has to load into the hidden webview while the
      // open flag and the visibility stay as they were. The request is awaited for up to 100 x 50
      // ms = 5 s before those two are checked.
      auto navigated = shell::browser_panel_navigate_for_app(a, *state, "http://127.0.0.1:3000/panel-two");
      if (!navigated) return fail("navigate: " + navigated.error());
      for (int i = 0; i < 100 && server.count("/panel-two") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (server.count("/panel-two") == 0) return fail("the hidden panel was not navigated");
      if (shell::browser_panel_status_for_app(*state)) return fail("navigation changed the open flag");
      // GTK widgets belong to the main thread, so the query runs there and this thread waits for
      // its result. A missing view counts as not visible.
      const bool visible = framework::run_on_main([&] {
                             auto* view = static_cast<GtkWidget*>(a.native_webview(shell::kBrowserPanelLabel));
                             return view && gtk_widget_get_visible(view);
                           }).get();
      if (visible) return fail("navigation showed the hidden panel");
      auto bad = shell::browser_panel_navigate_for_app(a, *state, "ftp://example.com/");
      // error() may be read only when bad holds no value, which the short circuit ensures.
      if (bad || bad.error() != "Browser panel only supports http and https URLs") return fail("ftp navigation");
      // The promise is set before exit, so the result is ready by the time run() returns.
      failure.set_value("");
      a.exit(0);
    });
  });
  const int status = app.run();
  // If the loop ended with the promise still unset, get() below would block; the bounded wait
  // turns that case into a failure.
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(finished.get(), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(panel_report["bridge"], false) << panel_report.dump();
  EXPECT_EQ(panel_report["messageHandlers"], false) << panel_report.dump();
  EXPECT_EQ(panel_report["replied"], false) << panel_report.dump();
  // The request counts as refused in two ways: an answer with a status other than 200, or a fetch
  // that threw, which the page records under "error". A report with neither key fails.
  if (panel_report.contains("status")) {
    EXPECT_NE(panel_report["status"], 200) << panel_report.dump();
  } else {
    EXPECT_TRUE(panel_report.contains("error")) << panel_report.dump();
  }
}

}  // namespace
}  // namespace kova::app
