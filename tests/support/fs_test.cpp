#include "support/fs.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_helpers.hpp"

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
        const auto written = atomic_write(file, "v", 0600, {.temp_ending = ".tmp"});
        ASSERT_TRUE(written.has_value()) << c.target << ": " << written.error();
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
  const AtomicWriteOptions steps{.step_texts = true};
  fs::create_directory(target);
  EXPECT_EQ(atomic_write(target, "content", 0600, steps).error(), "Failed to rename file: Is a directory");
  EXPECT_EQ(atomic_write(dir.path() / "missing" / "file", "content", 0600, steps).error(),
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

TEST(LossyPathText, ReplacesInvalidBytes) {
  EXPECT_EQ(lossy_path_text("/home/j\xC3\xBCrgen/a\xFF" "b"), "/home/j\xC3\xBCrgen/a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace kova::support
