/*
 * Checks the path functions that work on text alone, then the lookup of named directories. The
 * text tests are tables of input and expected output. The directory tests share a fixture that
 * points the environment at a temporary folder, so that a lookup depends only on the variables,
 * the user-dirs.dirs file and the AppFolders a test supplies. Most of them compare through one
 * helper that turns a path or an error into a single string.
 */
#include "framework/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/test_helpers.hpp"

namespace kova::framework {
namespace {

TEST(PathText, Normalize) {
  // A trailing slash is kept, and a .. cancels the name before it. Surplus ones stay in a relative
  // path but vanish at the root: in a/../../b the first removes a and the second has nothing left
  // to remove, giving ../b, while /a/../../b/ gives /b/.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {".", "."},
      {"./", "./"},
      {"/", "/"},
      {"//", "/"},
      {"/./", "/"},
      {"///a//b", "/a/b"},
      {"a/./b/.", "a/b"},
      {"a/b/", "a/b/"},
      {"a/b/..", "a"},
      {"a/b/../", "a/"},
      {"a/..", "."},
      {"a/../", "./"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"../a/../..", "../.."},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"/a/../../b/", "/b/"},
      {"a/.../b", "a/.../b"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(path_normalize(path), expected) << path;
}

TEST(PathText, Join) {
  // Empty parts add no separator, and a later part that starts with a slash does not restart the
  // path. The joined text is normalized too, so /a with ../.. climbs past the root and ends at /.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "."},
      {{"", ""}, "."},
      {{"a", "b"}, "a/b"},
      {{"/a/", "/b"}, "/a/b"},
      {{"a", "", "b/"}, "a/b/"},
      {{"/", "a"}, "/a"},
      {{"a", ".."}, "."},
      {{"/a", "../.."}, "/"},
      {{"..", "a", "./b"}, "../a/b"},
  };
  for (const auto& [parts, expected] : cases) {
    std::string label;
    for (const auto& part : parts) label += "[" + part + "]";
    EXPECT_EQ(path_join(parts), expected) << label;
  }
}

TEST(PathText, Dirname) {
  // Trailing slashes are ignored before the last name is cut off, so /a/b/ gives /a and not /a/b.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},    {"/", "/"},   {"//", "/"},     {"a", "."},      {"a/", "."},     {"/a", "/"},
      {"//a", "/"}, {"a/b", "a"}, {"/a/b/", "/a"}, {"a//b//", "a"}, {"/a//b", "/a"}, {"../a", ".."},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(path_dirname(path), expected) << path;
}

TEST(PathText, Basename) {
  struct Case {
    std::string path;
    std::optional<std::string> ext;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, ""},
      {"/", std::nullopt, ""},
      {"a", std::nullopt, "a"},
      {"/a/b/", std::nullopt, "b"},
      {"a//b//", std::nullopt, "b"},
      {"/x/a.txt", ".txt", "a"},
      {"a.txt/", ".txt", "a"},
      // The text is removed exactly as given, dot or no dot.
      {"a.txt", "txt", "a."},
      {"a.txt", ".md", "a.txt"},
      {"a.txt", "", "a.txt"},
      // A name no longer than the extension keeps it.
      {".txt", ".txt", ".txt"},
      {"/x/txt", "txt", "txt"},
  };
  for (const auto& c : cases) {
    // The view points into the row's own string, which the table keeps alive through the call.
    const auto ext = c.ext ? std::optional<std::string_view>(*c.ext) : std::nullopt;
    EXPECT_EQ(path_basename(c.path, ext), c.expected) << c.path << " without " << c.ext.value_or("(none)");
  }
}

TEST(PathText, Extname) {
  // The extension is what follows the last dot of the last name, without the dot. A dot that opens
  // the name does not count, so .bashrc has none, but in ..bashrc the last dot is the second
  // character and bashrc is found.
  const std::vector<std::pair<std::string, std::string>> found = {
      {"a.txt", "txt"}, {"/x/a.tar.gz", "gz"}, {"dir.d/", "d"}, {"..bashrc", "bashrc"}, {".a.b", "b"},
  };
  for (const auto& [path, expected] : found) {
    auto ext = path_extname(path);
    ASSERT_TRUE(ext) << path << ": " << ext.error();
    EXPECT_EQ(*ext, expected) << path;
  }
  // A dot with nothing after it gives no extension, nor does one in a parent folder, as in /x.y/z.
  // The error quotes the path exactly as it was given.
  for (const std::string path : {"a", ".bashrc", "a.", "/x.y/z", "", "/", ".", ".."}) {
    auto ext = path_extname(path);
    ASSERT_FALSE(ext) << path << " gave " << *ext;
    EXPECT_EQ(ext.error(), "Path " + path + " has no extension");
  }
}

TEST(PathText, IsAbsolute) {
  for (const char* path : {"/", "/a", "//a/"}) EXPECT_TRUE(path_is_absolute(path)) << path;
  for (const char* path : {"", "a/", "./a", "~/a"}) EXPECT_FALSE(path_is_absolute(path)) << path;
}

class ResolveDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    home = (dir.path() / "home").string();
    config = (dir.path() / "config").string();
    // Only the configuration folder is made, because user-dirs.dirs is written into it; home is
    // just a path here, and lookups under it must work without it existing.
    std::filesystem::create_directories(config);
    env.set("HOME", home);
    env.set("XDG_CONFIG_HOME", config);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR", "XDG_RUNTIME_DIR"}) {
      env.set(name, std::nullopt);
    }
  }
  void write_user_dirs(const std::string& text) const {
    // Truncating makes each call replace the whole file, and the temporary stream closes at the
    // end of the statement, so the text is written out before the next lookup.
    std::ofstream(std::filesystem::path(config) / "user-dirs.dirs", std::ios::binary | std::ios::trunc) << text;
  }
  // Folds success and failure into one string, so a single table can expect either.
  static std::string resolved(std::string_view name, const AppFolders& app = {}) {
    auto folder = resolve_directory(name, app);
    return folder ? *folder : "error: " + folder.error();
  }

  support::test::TempDir dir;
  // Declared after the temporary folder and so destroyed before it.
  test::EnvGuard env;
  std::string home, config;
};

TEST_F(ResolveDirectory, BaseFoldersFollowTheEnvironment) {
  struct Case {
    const char* variable;
    std::optional<std::string> value;
    const char* name;
    std::string expected;
  };
  // A relative value counts as unset and gives the default, under home or /tmp. The runtime
  // directory has no default, so it fails instead. The font folder follows the data folder: /d
  // gives /d/fonts.
  const std::vector<Case> cases = {
      {"HOME", "/elsewhere", "home", "/elsewhere"},
      {"XDG_CONFIG_HOME", "/c", "config", "/c"},
      {"XDG_CONFIG_HOME", "relative", "config", home + "/.config"},
      {"XDG_DATA_HOME", std::nullopt, "data", home + "/.local/share"},
      {"XDG_DATA_HOME", "/d", "data", "/d"},
      {"XDG_CACHE_HOME", std::nullopt, "cache", home + "/.cache"},
      {"XDG_CACHE_HOME", "relative", "cache", home + "/.cache"},
      {"XDG_CACHE_HOME", "/k", "cache", "/k"},
      {"TMPDIR", std::nullopt, "temp", "/tmp"},
      {"TMPDIR", "relative", "temp", "/tmp"},
      {"TMPDIR", "/scratch", "temp", "/scratch"},
      {"XDG_RUNTIME_DIR", std::nullopt, "runtime", "error: The desktop defines no runtime directory"},
      {"XDG_RUNTIME_DIR", "run", "runtime", "error: The desktop defines no runtime directory"},
      {"XDG_RUNTIME_DIR", "/run/user/7", "runtime", "/run/user/7"},
      {"XDG_DATA_HOME", std::nullopt, "font", home + "/.local/share/fonts"},
      {"XDG_DATA_HOME", "/d", "font", "/d/fonts"},
  };
  for (const auto& c : cases) {
    // Each row expects the fixture's settings plus one change. If HOME=/elsewhere from the first
    // row carried over, the later rows that expect a path under home would fail.
    test::EnvGuard scoped;
    scoped.set(c.variable, c.value);
    EXPECT_EQ(resolved(c.name), c.expected) << c.name << " with " << c.variable << "=" << c.value.value_or("(unset)");
  }
}

TEST_F(ResolveDirectory, UserFoldersComeFromTheUserDirsFileReadAfresh) {
  write_user_dirs(
      "# written by the desktop\n"
      "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
      "XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n"
      "XDG_MUSIC_DIR=\"$HOME\"\n"
      "XDG_PICTURES_DIR=\"Pictures\"\n"
      "XDG_VIDEOS_DIR=\"$HOMEVideos\"\n"
      "  XDG_PUBLICSHARE_DIR = \"$HOME/My \\\"Public\\\"\"\n"
      "XDG_TEMPLATES_DIR=\"/first\"\n"
      "XDG_TEMPLATES_DIR=\"$HOME/Templates\"\n"
      "#XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  // Music is the home folder itself, Pictures is relative and $HOMEVideos has no slash after the
  // variable, so those three count as undefined. Of two template lines the later wins, escaped
  // quotes are unescaped, and /srv/docs/ loses its trailing slash.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"desktop", home + "/Schreibtisch"},
      {"download", home + "/Downloads"},
      {"document", "/srv/docs"},
      {"music", "error: The desktop defines no music directory"},
      {"picture", "error: The desktop defines no picture directory"},
      {"video", "error: The desktop defines no video directory"},
      {"public", home + "/My \"Public\""},
      {"template", home + "/Templates"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(resolved(name), expected) << name;

  // The home folder itself turns a folder off; the desktop then falls back on its usual place.
  write_user_dirs("XDG_DESKTOP_DIR=\"$HOME/\"\nXDG_DOWNLOAD_DIR=\"" + home + "\"\n");
  EXPECT_EQ(resolved("desktop"), home + "/Desktop");
  // Unlike the desktop, downloads have no usual place to fall back on; home written out in full
  // turns a folder off just as $HOME does.
  EXPECT_EQ(resolved("download"), "error: The desktop defines no download directory");

  // A missing file acts like one without entries, and the /srv/docs found earlier must not
  // reappear.
  std::filesystem::remove(std::filesystem::path(config) / "user-dirs.dirs");
  EXPECT_EQ(resolved("desktop"), home + "/Desktop");
  EXPECT_EQ(resolved("document"), "error: The desktop defines no document directory");
}

TEST_F(ResolveDirectory, AppFoldersAndUnknownNames) {
  // The empty last field is the log folder, which must be reported as undefined and not returned
  // as an empty path. Names match exactly, case included, and an unknown name gets a different
  // error from a known but undefined one.
  const AppFolders app{"/app/config", "/app/data", "/app/local", "/app/cache", ""};
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"app_config", "/app/config"},
      {"app_data", "/app/data"},
      {"app_local_data", "/app/local"},
      {"app_cache", "/app/cache"},
      {"app_log", "error: The desktop defines no app_log directory"},
      {"Home", "error: Unknown directory: Home"},
      {"downloads", "error: Unknown directory: downloads"},
      {"", "error: Unknown directory: "},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(resolved(name, app), expected) << name;
}

}  // namespace
}  // namespace kova::framework
