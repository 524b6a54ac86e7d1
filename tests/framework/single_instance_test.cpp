#include "framework/single_instance.hpp"
#include "support/fs.hpp"
#include "support/process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <cstdlib>
#include <filesystem>

#include "support/test_helpers.hpp"

namespace kova::framework {
namespace {

namespace fs = std::filesystem;

// No session bus at all: GLib finds none in the environment, in the runtime folder or through X11.
class NoBus : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XDG_RUNTIME_DIR"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  InstanceKey key() const {
    return {"Kova", "cloud.kova.desktop.test", data_.path() / "kova-desktop",
            {data_.path() / "config", data_.path() / "kova-desktop"}};
  }

  support::test::TempDir runtime_, data_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(NoBus, TheFirstStartRunsAndASecondIsRefusedUntilItEnds) {
  auto first = claim_instance(key(), std::chrono::milliseconds(200));
  ASSERT_EQ(first.outcome, InstanceClaim::Outcome::First) << first.message;
  ASSERT_NE(first.instance, nullptr);
  EXPECT_FALSE(first.instance->reachable());
  EXPECT_TRUE(fs::is_directory(key().lock_folder)) << "the data folder is made to be locked";
  EXPECT_EQ(fs::status(key().lock_folder).permissions(), fs::perms::owner_all);

  auto second = claim_instance(key(), std::chrono::milliseconds(200));
  EXPECT_EQ(second.outcome, InstanceClaim::Outcome::Refused);
  EXPECT_EQ(second.instance, nullptr);
  EXPECT_EQ(second.message.rfind("Kova is already running with the data folder " + key().lock_folder.string() + ", ", 0),
            0u)
      << second.message;

  first.instance.reset();
  auto third = claim_instance(key(), std::chrono::milliseconds(200));
  EXPECT_EQ(third.outcome, InstanceClaim::Outcome::First) << third.message;
}

// A holder that ends while a start waits for it hands the folder on: the waiting start runs.
TEST_F(NoBus, AStartWaitingOnAnEndingHolderRuns) {
  fs::create_directories(key().lock_folder);
  auto held = support::FolderLock::try_take(key().lock_folder);
  ASSERT_TRUE(held.has_value() && held->has_value());
  std::thread ending([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held->reset();
  });
  auto claim = claim_instance(key(), std::chrono::seconds(10));
  ending.join();
  EXPECT_EQ(claim.outcome, InstanceClaim::Outcome::First) << claim.message;
}

// A session bus of the test's own, which nothing else uses.
class OnABus : public NoBus {
 protected:
  void SetUp() override {
    NoBus::SetUp();
    // Its complaints about the open-file limit are no concern of the test's.
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto daemon =
        support::spawn_child({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, true, false, {}, quiet);
    ::close(quiet);
    if (!daemon) GTEST_SKIP() << "dbus-daemon: " << daemon.error();
    daemon_ = daemon->pid;
    std::string address;
    char c;
    while (::read(daemon->out_fd, &c, 1) == 1 && c != '\n') address += c;
    ::close(daemon->out_fd);
    ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  void TearDown() override {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
    NoBus::TearDown();
  }
  pid_t daemon_ = -1;
};

// Nothing runs this thread's main loop here, as when a long synchronous command holds the app's: the second start
// is answered all the same.
TEST_F(OnABus, ASecondStartHandsOverAndOneWithOtherFoldersIsRefused) {
  auto first = claim_instance(key());
  ASSERT_EQ(first.outcome, InstanceClaim::Outcome::First) << first.message;
  ASSERT_TRUE(first.instance->reachable());
  std::atomic<int> activations{0};
  first.instance->on_activate([&] { ++activations; });

  auto second = claim_instance(key());
  EXPECT_EQ(second.outcome, InstanceClaim::Outcome::HandedOver) << second.message;
  EXPECT_EQ(activations, 1);

  // The same data folder under another configuration folder is not the running app's twin, and must not run.
  InstanceKey other = key();
  other.folders.front() = data_.path() / "other-config";
  auto third = claim_instance(other, std::chrono::seconds(10));
  EXPECT_EQ(third.outcome, InstanceClaim::Outcome::Refused);
  EXPECT_NE(third.message.find("other folders"), std::string::npos) << third.message;
  EXPECT_EQ(activations, 1);
}

}  // namespace
}  // namespace kova::framework
