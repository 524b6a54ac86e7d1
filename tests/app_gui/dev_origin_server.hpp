#pragma once
// A server of the test's own on the development origin, http://127.0.0.1:3000 (or, for an origin without grants,
// another port of that address), answering on a thread of its own until it goes.
#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace kova::app::test {

class DevOriginServer {
 public:
  explicit DevOriginServer(int port = 3000) : port_(port) {}
  DevOriginServer(const DevOriginServer&) = delete;
  DevOriginServer& operator=(const DevOriginServer&) = delete;
  ~DevOriginServer() {
    if (!thread_.joinable()) return;
    http.stop();
    thread_.join();
  }

  // Starts answering with the routes set on `http` so far.
  void start() {
    if (!http.bind_to_port("127.0.0.1", port_))
      throw std::runtime_error("port " + std::to_string(port_) + " is taken");
    thread_ = std::thread([this] { http.listen_after_bind(); });
    // stop() does nothing until the accept loop runs, so a server stopped before then would never end.
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  httplib::Server http;

 private:
  int port_;
  std::thread thread_;
};

}  // namespace kova::app::test
