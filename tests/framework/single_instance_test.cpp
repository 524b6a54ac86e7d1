#include "framework/single_instance.hpp"
#include "framework/gref.hpp"
#include "support/fs.hpp"
#include "support/process.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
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
  InstanceKey key(const fs::path& config_name = "config", const fs::path& data_name = "kova-desktop") const {
    const fs::path config = data_.path() / config_name, data = data_.path() / data_name;
    return {"Kova", "cloud.kova.desktop.test", {{"data folder", data}, {"configuration folder", config}}, {config, data}};
  }
  fs::path data_folder() const { return key().locked[0].path; }

  support::test::TempDir runtime_, data_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(NoBus, TheFirstStartRunsAndASecondIsRefusedUntilItEnds) {
  auto first = claim_instance(key(), std::chrono::milliseconds(200));
  ASSERT_EQ(first.outcome, InstanceClaim::Outcome::First) << first.message;
  ASSERT_NE(first.instance, nullptr);
  EXPECT_FALSE(first.instance->reachable());
  for (const auto& file : {data_.path() / "kova-desktop.lock", data_.path() / "config.lock"})
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << file;
  EXPECT_FALSE(fs::exists(data_folder())) << "the folders are the app's to make";

  auto second = claim_instance(key(), std::chrono::milliseconds(200));
  EXPECT_EQ(second.outcome, InstanceClaim::Outcome::Refused);
  EXPECT_EQ(second.instance, nullptr);
  EXPECT_EQ(second.message.rfind("Kova is already running with the data folder " + data_folder().string() + ", ", 0),
            0u)
      << second.message;

  first.instance.reset();
  auto third = claim_instance(key(), std::chrono::milliseconds(200));
  EXPECT_EQ(third.outcome, InstanceClaim::Outcome::First) << third.message;
}

// A holder that ends while a start waits for it hands the folder on: the waiting start runs.
TEST_F(NoBus, AStartWaitingOnAnEndingHolderRuns) {
  auto held = support::LockFile::try_take(lock_file_of(data_folder()));
  ASSERT_TRUE(held.has_value() && held->has_value());
  std::thread ending([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held->reset();
  });
  auto claim = claim_instance(key(), std::chrono::seconds(10));
  ending.join();
  EXPECT_EQ(claim.outcome, InstanceClaim::Outcome::First) << claim.message;
}

// The lock stands for the folders' places, not for what is in them now: the page's store clear removes the data folder,
// a user may put a copy of it back, and a start that shares only one of the two folders is no twin either.
TEST_F(NoBus, TheLockOutlivesItsFoldersAndCoversEachOfThem) {
  const fs::path data = data_folder();
  const struct {
    const char* name;
    InstanceKey first;
    std::function<void()> change;  // done to the folders while the first start runs
    InstanceKey second;
    const char* named;  // the folder the refusal names
  } cases[] = {
      {"data folder removed", key(), [&] { fs::remove_all(data); }, key(), "data folder"},
      {"data folder replaced by a copy", key(),
       [&] {
         fs::copy(data, data.string() + ".copy", fs::copy_options::recursive);
         fs::remove_all(data);
         fs::rename(data.string() + ".copy", data);
       },
       key(), "data folder"},
      {"only the configuration folder shared", key(), [] {}, key("config", "other-data"), "configuration folder"},
      {"only the data folder shared", key(), [] {}, key("other-config"), "data folder"},
      // Both in one place lock one file, once.
      {"one folder for both", key("kova-desktop", "kova-desktop"), [] {}, key("kova-desktop", "other-data"),
       "configuration folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = claim_instance(c.first, std::chrono::milliseconds(200));
    ASSERT_EQ(first.outcome, InstanceClaim::Outcome::First) << first.message;
    fs::create_directories(data / "store");
    c.change();
    auto second = claim_instance(c.second, std::chrono::milliseconds(200));
    EXPECT_EQ(second.outcome, InstanceClaim::Outcome::Refused);
    EXPECT_NE(second.message.find(std::string("already running with the ") + c.named), std::string::npos)
        << second.message;
  }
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
  auto third = claim_instance(key("other-config"), std::chrono::seconds(10));
  EXPECT_EQ(third.outcome, InstanceClaim::Outcome::Refused);
  EXPECT_NE(third.message.find("other folders"), std::string::npos) << third.message;
  EXPECT_EQ(activations, 1);
}

// Another program holds the app's name when it starts: the start says so, waits in line for the name, and once the
// holder has gone a second start reaches it.
TEST_F(OnABus, AStartThatFindsItsNameTakenSaysSoAndTakesItWhenFreed) {
  framework::GErrorSlot error;
  GCharPtr address{g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out())};
  ASSERT_TRUE(address) << error.message("no address");
  auto holder = GRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
      address.get(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out()));
  ASSERT_TRUE(holder) << error.message("no connection");
  GVariantPtr owned{g_dbus_connection_call_sync(holder.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", key().app_id.c_str(), 0u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out())};
  ASSERT_TRUE(owned) << error.message("RequestName failed");

  testing::internal::CaptureStderr();
  auto first = claim_instance(key());
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_EQ(first.outcome, InstanceClaim::Outcome::First) << first.message;
  EXPECT_FALSE(first.instance->reachable());
  EXPECT_NE(said.find(key().app_id), std::string::npos) << said;
  EXPECT_NE(said.find("another program"), std::string::npos) << said;

  g_dbus_connection_close_sync(holder.get(), nullptr, nullptr);
  for (int i = 0; i < 100 && !first.instance->reachable(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(first.instance->reachable());
  auto second = claim_instance(key());
  EXPECT_EQ(second.outcome, InstanceClaim::Outcome::HandedOver) << second.message;
}

}  // namespace
}  // namespace kova::framework
