/*
 * Gives tests a real server to call over its port, along with the files it keeps and the lines it
 * logs. A test calls start() first, which sets the bridge and token that the request helpers read.
 * Files can be seeded with put() and checked with read() through the path helpers.
 */
#pragma once
// A bridge started in-process on 127.0.0.1 with a private data home and cheap store writes, and a client that sends
// the token and the JSON content type the way a local tool does.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../support/secret_store_home.hpp"
#include "../support/test_helpers.hpp"
#include "bridge_client.hpp"
#include "local_control_server/server.hpp"
#include "support/age.hpp"
#include "support/fs.hpp"
#include "support/secret_store.hpp"

namespace kova::local_control_server::test {

namespace fs = std::filesystem;

class LiveBridge : public ::testing::Test {
 protected:
  // Stops the bridge while the log and its mutex still exist. Members are destroyed in reverse
  // order, so those two go before the bridge, whose log callback uses them.
  void TearDown() override {
    if (bridge) bridge->stop();
  }

  // Starts the bridge; `options.log` is replaced by the capture of lines().
  void start(StartOptions options = {}) {
    options.log = [this](const std::string& line) {
      std::lock_guard lock(log_mutex);
      log.push_back(line);
    };
    bridge = start_bridge(std::move(options));
    // A failed assertion leaves only start(), not the calling test, and the token then stays
    // empty.
    ASSERT_NE(bridge, nullptr);
    token = bridge->state().token->value;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(log_mutex);
    return log;
  }
  // The lines after the start line.
  std::vector<std::string> route_lines() {
    // lines() returns a copy, so erasing here leaves the captured log whole.
    auto all = lines();
    if (!all.empty()) all.erase(all.begin());
    return all;
  }

  Outgoing request(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                   std::optional<std::string> content_type = "application/json") const {
    Outgoing out{.method = std::move(method), .target = std::move(target), .body = std::move(body)};
    out.headers.emplace_back("Authorization", "Bearer " + token);
    // The content type goes out only with a body; pass std::nullopt to send a body without one.
    if (content_type && out.body) out.headers.emplace_back("Content-Type", *content_type);
    return out;
  }
  Reply send(const Outgoing& out) const { return exchange(bridge->port(), out); }
  Reply get(std::string target) const { return send(request("GET", std::move(target))); }
  Reply post(std::string target, std::string body) const {
    return send(request("POST", std::move(target), std::move(body)));
  }

  fs::path data_dir() const { return root.path() / "data" / "kova-desktop"; }
  fs::path bridge_dir() const { return data_dir() / "kova-bridge"; }
  fs::path leads_file() const { return bridge_dir() / "leads.json"; }
  fs::path queue_file() const { return bridge_dir() / "outreach-queue.json"; }

  // A failed read yields a marker text, so a comparison fails visibly instead of throwing.
  static std::string read(const fs::path& path) { return support::read_file(path).value_or("<unreadable>"); }
  static void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(support::atomic_write(path, text, 0600).has_value());
  }
  // The names in the bridge folder, sorted.
  std::vector<std::string> bridge_files() const {
    std::vector<std::string> names;
    // With the error code, a missing folder gives an empty list and no exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(bridge_dir(), ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must be declared before root, which is constructed from it.
  support::test::ScopedEnv env;
  support::test::SecretStoreHome root{env};
  std::unique_ptr<Bridge> bridge;
  std::string token;
  std::mutex log_mutex;
  std::vector<std::string> log;
};

}  // namespace kova::local_control_server::test
