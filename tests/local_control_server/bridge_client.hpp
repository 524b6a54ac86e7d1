#pragma once
// A raw HTTP/1.1 client for the bridge tests: requests are written byte for byte as given (duplicate headers, odd
// targets, chunked bodies), and the answer is read to the end of the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova::local_control_server::test {

struct Reply {
  int status = 0;  // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
  }
};

struct Outgoing {
  std::string method = "GET";
  std::string target = "/health";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::string> body{};  // none: no body framing at all
  bool chunked = false;
};

inline std::string encode(const Outgoing& request) {
  std::string out = request.method + " " + request.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [name, value] : request.headers) out += name + ": " + value + "\r\n";
  if (request.body && request.chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    constexpr std::size_t kChunk = 64 * 1024;
    for (std::size_t at = 0; at < request.body->size(); at += kChunk) {
      const std::string_view piece = std::string_view(*request.body).substr(at, kChunk);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out += size;
      out += piece;
      out += "\r\n";
    }
    out += "0\r\n\r\n";
  } else if (request.body) {
    out += "Content-Length: " + std::to_string(request.body->size()) + "\r\n\r\n" + *request.body;
  } else {
    out += "\r\n";
  }
  return out;
}

// `receive_buffer`: the size asked of the socket's receive buffer before it connects (0: the system's).
inline int connect_to(std::uint16_t port, int receive_timeout_seconds = 20, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval timeout{receive_timeout_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The first answer in `raw`; its body is the rest of `raw`.
inline Reply parse_reply(const std::string& raw) {
  Reply reply;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || !raw.starts_with("HTTP/1.1 ")) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  std::size_t at = raw.find("\r\n") + 2;
  while (at < end) {
    const auto line_end = raw.find("\r\n", at);
    const std::string line = raw.substr(at, line_end - at);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    reply.headers[name] = value;
    at = line_end + 2;
  }
  reply.body = raw.substr(end + 4);
  return reply;
}

// The answers one after another in `raw`, each body as long as its Content-Length says.
inline std::vector<Reply> parse_replies(std::string_view raw) {
  std::vector<Reply> replies;
  while (!raw.empty()) {
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    Reply reply = parse_reply(std::string(raw.substr(0, end + 4)));
    if (reply.status == 0) break;
    const std::string length = reply.header("content-length");
    const std::size_t size = length == "<none>" ? 0 : std::stoul(length);
    reply.body = std::string(raw.substr(end + 4, size));
    raw.remove_prefix(std::min(raw.size(), end + 4 + size));
    replies.push_back(std::move(reply));
  }
  return replies;
}

inline std::vector<int> statuses_of(const std::vector<Reply>& replies) {
  std::vector<int> statuses;
  for (const auto& reply : replies) statuses.push_back(reply.status);
  return statuses;
}

inline std::vector<std::string> bodies_of(const std::vector<Reply>& replies) {
  std::vector<std::string> bodies;
  for (const auto& reply : replies) bodies.push_back(reply.body);
  return bodies;
}

// Reads what the server sends until it closes the connection (or nothing arrives for the receive timeout).
inline std::string read_to_end(int fd) {
  std::string raw;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  return raw;
}

// Reads from `fd` until one whole answer (its head, and as much body as its Content-Length says) is in `raw`; gives
// that answer and leaves what came after it in `raw`. Status 0: the connection ended or went silent first.
inline Reply read_one(int fd, std::string& raw) {
  char buffer[65536];
  while (true) {
    const auto end = raw.find("\r\n\r\n");
    if (end != std::string::npos) {
      Reply reply = parse_reply(raw.substr(0, end + 4));
      const std::string length = reply.header("content-length");
      const std::size_t size = length == "<none>" ? 0 : std::stoul(length);
      if (reply.status == 0 || raw.size() >= end + 4 + size) {
        reply.body = raw.substr(end + 4, size);
        raw.erase(0, std::min(raw.size(), end + 4 + size));
        return reply;
      }
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    raw.append(buffer, static_cast<std::size_t>(n));
  }
}

struct Received {
  std::string raw;
  bool closed = false;  // the server closed the connection; false: the receive timeout passed first
};

inline Received read_until_closed(int fd) {
  Received got;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      got.closed = n == 0;
      return got;
    }
    got.raw.append(buffer, static_cast<std::size_t>(n));
  }
}

// Sends `bytes` as they are, in one write, and reads until the server closes the connection.
inline Received exchange_raw(std::uint16_t port, std::string_view bytes, int receive_timeout_seconds = 20) {
  const int fd = connect_to(port, receive_timeout_seconds);
  if (fd < 0) return {};
  send_all(fd, bytes);
  Received got = read_until_closed(fd);
  ::close(fd);
  return got;
}

inline Reply exchange(std::uint16_t port, const Outgoing& request) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  send_all(fd, encode(request));
  Reply reply = parse_reply(read_to_end(fd));
  ::close(fd);
  return reply;
}

}  // namespace kova::local_control_server::test
