/*
 * Exercises the life of the app's config.json on a real file system: text is parsed, normalised,
 * loaded at a start and saved back, with the outcome read from disk, from returned values and from
 * captured stderr. Many tests write a file first, call load_config, then check both the loaded
 * flag and what is left in the configuration directory. Saving is tested for its size bound, file
 * modes, links, threads and a kill at any moment. Tests that change the umask or XDG_CONFIG_HOME
 * touch process-wide state, so they put it back before going on to steps that rely on it.
 */
#include "core/config.hpp"
#include "core/core_commands.hpp"
#include "core/state.hpp"
#include "support/fs.hpp"
#include "support/test_env.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

namespace kova::core {
namespace {

using Config = test::TempHome;

// Serves as input and as expected output, so it has to stay byte for byte what serialize_config
// writes: key order, two-space indent, null for absent tokens, unescaped UTF-8 and no newline at
// the end. It is also already normalised, with the menu bar hidden, a node id set and the active
// project equal to its list entry. Several tests rely on that to find the file unchanged after a
// load.
const char* kFullConfig = R"({
  "server_url": "https://example.com",
  "window_title": "Kova",
  "node_id": "desktop-node-1",
  "show_menu_bar": false,
  "hide_window_decorations": true,
  "local_project": {
    "id": "p1",
    "name": "alpha",
    "path": "/work/alpha",
    "connected_at": "2024-01-01T00:00:00.000Z",
    "last_opened_at": "2024-01-02T00:00:00.000Z"
  },
  "local_projects": [
    {
      "id": "p1",
      "name": "alpha",
      "path": "/work/alpha",
      "connected_at": "2024-01-01T00:00:00.000Z",
      "last_opened_at": "2024-01-02T00:00:00.000Z"
    }
  ],
  "kelvo_mcp_api_key": null,
  "kelvo_mcp_pat": "pat-ü"
})";

// Comparing whole strings instead of single fields pins spacing and key order too. The second
// comparison fixes the defaults, which other tests use through AppConfig{} as the expected result
// of a failed load.
TEST_F(Config, SerialisedLayoutIsExactAndRoundTrips) {
  auto parsed = parse_config(kFullConfig);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(serialize_config(*parsed), kFullConfig);
  EXPECT_EQ(parsed->kelvo_mcp_pat, "pat-ü");
  EXPECT_FALSE(parsed->kelvo_mcp_api_key);

  EXPECT_EQ(serialize_config(AppConfig{}),
            "{\n  \"server_url\": \"http://127.0.0.1:3000\",\n  \"window_title\": \"Kova\",\n  \"node_id\": \"\",\n"
            "  \"show_menu_bar\": false,\n  \"hide_window_decorations\": false,\n  \"local_project\": null,\n"
            "  \"local_projects\": [],\n  \"kelvo_mcp_api_key\": null,\n  \"kelvo_mcp_pat\": null\n}");
}

// Every config.json that is there but cannot be used moves aside whole, under a name that says so, before anything
// could save over it; the start goes on with the default configuration, as on a first run.
TEST_F(Config, UnusableFilesMoveAsideWholeAndTheDefaultIsUsed) {
  // Each field but connected_at is there, so the refusal can only come from the one that is
  // missing, and the message has to name it.
  const std::string project_without_connected_at =
      R"({"server_url": "x", "local_projects": [{"id": "a", "name": "b", "path": "/c", "last_opened_at": "d"}]})";
  // The padding value alone is kConfigMaxBytes long, so the keys and quotes around it push the
  // file over the bound. The JSON is well formed and has a server_url, which leaves size as the
  // only ground for refusing it.
  const std::string oversized =
      R"({"server_url": "http://big.test", "node_id": "n", "padding": ")" + std::string(kConfigMaxBytes, 'x') + "\"}";
  // Turns a text into a function that writes it. The inner lambda holds its own copy of the text,
  // since it runs long after this call has returned. Binary mode keeps the bytes as given,
  // including the byte-order mark and the invalid 0xff.
  auto text = [](std::string content) {
    return [content](const std::filesystem::path& file) { std::ofstream(file, std::ios::binary) << content; };
  };
  // Each row builds one unusable config.json. An empty problem asks nothing of the message,
  // because searching for an empty string succeeds at position 0; a non-empty one has to appear in
  // it. The type is that of the entry itself, so the link to /dev/zero is expected as a symlink
  // and not as a device.
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::filesystem::file_type type;  // of what was moved aside
    const char* problem;              // a word of the line that names the problem
  } cases[] = {
      {"a trailing comma", text(R"({"server_url": "https://mine.test", "local_projects": [],})"), std::filesystem::file_type::regular, ""},
      {"server_url twice", text(R"({"server_url": "a", "server_url": "b"})"), std::filesystem::file_type::regular, ""},
      {"empty file", text(""), std::filesystem::file_type::regular, ""},
      {"text after the object", text(R"({"server_url": "a"} x)"), std::filesystem::file_type::regular, ""},
      {"show_menu_bar null", text(R"({"server_url": "a", "show_menu_bar": null})"), std::filesystem::file_type::regular, "show_menu_bar"},
      {"project without connected_at", text(project_without_connected_at), std::filesystem::file_type::regular, "connected_at"},
      {"byte-order mark", text("\xEF\xBB\xBF{\"server_url\": \"a\"}"), std::filesystem::file_type::regular, ""},
      {"missing server_url", text(R"({"window_title": "a"})"), std::filesystem::file_type::regular, "server_url"},
      {"server_url a number", text(R"({"server_url": 3000})"), std::filesystem::file_type::regular, "server_url"},
      {"repeated key inside a project",
       text(R"({"server_url": "a", "local_project": {"id": "a", "id": "b", "name": "", "path": "", "connected_at": "", "last_opened_at": ""}})"),
       std::filesystem::file_type::regular, ""},
      {"invalid UTF-8", text("{\"server_url\": \"\xff\"}"), std::filesystem::file_type::regular, "UTF-8"},
      {"an array", text("[]"), std::filesystem::file_type::regular, "object"},
      {"a valid file above the size limit", text(oversized), std::filesystem::file_type::regular, "larger"},
      {"a FIFO", [](const auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       std::filesystem::file_type::fifo, "Not a regular file"},
      {"a link to /dev/zero", [](const auto& file) { std::filesystem::create_symlink("/dev/zero", file); },
       std::filesystem::file_type::symlink, "Not a regular file"},
      {"a folder", [](const auto& file) { std::filesystem::create_directory(file); },
       std::filesystem::file_type::directory, "directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config_dir());
    std::filesystem::create_directories(config_dir());
    // Opening a FIFO that has no writer blocks a plain read-only open, and /dev/zero never ends. A
    // load that opened and read whatever it found would hang on those two rows instead of failing
    // an expectation.
    c.make(config_file());
    // The content is taken before the load, while it is still under its own name. The check
    // follows links, and a FIFO, a folder and /dev/zero are not regular files, so none of them is
    // read here.
    const std::string before = std::filesystem::is_regular_file(config_file()) ? read(config_file()) : "";
    testing::internal::CaptureStderr();
    LoadedConfig loaded = load_config();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(loaded.loaded);
    EXPECT_EQ(loaded.config, AppConfig{});
    // Nothing may stay there for the save below to write through (a link to /dev/zero would replace the device).
    ASSERT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(config_file())));

    // The directory was emptied before this case, so whatever is in it now came from the one entry
    // made above. Exactly one means that nothing was lost and that no default file was written by
    // the load itself.
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(config_dir())) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    // The suffix is a time with eight digits for the day and six for the clock, as in
    // config.json.unreadable-20240102T030405Z.
    EXPECT_TRUE(std::regex_match(aside[0].filename().string(),
                                 std::regex(R"(config\.json\.unreadable-\d{8}T\d{6}Z)"))) << aside[0];
    // symlink_status looks at the entry without following it, which proves that the link was moved
    // and not replaced by a copy of its target.
    EXPECT_EQ(std::filesystem::symlink_status(aside[0]).type(), c.type);
    if (c.type == std::filesystem::file_type::regular) {
      EXPECT_EQ(read(aside[0]), before);
    }

    // One problem gives one line, and that line has to carry the old path, the new path and the
    // reason, so a user can find the file again.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(config_file().string()), std::string::npos) << err;
    EXPECT_NE(err.find(aside[0].string()), std::string::npos) << err;
    EXPECT_NE(err.find(c.problem), std::string::npos) << err;

    // The first-run save that follows writes a new file and leaves the old one where it went.
    ASSERT_TRUE(save_config(AppConfig{})) << c.name;
    // The save has to succeed at once after the move: the path is free again, and the aside copy
    // is compared a second time to show that the save did not reach it.
    EXPECT_EQ(read(config_file()), serialize_config(AppConfig{}));
    if (c.type == std::filesystem::file_type::regular) {
      EXPECT_EQ(read(aside[0]), before);
    }
  }
}

TEST_F(Config, AFileItsOwnerCannotReadMovesAside) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file of any mode";
  write_config(kFullConfig);
  // Mode 0200 lets the owner write but not read. Moving the file still works, because a rename
  // needs rights on the directory and not on the file.
  ASSERT_EQ(::chmod(config_file().c_str(), 0200), 0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(load_config().loaded);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(config_dir())) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  // The moved file keeps its unreadable mode, so the test has to open it up before it can compare
  // the content.
  ASSERT_EQ(::chmod(aside[0].c_str(), 0600), 0);
  EXPECT_EQ(read(aside[0]), kFullConfig);
}

// Another user's config.json could name a server of theirs, whose page the app would load with the bridge: it is set
// aside like an unreadable one. What is followed through a link counts as much as the link.
TEST_F(Config, AConfigOfAnotherUserIsSetAsideWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  // The test runs as uid 0, so this id belongs to somebody else both for the file and for the
  // link.
  constexpr uid_t kOther = 65534;
  const auto elsewhere = root_ / "elsewhere.json";
  // Ownership is checked at both ends of a link. The second row has our link and a foreign target,
  // the third a foreign link and our target, and either one is enough for the file to be refused
  // even though its content is valid.
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"the file", [&] {
         write_config(kFullConfig);
         ASSERT_EQ(::chown(config_file().c_str(), kOther, kOther), 0);
       }},
      {"the file a link of ours leads to", [&] {
         std::ofstream(elsewhere) << kFullConfig;
         ASSERT_EQ(::chown(elsewhere.c_str(), kOther, kOther), 0);
         std::filesystem::create_symlink(elsewhere, config_file());
       }},
      {"a link to a file of ours", [&] {
         std::ofstream(elsewhere) << kFullConfig;
         std::filesystem::create_symlink(elsewhere, config_file());
         // lchown changes the link itself. chown would follow it and give away the target, which
         // would make this row the same as the one before.
         ASSERT_EQ(::lchown(config_file().c_str(), kOther, kOther), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config_dir());
    // This file lies outside the configuration directory, so clearing that directory does not
    // remove it. Left in place, it would carry the foreign owner from the second row into the
    // third.
    std::filesystem::remove(elsewhere);
    std::filesystem::create_directories(config_dir());
    c.make();
    testing::internal::CaptureStderr();
    LoadedConfig loaded = load_config();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(loaded.loaded);
    EXPECT_EQ(loaded.config, AppConfig{});
    EXPECT_NE(err.find("another user"), std::string::npos) << err;
    EXPECT_NE(err.find("it was moved to"), std::string::npos) << err;
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(config_dir())) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read(aside[0]), kFullConfig);
  }
}

// A folder or file others may write was made under a careless umask (or by hand): it is closed before the file is
// read. What others may only read is left as it is.
TEST_F(Config, WhatOthersMayWriteIsNarrowedBeforeItIsRead) {
  // Write access for the group or for others, on the folder or the file, triggers narrowing, and
  // then the read bits go as well: 0777 becomes 0700 and not 0755. Read access alone does not
  // trigger it, so 0755 with 0644 stays. When both entries are narrowed, as in the first row, they
  // share a single line on stderr.
  const struct {
    mode_t folder, file;          // as found
    mode_t folder_after, file_after;
    int lines;
  } cases[] = {
      {0777, 0666, 0700, 0600, 1},
      {0770, 0600, 0700, 0600, 1},
      {0700, 0620, 0700, 0600, 1},
      {0755, 0644, 0755, 0644, 0},
      {0700, 0600, 0700, 0600, 0},
  };
  for (const auto& c : cases) {
    // The modes are printed in decimal, so a failure in the first row is labelled "511 438" for
    // 0777 and 0666.
    SCOPED_TRACE(std::to_string(c.folder) + " " + std::to_string(c.file));
    std::filesystem::remove_all(config_dir());
    write_config(kFullConfig);
    // The modes are set explicitly after the file is written, so the umask of the test run has no
    // part in what the load finds.
    ASSERT_EQ(::chmod(config_dir().c_str(), c.folder), 0);
    ASSERT_EQ(::chmod(config_file().c_str(), c.file), 0);
    testing::internal::CaptureStderr();
    LoadedConfig loaded = load_config();
    const std::string err = testing::internal::GetCapturedStderr();
    // Unlike a file of another user, one that was merely too open is still used once it has been
    // closed.
    EXPECT_TRUE(loaded.loaded);
    struct stat folder {}, file {};
    ASSERT_EQ(::stat(config_dir().c_str(), &folder), 0);
    ASSERT_EQ(::stat(config_file().c_str(), &file), 0);
    // The mask 07777 covers the setuid, setgid and sticky bits too, so a stray special bit would
    // fail the comparison.
    EXPECT_EQ(folder.st_mode & 07777, c.folder_after);
    EXPECT_EQ(file.st_mode & 07777, c.file_after);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.lines) << err;
    // A path is reported exactly when its mode changed. The folder's path also begins the file's
    // path, but there it is followed by a slash and not by " narrowed from", so a line about the
    // file alone does not match here.
    EXPECT_EQ(err.find(config_dir().string() + " narrowed from") != std::string::npos, c.folder != c.folder_after) << err;
    EXPECT_EQ(err.find(config_file().string() + " narrowed from") != std::string::npos, c.file != c.file_after) << err;
  }
}

// Others can neither read what the pages log nor change what the app loads, whatever umask it was started under.
TEST_F(Config, WhatTheAppMakesIsItsUsersAloneWhateverTheUmask) {
  // Under a mask of 0 the modes requested at creation come through unreduced, and under 022 a
  // plain creation would give 0755 and 0644. Only explicit owner-only modes give the same result
  // for both.
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    std::filesystem::remove_all(root_ / "config");
    // The umask belongs to the whole process. Results are kept and asserted only after it is
    // restored, because a failing ASSERT returns at once and would leave the changed mask to later
    // tests.
    const mode_t before = ::umask(mask);
    auto log = init_debug_log_file();
    auto saved = save_config(AppConfig{});
    ::umask(before);
    ASSERT_TRUE(log);
    ASSERT_TRUE(saved) << saved.error();
    for (const auto& [path, mode] : {std::pair{config_dir(), 0700u}, std::pair{config_file(), 0600u},
                                     std::pair{config_dir() / "frontend_debug.log", 0600u}}) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
  }
  // A log made by an earlier version under the umask is closed when it is opened again.
  const auto log = config_dir() / "frontend_debug.log";
  // The file exists already, so the mode given at creation no longer counts, and opening the log
  // has to narrow it. Here read access alone is reason enough, whereas a config.json with mode
  // 0644 is left as it is.
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(init_debug_log_file());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(log.string() + " narrowed from 0644 to 0600"), std::string::npos) << err;
  EXPECT_EQ(std::filesystem::status(log).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A start reads at most kConfigMaxBytes, so a save never writes more: the file on disk stays the last one a start can
// read. A file written compact that loads may be over the bound in the app's own layout.
TEST_F(Config, ASaveLargerThanAStartReadsIsRefusedAndTheFileKept) {
  AppConfig config;
  // A blank node id would be replaced on load, and the loaded configuration would then differ from
  // the saved one.
  config.node_id = "n";
  // The size of everything but the title. Each 't' adds exactly one byte to the text, since it
  // needs no escape, so a title of size - base characters gives a file of exactly the wanted size.
  const std::size_t base = serialize_config(config).size() - config.window_title.size();
  // The bound is inclusive: a text of kConfigMaxBytes is saved and loads again, one byte more is
  // refused.
  for (const std::size_t size : {kConfigMaxBytes, kConfigMaxBytes + 1}) {
    SCOPED_TRACE(size);
    write_config(kFullConfig);
    config.window_title = std::string(size - base, 't');
    ASSERT_EQ(serialize_config(config).size(), size);
    auto saved = save_config(config);
    if (size <= kConfigMaxBytes) {
      ASSERT_TRUE(saved) << saved.error();
      LoadedConfig loaded = load_config();
      EXPECT_TRUE(loaded.loaded);
      EXPECT_EQ(loaded.config, config);
      continue;
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Failed to write config: it would take " + std::to_string(size) +
                                 " bytes, more than the " + std::to_string(kConfigMaxBytes) + " a start reads");
    // The refusal has to come before the existing file is touched, so the content written at the
    // top of the round is still there in full.
    EXPECT_EQ(read(config_file()), kFullConfig);
  }

  // Loading completes what the file lacks and saves it back; that save is refused, and the file loads again.
  const nlohmann::json project = {{"id", "p"}, {"name", "n"}, {"path", "/p"}, {"connected_at", "c"}, {"last_opened_at", "l"}};
  // A project takes 73 bytes in compact form and 74 with its comma, so three quarters of the
  // bound's worth of them stays below it. In the indented layout the same project takes 124 bytes,
  // which brings the whole to roughly 1.27 times the bound.
  const nlohmann::json compact = {{"server_url", "http://big.test"},
                                  {"local_projects", std::vector(kConfigMaxBytes * 3 / 4 / project.dump().size(), project)}};
  ASSERT_LT(compact.dump().size(), kConfigMaxBytes);
  write_config(compact.dump());
  // The missing node_id makes each start want to save. A second round shows that the refused save
  // neither damaged the file nor stops the next start from using it.
  for (int start = 0; start < 2; ++start) {
    LoadedConfig loaded = load_config();
    EXPECT_TRUE(loaded.loaded);
    EXPECT_GT(serialize_config(loaded.config).size(), kConfigMaxBytes);
    EXPECT_EQ(read(config_file()), compact.dump());
  }
}

// Files moved aside on other starts stay: a new one never takes an older one's name.
TEST_F(Config, AnEarlierFileMovedAsideIsNeverReplaced) {
  // One fixed time for all three moves forces the same base name each time. With the current time
  // instead, the names could differ by themselves and the numbering would go untested.
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> kept;
  for (int i = 0; i < 3; ++i) {
    write_config("broken " + std::to_string(i));
    auto moved = support::set_aside(config_file(), "unreadable", now);
    ASSERT_TRUE(moved) << moved.error();
    kept.push_back(moved->filename().string());
    EXPECT_EQ(read(*moved), "broken " + std::to_string(i));
  }
  // The first file gets the plain name and counting starts at 2, so the three end in nothing, -2
  // and -3.
  EXPECT_EQ(kept[1], kept[0] + "-2");
  EXPECT_EQ(kept[2], kept[0] + "-3");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read(config_dir() / kept[i]), "broken " + std::to_string(i));
}

// Where the unusable file cannot be moved, it stays, and no save of this run replaces it; the next start that finds a
// usable file saves again.
TEST_F(Config, AnUnusableFileThatCannotMoveIsNeverSavedOver) {
  // The sibling's longer name passes the system's limit on a path, which config.json's own path keeps within.
  std::filesystem::path deep = root_ / "config";
  // Leaves room for the final null byte, for the 25 characters of "/kova-desktop/config.json" and
  // for four more. The path of config.json thus just fits, while the aside suffix, at 28
  // characters, takes the new name past PATH_MAX.
  const std::size_t target = PATH_MAX - 1 - std::string("/kova-desktop/config.json").size() - 4;
  while (deep.string().size() < target) deep /= std::string(std::min<std::size_t>(200, target - deep.string().size()), 'd');
  std::filesystem::create_directories(deep / "kova-desktop");
  setenv("XDG_CONFIG_HOME", deep.c_str(), 1);
  const auto file = deep / "kova-desktop" / "config.json";
  const std::string broken = R"({"server_url": "https://mine.test",})";
  std::ofstream(file, std::ios::binary) << broken;

  testing::internal::CaptureStderr();
  LoadedConfig loaded = load_config();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(loaded.loaded);
  EXPECT_NE(err.find("could not be moved aside"), std::string::npos) << err;
  // The directory is writable and the configuration is small, yet the save has to fail, because it
  // would destroy the only copy of what the user wrote.
  auto saved = save_config(AppConfig{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind("Failed to write config: ", 0), 0u) << saved.error();
  EXPECT_EQ(read(file), broken);

  // Going back to the short path stands for the next start. The load has to come before the save,
  // since finding a usable file is what lets saves through again.
  setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  write_config(kFullConfig);
  EXPECT_TRUE(load_config().loaded);
  EXPECT_TRUE(save_config(AppConfig{}));
}

// Only the file's own objects refuse a repeated key; a value it does not read is ignored whatever it holds.
TEST_F(Config, RepeatedKeysInsideIgnoredValuesAreIgnoredWithThem) {
  // "k", "deep" and "tag" are repeated, but each sits under a key the configuration does not know.
  // The same repetition directly inside a project, as with "id" in the table of unusable files,
  // makes the whole file unusable.
  write_config(R"({"server_url": "https://example.com", "node_id": "n",
    "extra": {"k": 1, "k": [{"deep": 1, "deep": 2}]},
    "local_projects": [{"id": "p", "name": "alpha", "path": "/work/alpha", "connected_at": "c", "last_opened_at": "l",
                        "meta": {"tag": "a", "tag": "b"}}]})");
  LoadedConfig loaded = load_config();
  ASSERT_TRUE(loaded.loaded);
  EXPECT_EQ(loaded.config.server_url, "https://example.com");
  ASSERT_EQ(loaded.config.local_projects.size(), 1u);
  EXPECT_EQ(loaded.config.local_projects[0].name, "alpha");
}

// Null is accepted just for values that may be absent. For a plain flag such as show_menu_bar it
// makes the file unusable, as the table of unusable files shows.
TEST_F(Config, NullIsAbsentForTheActiveProjectAndTokens) {
  write_config(R"({"server_url": "a", "node_id": "n", "local_project": null, "kelvo_mcp_api_key": null, "kelvo_mcp_pat": null})");
  LoadedConfig loaded = load_config();
  ASSERT_TRUE(loaded.loaded);
  EXPECT_FALSE(loaded.config.local_project);
  EXPECT_FALSE(loaded.config.kelvo_mcp_pat);
}

TEST_F(Config, MinimalFileIsCompletedAndSavedBack) {
  // server_url is the one key that a file needs; the rest is filled in from defaults or generated.
  write_config(R"({"server_url": "http://a.test", "unknown": {"deep": [1, 2]}})");
  LoadedConfig loaded = load_config();
  ASSERT_TRUE(loaded.loaded);
  EXPECT_EQ(loaded.config.server_url, "http://a.test");
  EXPECT_EQ(loaded.config.window_title, "Kova");
  // The generated id is a fixed prefix and a random UUID: the 4 that opens the third group is its
  // version, and 8, 9, a or b at the start of the fourth its variant.
  EXPECT_TRUE(std::regex_match(loaded.config.node_id,
                               std::regex("desktop-node-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << loaded.config.node_id;
  // The generated node id has to reach the disk at this same start, or the next one would make up
  // another. Saving writes known keys only, so "unknown" is dropped, and it writes absent values
  // as null, so each known key can be found.
  const std::string saved = read(config_file());
  EXPECT_EQ(saved, serialize_config(loaded.config));
  EXPECT_EQ(saved.find("unknown"), std::string::npos);
  for (const char* key : {"server_url", "window_title", "node_id", "show_menu_bar", "hide_window_decorations",
                          "local_project", "local_projects", "kelvo_mcp_api_key", "kelvo_mcp_pat"})
    EXPECT_NE(saved.find(std::string("\"") + key + "\":"), std::string::npos) << key;
  struct stat st{};
  ASSERT_EQ(::stat(config_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Config, NormalisationRules) {
  const LocalProjectConfig alpha{"p1", "alpha", "/work/alpha", "c", "o"};
  // Starts from defaults with a usable node id. Without that id each row would count as changed,
  // and the "nothing to do" row could not pass.
  auto with = [](const std::function<void(AppConfig&)>& change) {
    AppConfig config;
    config.node_id = "n";
    change(config);
    return config;
  };
  // The changed column is the expected return value of normalize_config. It has to be exact in
  // both directions: a change that is not reported could go unsaved, and a false report would
  // cause needless writes.
  const struct {
    const char* name;
    AppConfig input;
    bool changed;
    std::function<void(const AppConfig&)> check;
  } cases[] = {
      {"menu bar always starts hidden", with([](AppConfig& c) { c.show_menu_bar = true; }), true,
       [](const AppConfig& c) { EXPECT_FALSE(c.show_menu_bar); }},
      {"blank node id is replaced", with([](AppConfig& c) { c.node_id = "   "; }), true,
       [](const AppConfig& c) { EXPECT_EQ(c.node_id.rfind("desktop-node-", 0), 0u); }},
      {"unicode blank node id is replaced", with([](AppConfig& c) { c.node_id = "\u3000\u00a0"; }), true,
       [](const AppConfig& c) { EXPECT_EQ(c.node_id.rfind("desktop-node-", 0), 0u); }},
      {"nothing to do",
       with([&](AppConfig& c) {
         c.local_project = alpha;
         c.local_projects = {alpha};
       }),
       false, [&](const AppConfig& c) { EXPECT_EQ(c.local_projects, std::vector{alpha}); }},
      {"active project without entry is appended",
       with([&](AppConfig& c) {
         // The list holds a different project, so the active one is added after it and the
         // existing entry keeps its place.
         c.local_project = alpha;
         c.local_projects = {{"p0", "zero", "/zero", "c", "o"}};
       }),
       true,
       [&](const AppConfig& c) {
         ASSERT_EQ(c.local_projects.size(), 2u);
         EXPECT_EQ(c.local_projects[1], alpha);
       }},
      {"entry differing in name is replaced",
       with([&](AppConfig& c) {
         // Id and path match the active project and only the name is old. The active project wins,
         // and its entry is replaced instead of being listed twice.
         c.local_project = alpha;
         c.local_projects = {{"p1", "old", "/work/alpha", "c", "o"}};
       }),
       true, [&](const AppConfig& c) { EXPECT_EQ(c.local_projects, std::vector{alpha}); }},
      {"blank project ids get uuids",
       with([](AppConfig& c) { c.local_projects = {{" ", "a", "/a", "c", "o"}, {"keep ", "b", "/b", "c", "o"}}; }), true,
       [](const AppConfig& c) {
         // A blank id is replaced by a UUID of 36 characters, 32 hex digits and four hyphens.
         // "keep " is not blank and stays as it is, trailing space included: trimming decides the
         // test but does not alter the stored id.
         EXPECT_EQ(c.local_projects[0].id.size(), 36u);
         EXPECT_EQ(c.local_projects[1].id, "keep ");
       }},
  };
  for (const auto& c : cases) {
    AppConfig config = c.input;
    EXPECT_EQ(normalize_config(config), c.changed) << c.name;
    c.check(config);
  }
}

TEST_F(Config, FileNeedingNoChangeIsNotRewritten) {
  write_config(kFullConfig);
  auto before = std::filesystem::last_write_time(config_file());
  // The pause puts enough time between the first write and the load for a rewrite to show as a
  // different modification time, even if it wrote the same bytes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  LoadedConfig loaded = load_config();
  ASSERT_TRUE(loaded.loaded);
  EXPECT_EQ(std::filesystem::last_write_time(config_file()), before);
  EXPECT_EQ(read(config_file()), kFullConfig);
}

TEST_F(Config, SaveTightensModeAndWritesThroughATemporary) {
  write_config(kFullConfig);
  // Mode 0644 lets others read the file but not write it. A load would leave that alone, so the
  // 0600 found below is the work of the save.
  ASSERT_EQ(::chmod(config_file().c_str(), 0644), 0);
  ASSERT_TRUE(save_config(AppConfig{}));
  struct stat st{};
  ASSERT_EQ(::stat(config_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read(config_file()), serialize_config(AppConfig{}));
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(config_dir())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

// Dotfile managers keep config.json elsewhere and link it into place.
TEST_F(Config, SavingALinkedConfigReplacesItsTargetAndKeepsTheLink) {
  const auto dotfiles = root_ / "dotfiles";
  std::filesystem::create_directories(dotfiles);
  std::filesystem::create_directories(config_dir());
  std::ofstream(dotfiles / "kova.json") << kFullConfig;
  // The link is relative and resolves from the configuration directory, two levels below root_. A
  // save that resolved it from the working directory would miss the target.
  const auto link = std::filesystem::path("..") / ".." / "dotfiles" / "kova.json";
  std::filesystem::create_symlink(link, config_file());

  LoadedConfig loaded = load_config();
  ASSERT_TRUE(loaded.loaded);
  loaded.config.server_url = "https://saved.test";
  ASSERT_TRUE(save_config(loaded.config));

  EXPECT_TRUE(std::filesystem::is_symlink(config_file()));
  // The link text has to be unchanged, not merely lead to the same file, because the link belongs
  // to the user's dotfiles setup.
  EXPECT_EQ(std::filesystem::read_symlink(config_file()), link);
  EXPECT_EQ(read(dotfiles / "kova.json"), serialize_config(loaded.config));
  struct stat st{};
  ASSERT_EQ(::stat((dotfiles / "kova.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry in each folder shows that no temporary stayed behind, whether beside the link or
  // beside its target.
  for (const auto& dir : {dotfiles, config_dir()})
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1)
        << dir;
}

// Each save killed before its rename left a full copy of the configuration, tokens included, beside config.json.
TEST_F(Config, StartRemovesTemporariesLeftByAKilledSave) {
  write_config(kFullConfig);
  // A child that exits and is waited for yields a process id that was real and is now free.
  // Without the waitpid it would remain a zombie and could still pass for a running process. _exit
  // keeps the child from running the test program's exit handlers.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string stale = ".config.json.tmp-" + std::to_string(child) + "-3-00112233445566ff";
  // Each name misses the pattern in one way: an ending that is not hex digits, another suffix, or
  // no leading dot. A removal by a looser pattern would delete files that are not the app's own.
  const std::string similar[] = {".config.json.tmp-" + std::to_string(child) + "-3-notours",
                                 ".config.json.bak", "config.json.tmp-" + std::to_string(child) + "-3-00112233445566ff"};
  std::ofstream(config_dir() / stale) << kFullConfig;
  for (const auto& name : similar) std::ofstream(config_dir() / name) << "kept";

  ASSERT_TRUE(load_config().loaded);
  EXPECT_FALSE(std::filesystem::exists(config_dir() / stale));
  for (const auto& name : similar) EXPECT_EQ(read(config_dir() / name), "kept") << name;
  EXPECT_EQ(read(config_file()), kFullConfig);
}

TEST_F(Config, SaveFailureTexts) {
  // The configuration directory's place is taken by a file.
  std::filesystem::create_directories(root_ / "config");
  std::ofstream(config_dir()) << "x";
  auto saved = save_config(AppConfig{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind("Failed to create config dir: ", 0), 0u) << saved.error();
}

TEST_F(Config, ConcurrentSetterSavesKeepBothChanges) {
  write_config(kFullConfig);
  // Both threads work on this one state. If a setter copied the configuration, changed its copy
  // and saved it without excluding the other, the later save would write back the old value of the
  // other token.
  ConfigState state(false);
  state.config.value = *parse_config(kFullConfig);
  std::thread a([&] { ASSERT_TRUE(set_kelvo_mcp_pat(state, std::string("one"))); });
  std::thread b([&] { ASSERT_TRUE(set_kelvo_mcp_api_key(state, std::string("two"))); });
  a.join();
  b.join();
  // The result is read from disk and not from the state, so a save that wrote an outdated copy
  // last would show.
  auto stored = parse_config(read(config_file()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->kelvo_mcp_pat, "one");
  EXPECT_EQ(stored->kelvo_mcp_api_key, "two");
}

TEST_F(Config, KilledWhileSavingLeavesTheOldOrTheNewFile) {
  AppConfig first;
  first.node_id = "first";
  AppConfig second;
  second.node_id = "second";
  // The second configuration is much larger than the first, so a file cut short or overwritten in
  // place would match neither text.
  second.local_projects.assign(200, LocalProjectConfig{"id", "name", "/a/long/path/for/a/bigger/file", "c", "o"});
  ASSERT_TRUE(save_config(first));
  const std::string valid[] = {serialize_config(first), serialize_config(second)};
  for (int round = 0; round < 12; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child saves without end, the second configuration on even turns and the first on odd
    // ones, until it is killed. Nothing after the loop runs in the child.
    if (child == 0) {
      for (int i = 0;; ++i) (void)save_config(i % 2 ? first : second);
    }
    // The delay grows from 5 ms in the first round to 38 ms in the twelfth, so the kills land at
    // different points of a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 3));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child has been waited for by now, so no save is in progress and the file is in its final
    // state for this round.
    const std::string text = read(config_file());
    EXPECT_TRUE(text == valid[0] || text == valid[1]) << "round " << round << ": " << text.size() << " bytes";
  }
  // The next start clears whatever copies the killed saves left.
  ASSERT_TRUE(load_config().loaded);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config_dir()), std::filesystem::directory_iterator()), 1);
}

TEST_F(Config, LegacyDirectoryMigration) {
  // The old directory is a sibling of the current one under the same parent. The nested file shows
  // that the whole tree moves and not just config.json.
  const auto legacy = root_ / "config" / "tarn-desktop";
  std::filesystem::create_directories(legacy / "nested");
  std::ofstream(legacy / "config.json") << R"({"server_url": "http://legacy.test", "node_id": "n"})";
  std::ofstream(legacy / "nested" / "file.txt") << "kept";

  // Only the legacy directory: it is moved into place and its configuration loads at the same start.
  LoadedConfig loaded = load_config();
  ASSERT_TRUE(loaded.loaded);
  EXPECT_EQ(loaded.config.server_url, "http://legacy.test");
  EXPECT_FALSE(std::filesystem::exists(legacy));
  EXPECT_EQ(read(config_dir() / "nested" / "file.txt"), "kept");

  // Both present: nothing moves.
  std::filesystem::create_directories(legacy);
  // Once the current directory exists it wins, and the old one is left alone, its file unread and
  // not merged.
  std::ofstream(legacy / "config.json") << R"({"server_url": "http://other.test"})";
  loaded = load_config();
  EXPECT_EQ(loaded.config.server_url, "http://legacy.test");
  EXPECT_TRUE(std::filesystem::exists(legacy / "config.json"));
}

TEST_F(Config, CopyDirAllCopiesTreesAndFollowsFileLinks) {
  const auto source = root_ / "src";
  std::filesystem::create_directories(source / "a" / "b");
  std::ofstream(source / "a" / "b" / "deep.txt") << "deep";
  // The target lies outside the copied tree, so the copy can only hold its text if the link was
  // followed.
  std::ofstream(root_ / "outside.txt") << "linked";
  std::filesystem::create_symlink(root_ / "outside.txt", source / "link.txt");
  ASSERT_EQ(::chmod((source / "a" / "b" / "deep.txt").c_str(), 0640), 0);
  ASSERT_TRUE(copy_dir_all(source, root_ / "dst"));
  EXPECT_EQ(read(root_ / "dst" / "a" / "b" / "deep.txt"), "deep");
  EXPECT_EQ(read(root_ / "dst" / "link.txt"), "linked");
  // The copy is a file of its own, which stays usable when the source tree or the link's target
  // goes away.
  EXPECT_FALSE(std::filesystem::is_symlink(root_ / "dst" / "link.txt"));
  struct stat st{};
  ASSERT_EQ(::stat((root_ / "dst" / "a" / "b" / "deep.txt").c_str(), &st), 0);
  // Mode 0640 is carried over as it was, not replaced by the default for new files.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A source that does not exist is reported as a failure and does not pass for an empty tree.
  EXPECT_FALSE(copy_dir_all(root_ / "missing", root_ / "dst2"));
}

}  // namespace
}  // namespace kova::core
