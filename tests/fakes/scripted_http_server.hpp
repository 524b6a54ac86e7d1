#pragma once
// A loopback HTTP/1.1 server for tests of outbound requests: it records each request byte for byte (head and body)
// and answers the n-th request with the n-th scripted reply (the last one repeats): a status and body, after a
// delay, or no answer at all (silent), or a connection closed unanswered, or only the start of one. One connection
// per request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kova::test {

class ScriptedHttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string body{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::chrono::milliseconds delay{0};
    bool silent = false;  // read the request, then never answer
    bool close = false;   // read the request, then close without answering
    // How much of the answer is sent; short of the whole, the connection is then held open without another byte
    // until the client closes it.
    enum class Part { whole, status_line, head } sent = Part::whole;
  };

  struct Seen {
    std::string method{};
    std::string target{};
    std::string head{};  // the request line and headers as sent, up to the empty line
    std::string body{};
    std::chrono::steady_clock::time_point at{};

    // The value of the first header of that name (compared without case) exactly as sent, or "<none>".
    std::string header(std::string_view name) const {
      std::size_t at = head.find("\r\n");
      while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && colon == name.size() &&
            std::equal(name.begin(), name.end(), line.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
          std::string value = line.substr(colon + 1);
          if (!value.empty() && value.front() == ' ') value.erase(0, 1);
          return value;
        }
        at = end;
      }
      return "<none>";
    }
  };

  explicit ScriptedHttpServer(std::vector<Reply> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~ScriptedHttpServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mutex_);
      connections.swap(connections_);
    }
    for (auto& connection : connections) connection.join();
  }

  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  static std::string reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 204: return "No Content";
      case 302: return "Found";
      case 401: return "Unauthorized";
      case 500: return "Internal Server Error";
      case 503: return "Service Unavailable";
      default: return "Status";
    }
  }

  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Waits until the descriptor is readable or the server stops; false when it stops.
  bool wait_readable(int fd) {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve(int fd) {
    std::string data;
    char buffer[65536];
    std::size_t head_end = std::string::npos;
    std::size_t wanted = 0;
    while (true) {
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          Seen probe{.head = data.substr(0, head_end)};
          const std::string length = probe.header("Content-Length");
          wanted = head_end + 4 + (length == "<none>" ? 0 : std::stoul(length));
        }
      }
      if (head_end != std::string::npos && data.size() >= wanted) break;
      if (!wait_readable(fd)) {
        ::close(fd);
        return;
      }
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      data.append(buffer, static_cast<std::size_t>(n));
    }
    Seen request;
    request.head = data.substr(0, head_end);
    request.body = data.substr(head_end + 4, wanted - head_end - 4);
    const std::string line = request.head.substr(0, request.head.find("\r\n"));
    request.method = line.substr(0, line.find(' '));
    request.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    request.at = std::chrono::steady_clock::now();
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      reply = script_.at(std::min(seen_.size(), script_.size() - 1));
      seen_.push_back(std::move(request));
    }
    const auto deadline = std::chrono::steady_clock::now() + reply.delay;
    while (!stopping_ && (reply.silent || std::chrono::steady_clock::now() < deadline)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!reply.close && !reply.silent && !stopping_) {
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
      for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
      if (reply.sent == Reply::Part::status_line) out.resize(out.find("\r\n") + 2);
      if (reply.sent == Reply::Part::head) out.resize(out.find("\r\n\r\n") + 4);
      std::string_view rest = out;
      while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      while (reply.sent != Reply::Part::whole && wait_readable(fd) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    }
    ::close(fd);
  }

  std::vector<Reply> script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<std::thread> connections_;
};

}  // namespace kova::test
