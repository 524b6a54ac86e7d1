// The application as start-up builds it: the local inference plugin is set up before the set-up step, and no
// sign-in program outlives the application (needs a display: run under Xvfb).
#include "app/run.hpp"
#include "framework/application.hpp"
#include "kelvo_chat_cli/subscriptions.hpp"
#include "local_inference/llama.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <thread>

extern "C" void kova_pages_register_resource(void);

namespace kova::app {
namespace {

namespace fs = std::filesystem;

TEST(AppExitGui, ThePluginIsSetUpFirstAndNoSignInOutlivesTheApplication) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
  char pattern[] = "/tmp/kova-exit-gui-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path bin = fs::path(pattern) / "bin";
  fs::create_directories(bin);
  for (const char* name : {"claude", "codex"}) fs::create_symlink(fs::path(KOVA_FAKES_DIR) / name, bin / name);
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);

  kova_pages_register_resource();
  auto& app = *new framework::Application(build_context());
  // Registered first, so it runs before the application's own set-up step.
  bool managed_before_setup = false;
  app.on_setup([&](framework::Application& a) {
    managed_before_setup = a.managed_state().get<local_inference::LlamaInference>() != nullptr;
  });
  install_app(app, std::make_shared<core::ConfigState>(false));

  std::vector<std::shared_ptr<kelvo_chat_cli::SignIn>> sign_ins;
  std::thread signing;
  app.on_setup([&](framework::Application& a) {
    // Two sign-ins wait for the browser, as the page's calls leave them, when the application ends.
    signing = std::thread([&] {
      for (const char* provider : {"claude", "codex"}) {
        if (kelvo_chat_cli::subscription_login(provider, kelvo_chat_cli::sign_in_registry())) {
          sign_ins.push_back(kelvo_chat_cli::sign_in_registry().find(provider));
        }
      }
      a.exit(0);
    });
    g_timeout_add_seconds(60, [](gpointer data) {
      static_cast<framework::Application*>(data)->exit(3);
      return G_SOURCE_REMOVE;
    }, &a);
  });
  EXPECT_EQ(app.run(), 0);
  signing.join();

  EXPECT_TRUE(managed_before_setup);
  ASSERT_EQ(sign_ins.size(), 2u);
  for (const auto& sign_in : sign_ins) {
    EXPECT_TRUE(sign_in->reaped());
    EXPECT_NE(::kill(sign_in->pid(), 0), 0) << "sign-in " << sign_in->pid() << " is still there";
    EXPECT_EQ(errno, ESRCH);
  }
  std::error_code ec;
  fs::remove_all(pattern, ec);
}

}  // namespace
}  // namespace kova::app
