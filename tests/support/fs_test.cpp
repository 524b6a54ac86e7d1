#include "support/fs.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/test_helpers.hpp"

namespace kova::support {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class AtomicWriteTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path target = dir.path() / "settings.json";
};

TEST_F(AtomicWriteTest, FileGetsExactlyTheModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  for (const Case c : {Case{077, 0644}, Case{022, 0600}, Case{0, 0640}, Case{0777, 0755}}) {
    ScopedUmask mask(c.umask);
    ASSERT_TRUE(atomic_write(target, "x", c.mode).has_value());
    EXPECT_EQ(mode_of(target), c.mode) << std::oct << "umask " << c.umask;
  }
}

TEST_F(AtomicWriteTest, ReplacesByRenameSoOldReadersKeepTheOldFile) {
  ASSERT_TRUE(atomic_write(target, "a long first version", 0600).has_value());
  // A hard link stands for a reader that opened the old file: an in-place rewrite would
  // change what it sees.
  const fs::path old_view = dir.path() / "old-view";
  fs::create_hard_link(target, old_view);

  ASSERT_TRUE(atomic_write(target, "short", 0600).has_value());
  EXPECT_EQ(slurp(target), "short");
  EXPECT_EQ(slurp(old_view), "a long first version");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"old-view", "settings.json"}));
}

TEST_F(AtomicWriteTest, WritesBinaryAndLargeContentWhole) {
  std::string content(3 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  ASSERT_TRUE(atomic_write(target, content, 0600).has_value());
  EXPECT_EQ(slurp(target), content);
}

TEST_F(AtomicWriteTest, RelativeTargetLandsInTheWorkingDirectory) {
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  const auto result = atomic_write("plain-name", "here", 0600);
  fs::current_path(old_cwd);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(slurp(dir.path() / "plain-name"), "here");
}

TEST_F(AtomicWriteTest, FailureGivesTheCauseAndLeavesNoTemporary) {
  // Renaming a file over a directory fails after the temporary was written.
  fs::create_directory(target);
  const auto over_dir = atomic_write(target, "content", 0600);
  ASSERT_FALSE(over_dir.has_value());
  EXPECT_EQ(over_dir.error(), "Is a directory");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"settings.json"}));

  const auto no_dir = atomic_write(dir.path() / "missing" / "file", "content", 0600);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error(), "No such file or directory");
}

// A managed dotfile is a link into another folder: following it must replace the file there, atomically and
// beside itself, and leave the link as it was.
TEST_F(AtomicWriteTest, FollowingLinksReplacesTheTargetAndKeepsTheLinks) {
  const fs::path elsewhere = dir.path() / "dotfiles";
  fs::create_directories(elsewhere);
  const fs::path file = elsewhere / "settings.real";
  ASSERT_TRUE(atomic_write(file, "old", 0644).has_value());
  // A relative link to a second, absolute link: each is followed from its own folder.
  const fs::path hop = elsewhere / "hop";
  fs::create_symlink(file, hop);
  fs::create_symlink(fs::path("dotfiles") / "hop", target);

  ASSERT_TRUE(atomic_write(target, "new", 0600, OnSymlink::Follow).has_value());
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_EQ(fs::read_symlink(target), fs::path("dotfiles") / "hop");
  EXPECT_TRUE(fs::is_symlink(hop));
  EXPECT_EQ(slurp(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(names_in(elsewhere), (std::vector<std::string>{"hop", "settings.real"}));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dotfiles", "settings.json"}));

  // A dangling link gets its target created; a loop is an error and writes nothing.
  const fs::path dangling = dir.path() / "dangling";
  fs::create_symlink(elsewhere / "not-yet", dangling);
  ASSERT_TRUE(atomic_write(dangling, "created", 0600, OnSymlink::Follow).has_value());
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(slurp(elsewhere / "not-yet"), "created");
  fs::create_symlink("loop-b", dir.path() / "loop-a");
  fs::create_symlink("loop-a", dir.path() / "loop-b");
  EXPECT_EQ(atomic_write(dir.path() / "loop-a", "x", 0600, OnSymlink::Follow).error(),
            "Too many levels of symbolic links");

  // Without the option the link itself is replaced, as before.
  ASSERT_TRUE(atomic_write(target, "plain", 0600).has_value());
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(slurp(file), "new");
}

// The names of the files created in a directory while `write` runs, seen through inotify.
template <typename Write>
std::vector<std::string> created_while(const fs::path& dir, Write write) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(::inotify_add_watch(fd, dir.c_str(), IN_CREATE), 0);
  write();
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[16384];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      if (event->len > 0) names.emplace_back(event->name);
      p += sizeof(inotify_event) + event->len;
    }
  }
  ::close(fd);
  return names;
}

TEST_F(AtomicWriteTest, TemporaryNamesTakeTheGivenEndingAndStayUnique) {
  const std::string long_stem(250, 'x');
  struct Case {
    std::string target;
    std::string prefix;  // what the temporary name starts with
  };
  for (const Case& c : {Case{"index.json", "index."}, Case{"...json", "..."}, Case{"a.b.json", "a.b."},
                        Case{"plain", "plain."}, Case{long_stem + ".json", std::string(200, 'x')}}) {
    const fs::path file = dir.path() / c.target;
    std::vector<std::string> names;
    for (int round = 0; round < 2; ++round) {
      const auto created = created_while(dir.path(), [&] {
        const auto written = atomic_write(file, "v", {.mode = 0600, .temp_ending = ".tmp"});
        ASSERT_TRUE(written.has_value()) << c.target << ": " << written.error().cause;
      });
      ASSERT_GE(created.size(), 1u) << c.target;
      names.push_back(created.front());
    }
    for (const auto& name : names) {
      EXPECT_TRUE(name.starts_with(c.prefix)) << name;
      EXPECT_TRUE(name.ends_with(".tmp")) << name;
      EXPECT_GT(name.size(), c.prefix.size() + 4) << name;
      EXPECT_LE(name.size(), 255u) << name;
    }
    EXPECT_NE(names[0], names[1]) << c.target;
    EXPECT_EQ(slurp(file), "v");
  }
  // Without an ending the name keeps its hidden form.
  const auto created = created_while(dir.path(), [&] { ASSERT_TRUE(atomic_write(target, "v", 0600)); });
  ASSERT_GE(created.size(), 1u);
  EXPECT_TRUE(created.front().starts_with(".settings.json.tmp-")) << created.front();
}

TEST_F(AtomicWriteTest, StepTextsNameTheFailedStep) {
  const AtomicWriteOptions options{.mode = 0600};
  fs::create_directory(target);
  EXPECT_EQ(atomic_write_step_text(atomic_write(target, "content", options).error()),
            "Failed to rename file: Is a directory");
  EXPECT_EQ(atomic_write_step_text(atomic_write(dir.path() / "missing" / "file", "content", options).error()),
            "Failed to write temp file: No such file or directory");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"settings.json"}));
}

TEST(PathLock, SameFileSameMutexWhateverTheSpelling) {
  TempDir dir;
  const fs::path file = dir.path() / "a" / "state.json";
  std::mutex& lock = path_lock(file);
  EXPECT_EQ(&path_lock(dir.path() / "a" / "b" / ".." / "state.json"), &lock);
  EXPECT_EQ(&path_lock(dir.path() / "a" / "." / "state.json"), &lock);
  EXPECT_EQ(&path_lock(fs::path(file.string() + "/")), &lock);
  EXPECT_NE(&path_lock(dir.path() / "a" / "other.json"), &lock);

  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  std::mutex* relative = &path_lock("a/state.json");
  fs::current_path(old_cwd);
  EXPECT_EQ(relative, &lock);
}

TEST(PathLock, SerialisesReadModifyWriteAcrossThreads) {
  TempDir dir;
  const fs::path counter = dir.path() / "counter";
  ASSERT_TRUE(atomic_write(counter, "0", 0600).has_value());
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard guard(path_lock(counter));
        const int value = std::stoi(read_file(counter).value());
        ASSERT_TRUE(atomic_write(counter, std::to_string(value + 1), 0600).has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_file(counter).value(), std::to_string(kThreads * kRounds));
}

TEST(ReadFile, ReadsWholeFilesUpToTheLimit) {
  TempDir dir;
  const fs::path file = dir.path() / "data";
  const std::string content = std::string("with\0nul", 8) + std::string(100000, 'x');
  ASSERT_TRUE(atomic_write(file, content, 0600).has_value());

  EXPECT_EQ(read_file(file).value(), content);
  EXPECT_EQ(read_file(file, content.size()).value(), content);
  const auto over = read_file(file, content.size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "The file is larger than " + std::to_string(content.size() - 1) + " bytes");

  ASSERT_TRUE(atomic_write(file, "", 0600).has_value());
  EXPECT_EQ(read_file(file, 0).value(), "");
}

TEST(ReadFile, ReadsFilesThatReportNoSize) {
  const auto status = read_file("/proc/self/status");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_NE(status->find("Pid:"), std::string::npos);
}

TEST(ReadFile, ErrorsAreTheCause) {
  TempDir dir;
  EXPECT_EQ(read_file(dir.path() / "missing").error(), "No such file or directory");
  EXPECT_EQ(read_file(dir.path()).error(), "Is a directory");
}

// Each reader must refuse at once what is not a regular file: a FIFO would block the opener
// until a writer came, a device would never end.
TEST(RegularFilesOnly, FifosAndDevicesAreRefusedWithoutWaiting) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = dir.path() / "zero";
  fs::create_symlink("/dev/zero", zero);
  const fs::path plain = dir.path() / "plain";
  ASSERT_TRUE(atomic_write(plain, "content", 0640).has_value());

  for (const fs::path& odd : {fifo, zero}) {
    SCOPED_TRACE(odd.filename().string());
    const auto read = read_file(odd, 1 << 20);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "Not a regular file");

    const auto appended = open_for_append(odd);
    if (appended) ::close(*appended);
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error(), "Not a regular file");

    EXPECT_EQ(copy_regular_file(odd, dir.path() / "copy").error(), "Not a regular file");
    EXPECT_EQ(copy_regular_file(plain, odd).error(), "Not a regular file");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "copy"));
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

TEST(RegularFilesOnly, AppendAndCopyWorkOnRegularFiles) {
  TempDir dir;
  const fs::path log = dir.path() / "log";
  for (const char* line : {"one\n", "two\n"}) {
    auto fd = open_for_append(log);
    ASSERT_TRUE(fd.has_value()) << fd.error();
    ASSERT_EQ(::write(*fd, line, 4), 4);
    ::close(*fd);
  }
  EXPECT_EQ(slurp(log), "one\ntwo\n");

  ASSERT_EQ(::chmod(log.c_str(), 0640), 0);
  const fs::path copy = dir.path() / "copy";
  ASSERT_TRUE(atomic_write(copy, "an older and longer content", 0600).has_value());
  ASSERT_TRUE(copy_regular_file(log, copy).has_value());
  EXPECT_EQ(slurp(copy), "one\ntwo\n");
  EXPECT_EQ(mode_of(copy), 0640u);
  EXPECT_EQ(copy_regular_file(dir.path() / "missing", copy).error(), "No such file or directory");
}

// A process killed between writing its temporary and renaming it leaves a full copy of the file behind.
TEST(StaleTemporaries, OnlyLeftoversOfDeadWritersAreRemoved) {
  TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  // The pid of a process that has ended, and one of a process that is still running.
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string gone = std::to_string(dead);
  const std::string live = std::to_string(::getppid());
  const std::string hex = "0123456789abcdef";

  const std::vector<std::string> stale = {".settings.json.tmp-" + gone + "-0-" + hex,
                                          ".settings.json.tmp-" + gone + "-4294967295-" + hex,
                                          ".settings.json.tmp-" + std::to_string(::getpid()) + "-7-" + hex};
  std::vector<std::string> kept = {
      "settings.json",
      ".settings.json.tmp-" + live + "-0-" + hex,            // its writer may be about to rename it
      ".settings.json.tmp-" + gone + "-0-" + hex.substr(1),  // one hex digit short
      ".settings.json.tmp-" + gone + "-0-" + hex + "0",      // one too many
      ".settings.json.tmp-" + gone + "-0-0123456789ABCDEF",  // not our spelling
      ".settings.json.tmp-" + gone + "-" + hex,              // no counter
      ".settings.json.tmp-x",
      "settings.json.tmp-" + gone + "-0-" + hex,             // no leading dot
      ".other.json.tmp-" + gone + "-0-" + hex,               // another file's temporary
      ".settings.json.tmp-" + gone + "-1-" + hex,            // a folder, not a file
      ".settings.json.tmp-" + gone + "-2-" + hex,            // a link, not a file
  };
  for (const auto& name : stale) ASSERT_TRUE(atomic_write(dir.path() / name, "copy", 0600).has_value());
  for (const auto& name : kept) {
    if (name.ends_with("-1-" + hex)) {
      fs::create_directory(dir.path() / name);
    } else if (name.ends_with("-2-" + hex)) {
      fs::create_symlink("settings.json", dir.path() / name);
    } else {
      ASSERT_TRUE(atomic_write(dir.path() / name, "keep", 0600).has_value());
    }
  }
  // A leftover of someone else's is not ours to remove (root can make one).
  if (::geteuid() == 0) {
    const std::string foreign = ".settings.json.tmp-" + gone + "-3-" + hex;
    ASSERT_TRUE(atomic_write(dir.path() / foreign, "theirs", 0600).has_value());
    ASSERT_EQ(::chown((dir.path() / foreign).c_str(), 65534, 65534), 0);
    kept.push_back(foreign);
  }

  remove_stale_temporaries(target);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(dir.path()), kept);
}

// Temporaries with an ending are named after no single target: a run's first write into the folder sweeps what
// dead writers left there, whatever file they were writing.
TEST(StaleTemporaries, FirstWriteWithAnEndingSweepsItsFolder) {
  TempDir dir;
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string gone = std::to_string(dead);
  const std::string hex = "0123456789abcdef";
  const std::vector<std::string> stale = {"index." + gone + "-0-" + hex + ".tmp",
                                          "c-41." + gone + "-12-" + hex + ".tmp", ".." + gone + "-1-" + hex + ".tmp"};
  std::vector<std::string> kept = {
      "index." + std::to_string(::getppid()) + "-0-" + hex + ".tmp",  // a live writer's
      "index." + std::to_string(::getpid()) + "-9-" + hex + ".tmp",   // another thread of ours may be writing it
      "index." + gone + "-0-" + hex + ".json.tmp",                    // another ending
      "index." + gone + "-0-" + hex.substr(1) + ".tmp",               // not our spelling
      gone + "-0-" + hex + ".tmp",                                    // no stem separator
      "notes.tmp",
  };
  for (const auto& name : stale) ASSERT_TRUE(atomic_write(dir.path() / name, "copy", 0600).has_value());
  for (const auto& name : kept) ASSERT_TRUE(atomic_write(dir.path() / name, "keep", 0600).has_value());

  ASSERT_TRUE(atomic_write(dir.path() / "index.json", "v", {.mode = 0600, .temp_ending = ".tmp"}).has_value());
  kept.push_back("index.json");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(dir.path()), kept);

  // Once a run: what appears later stays until the next run's first write.
  ASSERT_TRUE(atomic_write(dir.path() / stale[0], "copy", 0600).has_value());
  ASSERT_TRUE(atomic_write(dir.path() / "index.json", "w", {.mode = 0600, .temp_ending = ".tmp"}).has_value());
  EXPECT_TRUE(fs::exists(dir.path() / stale[0]));
}

// The lock is the file's while its holder lives, whatever that holder starts: a program started under it (a local
// server that outlives a crash) must not keep it.
TEST(LockFile, OneHolderAtATimeAndNoneInherited) {
  TempDir dir;
  const auto file = dir.path() / "app.lock";
  const mode_t before = ::umask(0);
  auto first = LockFile::try_take(file);
  ::umask(before);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto second = LockFile::try_take(file);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE(second->has_value());

  auto child = spawn_child({"sleep", "30"}, {}, false, false);
  ASSERT_TRUE(child.has_value()) << child.error();
  first->reset();
  auto third = LockFile::try_take(file);
  ::kill(child->pid, SIGKILL);
  ::waitpid(child->pid, nullptr, 0);
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_TRUE(third->has_value()) << "the child kept the lock";
  EXPECT_EQ(fs::file_size(file), 0u);

  EXPECT_EQ(LockFile::try_take(dir.path() / "missing" / "app.lock").error(), "No such file or directory");
}

// What stands in the lock's place and is not a file of ours could be held by someone else for as long as they like.
TEST(LockFile, OnlyARegularFileOfOursIsUsed) {
  TempDir dir;
  std::ofstream(dir.path() / "target") << "";
  fs::create_symlink(dir.path() / "target", dir.path() / "link.lock");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.lock").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder.lock");
  const std::pair<const char*, const char*> cases[] = {{"link.lock", "It is a symbolic link"},
                                                       {"fifo.lock", "Not a regular file"},
                                                       {"folder.lock", "Is a directory"}};
  for (const auto& [name, error] : cases) {
    auto taken = LockFile::try_take(dir.path() / name);
    ASSERT_FALSE(taken.has_value()) << name;
    EXPECT_EQ(taken.error(), error) << name;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  std::ofstream(dir.path() / "theirs.lock") << "";
  ASSERT_EQ(::chown((dir.path() / "theirs.lock").c_str(), 65534, 65534), 0);
  auto theirs = LockFile::try_take(dir.path() / "theirs.lock");
  ASSERT_FALSE(theirs.has_value());
  EXPECT_EQ(theirs.error(), "It belongs to another user");
}

TEST(LossyPathText, ReplacesInvalidBytes) {
  EXPECT_EQ(lossy_path_text("/home/j\xC3\xBCrgen/a\xFF" "b"), "/home/j\xC3\xBCrgen/a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace kova::support
