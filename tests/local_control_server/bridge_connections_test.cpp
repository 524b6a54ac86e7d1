// The bridge's connections under clients that send ahead, send too much or too slowly, or come too many at once.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>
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
  // The head of a request whose body of `length` bytes is to follow.
  static std::string wire_head(const std::string& method, const std::string& target, const std::string& headers,
                               std::size_t length) {
    return wire(method, target, headers + "Content-Length: " + std::to_string(length) + "\r\n");
  }
  static std::string wire(const std::string& method, const std::string& target, const std::string& headers,
                          const std::string& body) {
    return wire_head(method, target, headers, body.size()) + body;
  }
  // A lead's POST with the token, its body `lead` to follow.
  std::string lead_head(const std::string& lead) const {
    return wire_head("POST", "/kova-bridge/leads",
                     auth() + "Content-Type: application/json\r\nConnection: close\r\n", lead.size());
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
      {"a refusal ends the connection, whatever was sent behind it",
       wire("POST", "/nothing", "", R"({"a": 1})") + wire("GET", "/health", close),
       {401},
       {""}},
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
    EXPECT_EQ(test::statuses_of(replies), c.statuses);
    EXPECT_EQ(test::bodies_of(replies), c.bodies);
  }
}

std::string repeat(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A head of exactly `size` bytes, with `extra` header lines besides the one padded to fit.
std::string head_of_size(std::size_t size, std::size_t extra = 0) {
  std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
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
      {"as many header lines as allowed", head_of_size(4096, kMaxHeaderLines - 2), 200},
      {"one header line more", head_of_size(4096, kMaxHeaderLines - 1), 431},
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
      {"a refused body that trickles", "POST /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n", " ",
       {401}},
      {"nothing at all", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect();
    const test::Received got = trickle(fd, c.first, c.piece, 8s);
    ::close(fd);
    EXPECT_TRUE(got.closed) << "the bridge closes the connection once the deadline has passed";
    EXPECT_EQ(test::statuses_of(test::parse_replies(got.raw)), c.statuses);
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

// What the bridge sent on `fd` until it ended the connection (by a close or a reset); none: still open after
// `within`.
std::optional<std::string> rest_until_ended(int fd, std::chrono::milliseconds within = 2s) {
  std::string raw;
  const auto until = std::chrono::steady_clock::now() + within;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (left <= 0ms || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return raw;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
}

// A route that stays inside until released, as a panel operation waiting on the main thread does.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int most = 0;
  bool released = false;

  void pass() {
    std::unique_lock lock(mutex);
    most = std::max(most, ++inside);
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    --inside;
    changed.notify_all();
  }
  bool wait_for(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return inside >= count; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
  // A test that stops early lets its routes end before the bridge waits for them.
  ~Gate() {
    release();
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return inside == 0; });
  }
};

// Panel operations whose status route, the browser panel's, stays inside `gate` until it is released.
PanelOps status_held_by(Gate& gate) {
  PanelOps ops = no_panel_ops();
  ops.status = [&gate] {
    gate.pass();
    return false;
  };
  return ops;
}

// A connection with the smallest receive buffer, so a large answer stays unread in the bridge.
int connect_not_reading(std::uint16_t port) { return test::connect_to(port, 20, 1); }

// The first bytes of an answer have come on `fd`.
bool answer_begun(int fd) {
  return eventually([&] {
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  });
}

// A listing of `count` leads of about `size` bytes each, as the leads file holds it.
std::string leads_of(int count, std::size_t size) {
  std::string leads = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) leads += ',';
    leads += R"({"id":")" + std::to_string(i) + R"(","created_at":"1","updated_at":"1","company":"Co","pain_signals":[],)"
             R"("tools":[],"fit_notes":")" + std::string(size, 'f') + R"(","score":1,"status":"new"})";
  }
  return leads + "]";
}

// Every kind of connection that is not having its route run, each the oldest of its kind; every newcomer's route
// stays running, so no newcomer is ever one to give up. Routes already running take the other places, enough that
// the connections lingering after a 503 never take too many.
TEST_F(BridgeConnections, WhenEveryPlaceIsTakenNewcomersTakeThePlacesInTurnAndAWholeHeadIsAnswered) {
  Gate gate;
  constexpr int kRunning = 5;
  StartOptions options;
  // One loop, which holds every place.
  options.limits.loops = 1;
  options.limits.connections = 7 + kRunning;
  options.limits.threads = 16;
  // Room for one of the two bodies below; every other limit leaves each held connection to the newcomers.
  options.limits.body_bytes = 1000;
  options.limits.keep_alive = options.limits.read = options.limits.head = options.limits.head_grace = 30s;
  options.limits.body_grace = options.limits.room_wait = options.limits.write = 30s;
  options.panel = status_held_by(gate);
  start(std::move(options));
  put(leads_file(), leads_of(5000, 300));
  const std::string body_head =
      wire_head("POST", "/kova-bridge/leads", auth() + "Content-Type: application/json\r\n", 600);

  const std::string waiting = wire("GET", "/kova-bridge/browser/status", auth() + "Connection: close\r\n");
  std::vector<int> newcomers;
  for (int i = 0; i < kRunning; ++i) {
    newcomers.push_back(connect());
    test::send_all(newcomers.back(), waiting);
  }
  ASSERT_TRUE(gate.wait_for(kRunning));

  enum Held { kStoppedHead, kSilent, kArriving, kWaitingForRoom, kIdle, kIdleLater, kNotReading, kHeld };
  std::vector<int> held(kHeld);
  for (int which = 0; which < kHeld; ++which) {
    int& fd = held[which];
    fd = which == kNotReading ? connect_not_reading(bridge->port()) : connect();
    ASSERT_GE(fd, 0);
    std::string raw;
    switch (which) {
      case kStoppedHead:
        test::send_all(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
        break;
      case kArriving:
      case kWaitingForRoom:
        test::send_all(fd, body_head);
        break;
      case kIdle:
      case kIdleLater:
        test::send_all(fd, wire("GET", "/health"));
        EXPECT_EQ(test::read_one(fd, raw).status, 200);
        break;
      case kNotReading:
        test::send_all(fd, wire("GET", "/kova-bridge/leads", auth()));
        ASSERT_TRUE(answer_begun(fd));
        break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(eventually([&] { return backlog_of(bridge->port()) == 0; }));
  // Each has been as it is for a while: none is a fresh client, none has just been served.
  std::this_thread::sleep_for(300ms);

  const struct {
    Held given_up;
    int status;  // what it is answered as it goes; 0: nothing
  } order[] = {
      // Those without a whole head go oldest first, so the newest client is served.
      {kStoppedHead, 0},
      {kSilent, 0},
      {kWaitingForRoom, 503},
      // A body and an answer that stand still, the one that moved least lately first.
      {kArriving, 503},
      {kNotReading, 0},
      // Clients that keep their connections between requests go last, the one answered last first.
      {kIdleLater, 0},
      {kIdle, 0},
  };
  for (std::size_t step = 0; step < std::size(order); ++step) {
    SCOPED_TRACE(step);
    newcomers.push_back(connect());
    test::send_all(newcomers.back(), waiting);
    ASSERT_TRUE(gate.wait_for(kRunning + static_cast<int>(step) + 1)) << "the newcomer's route runs at once";
    const auto rest = rest_until_ended(held[order[step].given_up]);
    ASSERT_TRUE(rest.has_value()) << "given up for the newcomer";
    // Its client is done with it, so the bridge does not linger on it.
    ::close(std::exchange(held[order[step].given_up], -1));
    if (order[step].given_up == kNotReading) continue;
    const auto replies = test::parse_replies(*rest);
    EXPECT_EQ(test::statuses_of(replies), order[step].status == 0 ? std::vector<int>{} : std::vector{order[step].status});
    if (!replies.empty()) {
      EXPECT_EQ(replies[0].header("retry-after"), "1");
    }
    for (std::size_t later = step + 1; later < std::size(order); ++later) {
      // The one that does not read has its answer waiting for it.
      if (order[later].given_up != kNotReading) {
        EXPECT_TRUE(silent(held[order[later].given_up])) << later;
      }
    }
  }

  // Every place has its route running: the next newcomer waits in the backlog until one is free.
  const int last = connect();
  test::send_all(last, waiting);
  EXPECT_TRUE(eventually([&] { return backlog_of(bridge->port()) == 1; }));
  EXPECT_TRUE(silent(last));
  gate.release();
  newcomers.push_back(last);
  for (int fd : newcomers) {
    const test::Received got = test::read_until_closed(fd);
    ::close(fd);
    EXPECT_EQ(test::statuses_of(test::parse_replies(got.raw)), std::vector{200});
  }
}

// A flood of connections that send nothing, all new: a newcomer takes the place of the oldest of them once its grace
// is over, not that of a client that keeps its connection, also when it comes well within that grace.
TEST_F(BridgeConnections, AFloodOfNewConnectionsThatSendNothingGoesBeforeAKeptConnection) {
  constexpr int kFlood = 20;
  for (const std::chrono::milliseconds grace : {kFreshGrace, std::chrono::milliseconds(500)}) {
    SCOPED_TRACE(grace.count());
    StartOptions options;
    options.limits.loops = 1;
    options.limits.connections = 1 + kFlood;
    options.limits.fresh_grace = grace;
    start(std::move(options));
    std::string raw;
    const int kept = connect();
    test::send_all(kept, wire("GET", "/health"));
    ASSERT_EQ(test::read_one(kept, raw).status, 200);
    std::vector<int> flood;
    for (int i = 0; i < kFlood; ++i) flood.push_back(connect());
    ASSERT_TRUE(eventually([&] { return backlog_of(bridge->port()) == 0; }));

    const int newcomer = connect();
    test::send_all(newcomer, wire("GET", "/health", "Connection: close\r\n"));
    EXPECT_EQ(test::read_one(newcomer, raw).status, 200);
    EXPECT_TRUE(rest_until_ended(flood.front()).has_value()) << "the oldest of the flood is given up";
    EXPECT_TRUE(silent(kept));
    test::send_all(kept, wire("GET", "/health"));
    EXPECT_EQ(test::read_one(kept, raw).status, 200);
    for (int fd : flood) ::close(fd);
    ::close(newcomer);
    ::close(kept);
    bridge->stop();
  }
}

// Of two clients just served on connections they keep, the one served first gives its place up first: the other may
// be sending its next request right now.
TEST_F(BridgeConnections, OfTheConnectionsJustServedTheOneServedFirstGoesFirst) {
  StartOptions options;
  options.limits.loops = 1;
  options.limits.connections = 2;
  start(std::move(options));
  std::string raw;
  const int first = connect();
  test::send_all(first, wire("GET", "/health"));
  ASSERT_EQ(test::read_one(first, raw).status, 200);
  const int second = connect();
  test::send_all(second, wire("GET", "/health"));
  ASSERT_EQ(test::read_one(second, raw).status, 200);

  const int newcomer = connect();
  test::send_all(newcomer, wire("GET", "/health", "Connection: close\r\n"));
  EXPECT_EQ(test::read_one(newcomer, raw).status, 200);
  EXPECT_TRUE(rest_until_ended(first).has_value());
  test::send_all(second, wire("GET", "/health"));
  EXPECT_EQ(test::read_one(second, raw).status, 200);
  for (int fd : {first, second, newcomer}) ::close(fd);
}

// Whether the bridge still reads `fd`: a byte sent to a socket it has closed draws a reset, which fails the next.
bool still_read(int fd) {
  if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return false;
  std::this_thread::sleep_for(100ms);
  return ::send(fd, "x", 1, MSG_NOSIGNAL) == 1;
}

// A newcomer that has not sent its request yet is taken for a client whose request is on its way, and is never
// given up: a body and an answer that stand still give their places up before it, as their clients can ask again, and
// once nothing ranks before it, later newcomers wait in the backlog. The newcomers' routes stay running, so none of
// them is one to give up.
TEST_F(BridgeConnections, AClientSendingRightBehindItsConnectKeepsItsPlace) {
  Gate gate;
  StartOptions options;
  options.limits.loops = 1;
  options.limits.connections = 3;
  // However loaded the machine, the prompt client below is still within its grace when the newcomers come.
  options.limits.fresh_grace = options.limits.write = options.limits.read = options.limits.body = 30s;
  options.limits.body_grace = 30s;
  options.panel = status_held_by(gate);
  start(std::move(options));
  put(leads_file(), leads_of(5000, 300));
  const int arriving = connect();
  test::send_all(arriving, lead_head(R"({"company":"Still Co"})"));
  const int not_reading = connect_not_reading(bridge->port());
  test::send_all(not_reading, wire("GET", "/kova-bridge/leads", auth()));
  ASSERT_TRUE(answer_begun(not_reading));
  // Both stand still from here on.
  std::this_thread::sleep_for(300ms);
  const int prompt = connect();
  ASSERT_TRUE(eventually([&] { return backlog_of(bridge->port()) == 0; }));

  const std::string waiting = wire("GET", "/kova-bridge/browser/status", auth() + "Connection: close\r\n");
  std::vector<int> newcomers;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    newcomers.push_back(connect());
    test::send_all(newcomers.back(), waiting);
    ASSERT_TRUE(gate.wait_for(i + 1)) << "the newcomer's route runs at once";
    ASSERT_TRUE(silent(prompt)) << "the prompt client keeps its place";
  }
  const auto body_rest = rest_until_ended(arriving);
  ASSERT_TRUE(body_rest.has_value()) << "the body standing still is given up";
  EXPECT_EQ(test::statuses_of(test::parse_replies(*body_rest)), std::vector{503});
  EXPECT_FALSE(still_read(not_reading)) << "the answer standing still is given up";

  newcomers.push_back(connect());
  test::send_all(newcomers.back(), waiting);
  EXPECT_TRUE(eventually([&] { return backlog_of(bridge->port()) == 1; })) << "the last newcomer waits";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(backlog_of(bridge->port()), 1);
  ASSERT_TRUE(silent(prompt));
  test::send_all(prompt, wire("GET", "/health", "Connection: close\r\n"));
  std::string raw;
  const Reply reply = test::read_one(prompt, raw);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kHealth);
  EXPECT_TRUE(gate.wait_for(3)) << "the place the prompt client left goes to the newcomer that waited";
  gate.release();
  for (int fd : newcomers) {
    EXPECT_EQ(test::statuses_of(test::parse_replies(test::read_until_closed(fd).raw)), std::vector{200});
    ::close(fd);
  }
  for (int fd : {arriving, not_reading, prompt}) ::close(fd);
}

TEST_F(BridgeConnections, ConnectionsLingeringAfterTheirAnswerHoldNoPlaceAndTheLongestLingeringGoesPastTheirShare) {
  Gate gate;
  StartOptions options;
  // One loop with four places, so one connection lingers at a time.
  options.limits.loops = 1;
  options.limits.connections = 4;
  options.limits.threads = 8;
  options.limits.linger = 30s;
  options.panel = status_held_by(gate);
  start(std::move(options));
  std::vector<int> running;
  for (int i = 0; i < 3; ++i) {
    running.push_back(connect());
    test::send_all(running.back(), wire("GET", "/kova-bridge/browser/status", auth() + "Connection: close\r\n"));
  }
  ASSERT_TRUE(gate.wait_for(3));

  // Refused without the token, each lingers for the body it claimed, which never comes.
  const std::string refused = wire_head("POST", "/kova-bridge/leads", "Content-Type: application/json\r\n", 1000);
  std::string raw;
  const int first = connect();
  test::send_all(first, refused);
  EXPECT_EQ(test::read_one(first, raw).status, 401);
  const int second = connect();
  test::send_all(second, refused);
  EXPECT_EQ(test::read_one(second, raw).status, 401);
  // The last place is still free for a newcomer, which keeps it, and the one lingering now goes on doing so.
  const int fresh = connect();
  test::send_all(fresh, wire("GET", "/health"));
  EXPECT_EQ(test::read_one(fresh, raw).status, 200);
  EXPECT_FALSE(still_read(first)) << "past the share, the one lingering longest goes";
  EXPECT_TRUE(still_read(second));

  gate.release();
  for (int fd : running) {
    EXPECT_EQ(test::statuses_of(test::parse_replies(test::read_until_closed(fd).raw)), std::vector{200});
    ::close(fd);
  }
  for (int fd : {first, second, fresh}) ::close(fd);
}

TEST_F(BridgeConnections, AHeadOrABodyBelowItsMinimumRateIsAnswered408AfterItsGrace) {
  StartOptions options;
  options.limits.head_grace = 500ms;
  options.limits.head_rate = 100;
  options.limits.body_grace = 500ms;
  options.limits.body_rate = 1000;
  start(std::move(options));
  const std::string json = auth() + "Content-Type: application/json\r\n";
  const std::string body_head = wire("POST", "/install-pack", json + "Content-Length: 100000\r\n");
  const std::string continued =
      wire("POST", "/install-pack", json + "Content-Length: 100000\r\nExpect: 100-continue\r\n");
  const struct {
    const char* name;
    std::string first;
    std::string piece;  // sent every 100 ms: far within the silence allowed, far below the rate
    std::vector<int> statuses;
  } cases[] = {
      {"a head", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X", {408}},
      {"a body", body_head + "{", " ", {408}},
      {"a body after 100-continue", continued, " ", {100, 408}},
      {"a body the route does not read",
       wire("POST", "/kova-bridge/leads/score", auth() + "Content-Length: 100000\r\n"), " ", {408}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect();
    const auto begun = std::chrono::steady_clock::now();
    const test::Received got = trickle(fd, c.first, c.piece, 8s);
    const auto took = std::chrono::steady_clock::now() - begun;
    ::close(fd);
    EXPECT_TRUE(got.closed);
    EXPECT_LT(took, 5s) << "the grace and the few bytes that came, not the 10 s deadline";
    EXPECT_EQ(test::statuses_of(test::parse_replies(got.raw)), c.statuses);
  }

  // Above the rate, a head and a body may take longer than the grace.
  const int fd = connect();
  const std::string body = R"({"pack_name":"none"})" + std::string(1980, ' ');
  const std::string bytes = wire("POST", "/install-pack", json + "Connection: close\r\n", body);
  const auto begun = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < bytes.size(); at += 200) {
    test::send_all(fd, bytes.substr(at, 200));
    std::this_thread::sleep_for(100ms);
  }
  const Reply reply = test::parse_reply(test::read_to_end(fd));
  ::close(fd);
  EXPECT_GT(std::chrono::steady_clock::now() - begun, 1s);
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("Unknown install pack"), std::string::npos) << reply.body;
}

// Bodies that claim the budget and send nothing; their grace outlasts the test, so only the room kept for small
// bodies lets another in.
TEST_F(BridgeConnections, ASmallBodyNeverWaitsBehindLargeClaimsThatAreNotArriving) {
  StartOptions options;
  options.limits.body_bytes = 8u << 20;
  options.limits.body_grace = options.limits.read = options.limits.room_wait = 30s;
  start(std::move(options));
  const std::string json = auth() + "Content-Type: application/json\r\n";
  std::vector<int> claims;
  for (const std::size_t length : {2u << 20, 2u << 20, 2u << 20, 1u << 20, 1u << 20}) {
    claims.push_back(connect());
    test::send_all(claims.back(), wire_head("POST", "/kova-bridge/leads", json, length));
  }
  std::this_thread::sleep_for(200ms);

  const auto begun = std::chrono::steady_clock::now();
  const Reply small = post("/kova-bridge/outreach/queue", R"({"message":"small"})");
  EXPECT_EQ(small.status, 200) << small.body;
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s) << "well before its own deadline";
  for (int fd : claims) {
    EXPECT_TRUE(silent(fd));
    ::close(fd);
  }
}

// A large claim holds most of the budget and sends nothing. A chunked body claims room as it arrives: a small one is
// a small body, a larger one grows its claim while there is room and is answered 503 once there is none.
TEST_F(BridgeConnections, AChunkedBodyClaimsRoomAsItsChunksArrive) {
  StartOptions options;
  options.limits.body_bytes = 4u << 20;
  options.limits.body_grace = options.limits.read = 30s;
  options.limits.room_wait = 500ms;
  start(std::move(options));
  const int claim = connect();
  test::send_all(claim, wire_head("POST", "/kova-bridge/leads", auth() + "Content-Type: application/json\r\n",
                                  2u << 20));
  std::this_thread::sleep_for(200ms);
  const struct {
    const char* name;
    std::size_t notes;  // the size of the lead's notes
    int status;
  } cases[] = {
      {"a small body", 20, 200},
      {"a body of 1 MiB, which fits beside the claim", 1000000, 200},
      {"a body of 1.8 MiB, which does not", 1800000, 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Outgoing out = request("POST", "/kova-bridge/leads",
                                 R"({"company":"Chunked Co","fit_notes":")" + std::string(c.notes, 'n') + R"("})");
    out.chunked = true;
    const auto begun = std::chrono::steady_clock::now();
    const Reply reply = send(out);
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
  }
  EXPECT_TRUE(silent(claim));
  ::close(claim);
}

// Clients that ask for a large answer and never read it hold no pool thread: the next requests are answered at
// once, not after the time a stalled write is given.
TEST_F(BridgeConnections, ClientsThatDoNotReadTheirAnswersHoldNoPoolThread) {
  StartOptions options;
  options.limits.threads = 2;
  options.limits.write = 30s;
  start(std::move(options));
  put(leads_file(), leads_of(5000, 300));
  std::vector<int> readers;
  for (int i = 0; i < 6; ++i) {
    readers.push_back(connect_not_reading(bridge->port()));
    test::send_all(readers.back(), wire("GET", "/kova-bridge/leads", auth()));
  }
  for (int fd : readers) ASSERT_TRUE(answer_begun(fd));
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/status").body, kStatus);
  EXPECT_EQ(post("/kova-bridge/outreach/queue", R"({"message":"hello"})").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  for (int fd : readers) ::close(fd);
}

// The first body holds the budget while its answer waits on the panel; the second waits for room, and its wait
// ends while nothing else happens on any connection.
TEST_F(BridgeConnections, ABodyWaitingForRoomIsAnswered503OnTime) {
  Gate gate;
  StartOptions options;
  options.limits.body_bytes = 1;
  options.limits.room_wait = 500ms;
  options.panel = no_panel_ops();
  options.panel->open = [&](const std::optional<std::string>&) -> std::expected<void, std::string> {
    gate.pass();
    return {};
  };
  start(std::move(options));
  std::thread holder([&] { EXPECT_EQ(post("/kova-bridge/browser/open", "{}").status, 200); });
  ASSERT_TRUE(gate.wait_for(1));
  const int fd = connect();
  const auto begun = std::chrono::steady_clock::now();
  test::send_all(fd, wire("POST", "/kova-bridge/leads",
                          auth() + "Content-Type: application/json\r\nContent-Length: 100\r\n"));
  const test::Received got = test::read_until_closed(fd);
  const auto took = std::chrono::steady_clock::now() - begun;
  ::close(fd);
  gate.release();
  holder.join();
  const auto replies = test::parse_replies(got.raw);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 503);
  EXPECT_EQ(replies[0].header("retry-after"), "1");
  EXPECT_EQ(replies[0].header("connection"), "close");
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s) << "at the end of its wait, not when something else wakes the bridge";
}

// The processor time each thread of this process has used so far, in clock ticks, by thread id.
std::map<std::string, long long> thread_times() {
  std::map<std::string, long long> times;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream file(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields after the name, which may hold spaces and parentheses itself: the state is the third field, user
    // and system time the fourteenth and fifteenth.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long user = 0;
    long long system = 0;
    for (int at = 3; at <= 15 && fields >> field; ++at) {
      if (at == 14) user = std::stoll(field);
      if (at == 15) system = std::stoll(field);
    }
    times[task.path().filename()] = user + system;
  }
  return times;
}

// The largest share of one processor that a thread of this process used over the next `window`.
double busiest_thread(std::chrono::milliseconds window) {
  const auto before = thread_times();
  std::this_thread::sleep_for(window);
  long long most = 0;
  for (const auto& [thread, time] : thread_times()) {
    const auto found = before.find(thread);
    most = std::max(most, time - (found == before.end() ? 0 : found->second));
  }
  return static_cast<double>(most) / static_cast<double>(::sysconf(_SC_CLK_TCK)) /
         std::chrono::duration<double>(window).count();
}

// Closes `fd` with a reset, as a client that gives up does.
void reset(int fd) {
  const ::linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

// A client whose request waits for its route, or whose lead save waits for room for its body, and that then resets
// its connection costs its loop no processor time while it waits; the other clients are answered as before.
TEST_F(BridgeConnections, AResetClientWhoseRequestWaitsCostsNoProcessorTime) {
  Gate gate;
  StartOptions options;
  // One loop, which serves the other clients too.
  options.limits.loops = 1;
  // Room for the first body below, and for small bodies beside it, not for the second; both wait past the test.
  options.limits.body_bytes = 1000;
  options.limits.room_wait = options.limits.body = 30s;
  options.panel = no_panel_ops();
  options.panel->open = [&](const std::optional<std::string>&) -> std::expected<void, std::string> {
    gate.pass();
    return {};
  };
  start(std::move(options));
  const std::string open = R"({"url":null})" + std::string(600, ' ');
  const std::string lead = R"({"company":"Waiting Co","fit_notes":")" + std::string(600, 'n') + R"("})";
  const std::string json = auth() + "Content-Type: application/json\r\nConnection: close\r\n";
  const auto others_answered = [&] {
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/health").body, kHealth);
    EXPECT_EQ(get("/status").body, kStatus);
    EXPECT_EQ(post("/kova-bridge/outreach/queue", R"({"message":"hello"})").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  };

  const struct {
    const char* name;
    std::string request;
    bool routed;  // it waits for its route; else for room for its body
  } cases[] = {
      {"a request whose route waits", wire("POST", "/kova-bridge/browser/open", json, open), true},
      {"a lead save whose body waits for room", wire("POST", "/kova-bridge/leads", json, lead), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect();
    test::send_all(fd, c.request);
    if (c.routed) {
      ASSERT_TRUE(gate.wait_for(1));
    } else {
      std::this_thread::sleep_for(200ms);
      ASSERT_TRUE(silent(fd)) << "the body waits for room";
    }
    reset(fd);
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(busiest_thread(2s), 0.5);
    others_answered();
  }
  gate.release();
  others_answered();
}

TEST_F(BridgeConnections, RequestsSentBeforeAHalfCloseAreEachAnswered) {
  start();
  const std::string json = auth() + "Content-Type: application/json\r\n";
  const std::string no_pack = R"({"success":false,"output":null,"error":"Unknown install pack: none"})";
  const struct {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;
    std::vector<std::string> bodies;
  } cases[] = {
      {"one request", wire("GET", "/health"), {200}, {kHealth}},
      {"three requests", wire("GET", "/health") + wire("GET", "/status", auth()) + wire("GET", "/health"),
       {200, 200, 200}, {kHealth, kStatus, kHealth}},
      {"a body, then a request", wire("POST", "/install-pack", json, R"({"pack_name":"none"})") + wire("GET", "/health"),
       {400, 200}, {no_pack, kHealth}},
      {"a request, then an empty line", wire("GET", "/health") + "\r\n", {200}, {kHealth}},
      {"a request, then half a head", wire("GET", "/health") + "GET /status HTTP/1.1\r\n", {200}, {kHealth}},
      {"a request, then half a body", wire("GET", "/health") + wire("POST", "/install-pack", json + "Content-Length: 20\r\n") + "{",
       {200, 400}, {kHealth, "Failed to buffer the request body: the connection ended before the whole body arrived"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = test::connect_to(bridge->port(), 5);
    ASSERT_GE(fd, 0);
    test::send_all(fd, c.bytes);
    ::shutdown(fd, SHUT_WR);
    const test::Received got = test::read_until_closed(fd);
    ::close(fd);
    EXPECT_TRUE(got.closed);
    const auto replies = test::parse_replies(got.raw);
    // Whether the last answer says "Connection: close" depends on whether the client's end had arrived by then.
    EXPECT_EQ(test::statuses_of(replies), c.statuses);
    EXPECT_EQ(test::bodies_of(replies), c.bodies);
  }
}

TEST_F(BridgeConnections, EmptyLinesBeforeARequestLineArePassedOver) {
  start();
  const std::string close = "Connection: close\r\n";
  const struct {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;
  } cases[] = {
      {"one at the start", "\r\n" + wire("GET", "/health", close), {200}},
      {"several at the start", "\r\n\r\n\r\n" + wire("GET", "/health", close), {200}},
      {"after a body", wire("POST", "/kova-bridge/leads/score", auth(), "{}") + "\r\n" + wire("GET", "/health", close),
       {200, 200}},
      {"after an answer", wire("GET", "/health") + "\r\n\r\n" + wire("GET", "/health", close), {200, 200}},
      {"a bare LF", "\n" + wire("GET", "/health", close), {400}},
      {"a CR alone", "\rGET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Received got = test::exchange_raw(bridge->port(), c.bytes, 5);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(test::statuses_of(test::parse_replies(got.raw)), c.statuses);
  }
}

TEST_F(BridgeConnections, AtMostThePoolsThreadsAnswerAtOnce) {
  Gate gate;
  StartOptions options;
  options.limits.threads = 2;
  options.panel = status_held_by(gate);
  start(std::move(options));

  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&] {
      if (get("/kova-bridge/browser/status").status == 200) ++answered;
    });
  }
  ASSERT_TRUE(gate.wait_for(2));
  // Time for a third answer to start, were a third thread there.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.most, 2);
  }
  gate.release();
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered.load(), 6);
}

// Each request says it has a 2 MiB body but sends none of it: the bridge would wait 42 s for such a body, a refused
// request's connection ends after the answer and a short linger instead.
TEST_F(BridgeConnections, ARefusalEndsItsConnectionWithoutWaitingForTheBody) {
  start();
  const std::string json = "Content-Type: application/json\r\n";
  const std::string claimed = "Content-Length: 2097152\r\n";
  const std::string refused = wire("POST", "/kova-bridge/leads", json + claimed);
  const struct {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"no token", refused, 401},
      {"no token, five such requests on one connection", repeat(wire("POST", "/kova-bridge/leads", json + "Content-Length: 2\r\n", "{}"), 4) + refused, 401},
      {"no route", wire("POST", "/nothing", auth() + json + claimed), 404},
      {"a method the path does not serve", wire("PUT", "/status", auth() + claimed), 405},
      {"a body over the cap", wire("POST", "/kova-bridge/leads", auth() + json + "Content-Length: 3145728\r\n"), 413},
      {"no JSON content type", wire("POST", "/kova-bridge/leads", auth() + claimed), 415},
      {"a transfer coding the bridge does not read",
       wire("POST", "/kova-bridge/leads", auth() + json + "Transfer-Encoding: gzip\r\n"), 501},
      {"a malformed head", "POST /kova-bridge/leads HTTP/1.1\r\nOops\r\n" + claimed + "\r\n", 400},
      {"a head over its line limit", wire("POST", "/kova-bridge/leads", claimed + repeat("A: b\r\n", kMaxHeaderLines)),
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto begun = std::chrono::steady_clock::now();
    const test::Received got = test::exchange_raw(bridge->port(), c.bytes, 10);
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_TRUE(got.closed);
    EXPECT_LT(took, 3s) << "the connection lingers about a second, never for the claimed body";
    const auto replies = test::parse_replies(got.raw);
    ASSERT_EQ(replies.size(), 1u) << got.raw.substr(0, 300);
    EXPECT_EQ(replies[0].status, c.status);
    EXPECT_EQ(replies[0].header("connection"), "close");
  }
}

// Sends `bytes` to every connection in `fds` every `every`, until `stop` is set.
std::thread trickle_all(const std::vector<int>& fds, std::string bytes, std::chrono::milliseconds every,
                        const std::atomic<bool>& stop) {
  return std::thread([&fds, bytes = std::move(bytes), every, &stop] {
    while (!stop) {
      std::this_thread::sleep_for(every);
      for (int fd : fds) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  });
}

// The slowest of /health answers asked for every 100 ms over `span`; every one must be 200.
std::chrono::milliseconds slowest_health(std::uint16_t port, std::chrono::milliseconds span) {
  std::chrono::milliseconds slowest{0};
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    const auto begun = std::chrono::steady_clock::now();
    const test::Reply reply = test::exchange(port, test::Outgoing{});
    EXPECT_EQ(reply.status, 200);
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - begun));
    std::this_thread::sleep_for(100ms);
  }
  return slowest;
}

TEST_F(BridgeConnections, ClientsThatTrickleRefusedBodiesLeaveHealthAnswering) {
  StartOptions options;
  options.limits.connections = 16;
  start(std::move(options));
  std::vector<int> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(connect());
    test::send_all(clients.back(), wire("POST", "/kova-bridge/leads",
                                        "Content-Type: application/json\r\nContent-Length: 2097152\r\n"));
  }
  std::atomic<bool> stop{false};
  std::thread trickler = trickle_all(clients, " ", 250ms, stop);

  EXPECT_LT(slowest_health(bridge->port(), 3s), 1s);
  stop = true;
  trickler.join();
  for (int fd : clients) {
    const test::Received got = test::read_until_closed(fd);
    ::close(fd);
    EXPECT_TRUE(got.closed);
    const auto replies = test::parse_replies(got.raw);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 401);
  }
}

TEST_F(BridgeConnections, SlowBodiesWithTheTokenHoldNoPoolThread) {
  StartOptions options;
  options.limits.threads = 4;
  // Slower than the minimum rate, which is not what this is about.
  options.limits.body_grace = 10s;
  start(std::move(options));
  const std::string lead = R"({"company":"Slow Co"})";
  const std::string head = lead_head(lead);
  std::vector<int> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(connect());
    test::send_all(clients.back(), head);
  }
  // A byte of every body each 100 ms: the bodies take two seconds to arrive.
  std::thread sender([&] {
    for (const char byte : lead) {
      std::this_thread::sleep_for(100ms);
      for (int fd : clients) test::send_all(fd, std::string(1, byte));
    }
  });

  EXPECT_LT(slowest_health(bridge->port(), 1500ms), 1s);
  EXPECT_EQ(get("/status").body, kStatus);
  sender.join();
  for (int fd : clients) {
    const Reply reply = test::parse_reply(test::read_to_end(fd));
    ::close(fd);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find(R"("company":"Slow Co")"), std::string::npos) << reply.body;
  }
}

TEST_F(BridgeConnections, BodiesPastWhatTheBridgeHoldsWaitTheirTurn) {
  StartOptions options;
  options.limits.body_bytes = 1;
  options.limits.room_wait = 10s;
  start(std::move(options));
  std::vector<std::thread> clients;
  std::atomic<int> saved{0};
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&, i] {
      const std::string lead =
          R"({"company":"Co )" + std::to_string(i) + R"(","fit_notes":")" + std::string(300000, 'n') + R"("})";
      if (post("/kova-bridge/leads", lead).status == 200) ++saved;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(saved.load(), 6);
}

// The client reads its answer only a while after it was written, and sent more than the bridge reads: closing with
// those bytes unread would reset the connection and throw the rest of the answer away.
TEST_F(BridgeConnections, AnAnswerIsNotCutByAResetWhenItsConnectionEnds) {
  start();
  put(leads_file(), leads_of(1000, 250));
  const std::string listing = wire("GET", "/kova-bridge/leads", auth() + "Connection: close\r\n");
  const struct {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"a listing, and a request sent behind it", listing + wire("POST", "/nothing", "", std::string(200000, 'x')), 200},
      {"a refusal while its body is being sent", wire("POST", "/nothing", "", std::string(1 << 20, 'x')), 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect();
    std::thread sender([&] { test::send_all(fd, c.bytes); });
    std::this_thread::sleep_for(300ms);
    const test::Received got = test::read_until_closed(fd);
    sender.join();
    ::close(fd);
    EXPECT_TRUE(got.closed) << "the connection ended in order, not by a reset";
    const auto replies = test::parse_replies(got.raw);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, c.status);
    EXPECT_EQ(replies[0].body.size(), std::stoul(replies[0].header("content-length")));
    EXPECT_GT(got.raw.size(), c.status == 200 ? 300000u : 0u);
  }
}

TEST_F(BridgeConnections, TheConnectionHeaderIsAListOfTokensAndHttp10ClosesUnlessAsked) {
  start();
  const struct {
    const char* name;
    std::string bytes;
    std::string connection;  // the answer's Connection header
    bool closes;
  } cases[] = {
      {"close in capitals", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Close\r\n\r\n", "close", true},
      {"close in a list", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive,  CLOSE \r\n\r\n", "close", true},
      {"close in a second line", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: x-a\r\nConnection: x-b, close\r\n\r\n", "close",
       true},
      {"a token that only holds close", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: closed\r\n\r\n", "<none>", false},
      {"HTTP/1.1 without the header", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "<none>", false},
      {"HTTP/1.0 without the header", "GET /health HTTP/1.0\r\n\r\n", "close", true},
      {"HTTP/1.0 asking for keep-alive", "GET /health HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "keep-alive", false},
      {"HTTP/1.0 asking for both", "GET /health HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", "close", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = test::connect_to(bridge->port(), 3);
    ASSERT_GE(fd, 0);
    test::send_all(fd, c.bytes);
    std::string raw;
    const Reply first = test::read_one(fd, raw);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.header("connection"), c.connection);
    if (c.closes) {
      const test::Received rest = test::read_until_closed(fd);
      EXPECT_TRUE(rest.closed);
      EXPECT_EQ(raw + rest.raw, "");
    } else {
      test::send_all(fd, wire("GET", "/health", "Connection: close\r\n"));
      const Reply second = test::read_one(fd, raw);
      EXPECT_EQ(second.status, 200);
      EXPECT_EQ(second.body, kHealth);
    }
    ::close(fd);
  }
}

TEST_F(BridgeConnections, ExpectContinueIsAnsweredOnlyOnceTheHeadHasPassed) {
  start();
  const std::string pack = R"({"pack_name":"none"})";
  const std::string expect = "Expect: 100-continue\r\nConnection: close\r\nContent-Length: 20\r\n";
  const struct {
    const char* name;
    std::string head;
    bool continues;
    int status;
  } cases[] = {
      {"with the token", wire("POST", "/install-pack", auth() + "Content-Type: application/json\r\n" + expect), true,
       400},
      {"without the token", wire("POST", "/install-pack", "Content-Type: application/json\r\n" + expect), false, 401},
      {"refused with the token", wire("POST", "/install-pack", auth() + expect), false, 415},
      {"to a route that reads no body", wire("POST", "/kova-bridge/leads/score", auth() + expect), true, 200},
      // RFC 9110 10.1.1: an HTTP/1.0 client would take the interim answer for the answer.
      {"from an HTTP/1.0 client",
       "POST /install-pack HTTP/1.0\r\n" + auth() + "Content-Type: application/json\r\n" + expect + "\r\n", false, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = test::connect_to(bridge->port(), 5);
    ASSERT_GE(fd, 0);
    test::send_all(fd, c.head);
    std::string raw;
    Reply reply;
    if (c.status == 400 && !c.continues) {
      // The client sends its body after a while without "100 Continue", as curl does.
      pollfd entry{fd, POLLIN, 0};
      EXPECT_EQ(::poll(&entry, 1, 300), 0) << "nothing, not even 100 Continue, before the body";
      test::send_all(fd, pack);
    }
    reply = test::read_one(fd, raw);
    if (c.continues) {
      EXPECT_EQ(reply.status, 100);
      test::send_all(fd, pack);
      reply = test::read_one(fd, raw);
    }
    ::close(fd);
    EXPECT_EQ(reply.status, c.status);
  }
}

}  // namespace
}  // namespace kova::local_control_server
