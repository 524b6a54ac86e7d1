/*
 * Checks how the home, config and data directories are resolved from environment variables. The
 * fixture gives each test the same starting environment, and the tests then change single
 * variables through env before calling the lookup functions. Expected paths are literals, except
 * for the home fallback, which is compared with the current user's password entry.
 */
#include "support/xdg.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_helpers.hpp"

namespace kova::support {
namespace {

namespace fs = std::filesystem;

class XdgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected paths below build on this value, and a developer's own XDG settings would otherwise
    // change the results.
    env.set("HOME", "/home/tester");
    env.unset("XDG_CONFIG_HOME");
    env.unset("XDG_DATA_HOME");
  }
  test::ScopedEnv env;
};

// Yields nullopt when the user has no entry or an empty directory, so the fallback test then
// expects home_dir() to be empty too.
std::optional<fs::path> passwd_home() {
  const passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') return std::nullopt;
  return fs::path(pw->pw_dir);
}

TEST_F(XdgTest, HomeComesFromTheEnvironmentFirst) {
  EXPECT_EQ(home_dir(), fs::path("/home/tester"));
}

TEST_F(XdgTest, EmptyOrMissingHomeFallsBackOnThePasswordDatabase) {
  // The database entry differs from the fake $HOME, so the fallback is visible.
  env.set("HOME", "");
  EXPECT_EQ(home_dir(), passwd_home());
  // getenv reports an unset variable as null but an empty one as "", so both are tried.
  env.unset("HOME");
  EXPECT_EQ(home_dir(), passwd_home());
}

struct BaseCase {
  const char* value;  // nullptr: unset
  const char* expected_config;
  const char* expected_data;
};

TEST_F(XdgTest, BaseDirectoriesUseOnlyAbsoluteOverrides) {
  const std::vector<BaseCase> cases = {
      {nullptr, "/home/tester/.config", "/home/tester/.local/share"},
      {"", "/home/tester/.config", "/home/tester/.local/share"},
      {"relative/dir", "/home/tester/.config", "/home/tester/.local/share"},
      {"/custom/base", "/custom/base", "/custom/base"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      env.set("XDG_CONFIG_HOME", c.value);
      env.set("XDG_DATA_HOME", c.value);
    } else {
      env.unset("XDG_CONFIG_HOME");
      env.unset("XDG_DATA_HOME");
    }
    // Building a std::string from a null pointer is undefined, hence the substitute text.
    const std::string label = c.value ? c.value : "(unset)";
    EXPECT_EQ(config_home(), fs::path(c.expected_config)) << label;
    EXPECT_EQ(data_home(), fs::path(c.expected_data)) << label;
  }
}

TEST_F(XdgTest, AppDirectoriesSitUnderTheBases) {
  // Only the data base is overridden, so the config path must stay under HOME.
  env.set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(app_config_dir("kova"), fs::path("/home/tester/.config/kova"));
  EXPECT_EQ(app_data_dir("kova"), fs::path("/data/kova"));
}

}  // namespace
}  // namespace kova::support
