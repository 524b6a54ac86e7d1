// The built-in settings page in the real application: it lists the configured projects with their names as text,
// names the local agent it found, saves and tests a server URL, and says so when it has no bridge (needs a display:
// run under Xvfb).
#include "app/run.hpp"
#include "shell/injected_scripts.hpp"
#include "framework/application.hpp"
#include "framework/main_thread.hpp"
#include "framework/tasks.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>


namespace kova::app {
namespace {

// Runs a script in the webview named by label and returns its value parsed from JSON, or an error
// text. It waits for the main thread, so it must be called from a worker, as the test does from
// its dedicated task.
std::expected<nlohmann::json, std::string> evaluate(framework::Application& app, const std::string& label,
                                                    const std::string& script) {
  auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto future = promise->get_future();
  // Label and script are copied, because this closure may run after the caller has given up and
  // returned; the shared promise then takes the late answer.
  framework::post_to_main([&app, label, script, promise] {
    app.evaluate(label, script, [promise](std::expected<std::string, std::string> result) { promise->set_value(result); });
  });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::unexpected("no answer");
  auto text = future.get();
  if (!text) return std::unexpected(text.error());
  return nlohmann::json::parse(*text);
}

// Polls a page expression until it gives a value that satisfies `done`, or gives the last value after a while.
nlohmann::json wait_for(framework::Application& app, const std::string& label, const std::string& script,
                        const std::function<bool(const nlohmann::json&)>& done) {
  // Stays null until an evaluation succeeds. A later failure keeps the previous value, so a
  // failing check can print what the page last showed.
  nlohmann::json last;
  // A hundred rounds with 100 ms between them make about ten seconds when answers are quick; an
  // evaluation that gets no answer adds ten of its own.
  for (int i = 0; i < 100; ++i) {
    auto value = evaluate(app, label, script);
    if (value) {
      last = *value;
      if (done(last)) return last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

// A local server and a written configuration are in place before the application is built. A
// worker then drives the page step by step and stores snapshots while this thread runs the main
// loop; they are checked once the loop has ended.
TEST(SettingsPageGui, ListsProjectsLiterallyAndSavesAndTestsTheServer) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  const std::filesystem::path config_dir = std::filesystem::path(std::getenv("HOME")) / ".config" / "kova-desktop";
  std::filesystem::create_directories(config_dir);
  // Project p2 has markup in its name and path, is the current project and was opened last, so it
  // should lead the list as the active one. The temporary stream closes at the end of the
  // statement, so the file is complete before the application starts.
  std::ofstream(config_dir / "config.json") << R"({
  "server_url": "http://127.0.0.1:3000",
  "node_id": "desktop-node-test",
  "local_project": {"id": "p2", "name": "<img src=x onerror=alert(1)>", "path": "/tmp/evil <b>path</b>",
                    "connected_at": "2024-01-01T00:00:00.000Z", "last_opened_at": "2024-01-02T00:00:00.000Z"},
  "local_projects": [
    {"id": "p1", "name": "alpha", "path": "/tmp/alpha", "connected_at": "2024-01-01T00:00:00.000Z",
     "last_opened_at": "2024-01-01T00:00:00.000Z"},
    {"id": "p2", "name": "<img src=x onerror=alert(1)>", "path": "/tmp/evil <b>path</b>",
     "connected_at": "2024-01-01T00:00:00.000Z", "last_opened_at": "2024-01-02T00:00:00.000Z"}
  ]
})";

  httplib::Server server;
  std::atomic<int> root_requests{0};
  server.Get("/", [&](const httplib::Request&, httplib::Response& response) {
    ++root_requests;
    response.set_content("<!DOCTYPE html><html><body>server root</body></html>", "text/html");
  });
  // Bound before the thread starts: a taken port ends the test while there is no running thread to
  // join.
  ASSERT_TRUE(server.bind_to_port("127.0.0.1", 3000));
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string agent = std::string(KOVA_FAKES_DIR) + "/wexil";
  setenv("KOVA_WEXIL_BIN", agent.c_str(), 1);

  shell::register_builtin_pages();
  auto& app = *new framework::Application(build_context());
  install_app(app, std::make_shared<core::ConfigState>(false));

  nlohmann::json listed, agent_line, saved, bridgeless;
  std::promise<void> finished;
  app.on_setup([&](framework::Application& a) {
    framework::TaskRuntime::spawn_dedicated([&] {
      // Gives the server's root up to 200 times 50 ms, ten seconds, to be requested before the
      // navigation takes the window elsewhere; after that it goes on regardless.
      for (int i = 0; i < 200 && root_requests == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      framework::run_on_main([&] { return a.navigate("main", "kova://localhost/settings.html"); }).get();
      // The list may fill after the page loads, so polling goes on until the name alpha shows.
      // Image elements are counted because a name kept as text creates none.
      listed = wait_for(a, "main",
                        "JSON.stringify({ names: [...document.querySelectorAll('#project-list .name')].map(e => e.textContent),"
                        " paths: [...document.querySelectorAll('#project-list .path')].map(e => e.textContent),"
                        " images: document.querySelectorAll('#project-list img').length,"
                        " buttons: [...document.querySelectorAll('#project-list button')].map(e => e.textContent),"
                        " disconnect: document.getElementById('disconnect-project').disabled,"
                        " server: document.getElementById('server-url').value })",
                        [](const nlohmann::json& v) { return v.is_string() && v.get<std::string>().find("alpha") != std::string::npos; });
      agent_line = wait_for(a, "main",
                            "JSON.stringify({ text: document.getElementById('agent-status').textContent,"
                            " tooltip: document.getElementById('agent-status').title })",
                            [](const nlohmann::json& v) {
                              // The type is tested first, since reading a string out of a null
                              // value throws.
                              return v.is_string() && v.get<std::string>().find("installed") != std::string::npos;
                            });
      (void)evaluate(a, "main",
                     "document.getElementById('server-url').value = '  http://127.0.0.1:3000/  ';"
                     "document.getElementById('save-test').click(); true");
      // The click only starts the connection test, so its outcome is polled for. The address was
      // typed with outer spaces and a closing slash, and should come back without either.
      saved = wait_for(a, "main",
                       "JSON.stringify({ status: document.getElementById('connection-status').textContent,"
                       " kind: document.getElementById('connection-status').className,"
                       " server: document.getElementById('server-url').value })",
                       [](const nlohmann::json& v) {
                         return v.is_string() && v.get<std::string>().find("successful") != std::string::npos;
                       });
      // The webview is created on the main thread, and get() holds the worker until that call has
      // finished, before the new label is polled.
      framework::run_on_main([&] {
        return a.create_child_webview("main", "bridgeless", "kova://localhost/settings.html", {0, 0, 400, 300});
      }).get();
      // This expression gives a plain string, so the result needs no second parse, unlike the
      // snapshots made with JSON.stringify.
      bridgeless = wait_for(a, "bridgeless", "document.getElementById('connection-status').textContent",
                            [](const nlohmann::json& v) { return v.is_string() && !v.get<std::string>().empty(); });
      // The folder must exist before the screenshot is written; the command's status is dropped,
      // so a missing tool fails nothing.
      std::filesystem::create_directories(std::string(KOVA_BINARY_DIR) + "/e2e-artifacts");
      (void)std::system(("import -window root " + std::string(KOVA_BINARY_DIR) + "/e2e-artifacts/settings-page.png").c_str());
      finished.set_value();
      a.exit(0);
    });
  });
  EXPECT_EQ(app.run(), 0);
  // stop() makes the listening call return; joining first would wait for ever.
  server.stop();
  serving.join();

  ASSERT_TRUE(listed.is_string()) << listed.dump();
  auto page = nlohmann::json::parse(listed.get<std::string>());
  // Most recently opened first, as the command lists them.
  EXPECT_EQ(page["names"], nlohmann::json::array({"<img src=x onerror=alert(1)>Active", "alpha"})) << page.dump();
  EXPECT_EQ(page["paths"], nlohmann::json::array({"/tmp/evil <b>path</b>", "/tmp/alpha"}));
  EXPECT_EQ(page["images"], 0) << "a project name became markup";
  // Two projects but one button: the active one offers none.
  EXPECT_EQ(page["buttons"], nlohmann::json::array({"Use project"}));
  EXPECT_EQ(page["disconnect"], false);
  EXPECT_EQ(page["server"], "http://127.0.0.1:3000");

  ASSERT_TRUE(agent_line.is_string()) << agent_line.dump();
  auto agent_status = nlohmann::json::parse(agent_line.get<std::string>());
  EXPECT_EQ(agent_status["text"], "Kova-Code is installed (wexil 1.4.2 (fake)).");
  EXPECT_EQ(agent_status["tooltip"], agent) << "the tooltip names the executable found";

  ASSERT_TRUE(saved.is_string()) << saved.dump();
  auto after = nlohmann::json::parse(saved.get<std::string>());
  EXPECT_EQ(after["status"], "Connection successful.");
  EXPECT_NE(after["kind"].get<std::string>().find("success"), std::string::npos);
  EXPECT_EQ(after["server"], "http://127.0.0.1:3000");

  EXPECT_EQ(bridgeless, "The native desktop bridge is unavailable.");
}

}  // namespace
}  // namespace kova::app
