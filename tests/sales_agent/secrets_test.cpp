/*
 * Runs the page's secret commands against a real encrypted store in a test home, then checks both
 * the answers and what is left on disk. Commands go through run(), which flattens every outcome
 * into one string, while bytes() and stored() go round the commands to the raw file and its
 * decrypted map. A fresh encryption of the same map gives different bytes, so equal bytes prove
 * that nothing was written and a changed file with an equal map proves a rewrite. The last tests
 * cover the path, the permissions and reading by the age command line.
 */
#include "sales_agent/secrets.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sales_agent/settings.hpp"
#include "support/age.hpp"
#include "support/fs.hpp"
#include "support/process.hpp"
#include "../support/secret_store_home.hpp"
#include "../support/test_helpers.hpp"

namespace kova::sales_agent {
namespace {

namespace fs = std::filesystem;

class SalesAgentSecrets : public ::testing::Test {
 protected:

  // Spelled out by hand instead of asking secrets_file_path(), so the path test compares two
  // independent results.
  fs::path store() const { return home.path() / "data" / "kova-desktop" / "sales_agent" / "secrets.age"; }
  std::string bytes() const { return support::read_file(store()).value_or("<none>"); }
  // A load that fails marks the test as failed but still returns an empty map, so the caller
  // carries on and its own comparison reports too.
  support::SecretMap stored() const {
    auto map = secrets::load_secrets_map_in(store());
    EXPECT_TRUE(map.has_value()) << map.error();
    return map.value_or(support::SecretMap{});
  }
  // Writes a store without the commands, so a test can start from contents or a passphrase that
  // set would not produce. ASSERT inside a helper leaves only the helper: after a failed plant the
  // calling test still runs on.
  void plant(std::string_view plaintext, std::string_view passphrase) const {
    fs::create_directories(store().parent_path());
    auto file = support::age_encrypt_passphrase(plaintext, passphrase, 2);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(support::atomic_write(store(), *file, 0600).has_value());
  }

  // Must stay above home: members are built in the order they are declared, and home is handed env
  // in its initializer.
  support::test::ScopedEnv env;
  support::test::SecretStoreHome home{env};
};

// A page command and its answer as the page would see it: the JSON result, or "error: " and the text.
std::string run(std::string_view command, std::string_view key, std::string_view value = {}) {
  auto error = [](const std::string& text) { return "error: " + text; };
  if (command == "get") {
    auto got = sales_agent_get_secret(key);
    if (!got) return error(got.error());
    // A missing key is a success without a value and prints as null, while an empty value prints
    // as two quotes, which keeps the two apart. The value is not escaped, so expected answers hold
    // it exactly as stored.
    return *got ? "\"" + **got + "\"" : "null";
  }
  if (command == "has") {
    auto present = sales_agent_has_secret(key);
    if (!present) return error(present.error());
    return *present ? "true" : "false";
  }
  // Whatever is not get, has or set arrives here as a delete, which ignores the value. Success of
  // either prints null, the same text as a get that finds nothing.
  auto done = command == "set" ? sales_agent_set_secret(key, value) : sales_agent_delete_secret(key);
  return done ? "null" : error(done.error());
}

struct Step {
  const char* command;  // get, has, set, delete
  const char* key;
  const char* value;
  const char* answer;  // a trailing "*" matches any rest
};

TEST_F(SalesAgentSecrets, PageCommandsTable) {
  // Empty leaves no store file at all. The other two plant one that must fail at different stages:
  // OtherPassphrase at decryption, NumberValue only after it, at parsing.
  enum class Start { Empty, OtherPassphrase, NumberValue };
  const struct {
    const char* name;
    Start start;
    std::vector<Step> steps;
    // What the store holds afterwards: "absent", "unchanged", or the map as sorted compact JSON.
    const char* after;
  } cases[] = {
      {"no store file", Start::Empty, {{"get", "pat", "", "null"}, {"has", "pat", "", "false"}}, "absent"},
      {"deleting from no store creates an empty one", Start::Empty, {{"delete", "pat", "", "null"}}, "{}"},
      {"setting twice keeps the second value and the other keys",
       Start::Empty,
       {{"set", "pat", "one", "null"},
        {"set", "local_control_server_token", "t", "null"},
        {"set", "pat", "two", "null"},
        {"get", "pat", "", "\"two\""},
        {"get", "local_control_server_token", "", "\"t\""}},
       R"({"local_control_server_token":"t","pat":"two"})"},
      {"an empty value is present",
       Start::Empty,
       {{"set", "pat", "", "null"}, {"has", "pat", "", "true"}, {"get", "pat", "", "\"\""}},
       R"({"pat":""})"},
      {"an empty key is stored as it is", Start::Empty, {{"set", "", "v", "null"}, {"get", "", "", "\"v\""}},
       R"({"":"v"})"},
      {"delete removes only its key",
       Start::Empty,
       {{"set", "a", "1", "null"}, {"set", "b", "2", "null"}, {"delete", "a", "", "null"}, {"has", "a", "", "false"}},
       R"({"b":"2"})"},
      {"another passphrase fails every command and changes nothing",
       Start::OtherPassphrase,
       {{"get", "pat", "", "error: Failed to decrypt secrets file: *"},
        {"has", "pat", "", "error: Failed to decrypt secrets file: *"},
        {"set", "pat", "new", "error: Failed to decrypt secrets file: *"},
        {"delete", "pat", "", "error: Failed to decrypt secrets file: *"}},
       "unchanged"},
      {"a number as a value",
       Start::NumberValue,
       {{"get", "pat", "", "error: Failed to parse secrets: *"},
        {"set", "pat", "x", "error: Failed to parse secrets: *"}},
       "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One fixture serves the whole table, so without this a row would inherit the store of the row
    // before. Removing the whole data directory also lets "absent" mean that not even a folder was
    // made.
    fs::remove_all(home.path() / "data");
    if (c.start == Start::OtherPassphrase) plant(R"({"pat":"p"})", "emba-frowlyn-juvid-tor-q4-balmy-sprodecant");
    // Valid JSON under the right passphrase, but 5 is not a string, so decryption succeeds and the
    // parse error is what comes back.
    if (c.start == Start::NumberValue) plant(R"({"pat":5})", kSecretsPassphrase);
    // Taken after planting and before the first step, so "unchanged" compares with the planted
    // file.
    const std::string before = bytes();
    for (const auto& step : c.steps) {
      const std::string answer = run(step.command, step.key, step.value);
      const std::string_view want = step.answer;
      // Only the text before the star is compared: "error: Failed to parse secrets: *" pins the
      // answer up to the space after the last colon and leaves the detail free.
      if (want.ends_with('*')) {
        EXPECT_TRUE(answer.starts_with(want.substr(0, want.size() - 1)))
            << step.command << " " << step.key << ": " << answer;
      } else {
        EXPECT_EQ(answer, want) << step.command << " " << step.key;
      }
    }
    const std::string_view after = c.after;
    if (after == "absent") {
      EXPECT_FALSE(fs::exists(home.path() / "data")) << "nothing is created";
    } else if (after == "unchanged") {
      EXPECT_EQ(bytes(), before) << "the store is byte for byte as it was";
    } else {
      // Opens the raw file with the passphrase directly, apart from the loader that stored() uses.
      auto plain = support::age_decrypt_passphrase(bytes(), kSecretsPassphrase);
      ASSERT_TRUE(plain.has_value());
      const auto map = stored();
      // Copying into std::map sorts the keys, so the text does not depend on the order of
      // SecretMap: pat is set first in the third row, yet local_control_server_token comes first
      // in the expected text.
      EXPECT_EQ(nlohmann::json(std::map<std::string, std::string>(map.begin(), map.end())).dump(), after);
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(store().parent_path())) names.push_back(entry.path().filename());
      EXPECT_EQ(names, std::vector<std::string>{"secrets.age"}) << "no temporary file stays behind";
    }
  }
}

// The delete finds nothing to remove and still succeeds, leaving the same map under new
// ciphertext.
TEST_F(SalesAgentSecrets, DeletingAMissingKeyStillRewritesTheFile) {
  ASSERT_EQ(run("set", "pat", "p"), "null");
  const std::string before = bytes();
  ASSERT_EQ(run("delete", "missing"), "null");
  EXPECT_NE(bytes(), before) << "encrypted afresh";
  EXPECT_EQ(stored(), (support::SecretMap{{"pat", "p"}}));
}

TEST_F(SalesAgentSecrets, PathFollowsTheDataHomeOnEveryCall) {
  auto path = secrets::secrets_file_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, store());
  // A relative XDG_DATA_HOME is ignored, as the directory rules say.
  env.set("XDG_DATA_HOME", "relative/data");
  // A path remembered from the first call would still lie under data here, so this also shows that
  // the environment is read again.
  path = secrets::secrets_file_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, home.path() / "home" / ".local" / "share" / "kova-desktop" / "sales_agent" / "secrets.age");
}

// Reading a store that others could reach makes it the user's alone first: the store's folder and file, not the data
// directory, which the other stores share, nor the data home above it.
TEST_F(SalesAgentSecrets, AReadNarrowsTheStoreFolderAndFileOnly) {
  ASSERT_EQ(run("set", "pat", "p-1"), "null");
  // Two steps up from secrets.age: past sales_agent to kova-desktop. One more step, in the last
  // row below, is the data home.
  const fs::path data_dir = store().parent_path().parent_path();
  const struct {
    fs::path path;
    mode_t before, after;
  } paths[] = {
      {store(), 0644, 0600},
      {store().parent_path(), 0755, 0700},
      {data_dir, 0755, 0755},
      {data_dir.parent_path(), 0755, 0755},
  };
  // Modes are set explicitly, so the result does not hang on the umask of the test run. The set
  // above had to come first, as it creates these paths.
  for (const auto& p : paths) ASSERT_EQ(::chmod(p.path.c_str(), p.before), 0) << p.path;
  // Capture spans just the one get, so the note can come from nothing but that read.
  testing::internal::CaptureStderr();
  EXPECT_EQ(run("get", "pat"), "\"p-1\"");
  const std::string note = testing::internal::GetCapturedStderr();
  for (const auto& p : paths) {
    struct stat st {};
    ASSERT_EQ(::stat(p.path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions along with setuid, setgid and
    // sticky, so a stray special bit fails too.
    EXPECT_EQ(st.st_mode & 07777, p.after) << p.path << " is " << std::oct << (st.st_mode & 07777);
  }
  EXPECT_TRUE(note.starts_with("[kova-secrets] the secret store " + store().string() + " was open to other users: "))
      << note;
}

// The one store written at the work factor of real use, opened by the age command line.
TEST_F(SalesAgentSecrets, AStoreAtTheDefaultFactorOpensWithTheAgeCommandLine) {
  if (!support::find_on_path("age")) GTEST_FAIL() << "the age command line is not installed";
  support::set_secret_store_work_factor(support::kAgeDefaultWorkFactor);
  ASSERT_EQ(run("set", "pat", "p-1"), "null");
  // The scrypt line in an age header ends with the work factor, so this finds 18 in the readable
  // part of the file.
  EXPECT_NE(bytes().find(" 18\n"), std::string::npos);
  support::ProcessOptions options;
  // age asks for a passphrase at a terminal, so it is started through a helper script that is
  // given the passphrase in its environment.
  options.env_changes.emplace_back("AGE_PTY_PASSPHRASE", std::string(kSecretsPassphrase));
  const std::string output = (home.path() / "plain").string();
  auto decrypted = support::run_process(
      {"python3", KOVA_SOURCE_DIR "/tests/support/age_pty.py", "age", "-d", "-o", output, store().string()}, options,
      std::chrono::seconds(120));
  ASSERT_TRUE(decrypted.has_value()) << decrypted.error();
  ASSERT_EQ(decrypted->exit_code, 0) << decrypted->err;
  EXPECT_EQ(support::read_file(output).value_or(""), R"({"pat":"p-1"})");
  EXPECT_EQ(run("get", "pat"), "\"p-1\"");
}

}  // namespace
}  // namespace kova::sales_agent
