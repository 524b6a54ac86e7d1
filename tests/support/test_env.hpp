/*
 * Points HOME and two XDG variables at a fresh directory under /tmp for the length of one test, so
 * code that finds its paths through the environment lands there. SetUp records the old values
 * before changing them; TearDown replays that record, then deletes the tree. A derived fixture
 * that overrides either must call the base version.
 */
#pragma once
// A private configuration home per test, so nothing touches the real user's files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace kova::test {

// The error text of a result, "" when it succeeded.
template <typename R>
std::string error_of(const R& result) {
  return result ? std::string() : result.error();
}

inline std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kova-app-test-XXXXXX";
    root_ = mkdtemp(pattern);
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* value = std::getenv(name);
      // Copied before the setenv calls below, which may invalidate getenv's pointer; nullopt keeps
      // an unset variable apart from an empty one.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path config_dir() const { return root_ / "config" / "kova-desktop"; }
  std::filesystem::path config_file() const { return config_dir() / "config.json"; }
  void write_config(const std::string& text) const {
    std::filesystem::create_directories(config_dir());
    // Replaces any earlier content; the temporary stream closes at the end of the statement, so
    // the text is flushed before returning.
    std::ofstream(config_file(), std::ios::binary) << text;
  }
  static std::string read(const std::filesystem::path& path) {
    // A file that cannot be opened reads as "", just like an empty one.
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kova::test
