#pragma once
// A private PATH of stand-ins (docker, zenity, xdg-open, linked from tests/fakes) and a compose folder, for the
// tests of the packs and the local CRM. The stand-ins' records are read back as JSON.
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/test_helpers.hpp"

namespace kova::test {

class FakeTools {
 public:
  // `programs` are the stand-ins put on PATH; the others are then missing.
  explicit FakeTools(std::initializer_list<const char*> programs = {"docker", "zenity", "xdg-open"}) {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(compose_dir());
    for (const char* program : programs) {
      std::filesystem::create_symlink(std::filesystem::path(KOVA_FAKES_DIR) / program, bin() / program);
    }
    env_.set("PATH", bin().string());
    env_.set("KOVA_COMPOSE_DIR", compose_dir().string());
    env_.set("FAKE_DOCKER_LOG", (dir_.path() / "docker.jsonl").string());
    env_.unset("FAKE_DOCKER_SCENARIO");
    env_.set("FAKE_ZENITY_ARGV_FILE", (dir_.path() / "zenity.jsonl").string());
    env_.set("FAKE_ZENITY_MODE", "yes");
    env_.set("KOVA_FAKE_XDG_OPEN_LOG", (dir_.path() / "xdg-open.jsonl").string());
  }

  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path compose_dir() const { return dir_.path() / "compose"; }
  std::string compose_file(const std::string& name) const { return (compose_dir() / name).string(); }

  // What each docker run does, by "<file name> <up|down>" or "*" (see tests/fakes/docker).
  void scenario(const nlohmann::json& table) {
    const auto path = dir_.path() / "scenario.json";
    std::ofstream(path) << table.dump();
    env_.set("FAKE_DOCKER_SCENARIO", path.string());
  }
  void zenity(const std::string& mode) { env_.set("FAKE_ZENITY_MODE", mode); }

  std::vector<nlohmann::json> docker_runs() const { return lines("docker.jsonl"); }
  std::vector<nlohmann::json> zenity_runs() const { return lines("zenity.jsonl"); }
  std::vector<nlohmann::json> opened() const { return lines("xdg-open.jsonl"); }

 private:
  std::vector<nlohmann::json> lines(const char* name) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.path() / name);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  support::test::TempDir dir_;
  support::test::ScopedEnv env_;
};

}  // namespace kova::test
