#include "shell/browser_panel.hpp"

#include <gtest/gtest.h>

namespace kova::shell {
namespace {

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
  for (const char* name : {"chat gpt", "linked_in", "", "  ", "gitlab"}) EXPECT_FALSE(browser_panel_preset_url(name)) << name;
}

}  // namespace
}  // namespace kova::shell
