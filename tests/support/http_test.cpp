#include "support/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_helpers.hpp"

namespace kova::support {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct ReceivedRequest {
  std::string method;
  std::string target;
  Headers headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int loopback_socket(sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot bind a loopback socket";
  }
  return fd;
}

// A port on which nothing listens: the socket is bound, so no one else takes the port, and
// without listen() every connection attempt is refused.
class DeadPort {
 public:
  DeadPort() : fd_(loopback_socket(addr_)) {}
  ~DeadPort() { ::close(fd_); }
  int port() const { return ntohs(addr_.sin_port); }

 private:
  sockaddr_in addr_{};
  int fd_;
};

// Accepts connections but never reads or answers them: the kernel completes the handshake.
class SilentServer {
 public:
  SilentServer() : fd_(loopback_socket(addr_)) { ::listen(fd_, 8); }
  ~SilentServer() { ::close(fd_); }
  int port() const { return ntohs(addr_.sin_port); }

 private:
  sockaddr_in addr_{};
  int fd_;
};

// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1; the handler writes the raw response.
class TestServer {
 public:
  using Handler = std::function<void(int fd, const ReceivedRequest&)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)), fd_(loopback_socket(addr_)) {
    ::listen(fd_, 8);
    if (::pipe2(wake_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    stopping_ = true;
    (void)::write(wake_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  int port() const { return ntohs(addr_.sin_port); }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  std::vector<ReceivedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (auto request = read_request(conn)) {
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(*request);
        }
        handler_(conn, *request);
      }
      ::close(conn);
    }
  }

  static std::optional<ReceivedRequest> read_request(int fd) {
    std::string data;
    char buf[65536];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
    }
    ReceivedRequest r;
    const std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    r.method = request_line.substr(0, sp1);
    r.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (line_end != std::string::npos) {
      const auto start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(lower(line.substr(0, colon)), value);
    }
    r.body = data.substr(head_end + 4);
    const std::size_t length = r.header("content-length") ? std::stoul(*r.header("content-length")) : 0;
    while (r.body.size() < length) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    return r;
  }

  Handler handler_;
  sockaddr_in addr_{};
  int fd_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  std::thread thread_;
};

// For handlers that keep a connection open: true once the client has closed it. Bounded,
// so a client that never closes fails its test instead of hanging the server.
bool wait_for_client_close(int fd) {
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0) return false;
    if (p.revents != 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// Counts events on the server thread for the test thread to wait on.
class Counter {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

std::string response(const std::string& status_line, const std::vector<std::string>& headers,
                     const std::string& body) {
  std::string out = "HTTP/1.1 " + status_line + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

// Proxies from the environment must not decide where these tests' requests go.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      env.unset(name);
    }
  }

  HttpRequest local(const std::string& url) {
    HttpRequest r;
    r.url = url;
    r.no_proxy = true;
    return r;
  }

  test::ScopedEnv env;
};

TEST_F(HttpTest, StatusHeadersAndBody) {
  TestServer server([](int fd, const ReceivedRequest&) {
    send_all(fd, response("404 Not Found",
                          {"X-Custom:   Some Value  ", "Set-Cookie: a=1", "Set-Cookie: b=2", "Content-Type: text/plain"},
                          "nothing here"));
  });
  auto request = local(server.url("/path?q=1"));
  request.headers = {{"X-Request", "yes"}, {"X-Empty", ""}};
  const auto r = http_request(request);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "nothing here");
  EXPECT_EQ(r->effective_url, server.url("/path?q=1"));
  EXPECT_TRUE(r->connected);
  const Headers expected_subset = {{"x-custom", "Some Value"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"},
                                   {"content-type", "text/plain"}};
  for (const auto& h : expected_subset) {
    EXPECT_NE(std::find(r->headers.begin(), r->headers.end(), h), r->headers.end()) << h.first;
  }

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/path?q=1");
  EXPECT_EQ(seen[0].header("x-request"), "yes");
  EXPECT_EQ(seen[0].header("x-empty"), "");
}

TEST_F(HttpTest, SendsBodiesWithEveryMethodAndNoExpectStall) {
  TestServer server([](int fd, const ReceivedRequest& r) {
    send_all(fd, response("200 OK", {}, r.method + " " + std::to_string(r.body.size())));
  });
  std::string big(2 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 253);
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"POST", big, "POST " + std::to_string(big.size())},
      {"POST", std::nullopt, "POST 0"},
      {"PUT", std::string("{\"k\":1}"), "PUT 7"},
      {"PATCH", std::string("x"), "PATCH 1"},
      {"DELETE", std::nullopt, "DELETE 0"},
  };
  for (const auto& c : cases) {
    auto request = local(server.url("/upload"));
    request.method = c.method;
    request.body = c.body;
    request.headers = {{"Content-Type", "application/octet-stream"}};
    const auto r = http_request(request);
    ASSERT_TRUE(r.has_value()) << c.method << ": " << r.error().message;
    EXPECT_EQ(r->body, c.answer);
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].body, big);
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);
  EXPECT_EQ(seen[2].body, "{\"k\":1}");
}

TEST_F(HttpTest, ARequestWithoutABodyCarriesNoContentType) {
  TestServer server([](int fd, const ReceivedRequest&) { send_all(fd, response("200 OK", {}, "")); });
  const struct {
    std::string method;
    std::optional<std::string> body;
    Headers headers;
    std::optional<std::string> content_type;
  } cases[] = {
      {"POST", std::nullopt, {}, std::nullopt},
      {"POST", std::nullopt, {{"Content-Type", "text/plain"}}, "text/plain"},
      {"DELETE", std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto request = local(server.url("/empty"));
    request.method = c.method;
    request.body = c.body;
    request.headers = c.headers;
    ASSERT_TRUE(http_request(request).has_value()) << c.method;
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].header("content-type"), cases[i].content_type) << i;
    EXPECT_EQ(seen[i].body, "") << i;
  }
}

TEST_F(HttpTest, HeadReturnsTheHeadWithoutWaitingForABody) {
  TestServer server([](int fd, const ReceivedRequest&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nX-Head: 1\r\n\r\n");
  });
  auto request = local(server.url("/file"));
  request.head = true;
  request.max_body = 10;  // the announced length of a HEAD answer is no body
  const auto r = http_request(request);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_NE(std::find(r->headers.begin(), r->headers.end(), std::pair<std::string, std::string>{"content-length", "1234"}),
            r->headers.end());
  EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

TEST_F(HttpTest, RedirectsAreFollowedOnlyWhenAsked) {
  TestServer server([](int fd, const ReceivedRequest& r) {
    if (r.target == "/from") {
      send_all(fd, response("302 Found", {"Location: /to", "X-Hop: first"}, ""));
    } else {
      send_all(fd, response("200 OK", {"X-Hop: last"}, "arrived"));
    }
  });
  auto request = local(server.url("/from"));
  const auto stay = http_request(request);
  ASSERT_TRUE(stay.has_value()) << stay.error().message;
  EXPECT_EQ(stay->status, 302);

  request.follow_redirects = true;
  const auto follow = http_request(request);
  ASSERT_TRUE(follow.has_value()) << follow.error().message;
  EXPECT_EQ(follow->status, 200);
  EXPECT_EQ(follow->body, "arrived");
  EXPECT_EQ(follow->effective_url, server.url("/to"));
  // Only the final response's head is reported.
  int hops = 0;
  for (const auto& [name, value] : follow->headers) {
    if (name == "x-hop") {
      ++hops;
      EXPECT_EQ(value, "last");
    }
    EXPECT_NE(name, "location");
  }
  EXPECT_EQ(hops, 1);
}

TEST_F(HttpTest, SilentServerTimesOut) {
  SilentServer silent;
  auto request = local("http://127.0.0.1:" + std::to_string(silent.port()) + "/");
  request.total_timeout = 200ms;
  const auto r = http_request(request);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout) << r.error().message;
  EXPECT_TRUE(r.error().connected);
}

TEST_F(HttpTest, RefusedConnection) {
  DeadPort dead;
  const auto r = http_request(local("http://127.0.0.1:" + std::to_string(dead.port()) + "/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Connect) << r.error().message;
  EXPECT_FALSE(r.error().connected);
  EXPECT_FALSE(r.error().message.empty());
}

TEST_F(HttpTest, AnnouncedBodyTooLargeFailsAtOnce) {
  // The server announces a megabyte and then sends nothing: only a check of the announced
  // length can fail before the generous time limit.
  TestServer server([&](int fd, const ReceivedRequest&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
  });
  auto request = local(server.url());
  request.max_body = 1000;
  request.total_timeout = 30s;
  const auto r = http_request(request);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpErrorKind::TooLarge) << r.error().message;
  EXPECT_EQ(r.error().message, "The response is larger than 1000 bytes");
}

TEST_F(HttpTest, UnannouncedBodyTooLargeFailsWhileReading) {
  TestServer server([](int fd, const ReceivedRequest& r) {
    const std::size_t size = std::stoul(r.target.substr(1));
    send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(size, 'b'));
  });
  for (const std::size_t size : {1000u, 1001u, 500000u}) {
    auto request = local(server.url("/" + std::to_string(size)));
    request.max_body = 1000;
    const auto r = http_request(request);
    if (size <= 1000) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->body.size(), size);
    } else {
      ASSERT_FALSE(r.has_value()) << size;
      EXPECT_EQ(r.error().kind, HttpErrorKind::TooLarge) << r.error().message;
      EXPECT_TRUE(r.error().connected);
    }
  }
}

// Writes an answer that never ends (a head of endless lines, a body with or without chunks, the body of a redirect)
// until the client goes away, at most 64 MiB.
void send_endless(int fd, const std::string& target) {
  const std::string head =
      target == "/chunked"    ? "HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n"
      : target == "/head"     ? "HTTP/1.1 200 OK\r\n"
      : target == "/redirect" ? "HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 100000000000\r\n\r\n"
                              : "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n\r\n";
  const std::string piece = target == "/chunked" ? "1000\r\n" + std::string(0x1000, 'c') + "\r\n"
                            : target == "/head"  ? "X-Pad: " + std::string(1000, 'h') + "\r\n"
                                                 : std::string(0x1000, 'b');
  std::size_t sent = 0;
  if (!send_all(fd, head)) return;
  while (sent < (64u << 20) && send_all(fd, piece)) sent += piece.size();
}

TEST_F(HttpTest, StopAfterCutsAnEndlessAnswerAndKeepsTheStatus) {
  constexpr std::size_t kLimit = 64 << 10;
  TestServer server([](int fd, const ReceivedRequest& r) { send_endless(fd, r.target); });
  const std::string close_head = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n\r\n";
  const std::string chunked_head = "HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& [path, head] : {std::pair{"/until-close", close_head}, std::pair{"/chunked", chunked_head}}) {
    SCOPED_TRACE(path);
    auto request = local(server.url(path));
    request.stop_after = kLimit;
    const auto r = http_request(request);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 503);
    EXPECT_TRUE(r->cut);
    EXPECT_EQ(r->body.size(), kLimit - head.size());
    EXPECT_EQ(r->body.find_first_not_of(path == std::string("/chunked") ? 'c' : 'b'), std::string::npos);

    std::size_t streamed = 0;
    const auto status = http_stream(
        request, [](long, const Headers&) { return true; },
        [&](std::string_view chunk) {
          streamed += chunk.size();
          return true;
        });
    ASSERT_TRUE(status.has_value()) << status.error().message;
    EXPECT_EQ(*status, 503);
    EXPECT_EQ(streamed, kLimit - head.size());
  }

  // libcurl reads the body of a redirect it follows to its end, past every callback but the progress one.
  auto request = local(server.url("/redirect"));
  request.stop_after = kLimit;
  request.follow_redirects = true;
  const auto redirect = http_request(request);
  ASSERT_TRUE(redirect.has_value()) << redirect.error().message;
  EXPECT_EQ(redirect->status, 302);
  EXPECT_TRUE(redirect->cut);
  EXPECT_EQ(server.requests().back().target, "/redirect") << "nothing was asked after the redirect";

  request = local(server.url("/head"));
  request.stop_after = kLimit;
  const auto head = http_request(request);
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind, HttpErrorKind::TooLarge);
  EXPECT_EQ(head.error().message, "The response head is larger than 65536 bytes");

  // A whole answer within the limit is read as before.
  TestServer small([](int fd, const ReceivedRequest&) { send_all(fd, response("200 OK", {}, "short")); });
  request = local(small.url());
  request.stop_after = kLimit;
  const auto whole = http_request(request);
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(whole->body, "short");
  EXPECT_FALSE(whole->cut);
}

TEST_F(HttpTest, TheFinalStatusCanEndTheTransferAtItsStatusLine) {
  // The answers that stop short hold the connection until the client goes.
  TestServer server([](int fd, const ReceivedRequest& r) {
    if (r.target == "/status-line") {
      send_all(fd, "HTTP/1.1 204 No Content\r\n");
    } else if (r.target == "/no-body") {
      send_all(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100000000\r\n\r\n");
    } else if (r.target == "/interim") {
      send_all(fd, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\n");
    } else if (r.target == "/from") {
      send_all(fd, response("302 Found", {"Location: /whole"}, "moved"));
      return;
    } else {
      send_all(fd, response("200 OK", {"X-Whole: yes"}, "whole"));
      return;
    }
    wait_for_client_close(fd);
  });
  const auto never = [](long) { return false; };
  const std::function<bool(long)> for_success = is_success;
  const struct {
    const char* path;
    std::function<bool(long)> read_past;
    bool follow;
    long status;
    std::string body;
    std::vector<long> asked;
  } cases[] = {
      {"/status-line", never, false, 204, "", {204}},
      {"/no-body", for_success, false, 503, "", {503}},
      {"/interim", for_success, false, 404, "", {404}},
      {"/whole", for_success, false, 200, "whole", {200}},
      {"/from", for_success, false, 302, "", {302}},
      {"/from", for_success, true, 200, "whole", {200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.follow ? " followed" : ""));
    std::vector<long> asked;
    auto request = local(server.url(c.path));
    request.total_timeout = 30s;
    request.max_body = 1000;  // an announced body past it would fail the request, were it read
    request.follow_redirects = c.follow;
    request.read_past_status = [&](long status) {
      asked.push_back(status);
      return c.read_past(status);
    };
    const auto start = std::chrono::steady_clock::now();
    const auto r = http_request(request);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->headers.empty(), c.body.empty());  // one stopped at its status line has no headers either
    EXPECT_EQ(asked, c.asked);
  }

  // A stream that stops there calls neither handler.
  auto request = local(server.url("/no-body"));
  request.read_past_status = never;
  bool handled = false;
  const auto status = http_stream(
      request, [&](long, const Headers&) { return handled = true; }, [&](std::string_view) { return handled = true; });
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(*status, 503);
  EXPECT_FALSE(handled);
}

TEST_F(HttpTest, StreamDeliversChunksAsTheyArrive) {
  // The second event is sent only after the client has seen the first, so a client that
  // buffered the whole body would never finish.
  std::promise<void> first_seen;
  auto first_seen_future = first_seen.get_future();
  TestServer server([&](int fd, const ReceivedRequest&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\ndata: one\n\n");
    if (first_seen_future.wait_for(20s) != std::future_status::ready) return;
    send_all(fd, "data: two\n\n");
  });
  std::vector<std::string> chunks;
  int head_calls = 0;
  long head_status = 0;
  std::string content_type;
  bool signalled = false;
  const auto status = http_stream(
      local(server.url("/events")),
      [&](long s, const Headers& headers) {
        ++head_calls;
        head_status = s;
        for (const auto& [n, v] : headers) {
          if (n == "content-type") content_type = v;
        }
        EXPECT_TRUE(chunks.empty());
        return true;
      },
      [&](std::string_view chunk) {
        chunks.emplace_back(chunk);
        std::string all;
        for (const auto& p : chunks) all += p;
        if (!signalled && all.find("one\n\n") != std::string::npos) {
          signalled = true;
          first_seen.set_value();
        }
        return true;
      });
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(head_calls, 1);
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(content_type, "text/event-stream");
  std::string all;
  for (const auto& p : chunks) all += p;
  EXPECT_EQ(all, "data: one\n\ndata: two\n\n");
}

TEST_F(HttpTest, StreamEndsWhenTheCallerSaysSo) {
  // Each stop must close the connection, or the server would wait on it.
  Counter closed;
  TestServer server([&](int fd, const ReceivedRequest&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nfirst");
    if (wait_for_client_close(fd)) closed.add();
  });
  int data_calls = 0;
  const auto status = http_stream(
      local(server.url()), [](long, const Headers&) { return true; },
      [&](std::string_view) {
        ++data_calls;
        return false;
      });
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(data_calls, 1);
  EXPECT_TRUE(closed.wait_for(1));

  const auto refused_head = http_stream(
      local(server.url()), [](long, const Headers&) { return false; },
      [&](std::string_view) {
        ADD_FAILURE() << "no data after the head was refused";
        return true;
      });
  ASSERT_TRUE(refused_head.has_value()) << refused_head.error().message;
  EXPECT_EQ(*refused_head, 200);
  EXPECT_TRUE(closed.wait_for(2));
}

TEST_F(HttpTest, StreamCanBeCancelled) {
  TestServer server([&](int fd, const ReceivedRequest&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    wait_for_client_close(fd);
  });
  std::atomic<bool> cancel{false};
  auto request = local(server.url());
  request.total_timeout = 0ms;  // an event stream has no end of its own
  const auto r = http_stream(
      request,
      [&](long, const Headers&) {
        cancel = true;
        return true;
      },
      [](std::string_view) { return true; }, &cancel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Cancelled) << r.error().message;
}

TEST_F(HttpTest, NoProxyIgnoresTheEnvironmentProxy) {
  TestServer server([](int fd, const ReceivedRequest&) { send_all(fd, response("200 OK", {}, "direct")); });
  DeadPort dead;
  env.set("http_proxy", "http://127.0.0.1:" + std::to_string(dead.port()));

  const auto direct = http_request(local(server.url()));
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  EXPECT_EQ(direct->body, "direct");

  // Without no_proxy the dead proxy is used, which shows the variable is in effect.
  HttpRequest via_env;
  via_env.url = server.url();
  const auto proxied = http_request(via_env);
  ASSERT_FALSE(proxied.has_value());
  EXPECT_EQ(proxied.error().kind, HttpErrorKind::Connect) << proxied.error().message;
}

TEST_F(HttpTest, ExplicitProxyIsUsedEvenWhereTheEnvironmentSaysNoProxy) {
  TestServer proxy([](int fd, const ReceivedRequest&) { send_all(fd, response("200 OK", {}, "via proxy")); });
  env.set("no_proxy", "*");
  HttpRequest request;
  request.url = "http://kova.test/resource";
  request.proxy = "http://user:secret@127.0.0.1:" + std::to_string(proxy.port());
  const auto r = http_request(request);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, "via proxy");
  const auto seen = proxy.requests().at(0);
  EXPECT_EQ(seen.target, "http://kova.test/resource");  // absolute form: a proxy request
  EXPECT_TRUE(seen.header("proxy-authorization").has_value());
}

TEST_F(HttpTest, ResolveEntriesPinNamesToAddresses) {
  TestServer server([](int fd, const ReceivedRequest& r) { send_all(fd, response("200 OK", {}, *r.header("host"))); });
  const std::string host = "kova.test:" + std::to_string(server.port());
  auto request = local("http://" + host + "/");
  request.resolve = {host + ":127.0.0.1"};
  const auto r = http_request(request);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, host);
}

TEST_F(HttpTest, RefusesSchemesAndHeadersItShouldNotSend) {
  const auto file = http_request(local("file:///etc/hostname"));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind, HttpErrorKind::Other);
  EXPECT_FALSE(file.error().connected);

  for (const auto& header : std::vector<std::pair<std::string, std::string>>{
           {"X-Split", "a\r\nInjected: 1"}, {"Bad Name", "v"}, {"", "v"}}) {
    auto request = local("http://127.0.0.1:1/");
    request.headers = {header};
    const auto r = http_request(request);
    ASSERT_FALSE(r.has_value()) << header.first;
    EXPECT_EQ(r.error().kind, HttpErrorKind::Other);
  }
  auto request = local("http://127.0.0.1:1/");
  request.method = "GET /x HTTP/1.1\r\n";
  EXPECT_FALSE(http_request(request).has_value());
}

TEST(HttpStatusText, StatusesCarryTheirReasonPhrase) {
  const std::vector<std::pair<long, std::string>> cases = {
      {200, "200 OK"}, {404, "404 Not Found"}, {409, "409 Conflict"}, {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"}, {418, "418 I'm a teapot"}, {299, "299"}, {799, "799"}};
  for (const auto& [status, text] : cases) EXPECT_EQ(http_status_text(status), text);
}

}  // namespace
}  // namespace kova::support
