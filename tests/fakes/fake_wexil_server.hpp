#pragma once
// The fake `wexil server` (tests/fakes/wexil_server.py) as the app starts it, with its control and record files in a
// private folder, a private temporary directory for the server logs, and an active local project.
#include "core/state.hpp"
#include "support/env_guard.hpp"
#include "local_coding_agent/local_packets.hpp"
#include "local_coding_agent/local_server.hpp"
#include "local_coding_agent/local_turn.hpp"
#include "support/process_state.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kova::test {

class FakeWexilServer : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    fake_dir_ = root_ / "fake";
    tmp_dir_ = root_ / "tmp";
    project_ = root_ / "project";
    std::filesystem::create_directories(fake_dir_);
    std::filesystem::create_directories(tmp_dir_);
    std::filesystem::create_directories(project_);
    env_.set("KOVA_WEXIL_BIN", std::string(KOVA_FAKES_DIR) + "/wexil");
    env_.set("FAKE_WEXIL_SERVER_DIR", fake_dir_.string());
    env_.set("FAKE_WEXIL_SERVER_MODE", std::nullopt);
    env_.set("TMPDIR", tmp_dir_.string());
    activate(project_);
  }
  void TearDown() override {
    local_coding_agent::kill_all_local_project_sessions(state_);
    // The killed servers are reaped in the background; none may outlive its test, even one a failed test left behind.
    if (!eventually([&] { return fake_processes().empty(); }, std::chrono::seconds(5))) {
      for (const pid_t pid : fake_processes()) ::kill(pid, SIGKILL);
    }
    TempHome::TearDown();
  }

  void activate(const std::filesystem::path& folder) {
    std::unique_lock lock(state_.config.lock);
    core::LocalProjectConfig project;
    project.id = folder.filename().string();
    project.name = project.id;
    project.path = folder.string();
    state_.config.value.local_project = project;
  }

  void control(const nlohmann::json& modes) const {
    std::ofstream(fake_dir_ / "control.json.tmp") << modes.dump();
    std::filesystem::rename(fake_dir_ / "control.json.tmp", fake_dir_ / "control.json");
  }

  std::vector<nlohmann::json> lines(const std::string& name) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(fake_dir_ / name);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  // The recorded requests as "METHOD /path" in arrival order, health probes left out.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : lines("requests.jsonl")) {
      const std::string path = r["path"];
      if (path != "/v1/health") out.push_back(r["method"].get<std::string>() + " " + path);
    }
    return out;
  }
  std::vector<nlohmann::json> requests_to(const std::string& method, const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : lines("requests.jsonl")) {
      if (r["method"] == method && r["path"] == path) out.push_back(r);
    }
    return out;
  }

  static bool alive(pid_t pid) {
    const auto state = test::process_state(pid);
    return state && *state != 'Z';
  }
  // A child of ours killed from outside, once the system would report its end: its main thread shows as a zombie
  // while the others are still on their way out, and until they are, nothing can tell that it ended.
  static bool ended(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
  }
  static bool wait_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (alive(pid)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  template <typename Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The running processes started with this test's fake folder, whatever became of their records.
  std::vector<pid_t> fake_processes() const {
    const std::string marker = "FAKE_WEXIL_SERVER_DIR=" + fake_dir_.string();
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      std::ifstream in(entry.path() / "environ", std::ios::binary);
      std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::size_t at = 0;
      for (std::size_t end; (end = environ.find('\0', at)) != std::string::npos; at = end + 1) {
        if (environ.compare(at, end - at, marker) == 0 && alive(pid)) found.push_back(pid);
      }
    }
    return found;
  }

  std::shared_ptr<local_coding_agent::LocalProjectServer> slot() {
    std::lock_guard lock(state_.local_project_server.lock);
    return state_.local_project_server.value;
  }
  std::optional<local_coding_agent::LocalProjectSessionMapping> mapping(const std::string& key) {
    std::lock_guard lock(state_.local_project_sessions.lock);
    auto it = state_.local_project_sessions.value.find(key);
    if (it == state_.local_project_sessions.value.end()) return std::nullopt;
    return *it->second;
  }
  std::string canonical_project() const { return std::filesystem::canonical(project_).string(); }

  core::ConfigState state_{false};
  EnvGuard env_;
  std::filesystem::path fake_dir_;
  std::filesystem::path tmp_dir_;
  std::filesystem::path project_;
};

// What the turns emitted, in order, from whichever thread sent it.
class TurnEvents {
 public:
  // With `pages_stalled`, every wait for room lasts as long as it is allowed to, as it does while a page takes
  // none of its batches (a wait without an end is cut short at ten seconds, so it fails a test instead of hanging it).
  local_coding_agent::LocalProjectPageEvents page_events(bool pages_stalled = false) {
    local_coding_agent::WaitForRoomFn wait;
    if (pages_stalled) {
      wait = [give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10)](
                 std::chrono::steady_clock::time_point until) { std::this_thread::sleep_until(std::min(until, give_up)); };
    }
    return {[this](std::string_view event, const nlohmann::ordered_json& payload) {
              std::lock_guard lock(mutex_);
              events_.emplace_back(std::string(event), payload.dump());
              changed_.notify_all();
            },
            std::move(wait)};
  }
  // The payloads of one event name once a closing event has arrived for it (an empty list when none came).
  std::vector<std::string> until_closed(const std::string& event,
                                        std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return closed_locked(event) > 0; });
    return payloads_locked(event);
  }
  std::vector<std::string> payloads(const std::string& event) {
    std::lock_guard lock(mutex_);
    return payloads_locked(event);
  }
  std::size_t total() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::vector<std::string> payloads_locked(const std::string& event) const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_)
      if (name == event) out.push_back(payload);
    return out;
  }
  std::size_t closed_locked(const std::string& event) const {
    std::size_t n = 0;
    for (const auto& [name, payload] : events_) {
      if (name == event && (payload == R"({"kind":"done"})" || payload.starts_with(R"({"kind":"error")"))) ++n;
    }
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace kova::test
