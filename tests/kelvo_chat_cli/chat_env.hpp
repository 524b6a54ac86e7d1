#pragma once
// A private home, configuration, data and temporary folder per test, with a PATH folder that holds the stand-ins a
// test installs, and readers for what the stand-ins recorded.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/test_helpers.hpp"

namespace kova::kelvo_chat_cli::test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class ChatEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    for (const char* sub : {"home", "config", "data", "tmp", "bin"}) fs::create_directories(root_ / sub);
    env_.set("HOME", (root_ / "home").native());
    env_.set("XDG_CONFIG_HOME", (root_ / "config").native());
    env_.set("XDG_DATA_HOME", (root_ / "data").native());
    env_.set("TMPDIR", (root_ / "tmp").native());
    // The stand-ins first; the wexil stand-in's shell needs the system's tools.
    env_.set("PATH", (root_ / "bin").native() + ":/usr/bin:/bin");
    env_.set("FAKE_CLI_RECORD", record_file().native());
    env_.set("FAKE_WEXIL_CONFIG_FILE", (root_ / "wexil-config.jsonl").native());
    for (const char* name : {"FAKE_CLI_SCENARIO", "FAKE_CLI_SIGNED_OUT", "FAKE_CLI_MCP_LIST", "FAKE_CLI_MCP_ADD",
                             "FAKE_WEXIL_STDOUT", "FAKE_WEXIL_STDERR", "FAKE_WEXIL_EXIT", "FAKE_WEXIL_RUN_MODE",
                             "KOVA_WEXIL_BIN", "KOVA_PAT", "KOVA_MCP_TOKEN", "KOVA_DESKTOP_BRIDGE_DESCRIPTOR"}) {
      env_.unset(name);
    }
  }

  // Puts the stand-in of that name on PATH.
  void install(const std::string& name) const {
    fs::create_symlink(fs::path(KOVA_FAKES_DIR) / name, root_ / "bin" / name);
  }
  fs::path installed(const std::string& name) const { return root_ / "bin" / name; }

  // Lines of JSON steps for the claude and codex stand-ins' chat run.
  void scenario(std::initializer_list<nlohmann::json> steps) {
    std::string text;
    for (const auto& step : steps) text += step.dump() + "\n";
    write_text(root_ / "scenario.jsonl", text);
    env_.set("FAKE_CLI_SCENARIO", (root_ / "scenario.jsonl").native());
  }

  fs::path record_file() const { return root_ / "record.jsonl"; }
  static std::vector<nlohmann::json> json_lines(const fs::path& path) {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_text(path));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  // Every start of a claude or codex stand-in, in order.
  std::vector<nlohmann::json> records() const { return json_lines(record_file()); }
  // The argv of every start, "mcp list" and the like included.
  std::vector<std::vector<std::string>> started() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : records()) {
      if (r.contains("argv")) out.push_back(r["argv"].get<std::vector<std::string>>());
    }
    return out;
  }

  fs::path home() const { return root_ / "home"; }
  fs::path images_root() const { return root_ / "tmp" / "kova-kelvo-images"; }
  // The job folders still under the shared images folder.
  std::size_t image_folders() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(images_root(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  }
  fs::path wexil_json() const { return root_ / "config" / "wexil" / "wexil.json"; }
  fs::path descriptor() const { return root_ / "data" / "kova-desktop" / "kova-desktop-bridge.json"; }

  support::test::TempDir dir_;
  support::test::ScopedEnv env_;
  fs::path root_;
};

}  // namespace kova::kelvo_chat_cli::test
