#include "app/run.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kova::app
