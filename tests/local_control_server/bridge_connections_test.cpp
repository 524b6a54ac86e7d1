// The bridge's connections under clients that send ahead, send too much or too slowly, or come too many at once.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/tasks.hpp"
#include "live_bridge.hpp"
#include "local_control_server/panel_routes.hpp"
#include "local_control_server/request.hpp"

namespace kova::local_control_server {
namespace {

using namespace std::chrono_literals;
using test::Reply;

constexpr const char* kHealth = R"({"status":"ok"})";
constexpr const char* kStatus = R"({"version":"0.0.0-dev","logged_in":null})";

class BridgeConnections : public test::LiveBridge {
 protected:
  std::string auth() const { return "Authorization: Bearer " + token + "\r\n"; }
  // Requests as bytes on the wire.
  static std::string wire(const std::string& method, const std::string& target, const std::string& headers = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
  }
  static std::string wire(const std::string& method, const std::string& target, const std::string& headers,
                          const std::string& body) {
    return wire(method, target, headers + "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
  }
  int connect() const {
    const int fd = test::connect_to(bridge->port());
    EXPECT_GE(fd, 0);
    return fd;
  }
};

// Nothing has arrived on `fd`, and it is still open.
bool silent(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

int process_threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(BridgeConnections, RequestsSentAheadAreEachAnsweredInOrder) {
  start();
  const std::string close = "Connection: close\r\n";
  const std::string json = auth() + "Content-Type: application/json\r\n";
  const std::string no_pack = R"({"success":false,"output":null,"error":"Unknown install pack: none"})";
  const struct {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;
    std::vector<std::string> bodies;
  } cases[] = {
      {"two requests", wire("GET", "/health") + wire("GET", "/status", auth() + close), {200, 200}, {kHealth, kStatus}},
      {"three requests",
       wire("GET", "/health") + wire("GET", "/kova-bridge/health", auth()) + wire("GET", "/status", auth() + close),
       {200, 200, 200},
       {kHealth, R"({"bridge":"kova_bridge","status":"ok","version":1})", kStatus}},
      {"a refused body, then a request", wire("POST", "/nothing", "", R"({"a": 1})") + wire("GET", "/health", close),
       {401, 200},
       {"", kHealth}},
      {"a body that a GET carries", wire("GET", "/health", "", "hello") + wire("GET", "/health", close), {200, 200},
       {kHealth, kHealth}},
      {"a body that the route does not read",
       wire("POST", "/kova-bridge/leads/score", auth(), "not json") + wire("GET", "/health", close),
       {200, 200},
       {R"({"leads":[]})", kHealth}},
      {"a body that the route reads",
       wire("POST", "/install-pack", json, R"({"pack_name":"none"})") + wire("GET", "/health", close),
       {400, 200},
       {no_pack, kHealth}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Received got = test::exchange_raw(bridge->port(), c.bytes, 8);
    EXPECT_TRUE(got.closed) << "the last request asked for the close";
    const auto replies = test::parse_replies(got.raw);
    std::vector<int> statuses;
    std::vector<std::string> bodies;
    for (const auto& reply : replies) {
      statuses.push_back(reply.status);
      bodies.push_back(reply.body);
    }
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(bodies, c.bodies);
  }
}

std::string repeat(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A head of exactly `size` bytes, with `extra` header lines besides the one padded to fit.
std::string head_of_size(std::size_t size, std::size_t extra = 0) {
  std::string head = "GET /health HTTP/1.1\r\n";
  for (std::size_t i = 0; i < extra; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  head += "X-Pad: \r\n\r\n";
  head.insert(head.size() - 4, size - head.size(), 'p');
  return head;
}

TEST_F(BridgeConnections, AHeadPastItsSizeOrLineLimitIsRefusedAndTheConnectionCloses) {
  StartOptions options;
  options.limits.keep_alive = 300ms;
  start(std::move(options));
  const struct {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"a head of the size limit", head_of_size(kMaxHeadBytes), 200},
      {"one byte more", head_of_size(kMaxHeadBytes + 1), 431},
      {"a header line far past the size limit", head_of_size(kMaxHeadBytes + 60000), 431},
      {"as many header lines as allowed", head_of_size(4096, kMaxHeaderLines - 1), 200},
      {"one header line more", head_of_size(4096, kMaxHeaderLines), 431},
      {"many more, and no end yet", "GET /health HTTP/1.1\r\n" + repeat("A: b\r\n", 2000), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Received got = test::exchange_raw(bridge->port(), c.bytes, 8);
    EXPECT_TRUE(got.closed);
    const auto replies = test::parse_replies(got.raw);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, c.status);
    EXPECT_EQ(replies[0].header("connection"), c.status == 200 ? "<none>" : "close");
  }
}

// Sends `first`, then `piece` every 100 ms, until the bridge closes the connection or `give_up` passes; gives what
// came back.
test::Received trickle(int fd, const std::string& first, const std::string& piece, std::chrono::seconds give_up) {
  test::send_all(fd, first);
  test::Received got;
  const auto until = std::chrono::steady_clock::now() + give_up;
  while (std::chrono::steady_clock::now() < until) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) > 0) {
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        got.closed = true;
        return got;
      }
      got.raw.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (!piece.empty()) test::send_all(fd, piece);
  }
  return got;
}

TEST_F(BridgeConnections, ARequestSlowerThanItsDeadlinesIsAnswered408AndClosed) {
  StartOptions options;
  options.limits.keep_alive = 1s;
  options.limits.read = 1s;
  options.limits.head = 1s;
  options.limits.body = 1s;
  options.limits.body_per_mib = 0ms;
  start(std::move(options));
  const std::string json = auth() + "Content-Type: application/json\r\n";
  const std::string started_body = "POST /install-pack HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json +
                                   "Content-Length: 1000\r\n\r\n{\"pack_name\":";
  const struct {
    const char* name;
    std::string first;
    std::string piece;  // sent every 100 ms, well within the silence allowed
    std::vector<int> statuses;
  } cases[] = {
      {"a head that trickles past its deadline", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X: y\r\n", {408}},
      {"a head that stops", "GET /health HTTP/1.1\r\nHo", "", {408}},
      {"a body that trickles past its deadline", started_body, " ", {408}},
      {"a body that stops", started_body, "", {408}},
      {"a refused body that trickles", "POST /nothing HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", " ", {401}},
      {"nothing at all", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect();
    const test::Received got = trickle(fd, c.first, c.piece, 8s);
    ::close(fd);
    EXPECT_TRUE(got.closed) << "the bridge closes the connection once the deadline has passed";
    std::vector<int> statuses;
    for (const auto& reply : test::parse_replies(got.raw)) statuses.push_back(reply.status);
    EXPECT_EQ(statuses, c.statuses);
  }
}

TEST(BodyTime, ScalesWithTheBodyUpToItsCap) {
  const ConnectionLimits limits;
  EXPECT_EQ(body_time(limits, 0), 10s);
  EXPECT_EQ(body_time(limits, 1u << 20), 26s);
  EXPECT_EQ(body_time(limits, kMaxBodyBytes), 42s);
  EXPECT_EQ(body_time(limits, 64u << 20), 42s) << "a body past the cap is drained, not kept";
  EXPECT_EQ(body_time(limits, std::nullopt), 42s) << "a chunked body may be as large as the cap";
}

// Connections that send nothing, or stop inside their head, hold no thread: neither one of the task runtime that
// the page's commands run on, nor one each of the bridge's own.
TEST_F(BridgeConnections, SlowClientsHoldNoThreadAndHoldUpNoOne) {
  framework::TaskRuntime& runtime = framework::TaskRuntime::global();
  start();
  const std::size_t runtime_threads = runtime.thread_count();
  const int threads = process_threads();
  std::vector<int> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(connect());
    if (i % 2 == 0) test::send_all(slow.back(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  }

  const Reply reply = send(request("GET", "/status"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kStatus);
  EXPECT_EQ(runtime.thread_count(), runtime_threads);
  EXPECT_LE(process_threads(), threads + 2) << "a thread of the gatekeeper's and one that answered, at most";
  for (int fd : slow) {
    EXPECT_TRUE(silent(fd)) << "every slow connection is still open and unanswered";
    ::close(fd);
  }
}

// How many connections wait in the backlog of the listener on 127.0.0.1:`port`, not taken by the bridge yet.
int backlog_of(std::uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    // A listener's receive queue is its backlog.
    if (address == local && state == "0A") return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

// Polls `holds` for up to 10 s.
bool eventually(const std::function<bool()>& holds) {
  for (int i = 0; i < 1000; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(BridgeConnections, PastTheConnectionLimitANewOneWaitsInTheBacklog) {
  StartOptions options;
  options.limits.connections = 4;
  start(std::move(options));
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(connect());
  ASSERT_TRUE(eventually([&] { return backlog_of(bridge->port()) == 0; })) << "the bridge takes the first four";

  const int fifth = connect();
  test::send_all(fifth, wire("GET", "/health", "Connection: close\r\n"));
  EXPECT_TRUE(eventually([&] { return backlog_of(bridge->port()) == 1; })) << "the fifth waits in the backlog";
  EXPECT_TRUE(silent(fifth));
  ::close(idle.front());
  const test::Received got = test::read_until_closed(fifth);
  ::close(fifth);
  const auto replies = test::parse_replies(got.raw);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 200);
  for (std::size_t i = 1; i < idle.size(); ++i) {
    EXPECT_TRUE(silent(idle[i]));
    ::close(idle[i]);
  }
}

TEST_F(BridgeConnections, AtMostThePoolsThreadsAnswerAtOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int most = 0;
  bool released = false;
  StartOptions options;
  options.limits.threads = 2;
  options.panel = no_panel_ops();
  options.panel->status = [&] {
    std::unique_lock lock(mutex);
    most = std::max(most, ++inside);
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    --inside;
    return false;
  };
  start(std::move(options));

  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&] {
      if (get("/kova-bridge/browser/status").status == 200) ++answered;
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inside == 2; }));
  }
  // Time for a third answer to start, were a third thread there.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(most, 2);
    released = true;
  }
  changed.notify_all();
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered.load(), 6);
}

}  // namespace
}  // namespace kova::local_control_server
