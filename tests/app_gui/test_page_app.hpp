#pragma once
// What the webview tests share: an application whose window "main" shows one of the bundled test pages under the
// built-in pages' policy, and a limit that ends a run whose page never reports.
#include "app/permissions.hpp"
#include "app/run.hpp"
#include "framework/application.hpp"

#include <glib.h>

#include <initializer_list>
#include <string>

extern "C" void kova_test_pages_register_resource(void);

namespace kova::app::test {

// `commands` are granted to the built-in origin in window "main".
inline framework::AppContext test_page_context(const std::string& page, std::initializer_list<const char*> commands) {
  kova_test_pages_register_resource();
  framework::AppContext context;
  context.name = page;
  context.identifier = "cloud.kova.desktop.test";
  context.resource_prefix = "/cloud/kova/desktop/test-pages/";
  context.csp = builtin_csp();
  for (const char* command : commands)
    context.permissions.grant(command, {framework::CallerOrigin::builtin()}, {"main"});
  framework::WindowOptions main;
  main.label = "main";
  main.url = page;
  main.title = page;
  context.windows.push_back(main);
  return context;
}

// `page` of the development origin, http://127.0.0.1:3000, in window "main", with the application's grants of the
// framework's sets and the test's `commands` for that origin.
inline framework::AppContext dev_page_context(const std::string& page, std::initializer_list<const char*> commands) {
  const auto dev = framework::CallerOrigin::remote("http://127.0.0.1:3000");
  framework::AppContext context;
  context.name = "frames";
  context.identifier = "cloud.kova.desktop.test";
  for (const char* command : commands) context.permissions.grant(command, {dev}, {"main"});
  for (const auto& grant : framework_grants()) context.permissions.grant(std::string(grant.command), {dev}, {"main"});
  framework::WindowOptions main;
  main.label = "main";
  main.url = "http://127.0.0.1:3000/" + page;
  main.title = "frames";
  context.windows.push_back(main);
  return context;
}

// Ends the run with status 3 after `seconds`.
inline void exit_after(framework::Application& app, guint seconds) {
  g_timeout_add_seconds(seconds, [](gpointer data) {
    static_cast<framework::Application*>(data)->exit(3);
    return G_SOURCE_REMOVE;
  }, &app);
}

}  // namespace kova::app::test
