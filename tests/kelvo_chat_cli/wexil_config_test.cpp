/*
 * Checks setup_wexil_mcp, which puts a kova-tools entry with a bearer key and a server URL into a
 * JSON configuration file. The tests bring that file, its link or its parent folder into some
 * state, make the call, then compare the returned error text and the resulting bytes. Merging
 * keeps the user's other settings, while content that cannot be parsed as an object is left as it
 * was.
 */
#include <gtest/gtest.h>

#include "chat_env.hpp"
#include "kelvo_chat_cli/command.hpp"

namespace kova::kelvo_chat_cli {
namespace {

namespace fs = std::filesystem;
using WexilConfig = test::ChatEnv;
using test::mode_of;
using test::read_text;
using test::write_text;

std::string error_of(const std::expected<void, std::string>& r) { return r ? "" : r.error(); }

// Members stand in byte order with two-space indentation, and the text ends at the closing brace
// without a newline. Comparisons are exact, so a change of layout fails too.
constexpr const char* kEntryOnly = R"({
  "mcp": {
    "kova-tools": {
      "headers": {
        "Authorization": "Bearer key-1"
      },
      "type": "remote",
      "url": "http://127.0.0.1:3000/mcp/sales-actions/mcp"
    }
  }
})";

TEST_F(WexilConfig, ANewFileIsPrivateAndHoldsOnlyTheEntry) {
  // Trailing slashes are dropped before the path is appended, so 3000// becomes
  // 3000/mcp/sales-actions/mcp.
  EXPECT_EQ(error_of(setup_wexil_mcp("key-1", "http://127.0.0.1:3000//")), "");
  EXPECT_EQ(read_text(wexil_json()), kEntryOnly);
  EXPECT_EQ(mode_of(wexil_json()), 0600u);
}

TEST_F(WexilConfig, MergesIntoTheUsersFileInByteOrder) {
  // A blank file counts as an empty object, and an mcp that is not an object is replaced. An
  // existing kova-tools entry is replaced whole, so its "old" member is gone, while "other" and
  // "theme" survive.
  const struct {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"blank", " \n\t", kEntryOnly},
      {"mcp not an object", R"({"mcp": "off"})", kEntryOnly},
      {"others kept, members sorted",
       R"({"theme": {"z": 1, "a": [true, null]}, "mcp": {"other": {"url": "u"}, "kova-tools": {"old": 1}}})",
       R"({
  "mcp": {
    "kova-tools": {
      "headers": {
        "Authorization": "Bearer key-1"
      },
      "type": "remote",
      "url": "http://127.0.0.1:3000/mcp/sales-actions/mcp"
    },
    "other": {
      "url": "u"
    }
  },
  "theme": {
    "a": [
      true,
      null
    ],
    "z": 1
  }
})"},
  };
  for (const auto& c : cases) {
    write_text(wexil_json(), c.before);
    EXPECT_EQ(error_of(setup_wexil_mcp("key-1", "http://127.0.0.1:3000")), "") << c.name;
    EXPECT_EQ(read_text(wexil_json()), c.after) << c.name;
  }
}

TEST_F(WexilConfig, AFileWeCannotReadAsAnObjectStaysByteIdentical) {
  // Where the expected text ends in a colon, the rest is detail that the test leaves open. The
  // duplicate key has its own case because a lenient parser would silently keep one of the two
  // values.
  const struct {
    const char* name;
    std::string content;
    const char* error_start;
  } cases[] = {
      {"not JSON", "{\"mcp\": ", "Failed to parse wexil config: "},
      {"an array", "[1, 2]\n", "Failed to parse wexil config: expected an object, found array"},
      {"a duplicate key", R"({"mcp": {}, "mcp": {}})", "Failed to parse wexil config: "},
      {"not UTF-8", "{\"theme\": \"\xff\"}", "Failed to read wexil config: "},
  };
  for (const auto& c : cases) {
    write_text(wexil_json(), c.content);
    const std::string error = error_of(setup_wexil_mcp("key-1", "http://s"));
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.name << ": " << error;
    EXPECT_EQ(read_text(wexil_json()), c.content) << c.name;
  }
  fs::remove(wexil_json());
  fs::create_directories(wexil_json());
  EXPECT_EQ(error_of(setup_wexil_mcp("key-1", "http://s")), "Failed to read wexil config: Is a directory");
}

TEST_F(WexilConfig, KeepsTheModeAndTheLinkAndRewritesEveryTime) {
  write_text(wexil_json(), "{}");
  // 0640 differs from the 0600 a new file gets, so the check tells a kept mode from a freshly set
  // one.
  fs::permissions(wexil_json(), fs::perms(0640));
  EXPECT_EQ(error_of(setup_wexil_mcp("key-1", "http://s")), "");
  EXPECT_EQ(mode_of(wexil_json()), 0640u);

  // A configuration kept elsewhere and linked in stays linked; the file it points at takes the change.
  const fs::path real = root_ / "dotfiles" / "wexil.json";
  write_text(real, R"({"theme": "dark"})");
  fs::remove(wexil_json());
  // The target is resolved from the folder holding the link, root_/config/wexil, so two steps up
  // lead to root_ and from there to dotfiles.
  fs::create_symlink("../../dotfiles/wexil.json", wexil_json());
  EXPECT_EQ(error_of(setup_wexil_mcp("key-2", "http://new")), "");
  EXPECT_TRUE(fs::is_symlink(wexil_json()));
  const auto merged = nlohmann::json::parse(read_text(real));
  EXPECT_EQ(merged["theme"], "dark");
  EXPECT_EQ(merged["mcp"]["kova-tools"]["url"], "http://new/mcp/sales-actions/mcp");
  EXPECT_EQ(merged["mcp"]["kova-tools"]["headers"]["Authorization"], "Bearer key-2");
}

TEST_F(WexilConfig, ARelativeConfigHomeMeansTheHomesConfigFolder) {
  // A relative value is ignored, not resolved against the current directory.
  env_.set("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(error_of(setup_wexil_mcp("key-1", "http://127.0.0.1:3000")), "");
  EXPECT_EQ(read_text(home() / ".config" / "wexil" / "wexil.json"), kEntryOnly);
}

TEST_F(WexilConfig, PathsThatCannotBeUsedAreReported) {
  write_text(root_ / "config" / "wexil", "a file where the folder belongs");
  EXPECT_EQ(error_of(setup_wexil_mcp("key-1", "http://s")), "Failed to open wexil config: Not a directory");
  EXPECT_EQ(read_text(root_ / "config" / "wexil"), "a file where the folder belongs");

  // Nothing there to read, and no folder can be made where procfs holds the configuration home.
  env_.set("XDG_CONFIG_HOME", "/proc/kova-no-such-entry");
  EXPECT_EQ(error_of(setup_wexil_mcp("key-1", "http://s")), "Failed to create config directory: No such file or directory");
}

}  // namespace
}  // namespace kova::kelvo_chat_cli
