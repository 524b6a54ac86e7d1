#pragma once
// Runs the Python stand-ins that say where they listen on their first line: the local model servers
// (local_models.py) and the HTTP proxy (http_proxy.py), each in its own process group, ended with the object.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace kova::test {

// A port of 127.0.0.1 that was free a moment ago and where nothing listens: connecting to it is refused.
inline std::uint16_t refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether a server could listen on 127.0.0.1:port now.
inline bool port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

class StandIn {
 public:
  explicit StandIn(const std::vector<std::string>& argv) {
    auto child = support::spawn_child(argv, {}, true, false);
    if (!child) {
      ADD_FAILURE() << "cannot start " << argv[1] << ": " << child.error();
      return;
    }
    child_ = *child;
    pollfd pfd{child_->out_fd, POLLIN, 0};
    while (first_line_.find('\n') == std::string::npos && ::poll(&pfd, 1, 15000) == 1) {
      char buffer[256];
      const ssize_t n = ::read(child_->out_fd, buffer, sizeof buffer);
      if (n <= 0) break;
      first_line_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  ~StandIn() {
    if (!child_) return;
    support::kill_process_group(child_->pid, SIGKILL);
    ::waitpid(child_->pid, nullptr, 0);
    ::close(child_->out_fd);
  }
  const std::string& first_line() const { return first_line_; }

 private:
  std::optional<support::Child> child_;
  std::string first_line_;
};

inline std::vector<nlohmann::json> json_lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<nlohmann::json> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// The Ollama and LM Studio stand-ins. A port of 0 is any free one; none serves no such server.
class LocalModelServers {
 public:
  LocalModelServers(const std::filesystem::path& dir, std::optional<std::uint16_t> ollama,
                    std::optional<std::uint16_t> lmstudio)
      : record_(dir / "local-models.jsonl"), control_(dir / "local-models-control.json") {
    std::vector<std::string> argv = {"python3", std::string(KOVA_FAKES_DIR) + "/local_models.py", "--record",
                                     record_.string(), "--control", control_.string()};
    if (ollama) argv.insert(argv.end(), {"--ollama", std::to_string(*ollama)});
    if (lmstudio) argv.insert(argv.end(), {"--lmstudio", std::to_string(*lmstudio)});
    process_.emplace(argv);
    const auto ports = nlohmann::json::parse(process_->first_line(), nullptr, false);
    if (ports.is_object()) {
      ollama_port_ = ports.value("ollama", 0);
      lmstudio_port_ = ports.value("lmstudio", 0);
    }
    if ((ollama && !ollama_port_) || (lmstudio && !lmstudio_port_)) {
      ADD_FAILURE() << "the local model stand-ins did not say their ports: " << process_->first_line();
    }
  }

  std::string ollama_base() const { return "http://127.0.0.1:" + std::to_string(ollama_port_); }
  std::string lmstudio_base() const { return "http://127.0.0.1:" + std::to_string(lmstudio_port_); }
  std::uint16_t lmstudio_port() const { return lmstudio_port_; }

  // Scripts the routes: {"ollama /api/chat": {"status": 500}, ...}; read by the stand-ins at every request.
  void control(const nlohmann::json& modes) const { std::ofstream(control_) << modes.dump(); }
  // Every request so far: {"server", "method", "target", "content_type", "body"}.
  std::vector<nlohmann::json> requests() const { return json_lines_of(record_); }

 private:
  std::filesystem::path record_;
  std::filesystem::path control_;
  std::optional<StandIn> process_;
  std::uint16_t ollama_port_ = 0;
  std::uint16_t lmstudio_port_ = 0;
};

// The HTTP proxy stand-in, recording every request it is asked.
class ProxyStandIn {
 public:
  explicit ProxyStandIn(const std::filesystem::path& dir) : record_(dir / "proxy.jsonl") {
    process_.emplace(std::vector<std::string>{"python3", std::string(KOVA_FAKES_DIR) + "/http_proxy.py", "--record",
                                              record_.string()});
    port_ = static_cast<std::uint16_t>(std::atoi(process_->first_line().c_str()));
    if (port_ == 0) ADD_FAILURE() << "the proxy stand-in did not say its port: " << process_->first_line();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<nlohmann::json> requests() const { return json_lines_of(record_); }

 private:
  std::filesystem::path record_;
  std::optional<StandIn> process_;
  std::uint16_t port_ = 0;
};

}  // namespace kova::test
