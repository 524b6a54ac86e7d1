#pragma once
// The bridge's connections below the routes. One thread, the gatekeeper, accepts connections and holds every one
// that waits: for a request, for the rest of its head or of its body, or for its close. It reads each head, has it
// judged (the token first), frames and reads the body, and only a request that is whole takes one of the bridge's
// own pool threads. Clients that send slowly or not at all hold a descriptor and a small buffer each, never a thread,
// and nothing of the rest of the application.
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

#include "local_control_server/framing.hpp"
#include "local_control_server/head.hpp"
#include "local_control_server/http.hpp"
#include "local_control_server/request.hpp"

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
// Past a short grace a head and a body must keep arriving at a minimum rate, whatever their deadlines above say: the
// time of each runs out this long after it began, plus one second for every so many bytes of it that came. A local
// client sends both at once; one that trickles keeps its place, and a body its share of the budget, only for the
// grace. A body's rate is that of the deadline per MiB.
inline constexpr std::chrono::seconds kHeadGrace{2};
inline constexpr std::size_t kHeadRate = 1024;  // bytes per second
inline constexpr std::chrono::seconds kBodyGrace{2};
inline constexpr std::size_t kBodyRate = 64u << 10;
// A connection that ends after an answer first stops writing, then reads and drops what the client still sends, so
// the close does not reset the connection and throw away the part of the answer the client has not read yet. It
// does so until the client closes, for this long at most, and for at most this many bytes: enough for the rest of
// a refused body twice the cap.
inline constexpr std::chrono::seconds kLinger{1};
inline constexpr std::size_t kLingerBytes = 2 * kMaxBodyBytes;
// A body that its route does not read is passed over up to this size; past it the answer ends the connection.
inline constexpr std::uint64_t kDrainLimit = 64u << 20;
// How long a pool thread waits for the next request of the connection it has just answered before it hands the
// connection back: enough for a client that sends its requests back to back.
inline constexpr std::chrono::milliseconds kKeepServing{50};
// Requests one connection carries.
inline constexpr std::size_t kRequestsPerConnection = 5;
// After the process ran out of descriptors, accepting rests this long instead of spinning.
inline constexpr std::chrono::milliseconds kAcceptPause{100};
// Connections answered at once, and connections open at once (at most a quarter of the open-file limit, see
// start_bridge). When every place is taken, a newcomer takes the place of a connection that has no whole request
// head: one that only lingers after its answer, then one idle for this long (before a request, or between two),
// then the one whose head has waited longest, idle or not. A client that sends its head at once is never the one
// given up; past that, new connections wait in the listener's backlog.
inline constexpr std::size_t kPoolThreads = 64;
inline constexpr std::size_t kMaxConnections = 1024;
inline constexpr std::chrono::seconds kIdleBeforeGivenUp{1};
// Request bodies the connections read at once, each counted at the length it may reach (its Content-Length, or the
// cap for a chunked one) from the moment its reading starts: as much as the pool's threads could each be answering.
// A body that does not fit waits, unread and without "100 Continue", until room is given back, its deadline running
// from the end of its head; the rate rule frees the room of a body that is not arriving within its grace. Large
// bodies leave the last eighth of the budget to bodies of at most kSmallBody, so a small one never waits behind
// them.
inline constexpr std::size_t kBodyBytesHeld = kPoolThreads * kMaxBodyBytes;
inline constexpr std::size_t kSmallBody = 64u << 10;
// After an answer at least this large its memory is handed back to the system, once no other such answer is being
// written: the allocator would otherwise keep it in the arenas of the threads that made it.
inline constexpr std::size_t kTrimAfterBytes = 1u << 20;

struct ConnectionLimits {
  std::chrono::milliseconds keep_alive = kKeepAliveTimeout;
  std::chrono::milliseconds read = kReadTimeout;
  std::chrono::milliseconds write = kWriteTimeout;
  std::chrono::milliseconds head = kHeadDeadline;
  std::chrono::milliseconds body = kBodyDeadline;
  std::chrono::milliseconds body_per_mib = kBodyDeadlinePerMiB;
  std::chrono::milliseconds head_grace = kHeadGrace;
  std::size_t head_rate = kHeadRate;  // 0: no minimum rate
  std::chrono::milliseconds body_grace = kBodyGrace;
  std::size_t body_rate = kBodyRate;  // 0: no minimum rate
  std::chrono::milliseconds idle_before_given_up = kIdleBeforeGivenUp;
  std::chrono::milliseconds linger = kLinger;
  std::chrono::milliseconds keep_serving = kKeepServing;
  HeadLimits head_size{};
  std::size_t requests = kRequestsPerConnection;
  std::size_t threads = kPoolThreads;
  std::size_t connections = kMaxConnections;
  std::size_t linger_bytes = kLingerBytes;
  std::size_t body_bytes = kBodyBytesHeld;
  std::size_t small_body = kSmallBody;
};

// The time a body of `length` bytes (none: unknown) may take to arrive.
std::chrono::milliseconds body_time(const ConnectionLimits& limits, std::optional<std::uint64_t> length);

// A request whose head and body are in, as the pool answers it.
struct Request {
  RequestHead head;
  const Route* route = nullptr;
  Body body;                   // the body, for a route that reads one
  bool close = false;          // the answer ends the connection
  bool keep_as_asked = false;  // an HTTP/1.0 request that asked for the connection to stay
};

// What the bridge makes of a head before anything of its body is read: a refusal, or the route that answers it.
using Admitter = std::function<Admission(const RequestHead& head)>;
// The answer to a whole request; it runs on a pool thread.
using Answerer = std::function<HttpResponse(const Request& request)>;

// One accepted connection, read into a buffer that outlives each request: bytes a client sends ahead (a pipelined
// request) wait there for their turn. Owned by the gatekeeper or by one pool thread at a time; closed when dropped.
class Connection {
 public:
  Connection(int fd, const ConnectionLimits& limits, std::function<void()> on_close);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }

 private:
  friend class Gatekeeper;
  enum class Waiting {
    Request,  // for a request's first byte
    Head,     // for the rest of its head
    Body,     // for the rest of its body
    Ready,    // nothing: the request is whole, and the pool answers it
    Close,    // for the client to close, after the answer that ended the connection
  };

  std::string_view buffered() const { return std::string_view(buffer_).substr(start_); }
  void consume(std::size_t bytes);
  // Reads what the socket holds now, up to about `most` bytes; once the client has closed its side (or the
  // connection failed), closed_by_client_ says so and what came before is buffered.
  void receive(std::size_t most);
  // Reads and drops what the socket holds now; false once the client has closed its side or the lingering bytes
  // are used up.
  bool drain();
  bool readable_by(Clock::time_point deadline) const;
  // Writes `head`, then `body`, each step within the write time limit; false on an error or a client that takes
  // nothing.
  bool write_all(std::string_view head, std::string_view body);
  // Writes what the socket takes at once, never waiting: the few bytes of a refusal or of "100 Continue".
  void send_now(std::string_view bytes);
  Clock::time_point deadline() const;

  int fd_;
  const ConnectionLimits& limits_;
  std::function<void()> on_close_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool closed_by_client_ = false;
  std::size_t requests_left_ = 0;

  Waiting waiting_ = Waiting::Request;
  Clock::time_point since_ = Clock::now();  // when the current wait started
  Clock::time_point last_byte_ = since_;
  HeadScan scan_{};

  // The request being read, then answered.
  Request request_{};
  bool keep_body_ = false;  // the route reads the body: its data is kept, else dropped
  std::uint64_t length_left_ = 0;
  std::optional<ChunkedReader> chunks_;
  Clock::time_point body_until_{};
  Clock::time_point body_began_{};  // when the body's reading started: its grace and rate count from here
  std::uint64_t body_taken_ = 0;    // bytes of the body read so far, its framing included
  bool expects_continue_ = false;
  std::size_t held_ = 0;  // body bytes counted against the gatekeeper's budget, once the body's reading started

  std::size_t drained_ = 0;  // bytes read and dropped while closing
};

class Gatekeeper {
 public:
  // Takes the listening socket. `log` gets the lines of a failing accept loop.
  Gatekeeper(int listener, ConnectionLimits limits, Admitter admit, Answerer answer,
             std::function<void(const std::string&)> log);
  ~Gatekeeper();
  Gatekeeper(const Gatekeeper&) = delete;
  Gatekeeper& operator=(const Gatekeeper&) = delete;

  void start();
  // Closes the listener and every waiting connection, lets the pool finish the answers under way, and waits for
  // every thread.
  void stop();

 private:
  enum class Step {
    Wait,     // the connection waits for more bytes (or, closing, for the client)
    Ready,    // a whole request is to be answered
    Closing,  // a refusal went out: the connection lingers
    Done,     // the connection is to be closed now
  };
  Step advance(Connection& connection);
  bool begin_request(Connection& connection);
  bool read_body(Connection& connection);
  bool pass_over_buffered_body(Connection& connection);
  // Sends `answer` with "Connection: close" and makes the connection linger; false, for the callers' returns.
  bool refuse(Connection& connection, const HttpResponse& answer);
  void linger(Connection& connection);
  // Starts reading the body the connection's request has if the budget has room for it; false: it waits.
  bool start_body(Connection& connection);
  void release(Connection& connection);

  void guard();
  void accept_all();
  // The places that newcomers may take when every place is taken, best first: indices into waiting_.
  std::vector<std::size_t> places_to_give_up(Clock::time_point now) const;
  void progress(std::unique_ptr<Connection>& connection);
  void expire(std::unique_ptr<Connection>& connection, Clock::time_point now);
  void take_handed_back();
  void hand_back(std::unique_ptr<Connection> connection);
  void submit(std::unique_ptr<Connection> connection);
  void work();
  void serve(std::unique_ptr<Connection> connection);
  bool answer(Connection& connection, bool close);
  void wake();

  int listener_;
  const ConnectionLimits limits_;
  Admitter admit_;
  Answerer answer_;
  std::function<void(const std::string&)> log_;
  const std::string keep_alive_;  // the Keep-Alive value up to the requests left
  int wake_fd_ = -1;
  std::thread guard_thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> waiting_for_room_{0};  // bodies the gatekeeper last found waiting for the budget
  std::atomic<std::size_t> large_answers_{0};
  Clock::time_point accept_again_{};

  // The gatekeeper's own: the connections that wait.
  std::vector<std::unique_ptr<Connection>> waiting_;

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::unique_ptr<Connection>> queue_;         // whole requests waiting for a pool thread
  std::vector<std::unique_ptr<Connection>> handed_back_;  // from pool threads, for the gatekeeper
  std::vector<std::thread> pool_;
  std::size_t idle_ = 0;
  bool joining_ = false;
};

}  // namespace kova::local_control_server
