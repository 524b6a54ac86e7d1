#include "app/run.hpp"
#include "framework/gref.hpp"
#include "shell/injected_scripts.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kova::app {
namespace {

TEST(DebugFlag, ArgumentAndEnvironment) {
  const struct {
    std::vector<std::string> args;
    const char* env;
    bool expected;
  } cases[] = {
      {{"kova-desktop", "--debug"}, nullptr, true},
      {{"kova-desktop", "x", "--debug", "y"}, nullptr, true},
      {{"kova-desktop", "--DEBUG"}, nullptr, false},
      {{"kova-desktop", "--debug=1"}, nullptr, false},
      {{"kova-desktop", "--debug "}, nullptr, false},
      {{"kova-desktop"}, nullptr, false},
      {{"kova-desktop"}, "", true},
      {{"kova-desktop"}, "0", true},
      {{"kova-desktop"}, "\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_flag(c.args, c.env), c.expected) << (c.env ? c.env : "(unset)");
}

// The built-in origin serves whatever the bundle holds under the context's folder, so that folder holds its four
// files and nothing else: the tray icon and the injected scripts, which no page may load, lie outside it.
TEST(BuiltinOrigin, ItsFolderHoldsTheFourFilesOnly) {
  shell::register_builtin_pages();
  const auto context = build_context();
  framework::GOwned<char*, g_strfreev> names{
      g_resources_enumerate_children(context.resource_prefix.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)};
  ASSERT_TRUE(names);
  std::vector<std::string> served(names.get(), names.get() + g_strv_length(names.get()));
  std::ranges::sort(served);
  EXPECT_EQ(served, (std::vector<std::string>{"index.html", "logo.png", "settings.html", "titlebar.js"}));
}

}  // namespace
}  // namespace kova::app
