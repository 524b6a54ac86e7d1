#pragma once
// The bridge's connections below the routes. The gatekeeper's poll loops, a few threads over non-blocking sockets,
// accept connections and hold each one from its accept to its close: a loop reads each head, has it judged (the
// token first), frames and reads the body, and writes the answer as the socket takes it. A pool thread only runs a
// route on a request that is whole and hands its answer back, so a client that sends or reads slowly, or not at
// all, holds a descriptor and a small buffer, never a thread, and nothing of the rest of the application.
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
#include <unordered_map>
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
// Requests one connection carries.
inline constexpr std::size_t kRequestsPerConnection = 5;
// After the process ran out of descriptors, accepting rests this long instead of spinning.
inline constexpr std::chrono::milliseconds kAcceptPause{100};
// Routes run at once, and connections open at once (at most a quarter of the open-file limit, see start_bridge).
// When every place is taken, a newcomer takes the place of a connection that is not having its route run, in this
// order: one without a whole head (the one accepted first first; one that has sent nothing only past a short
// grace); one whose body waits for room (answered 503); one idle just after its answer (the one answered first
// first), unless more newcomers than a turn accepts have sent nothing yet; one whose body or answer has stood still
// for a while (a body is answered 503); one idle between requests for longer (answered last first); last one whose
// body or answer moves. One just accepted that has sent nothing yet is never given up within the grace: while one
// is there, newcomers that would take a place ranked after it wait in the listener's backlog until its grace is
// over. Whatever came on a connection is read before it is given up, so a request whose head has come whole is
// answered, never dropped. Otherwise a loop leaves newcomers in the backlog only when every place of it has its
// route running. A connection lingering after the answer that ended it holds no place; a quarter as many as there
// are places linger at once at most, past that the one lingering longest is closed.
inline constexpr std::size_t kPoolThreads = 64;
inline constexpr std::size_t kMaxConnections = 1024;
// A new connection that has sent nothing is taken for one whose request is on its way for this long: a client sends
// its request right behind its connection, but the loop may accept it in between.
inline constexpr std::chrono::milliseconds kFreshGrace{20};
// Poll loops, at most one for every two processors; each holds its share of the places.
inline constexpr std::size_t kLoops = 4;
// Request bodies the connections read at once, each counted at its Content-Length from the moment its reading
// starts, a chunked one at what it may reach before it claims more (kSmallBody at first, then twice as much, up to
// the cap): as much as the pool's threads could each be answering. Large bodies leave the last eighth of the budget
// to bodies of at most kSmallBody, so a small one never waits behind them. A body that does not fit waits, unread
// and without "100 Continue", for at most kRoomWait; then it is answered 503 with a Retry-After of kRetryAfter.
inline constexpr std::size_t kBodyBytesHeld = kPoolThreads * kMaxBodyBytes;
inline constexpr std::size_t kSmallBody = 64u << 10;
inline constexpr std::chrono::seconds kRoomWait{1};
inline constexpr std::chrono::seconds kRetryAfter{1};
// Answers being written hold at most this much memory, a text several answers share counted once: past it, the
// answer that has been written longest is given up. After an answer at least kTrimAfterBytes large its memory is
// handed back to the system, once no other such answer is being written: the allocator would otherwise keep it in
// the arenas of the threads that made it.
inline constexpr std::size_t kAnswerBytesHeld = kBodyBytesHeld;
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
  std::chrono::milliseconds linger = kLinger;
  std::chrono::milliseconds room_wait = kRoomWait;
  std::chrono::milliseconds fresh_grace = kFreshGrace;
  HeadLimits head_size{};
  std::size_t requests = kRequestsPerConnection;
  std::size_t threads = kPoolThreads;
  std::size_t connections = kMaxConnections;
  std::size_t linger_bytes = kLingerBytes;
  std::size_t body_bytes = kBodyBytesHeld;
  std::size_t small_body = kSmallBody;
  std::size_t answer_bytes = kAnswerBytesHeld;
  std::size_t loops = kLoops;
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

class Loop;

// One accepted connection, read into a buffer that outlives each request: bytes a client sends ahead (a pipelined
// request) wait there for their turn. Owned by the loop that accepted it; while its route runs, a pool thread reads
// its request and sets its answer, and the loop touches neither. Closed when dropped.
class Connection {
 public:
  Connection(int fd, const ConnectionLimits& limits, Loop& loop);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }

 private:
  friend class Loop;
  friend class Gatekeeper;
  enum class Waiting {
    Request,  // for a request's first byte
    Head,     // for the rest of its head
    Body,     // for the rest of its body, or for room to read it
    Route,    // for a pool thread to run its route
    Answer,   // for the client to take the rest of its answer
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
  // Writes what the socket takes of the answer now; false on an error.
  bool send_answer();
  bool answer_sent() const { return answer_sent_ == answer_head_.size() + answer_body_.size(); }
  // Writes what the socket takes at once, never waiting: the few bytes of a refusal or of "100 Continue".
  void send_now(std::string_view bytes);
  bool waiting_for_room() const { return room_wait_.has_value(); }
  // What its loop waits for on it: nothing while its route runs or its body waits for room, when it is taken out of
  // the loop's set.
  std::uint32_t events_wanted() const;
  Clock::time_point deadline() const;

  int fd_;
  const ConnectionLimits& limits_;
  Loop& loop_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool closed_by_client_ = false;
  bool finished_ = false;      // given up or done: closed at its loop's next sweep
  std::uint32_t watched_ = 0;  // the events its loop waits for on it; 0: out of the loop's set
  std::size_t requests_left_ = 0;
  std::size_t answered_ = 0;

  Waiting waiting_ = Waiting::Request;
  const Clock::time_point accepted_ = Clock::now();
  Clock::time_point since_ = accepted_;   // when the current wait started
  Clock::time_point last_byte_ = since_;  // the last byte read, or written of an answer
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
  std::size_t held_ = 0;  // body bytes counted against the budget, once the body's reading started
  std::optional<Clock::time_point> room_wait_;  // since when the body has waited for room

  // The answer being written: its head, then its body.
  HttpResponse answer_{};
  std::string answer_head_;
  std::string_view answer_body_;
  std::size_t answer_sent_ = 0;
  bool close_after_ = false;

  std::size_t drained_ = 0;  // bytes read and dropped while closing
};

class Gatekeeper;

// One poll loop of the gatekeeper, on a thread of its own: the connections it accepted, from their accept to their
// close.
class Loop {
 public:
  // `places`: the connections it holds at most.
  Loop(Gatekeeper& gatekeeper, std::size_t places);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void start();
  void join();
  void wake();
  // From a pool thread: the connection's answer is made.
  void answered(Connection* connection);
  // Room for bodies was given back, maybe by another loop: a body of this one that waits for it tries again.
  void room_given_back();

 private:
  friend class Gatekeeper;
  enum class Step {
    Wait,     // the connection waits for more bytes, for room, or (closing) for the client
    Route,    // a whole request is to be answered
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
  // The room the connection's body is to hold next.
  std::size_t room_wanted(const Connection& connection) const;
  // Starts reading the body the connection's request has if the budget has room for it; false: it waits.
  bool start_body(Connection& connection);
  void body_begins(Connection& connection);
  // How much of a body may be received now, a chunked one claiming more room first; 0: it waits for room.
  std::size_t body_turn(Connection& connection);
  void wait_for_room(Connection& connection);
  void retry_room();
  void release_room(Connection& connection);
  void finish(Connection& connection);

  void run();
  void watch(Connection& connection, std::uint32_t events);
  void listen(bool on);
  void accept_all();
  // The places that newcomers may take when every place is taken, best first: indices into connections_. A
  // connection within its grace for a request on its way is never one of them, nor is one ranked after it while
  // it is there: newcomers wait in the backlog until fresh_until_, when the first such grace ends.
  std::vector<std::size_t> places_to_give_up();
  // Gives the connection's place up; false when what had come on it makes it no longer one to give up.
  bool give_up(Connection& connection);
  void progress(Connection& connection);
  void expire(Connection& connection, Clock::time_point now);
  void sweep();

  void submit(Connection& connection);
  void take_answers();
  void begin_answer(Connection& connection);
  void write_answer(Connection& connection);
  void hold_answer(Connection& connection);
  void drop_answer(Connection& connection);

  Gatekeeper& gatekeeper_;
  const ConnectionLimits& limits_;
  const std::size_t places_;
  int wake_fd_ = -1;
  int epoll_fd_ = -1;
  bool listening_ = false;
  Clock::time_point accept_again_{};
  Clock::time_point fresh_until_{};
  std::thread thread_;

  // The loop's own.
  std::vector<std::unique_ptr<Connection>> connections_;
  std::size_t open_ = 0;  // connections not finished
  // Those lingering after the answer that ended them, which hold no place; in the order they began.
  std::size_t lingering_ = 0;
  std::deque<Connection*> linger_order_;
  std::vector<Connection*> to_route_;  // whole requests of this turn, for the pool
  std::size_t waiting_for_room_ = 0;
  std::unordered_map<const char*, std::size_t> answer_texts_;  // each answer text being written, and its writers
  std::size_t answer_bytes_ = 0;

  std::atomic<bool> room_given_back_{false};
  std::atomic<bool> has_waiting_{false};  // a body of this loop waits for room
  std::mutex mutex_;
  std::vector<Connection*> answered_;  // from pool threads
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
  // Closes the listener and every connection that waits, writes the answers of the routes under way, and waits for
  // every thread.
  void stop();

 private:
  friend class Loop;
  // Counts a body held as `held` bytes as `total` bytes against the budget; false when there is no room for that.
  bool claim_room(std::size_t& held, std::size_t total);
  void release_room(std::size_t& held);
  void route(std::vector<Connection*>& requests);
  void work();

  int listener_;
  std::atomic<bool> listener_failed_{false};
  const ConnectionLimits limits_;
  Admitter admit_;
  Answerer answer_;
  std::function<void(const std::string&)> log_;
  const std::string keep_alive_;  // the Keep-Alive value up to the requests left
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> held_{0};  // body bytes counted against the budget
  std::atomic<std::size_t> large_answers_{0};
  std::vector<std::unique_ptr<Loop>> loops_;
  bool started_ = false;

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Connection*> queue_;  // whole requests waiting for a pool thread
  std::vector<std::thread> pool_;
  std::size_t idle_ = 0;
  bool joining_ = false;
};

}  // namespace kova::local_control_server
