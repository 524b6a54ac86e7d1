/*
 * Drives the project registry with a config state in memory and a config file under a temporary
 * home, while lambdas play the folder dialog and the yes/no question and record what they were
 * asked. A connection picks a folder, inspects it, asks if it is new and not empty, changes the
 * state and then saves, and the tests stop that path at its different steps. State and file are
 * checked apart, since a failed save still leaves the change in memory. The real question is
 * tested at the end with a fake zenity program that logs its arguments.
 */
#include <gmock/gmock.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/env_guard.hpp"
#include "projects/registry.hpp"
#include "support/test_env.hpp"
#include "support/unprivileged.hpp"

namespace kova::projects {
namespace {

namespace fs = std::filesystem;
using core::LocalProjectConfig;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The callables from picks and answers hold this fixture by pointer and write into titles_ and
// questions_, so they must not outlive it. Both lists grow over the whole test and are not cleared
// between calls.
class Registry : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // The tests rely on persisted() being false until a save succeeds, so a true value shows that
    // the call under test reached the file.
    state_ = std::make_unique<core::ConfigState>(false);
  }
  fs::path folder(const std::string& name, bool with_hidden_file = false) {
    fs::path path = root_ / "folders" / name;
    fs::create_directories(path);
    // A single dot-file is enough to make the folder count as not empty, so the emptiness check
    // must not skip hidden names.
    if (with_hidden_file) std::ofstream(path / ".hidden") << "x";
    return path;
  }
  shell::FolderPicker picks(const fs::path& path) {
    return [this, path](const std::string& title) -> shell::FolderPickResult {
      titles_.push_back(title);
      // A pick has three outcomes: a path, an empty optional for a cancelled dialog, or an error
      // text. The path is captured by copy because the lambda runs after this method has returned.
      return std::optional<fs::path>(path);
    };
  }
  ConfirmFn answers(bool yes) {
    return [this, yes](const fs::path& asked) {
      questions_.push_back(asked);
      return yes;
    };
  }
  // The config directory's place taken by a file, so every save fails.
  void break_saving() {
    // Makes the parent alone; config_dir() itself then comes into being as a plain file, which no
    // directory can be created over.
    fs::create_directories(root_ / "config");
    std::ofstream(config_dir()) << "in the way";
  }
  core::AppConfig config() const { return state_->config_snapshot(); }
  bool persisted() const { return state_->config_persisted.value; }

  std::unique_ptr<core::ConfigState> state_;
  std::vector<std::string> titles_;
  std::vector<fs::path> questions_;
};

TEST_F(Registry, ListsNewestFirstAndKeepsTiesInStoredOrder) {
  // The last field is the time of last opening, which decides the order. b and d share March and a
  // and c share January, so a stable sort, newest first, gives b, d, a, c.
  state_->config.value.local_projects = {{"a", "A", "/a", "c", "2024-01-01T00:00:00.000Z"},
                                         {"b", "B", "/b", "c", "2024-03-01T00:00:00.000Z"},
                                         {"c", "C", "/c", "c", "2024-01-01T00:00:00.000Z"},
                                         {"d", "D", "/d", "c", "2024-03-01T00:00:00.000Z"}};
  std::vector<std::string> ids;
  for (const auto& p : list_local_projects(*state_)) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "d", "a", "c"}));
  ids.clear();
  for (const auto& s : list_local_project_summaries(*state_)) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "d", "a", "c"}));
  EXPECT_EQ(config().local_projects[0].id, "a") << "the stored list is never reordered";

  // Activating stamps the project with the current time, later than the 2024 values, so c moves
  // from last place to first.
  auto activated = set_active_local_project(*state_, "c");
  ASSERT_TRUE(activated) << activated.error();
  EXPECT_EQ(list_local_projects(*state_).front().id, "c");
  EXPECT_EQ(list_local_project_summaries(*state_).front(), *activated);
  // Comparing the dumped text also fixes the key order, and shows that the summary leaves out the
  // folder's path.
  EXPECT_EQ(to_json(*activated).dump(),
            nlohmann::ordered_json(
                {{"id", "c"}, {"name", "C"}, {"connected_at", "c"}, {"last_opened_at", activated->last_opened_at}})
                .dump());
  EXPECT_EQ(config().local_project->id, "c");
  EXPECT_TRUE(persisted());
}

TEST_F(Registry, ConnectingANewEmptyFolderRegistersItWithoutAQuestion) {
  const fs::path dir = folder("fresh");
  // The answer is set to no on purpose: had the question been asked, the connection would have
  // come back empty.
  auto connected = connect_local_project(*state_, picks(dir), answers(false));
  ASSERT_TRUE(connected && *connected) << (connected ? "" : connected.error());
  EXPECT_EQ(titles_, std::vector<std::string>{"Connect a local project folder"});
  EXPECT_TRUE(questions_.empty());
  const LocalProjectConfig& project = **connected;
  // The path is stored in canonical form, so later connections can be matched whatever route led
  // to the folder.
  EXPECT_EQ(project.path, fs::canonical(dir).string());
  EXPECT_EQ(project.name, "fresh");
  EXPECT_EQ(project.id.size(), 36u);
  EXPECT_EQ(project.connected_at, project.last_opened_at);
  EXPECT_EQ(config().local_projects, std::vector{project});
  EXPECT_EQ(config().local_project, project);
  EXPECT_TRUE(persisted());
  // Read back from the file, because the state in memory would look the same without a save.
  auto stored = core::parse_config(read(config_file()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->local_projects, std::vector{project});
}

TEST_F(Registry, ConnectingThroughASymlinkReactivatesTheRegisteredFolderWithoutAQuestion) {
  // The folder holds a file, so as a new folder it would raise the question, and the answer no
  // would stop it. Being registered already is what lets it through.
  const fs::path dir = folder("known", true);
  state_->config.value.local_projects = {{"other", "other", "/elsewhere", "t0", "t0"},
                                         {"known-id", "known", fs::canonical(dir).string(), "t1", "t1"}};
  fs::create_directory_symlink(dir, root_ / "via-link");
  auto connected = connect_local_project(*state_, picks(root_ / "via-link"), answers(false));
  ASSERT_TRUE(connected && *connected) << (connected ? "" : connected.error());
  EXPECT_TRUE(questions_.empty());
  EXPECT_EQ((*connected)->id, "known-id");
  EXPECT_EQ((*connected)->name, "known");
  EXPECT_EQ((*connected)->connected_at, "t1");
  EXPECT_NE((*connected)->last_opened_at, "t1");
  EXPECT_EQ(config().local_projects.size(), 2u);
  // The entry is updated in its place: index 1 keeps its id, name and connected_at, takes a new
  // last_opened_at, and no third entry appears.
  EXPECT_EQ(config().local_projects[1], **connected);
  EXPECT_EQ(config().local_project, **connected);
}

TEST_F(Registry, ANonEmptyFolderIsRegisteredOnlyOnYes) {
  core::AppConfig before;
  before.node_id = "desktop-node-x";
  before.local_projects = {{"p", "p", "/p", "t", "t"}};
  // Saved first, so that there are file bytes to compare after the refusal. The state is then
  // filled by hand, which leaves its persisted flag alone.
  ASSERT_TRUE(core::save_config(before));
  state_->config.value = before;
  const std::string file_before = read(config_file());
  const fs::path dir = folder("busy", true);

  auto declined = connect_local_project(*state_, picks(dir), answers(false));
  ASSERT_TRUE(declined);
  // A refusal is a success without a project: the outer result holds a value and the optional
  // inside it is empty. Callers have to test both levels.
  EXPECT_FALSE(*declined);
  EXPECT_EQ(questions_, std::vector{fs::canonical(dir)});
  EXPECT_EQ(config(), before);
  EXPECT_EQ(read(config_file()), file_before);
  EXPECT_FALSE(persisted());

  auto accepted = connect_local_project(*state_, picks(dir), answers(true));
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_EQ(config().local_projects.size(), 2u);
  EXPECT_EQ(config().local_project, **accepted);
}

TEST_F(Registry, PickerOutcomesAndUnlistableFoldersStopTheConnection) {
  auto cancelled = connect_local_project(
      *state_, [](const std::string&) -> shell::FolderPickResult { return std::nullopt; }, answers(true));
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  auto failed = connect_local_project(
      *state_, [](const std::string&) -> shell::FolderPickResult { return std::unexpected(std::string("no dialog")); },
      answers(true));
  EXPECT_EQ(failed, std::unexpected(std::string("no dialog")));
  // The picker hands over a path that does not exist. Inspection fails before the question and
  // before any change, which the empty lists below confirm, even though the answer would have been
  // yes.
  auto missing = connect_local_project(*state_, picks(root_ / "gone"), answers(true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to inspect folder contents: No such file or directory");
  EXPECT_TRUE(config().local_projects.empty());
  EXPECT_TRUE(questions_.empty());
}

TEST_F(Registry, AFolderWhosePathIsNotUtf8IsRefusedAtConnect) {
  // The file system takes the byte 0xFF in a name, but it is no valid UTF-8. The refusal comes
  // before the state is touched and before a config file is created.
  const fs::path dir = folder("caf\xFF");
  auto connected = connect_local_project(*state_, picks(dir), answers(true));
  EXPECT_EQ(connected, std::unexpected(std::string("The selected local project path is not valid UTF-8.")));
  EXPECT_TRUE(config().local_projects.empty());
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(Registry, AFailedSaveKeepsTheChangeInMemoryAndTheStoredFlagAsItWas) {
  state_->config.value.local_projects = {{"keep", "keep", "/keep", "t", "t"}};
  break_saving();
  const fs::path dir = folder("new");
  auto connected = connect_local_project(*state_, picks(dir), answers(true));
  ASSERT_FALSE(connected);
  EXPECT_THAT(connected.error(), StartsWith("Failed to create config dir: "));
  // The change is made in memory first and is not rolled back when the save fails. Connecting,
  // activating and disconnecting behave alike here: each returns an error, yet its effect shows in
  // the config.
  ASSERT_EQ(config().local_projects.size(), 2u);
  EXPECT_EQ(config().local_project->path, fs::canonical(dir).string());

  auto activated = set_active_local_project(*state_, "keep");
  ASSERT_FALSE(activated);
  EXPECT_EQ(config().local_project->id, "keep");

  EXPECT_FALSE(disconnect_local_project(*state_));
  EXPECT_FALSE(config().local_project);
  EXPECT_FALSE(persisted());
}

TEST_F(Registry, UnknownIdsAndDisconnecting) {
  state_->config.value.local_projects = {{"Id", "n", "/n", "t", "t"}};
  const auto before = config();
  // Ids are matched byte for byte: another case, a trailing blank and the empty string all find
  // nothing and leave the config as it was.
  for (const char* id : {"id", "Id ", ""}) {
    EXPECT_EQ(set_active_local_project(*state_, id), std::unexpected(std::string("Project not found"))) << id;
  }
  EXPECT_EQ(config(), before);

  ASSERT_TRUE(set_active_local_project(*state_, "Id"));
  ASSERT_TRUE(get_local_project(*state_));
  ASSERT_TRUE(disconnect_local_project(*state_));
  EXPECT_FALSE(get_local_project(*state_));
  EXPECT_FALSE(get_local_project_summary(*state_));
  // Disconnecting clears the active project but leaves its entry in the list, so it can be
  // activated again.
  EXPECT_EQ(list_local_projects(*state_).size(), 1u);
}

TEST_F(Registry, ActiveProjectPathChecksTheFolderEveryTime) {
  EXPECT_EQ(active_local_project_path(*state_),
            std::unexpected(std::string("Connect and select a local project folder first.")));
  const fs::path dir = folder("live");
  std::ofstream(root_ / "plain") << "x";
  fs::create_directory_symlink(dir, root_ / "link");
  const struct {
    fs::path stored;
    std::expected<std::string, std::string> expected;
  } cases[] = {
      {dir, fs::canonical(dir).string()},
      {root_ / "link", fs::canonical(dir).string()},
      {root_ / "deleted", std::unexpected(std::string("The selected local project folder is no longer available."))},
      {root_ / "plain", std::unexpected(std::string("The selected local project is not a folder."))},
  };
  for (const auto& c : cases) {
    // Put straight into the state, because connecting would refuse or resolve some of these paths.
    // The active project is looked up on disk at each call, so a folder deleted since then is
    // noticed.
    state_->config.value.local_project = LocalProjectConfig{"id", "n", c.stored.string(), "t", "t"};
    EXPECT_EQ(active_local_project_path(*state_), c.expected) << c.stored;
    // The resolved path goes to the caller only; the stored one keeps pointing at the link.
    EXPECT_EQ(get_local_project(*state_)->path, c.stored.string());
  }
}

TEST_F(Registry, FolderCheckNeverFails) {
  const fs::path empty = folder("empty");
  const fs::path busy = folder("busy", true);
  std::ofstream(root_ / "file.txt") << "x";
  // A path that cannot be resolved is shown as it was given, an existing one in canonical form, so
  // the slash added to the busy folder disappears. A plain file exists but is neither a directory
  // nor empty.
  const struct {
    std::string path;
    std::string shown;
    bool exists, is_directory, is_empty;
  } cases[] = {
      {"", "", false, false, false},
      {(root_ / "nothing").string(), (root_ / "nothing").string(), false, false, false},
      {(root_ / "file.txt").string(), fs::canonical(root_ / "file.txt").string(), true, false, false},
      {empty.string(), fs::canonical(empty).string(), true, true, true},
      {busy.string() + "/", fs::canonical(busy).string(), true, true, false},
  };
  for (const auto& c : cases) {
    const auto check = validate_project_local_folder(c.path);
    EXPECT_EQ(to_json(check).dump(),
              nlohmann::ordered_json(
                  {{"path", c.shown}, {"exists", c.exists}, {"is_directory", c.is_directory}, {"is_empty", c.is_empty}})
                  .dump());
  }

  // The unprivileged user must be able to pass through both parent directories, so that the locked
  // folder is the one that refuses. Root would be let in regardless of its mode.
  fs::permissions(root_, fs::perms(0755));
  fs::permissions(root_ / "folders", fs::perms(0755));
  const fs::path locked = folder("locked");
  fs::permissions(locked, fs::perms::none);
  EXPECT_EQ(test::run_unprivileged([&] {
              // The two functions differ on a folder that cannot be listed: the check answers
              // is_empty false, while is_directory_empty returns the error. Joining both into one
              // string lets a single comparison cover them.
              const auto check = validate_project_local_folder(locked.string());
              auto empty = is_directory_empty(locked);
              return to_json(check).dump() + "|" + (empty ? std::string("listed") : empty.error());
            }),
            R"({"path":")" + locked.string() + R"(","exists":true,"is_directory":true,"is_empty":false})" +
                "|Failed to inspect folder contents: Permission denied");
}

TEST_F(Registry, DisplayNames) {
  // Where no usable last part exists, the whole path is the name: for the root, for a path ending
  // in "..", and for a last part that is not UTF-8, whose bad byte is then replaced.
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/", "/"}, {"/home/me/app", "app"}, {"/home/me/..", "/home/me/.."}, {"/x/bad\xFF", "/x/bad\xEF\xBF\xBD"}};
  for (const auto& c : cases) EXPECT_EQ(local_project_name_from_path(c.path), c.name) << c.path;
}

TEST_F(Registry, PickingAFolderStoresNothing) {
  const fs::path busy = folder("busy", true);
  auto declined = pick_project_local_folder(picks(busy), answers(false));
  ASSERT_TRUE(declined);
  EXPECT_FALSE(*declined);
  auto chosen = pick_project_local_folder(picks(busy), answers(true));
  ASSERT_TRUE(chosen && *chosen);
  EXPECT_EQ(to_json(**chosen).dump(),
            nlohmann::ordered_json({{"path", fs::canonical(busy).string()}, {"name", "busy"}, {"is_non_empty", true}})
                .dump());
  EXPECT_EQ(titles_.front(), "Choose a local project folder");
  // Unlike connecting, picking hands the folder back without registering it, so the config still
  // equals a default one even after a yes.
  EXPECT_EQ(config(), core::AppConfig{});
}

// Points the fake zenity at a log file, to which it writes its argument list as JSON. The log lies
// in the temporary home, so each test starts without one.
class Question : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    env_.set("FAKE_ZENITY_ARGV_FILE", (root_ / "zenity.jsonl").string());
  }
  test::EnvGuard env_;
  const std::string zenity_ = std::string(KOVA_FAKES_DIR) + "/zenity";
};

TEST_F(Question, RunsZenityByArgvAndOnlyYesCounts) {
  // A plain no is silent, while a failing program also counts as no but leaves one line on stderr.
  // A caller thus gets true on an explicit yes alone.
  const struct {
    const char* mode;
    bool answer;
    bool diagnostic;
  } cases[] = {{"yes", true, false}, {"no", false, false}, {"fail", false, true}};
  for (const auto& c : cases) {
    env_.set("FAKE_ZENITY_MODE", std::string(c.mode));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(confirm_non_empty_local_project("/srv/it's <b>&", zenity_), c.answer) << c.mode;
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.diagnostic ? 1 : 0) << c.mode << ": " << log;
  }
  std::ifstream in(root_ / "zenity.jsonl");
  std::string line;
  // The first logged line belongs to the "yes" run. The folder's quote, angle brackets and
  // ampersand must arrive unchanged, which shows that no shell splits the text, and --no-markup
  // keeps zenity from reading it as markup.
  std::getline(in, line);
  EXPECT_EQ(
      nlohmann::json::parse(line),
      nlohmann::json({"--question", "--icon-name=dialog-warning", "--title=Use existing project folder?",
                      "--text=The folder '/srv/it's <b>&' already contains files. Kova will build into this folder "
                      "and may update existing files. Continue?",
                      "--no-markup"}));
}

TEST_F(Question, AMissingZenityCountsAsNoWithOneDiagnosticLine) {
  ::testing::internal::CaptureStderr();
  // A program that cannot be started is no exception for the caller: the answer is no, and the
  // system's reason goes to stderr.
  EXPECT_FALSE(confirm_non_empty_local_project("/srv/x", (root_ / "no-zenity-here").string()));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_THAT(log, HasSubstr("No such file or directory"));
}

}  // namespace
}  // namespace kova::projects
