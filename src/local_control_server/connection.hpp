#pragma once
// The bridge's connections below HTTP. One thread, the gatekeeper, accepts connections and holds every one that
// waits: for a request, for the rest of its head, for the body of a refused request to pass, or for its close.
// Only a connection whose head is complete takes one of the bridge's own pool threads, so clients that send slowly
// or not at all hold a descriptor and a small buffer each, never a thread, and nothing of the rest of the
// application.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "local_control_server/head.hpp"
#include "local_control_server/http.hpp"

namespace kova::local_control_server {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kKeepAliveTimeout{5};  // silence before a request's first byte
inline constexpr std::chrono::seconds kReadTimeout{5};       // silence inside a request
inline constexpr std::chrono::seconds kWriteTimeout{5};      // a client that takes nothing of its answer
// From a request's first byte to the end of its head.
inline constexpr std::chrono::seconds kHeadDeadline{10};
// From the end of the head to the end of the body: this, and this much more per MiB the body may hold (its length,
// or the body cap when that is larger or unknown), so a 2 MiB body has 42 s.
inline constexpr std::chrono::seconds kBodyDeadline{10};
inline constexpr std::chrono::seconds kBodyDeadlinePerMiB{16};
// How long a connection being closed is still read, so that what the client sent after its request does not make
// the close reset the connection before the client has read the answer.
inline constexpr std::chrono::seconds kLinger{1};
// How long a pool thread waits for the next request of the connection it has just answered before it hands the
// connection back: enough for a client that sends its requests back to back.
inline constexpr std::chrono::milliseconds kKeepServing{50};
// Requests one connection carries, as the transport's Keep-Alive header announces.
inline constexpr std::size_t kRequestsPerConnection = 5;
// After the process ran out of descriptors, accepting rests this long instead of spinning.
inline constexpr std::chrono::milliseconds kAcceptPause{100};
// Connections answered at once, and connections open at once (at most a quarter of the open-file limit, see
// start_bridge); past that, new ones wait in the listener's backlog.
inline constexpr std::size_t kPoolThreads = 64;
inline constexpr std::size_t kMaxConnections = 1024;

struct ConnectionLimits {
  std::chrono::milliseconds keep_alive = kKeepAliveTimeout;
  std::chrono::milliseconds read = kReadTimeout;
  std::chrono::milliseconds write = kWriteTimeout;
  std::chrono::milliseconds head = kHeadDeadline;
  std::chrono::milliseconds body = kBodyDeadline;
  std::chrono::milliseconds body_per_mib = kBodyDeadlinePerMiB;
  std::chrono::milliseconds linger = kLinger;
  std::chrono::milliseconds keep_serving = kKeepServing;
  HeadLimits head_size{};
  std::size_t requests = kRequestsPerConnection;
  std::size_t threads = kPoolThreads;
  std::size_t connections = kMaxConnections;
};

// The time a body of `length` bytes (none: unknown) may take to arrive.
std::chrono::milliseconds body_time(const ConnectionLimits& limits, std::optional<std::uint64_t> length);

// An answer the bridge writes itself, with "Connection: close".
std::string closing_answer(const HttpResponse& answer);

// One accepted connection, read into a buffer that outlives each request: bytes a client sends ahead (a pipelined
// request) wait there for their turn. Owned by the gatekeeper or by one pool thread at a time; closed when dropped.
class Connection {
 public:
  Connection(int fd, const ConnectionLimits& limits, std::function<void()> on_close);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  const ConnectionLimits& limits() const { return limits_; }

  std::string_view buffered() const { return std::string_view(buffer_).substr(start_); }
  void consume(std::size_t bytes);
  // The head at the start of the buffer, once head_scan() says it is complete.
  const HeadScan& head_scan() const { return scan_; }
  // Consumes the head being answered: what follows is its body, then the next request.
  void take_head();

  // What a pool thread uses while it answers: reads what was buffered, then from the socket, until `deadline`;
  // -1 on an error, the end of the connection, or a time limit (timed_out() then tells).
  ssize_t read(char* out, std::size_t size, Clock::time_point deadline);
  // Writes some of `data` within the write time limit; -1 on an error or when the client takes nothing.
  ssize_t write(const char* data, std::size_t size);
  bool write_all(std::string_view data);
  bool readable_by(Clock::time_point deadline) const;
  bool timed_out() const { return timed_out_; }

  // After an answer: the request's body, or what is left of it, passes unread before the next request.
  void skip(std::uint64_t bytes, Clock::time_point deadline);
  // After an answer that ends the connection.
  void close_after_answer();
  // Requests the connection may still carry.
  std::size_t requests_left = 0;

 private:
  friend class Gatekeeper;
  enum class Waiting { Request, Head, Body, Close };
  enum class Got { Data, Nothing, Closed };
  Got receive();
  Clock::time_point deadline() const;

  int fd_;
  const ConnectionLimits& limits_;
  std::function<void()> on_close_;
  std::string buffer_;
  std::size_t start_ = 0;
  HeadScan scan_{};
  bool timed_out_ = false;

  Waiting waiting_ = Waiting::Request;
  Clock::time_point since_ = Clock::now();      // when the current wait started
  Clock::time_point last_byte_ = since_;
  std::uint64_t skip_left_ = 0;
  Clock::time_point skip_until_{};
  std::size_t drained_ = 0;  // bytes read and dropped while closing
};

// What a pool thread does with a connection whose buffer starts with a complete head: answers that request.
// NextRequest: the connection carries on (after skip(), if the body was left unread); Close: it was the last.
enum class AfterAnswer { NextRequest, Close };
using Answerer = std::function<AfterAnswer(Connection& connection)>;

class Gatekeeper {
 public:
  // Takes the listening socket. `log` gets the lines of a failing accept loop.
  Gatekeeper(int listener, ConnectionLimits limits, Answerer answer, std::function<void(const std::string&)> log);
  ~Gatekeeper();
  Gatekeeper(const Gatekeeper&) = delete;
  Gatekeeper& operator=(const Gatekeeper&) = delete;

  void start();
  // Closes the listener and every waiting connection, lets the pool finish the answers under way, and waits for
  // every thread.
  void stop();

 private:
  void guard();
  void accept_all();
  void examine(std::unique_ptr<Connection>& connection);
  void refuse(Connection& connection, int status);
  void expire(std::unique_ptr<Connection>& connection, Clock::time_point now);
  void take_handed_back();
  void hand_back(std::unique_ptr<Connection> connection);
  void submit(std::unique_ptr<Connection> connection);
  void work();
  void serve(std::unique_ptr<Connection> connection);
  void wake();

  int listener_;
  const ConnectionLimits limits_;
  Answerer answer_;
  std::function<void(const std::string&)> log_;
  int wake_fd_ = -1;
  std::thread guard_thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> open_{0};
  Clock::time_point accept_again_{};

  // The gatekeeper's own: the connections that wait.
  std::vector<std::unique_ptr<Connection>> waiting_;

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::unique_ptr<Connection>> queue_;      // complete heads waiting for a pool thread
  std::vector<std::unique_ptr<Connection>> handed_back_;  // from pool threads, for the gatekeeper
  std::vector<std::thread> pool_;
  std::size_t idle_ = 0;
  bool joining_ = false;
};

}  // namespace kova::local_control_server
