#include "shell/folders.hpp"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/base64.hpp"
#include "support/test_env.hpp"
#include "support/unprivileged.hpp"

namespace kova::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Attachments : public test::TempHome {
 protected:
  void SetUp() override {
    // Comes first because root_ belongs to the base class and the lines below build on it.
    TempHome::SetUp();
    folder_ = root_ / "pick";
    fs::create_directories(folder_);
    // The unprivileged cases walk this tree as another user.
    fs::permissions(root_, fs::perms(0755));
  }
  // Creates missing parent folders, so a test can write a nested path directly, even after it has
  // removed folder_ itself.
  void write(const fs::path& relative, std::size_t size, char fill = 'x') {
    fs::create_directories((folder_ / relative).parent_path());
    std::ofstream(folder_ / relative, std::ios::binary) << std::string(size, fill);
  }
  std::expected<std::pair<std::vector<LocalFolderAttachmentFile>, bool>, std::string> collect(
      const AttachmentLimits& limits = {}) {
    std::vector<LocalFolderAttachmentFile> files;
    std::uint64_t total = 0;
    // The folder is passed twice, as the root that relative paths are measured from and as the
    // place to start. The list and the total are filled in through references, which is how
    // subfolders share one budget.
    auto truncated = collect_folder_attachment_files(folder_, folder_, files, total, limits);
    if (!truncated) return std::unexpected(truncated.error());
    return std::pair{std::move(files), *truncated};
  }
  static std::vector<std::string> relative_paths(const std::vector<LocalFolderAttachmentFile>& files) {
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.relative_path);
    // Directory order is not defined, so the paths are sorted before they are compared.
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  fs::path folder_;
};

TEST_F(Attachments, SkipsDotNamesAndBuildFoldersAndKeepsRelativePaths) {
  write(".env", 3);
  write(".git/config", 3);
  write("node_modules/x/index.js", 3);
  write("dist/app.js", 3);
  write("build/out.o", 3);
  write("src/__pycache__/m.pyc", 3);
  write("src/main.rs", 4, 'm');
  // On Linux a backslash is an ordinary character, so this is one file directly in the folder. Its
  // relative path still comes out as "a/b.txt".
  write("a\\b.txt", 2);
  auto result = collect();
  ASSERT_TRUE(result) << result.error();
  // Skipped names do not count as a truncated result.
  EXPECT_FALSE(result->second);
  EXPECT_THAT(relative_paths(result->first), ElementsAre("a/b.txt", "src/main.rs"));
  for (const auto& file : result->first) {
    if (file.relative_path != "src/main.rs") continue;
    EXPECT_EQ(file.name, "main.rs");
    EXPECT_EQ(support::base64_decode(file.content_base64).value(), "mmmm");
  }
}

TEST_F(Attachments, SymbolicLinksAreNeitherAttachedNorFollowed) {
  write("real/file.txt", 5);
  fs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside" / "secret.txt") << "secret";
  fs::create_symlink(folder_ / "real" / "file.txt", folder_ / "link-to-file");
  // One link points to a file inside the folder and this one to a folder outside it. Only the real
  // file may appear, so its content is not attached twice and secret.txt not at all.
  fs::create_directory_symlink(root_ / "outside", folder_ / "link-to-folder");
  auto result = collect();
  ASSERT_TRUE(result) << result.error();
  EXPECT_THAT(relative_paths(result->first), ElementsAre("real/file.txt"));
}

// Exactly 200 files is complete and one more truncates. The 150 and 100 row shows that the count
// is shared: counted per folder, neither would reach 200 and all 250 would be attached.
TEST_F(Attachments, FileLimitCountsAcrossSubfolders) {
  const struct {
    int in_a, in_b;
    std::size_t files;
    bool truncated;
  } cases[] = {{200, 0, 200, false}, {250, 0, 200, true}, {150, 100, 200, true}, {100, 100, 200, false}};
  for (const auto& c : cases) {
    fs::remove_all(folder_);
    for (int i = 0; i < c.in_a; ++i) write("a/" + std::to_string(i), 1);
    for (int i = 0; i < c.in_b; ++i) write("b/" + std::to_string(i), 1);
    auto result = collect();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->first.size(), c.files) << c.in_a << "+" << c.in_b;
    EXPECT_EQ(result->second, c.truncated) << c.in_a << "+" << c.in_b;
  }
}

TEST_F(Attachments, ByteBudgetCountsAcrossSubfoldersAndNeverReadsPastIt) {
  // At most 200 files and 50 bytes, so only the bytes can matter here: 30 and 20 fill the budget
  // exactly, and a single file of 51 is left out whole, not cut.
  const AttachmentLimits limits{200, 50};
  const struct {
    std::vector<std::pair<std::string, std::size_t>> files;  // written in this order, each in its own folder
    std::size_t attached;
    bool truncated;
  } cases[] = {
      {{{"one/a", 30}}, 1, false},
      {{{"one/a", 30}, {"two/b", 20}}, 2, false},  // exactly the budget
      {{{"one/a", 51}}, 0, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder_);
    for (const auto& [path, size] : c.files) write(path, size);
    auto result = collect(limits);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->first.size(), c.attached);
    EXPECT_EQ(result->second, c.truncated);
  }
  // 30 and then 25 of 50: whichever comes first is attached, the second stops the walk.
  fs::remove_all(folder_);
  write("x/first", 30);
  write("y/second", 25);
  auto result = collect(limits);
  ASSERT_TRUE(result) << result.error();
  // The walk may meet either folder first, so the number of files is checked and not which one it
  // was.
  EXPECT_EQ(result->first.size(), 1u);
  EXPECT_TRUE(result->second);
}

// The size seen before a read can be out of date by the time the read happens. The file starts at
// 204,800 bytes under a budget of 262,144, so 14 appended chunks of 4096 fill it and the next one
// crosses it while walks are running.
TEST_F(Attachments, AGrowingFileNeverTakesTheTotalPastTheBudget) {
  const AttachmentLimits limits{200, 256 << 10};
  write("growing.log", 200 << 10);
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    std::ofstream out(folder_ / "growing.log", std::ios::binary | std::ios::app);
    const std::string chunk(4096, 'g');
    while (!stop) {
      out << chunk;
      out.flush();
    }
  });
  for (int round = 0; round < 30; ++round) {
    auto result = collect(limits);
    ASSERT_TRUE(result) << result.error();
    std::uint64_t total = 0;
    // Adds up the decoded contents, so it measures what was really read and not a reported size.
    for (const auto& file : result->first) total += support::base64_decode(file.content_base64)->size();
    EXPECT_LE(total, limits.max_bytes);
  }
  // Must come before the join, as the writer loops until it sees this.
  stop = true;
  writer.join();
}

TEST_F(Attachments, AnUnreadableFileFailsTheWalkUnlessItIsOverTheBudget) {
  write("ok.txt", 10);
  write("locked.txt", 100);
  fs::permissions(folder_ / "locked.txt", fs::perms::none);
  // Runs as another user because root can read a file whatever its permission bits say. The
  // outcome is turned into text, with a prefix that keeps an error apart from the two kinds of
  // success.
  const auto walk = [&](AttachmentLimits limits) {
    return test::run_unprivileged([&] {
      auto result = collect(limits);
      if (!result) return "error:" + result.error();
      return std::string(result->second ? "truncated" : "complete");
    });
  };
  EXPECT_EQ(walk({}), "error:Failed to read " + (folder_ / "locked.txt").string() + ": Permission denied");
  // 100 bytes do not fit into 50 even when the file is met first, so it is passed over as too
  // large before the missing permission matters. Under the default limits above it fits, is opened
  // and fails.
  EXPECT_EQ(walk({200, 50}), "truncated");
}

// A subfolder that cannot be listed is an error naming that folder, not a shorter list of files.
TEST_F(Attachments, AnUnlistableFolderFailsTheWalk) {
  write("sub/file", 1);
  fs::permissions(folder_ / "sub", fs::perms::none);
  auto text = test::run_unprivileged([&] {
    auto result = collect();
    return result ? std::string("ok") : result.error();
  });
  EXPECT_EQ(text, "Failed to read " + (folder_ / "sub").string() + ": Permission denied");
}

// A trailing slash or "/." still leaves "proj", but the root, an empty path and a path ending in
// ".." have no last component, and the folder name falls back to "folder". The byte FF is not
// valid UTF-8: the component keeps it, while the folder name carries the three byte replacement
// character, since it goes into JSON text.
TEST(AttachmentNames, LastComponentAndFolderName) {
  const struct {
    const char* path;
    std::optional<std::string> last;
    const char* folder_name;
  } cases[] = {
      {"/", std::nullopt, "folder"},
      {"/home/me/proj", "proj", "proj"},
      {"/home/me/proj/", "proj", "proj"},
      {"/home/me/proj/.", "proj", "proj"},
      {"/home/me/..", std::nullopt, "folder"},
      {"relative", "relative", "relative"},
      {"", std::nullopt, "folder"},
      {"/x/caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"/x/bad\xFF", "bad\xFF", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_last_component(c.path), c.last) << c.path;
    EXPECT_EQ(attachment_folder_name(c.path), c.folder_name) << c.path;
  }
}

TEST_F(Attachments, PickAndAttachGivesTheRecordNullOrTheError) {
  write("note.md", 2);
  auto attached = pick_and_attach_local_folder([&](const std::string& title) -> FolderPickResult {
    EXPECT_EQ(title, "Select a folder to attach");
    return std::optional<fs::path>(folder_);
  });
  ASSERT_TRUE(attached && *attached);
  // "eHg=" is the base64 of the two x bytes written above. Comparing the whole text also pins the
  // order of the fields.
  EXPECT_EQ(to_json(**attached).dump(),
            R"({"folder_name":"pick","files":[{"name":"note.md","relative_path":"note.md","content_base64":"eHg="}],)"
            R"("truncated":false})");

  auto cancelled = pick_and_attach_local_folder([](const std::string&) -> FolderPickResult { return std::nullopt; });
  ASSERT_TRUE(cancelled);
  // Cancelling is a success without a record, so the caller can tell it from the picker error
  // below.
  EXPECT_FALSE(*cancelled);

  auto failed = pick_and_attach_local_folder(
      [](const std::string&) -> FolderPickResult { return std::unexpected(std::string("picker broke")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "picker broke");
}

// The picker's answers as a dialog gives them, including a dialog that goes away without answering.
TEST(FolderPicker, TurnsEachDialogOutcomeIntoItsResultAndLogLines) {
  using Answer = framework::FolderDialogAnswer;
  // An answer holds a path, an error, or neither, which means cancelled. The row that never calls
  // its callback must still finish, with an error of its own, instead of waiting for ever.
  const struct {
    const char* name;
    FolderDialogFn dialog;
    std::optional<std::string> path;  // expected success value
    std::optional<std::string> error;
    const char* log_line;
  } cases[] = {
      {"chosen",
       [](const std::string&, auto answer) {
         answer(Answer{fs::path("/picked/dir"), std::nullopt});
       },
       "/picked/dir", std::nullopt, "[desktop-folder-picker] selected path: /picked/dir\n"},
      {"cancelled", [](const std::string&, auto answer) { answer(Answer{}); }, std::nullopt, std::nullopt,
       "[desktop-folder-picker] dialog closed without selection\n"},
      {"not local",
       [](const std::string&, auto answer) {
         answer(Answer{std::nullopt, std::string("not a file URI")});
       },
       std::nullopt, "Failed to resolve selected folder path: not a file URI",
       "[desktop-folder-picker] Failed to resolve selected folder path: not a file URI\n"},
      {"destroyed unanswered", [](const std::string&, auto) {}, std::nullopt,
       "Folder picker did not return a result: the dialog closed without sending an answer",
       "[desktop-folder-picker] Folder picker did not return a result: "},
      {"answered later from another thread",
       [](const std::string&, std::function<void(Answer)> answer) {
         // The thread takes a copy of the callback, so it survives the return of the dialog
         // function. The picker has to go on waiting while such a copy exists.
         std::thread([answer] { answer(Answer{fs::path("/later"), std::nullopt}); }).detach();
       },
       "/later", std::nullopt, "callback fired; has value = true\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto result = pick_folder_with_native_dialog(c.dialog, "Pick one");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[desktop-folder-picker] opening dialog: Pick one\n")) << c.name;
    // Looks for a part of the log, because several lines are written and some rows give only the
    // start or end of one.
    EXPECT_THAT(log, HasSubstr(c.log_line)) << c.name;
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      // Compared separately from the path, since the cancelled row is a success that holds no
      // path.
      EXPECT_EQ(result->has_value(), c.path.has_value()) << c.name;
      if (c.path && *result) {
        EXPECT_EQ((*result)->string(), *c.path) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace kova::shell
