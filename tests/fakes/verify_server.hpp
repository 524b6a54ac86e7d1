#pragma once
// A loopback stand-in for the Kova server's Zeltra verify endpoint: answers every POST with a scripted status and
// records what it was sent. `silent_url` names a port that accepts connections and never answers.
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kova::test {

class VerifyServer {
 public:
  struct Request {
    std::string target;  // path and query as sent
    std::string body;
    std::string content_type;
    std::string authorization;
  };

  VerifyServer() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      requests_.push_back(
          {req.target, req.body, req.get_header_value("Content-Type"), req.get_header_value("Authorization")});
      res.status = status_;
      if (!location_.empty()) res.set_header("Location", location_);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so a server stopped too early would never end.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~VerifyServer() {
    server_.stop();
    thread_.join();
    if (silent_fd_ >= 0) ::close(silent_fd_);
  }
  VerifyServer(const VerifyServer&) = delete;
  VerifyServer& operator=(const VerifyServer&) = delete;

  void answer(int status, std::string location = {}) {
    std::lock_guard lock(mutex_);
    status_ = status;
    location_ = std::move(location);
  }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // A listening socket that is never accepted from: the kernel completes the connection, nobody ever answers.
  std::string silent_url() {
    if (silent_fd_ < 0) {
      silent_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(silent_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::listen(silent_fd_, 8);
      socklen_t len = sizeof addr;
      ::getsockname(silent_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      silent_port_ = ntohs(addr.sin_port);
    }
    return "http://127.0.0.1:" + std::to_string(silent_port_);
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  int silent_fd_ = -1;
  int silent_port_ = 0;
  mutable std::mutex mutex_;
  int status_ = 204;
  std::string location_;
  std::vector<Request> requests_;
};

}  // namespace kova::test
