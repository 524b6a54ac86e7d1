#include "local_control_server/connection.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kova::local_control_server {
namespace {

// Buffered bytes before this point are dropped once this many have been consumed.
constexpr std::size_t kCompactAfter = 16u << 10;
constexpr std::size_t kReceiveChunk = 16u << 10;
// What one turn of the gatekeeper reads of a body that is arriving, so one fast sender does not keep it from the rest.
constexpr std::size_t kBodyTurn = 256u << 10;
// How long a connection has been in its state decides where it stands when a newcomer needs its place. A
// connection idle between two requests for less than this has just been served, and goes before a fresh one; one
// idle for longer is a client that keeps its connection, and goes after one whose body or answer has stood still
// this long.
constexpr std::chrono::milliseconds kBriefly{250};
// What the system holds of an answer a client has not taken yet, per connection: left to itself, it grows to
// megabytes for every client that does not read, and copying them keeps the loops from the other clients.
constexpr int kSendBuffer = 256 << 10;
// Newcomers one loop accepts in one turn at most.
constexpr int kAcceptTurn = 16;

constexpr std::string_view kTooLong = "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view kCutOff =
    "Failed to buffer the request body: the connection ended before the whole body arrived";
constexpr std::string_view kBadChunks = "Failed to buffer the request body: the chunked framing is malformed";
constexpr std::string_view kCoded = "Expected a request body without `Content-Encoding`";

// How long `bytes` take at `rate` bytes per second.
std::chrono::milliseconds at_rate(std::uint64_t bytes, std::size_t rate) {
  return std::chrono::milliseconds(static_cast<long long>(bytes * 1000 / rate));
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// The answer to a request that cannot be served now: no room for its body, or its place given to a newcomer.
HttpResponse unavailable() {
  HttpResponse answer = empty_response(503);
  answer.retry_after = std::to_string(kRetryAfter.count());
  return answer;
}

}  // namespace

std::chrono::milliseconds body_time(const ConnectionLimits& limits, std::optional<std::uint64_t> length) {
  const std::uint64_t bytes = std::min<std::uint64_t>(length.value_or(kMaxBodyBytes), kMaxBodyBytes);
  return limits.body +
         std::chrono::milliseconds(limits.body_per_mib.count() * static_cast<long long>(bytes) / (1 << 20));
}

// --- one connection -----------------------------------------------------------------------------------------------

Connection::Connection(int fd, const ConnectionLimits& limits, Loop& loop)
    : fd_(fd), limits_(limits), loop_(loop), requests_left_(limits.requests) {}

Connection::~Connection() { ::close(fd_); }

void Connection::consume(std::size_t bytes) {
  start_ = std::min(start_ + bytes, buffer_.size());
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ >= kCompactAfter) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
}

void Connection::receive(std::size_t most) {
  char chunk[kReceiveChunk];
  std::size_t taken = 0;
  while (taken < most) {
    const std::size_t want = std::min(sizeof chunk, most - taken);
    const ssize_t n = ::recv(fd_, chunk, want, MSG_DONTWAIT);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      taken += static_cast<std::size_t>(n);
      last_byte_ = Clock::now();
      // The socket is empty for now; the poll says when more has come.
      if (static_cast<std::size_t>(n) < want) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_by_client_ = true;
    return;
  }
}

bool Connection::drain() {
  char chunk[kReceiveChunk];
  while (drained_ <= limits_.linger_bytes) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      drained_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return false;
}

bool Connection::send_answer() {
  while (answer_sent_ < answer_head_.size() + answer_body_.size()) {
    iovec parts[2];
    std::size_t count = 0;
    if (answer_sent_ < answer_head_.size()) {
      parts[count++] = {answer_head_.data() + answer_sent_, answer_head_.size() - answer_sent_};
    }
    const std::size_t body_from = answer_sent_ > answer_head_.size() ? answer_sent_ - answer_head_.size() : 0;
    if (body_from < answer_body_.size()) {
      parts[count++] = {const_cast<char*>(answer_body_.data()) + body_from, answer_body_.size() - body_from};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    answer_sent_ += static_cast<std::size_t>(n);
    last_byte_ = Clock::now();
  }
  return true;
}

void Connection::send_now(std::string_view bytes) {
  [[maybe_unused]] const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::uint32_t Connection::events_wanted() const {
  switch (waiting_) {
    case Waiting::Answer:
      return EPOLLOUT;
    case Waiting::Route:
      return 0;
    case Waiting::Body:
      if (waiting_for_room()) return 0;
      return EPOLLIN;
    default:
      return EPOLLIN;
  }
}

Clock::time_point Connection::deadline() const {
  switch (waiting_) {
    case Waiting::Request:
      return since_ + limits_.keep_alive;
    case Waiting::Head: {
      const auto until = std::min(since_ + limits_.head, last_byte_ + limits_.read);
      if (limits_.head_rate == 0) return until;
      // The buffer holds the head so far and nothing behind it.
      return std::min(until, since_ + limits_.head_grace + at_rate(buffered().size(), limits_.head_rate));
    }
    case Waiting::Body: {
      // A body that waits for room is not read, so only its own deadline and the wait for room run.
      if (room_wait_) return std::min(body_until_, *room_wait_ + limits_.room_wait);
      const auto until = std::min(body_until_, last_byte_ + limits_.read);
      if (limits_.body_rate == 0) return until;
      return std::min(until, body_began_ + limits_.body_grace + at_rate(body_taken_, limits_.body_rate));
    }
    case Waiting::Route:
      break;
    case Waiting::Answer:
      return last_byte_ + limits_.write;
    case Waiting::Close:
      return since_ + limits_.linger;
  }
  return Clock::time_point::max();
}

// --- reading requests ---------------------------------------------------------------------------------------------

Loop::Step Loop::advance(Connection& c) {
  while (true) {
    switch (c.waiting_) {
      case Connection::Waiting::Close:
        c.drained_ += c.buffered().size();
        c.consume(c.buffered().size());
        return c.drained_ > limits_.linger_bytes ? Step::Done : Step::Wait;
      case Connection::Waiting::Request: {
        // Empty lines before a request line are passed over (RFC 9112 2.2), as some clients send one after a body.
        const std::string_view bytes = c.buffered();
        std::size_t blank = 0;
        while (bytes.substr(blank).starts_with("\r\n")) blank += 2;
        c.consume(blank);
        if (c.buffered().empty() || c.buffered() == "\r") return Step::Wait;
        c.waiting_ = Connection::Waiting::Head;
        c.since_ = Clock::now();
        c.scan_ = {};
        [[fallthrough]];
      }
      case Connection::Waiting::Head:
        c.scan_ = scan_head(c.buffered(), limits_.head_size, c.scan_);
        switch (c.scan_.state) {
          case HeadScan::State::Incomplete:
            return Step::Wait;
          case HeadScan::State::TooLarge:
            refuse(c, empty_response(431));
            return Step::Closing;
          case HeadScan::State::Malformed:
            refuse(c, empty_response(400));
            return Step::Closing;
          case HeadScan::State::Complete:
            if (!begin_request(c)) return Step::Closing;
            continue;
        }
        return Step::Wait;
      case Connection::Waiting::Body:
        if (c.waiting_for_room()) return Step::Wait;
        if (c.keep_body_ && c.held_ == 0 && !start_body(c)) return Step::Wait;
        if (!read_body(c)) return Step::Closing;
        if (c.waiting_ == Connection::Waiting::Body) return Step::Wait;
        continue;
      case Connection::Waiting::Route:
        return Step::Route;
      case Connection::Waiting::Answer:
        return Step::Wait;
    }
  }
}

bool Loop::begin_request(Connection& c) {
  auto head = parse_head(c.buffered().substr(0, c.scan_.length));
  c.consume(c.scan_.length);
  c.scan_ = {};
  if (!head) return refuse(c, empty_response(head.error().status));
  Admission admission = gatekeeper_.admit_(*head);
  if (admission.answer) return refuse(c, *admission.answer);
  const auto framing = body_framing(*head);
  if (!framing) return refuse(c, empty_response(framing.error()));
  const Route& route = *admission.route;
  c.keep_body_ = route.body != nullptr;
  if (c.keep_body_ && !identity_coded(head->headers)) return refuse(c, text_response(415, std::string(kCoded)));
  if (c.keep_body_ && framing->length > kMaxBodyBytes) return refuse(c, text_response(413, std::string(kTooLong)));

  const bool close = wants_close(*head) || framing->ends_connection;
  const bool keep_as_asked = !close && head->version == "HTTP/1.0";
  c.expects_continue_ = expects_continue(*head);
  c.request_ = Request{.head = std::move(*head), .route = &route, .body = {}, .close = close,
                       .keep_as_asked = keep_as_asked};
  c.length_left_ = framing->length;
  c.body_taken_ = 0;
  c.chunks_.reset();
  c.room_wait_.reset();
  if (framing->kind == BodyFraming::Kind::Chunked) {
    c.chunks_.emplace(c.keep_body_ ? kMaxBodyBytes : kDrainLimit, limits_.head_size);
  }
  c.waiting_ = Connection::Waiting::Body;
  if (framing->kind == BodyFraming::Kind::None) {
    c.waiting_ = Connection::Waiting::Route;
  } else if (!c.keep_body_ && framing->length > kDrainLimit) {
    // Answered without it; the close drops what it can of it.
    c.request_.close = true;
    c.waiting_ = Connection::Waiting::Route;
  } else if (route.open) {
    // A route served without the token never waits for a body: what came along with the head is passed over, and
    // when more is to come the answer ends the connection.
    if (!pass_over_buffered_body(c)) return false;
  } else {
    c.since_ = c.last_byte_ = c.body_began_ = Clock::now();
    c.body_until_ = c.since_ + body_time(limits_, c.chunks_ ? std::nullopt : std::optional(framing->length));
    if (!c.keep_body_ && c.expects_continue_) c.send_now(kContinue);
  }
  return true;
}

std::size_t Loop::room_wanted(const Connection& c) const {
  if (!c.chunks_) return std::max<std::size_t>(1, c.length_left_);
  if (c.held_ == 0) return std::min(limits_.small_body, kMaxBodyBytes);
  return std::min(kMaxBodyBytes, std::max(c.held_ + limits_.small_body, 2 * c.held_));
}

bool Loop::start_body(Connection& c) {
  if (!gatekeeper_.claim_room(c.held_, room_wanted(c))) {
    wait_for_room(c);
    return false;
  }
  body_begins(c);
  return true;
}

void Loop::body_begins(Connection& c) {
  // The client is waited for only now that its request has passed the token check and every rule of its head, and
  // the body has room; its silence, its grace and its rate count from here.
  if (c.expects_continue_) c.send_now(kContinue);
  c.last_byte_ = c.body_began_ = Clock::now();
}

std::size_t Loop::body_turn(Connection& c) {
  // A body that waits for room is not read, also when an event from before its wait wakes the loop.
  if (c.waiting_for_room()) return 0;
  if (!c.keep_body_ || !c.chunks_ || c.held_ >= kMaxBodyBytes) return kBodyTurn;
  // A turn reads no more than the decoded body may still grow by within its room, the framing being extra.
  const auto left = [&c] { return c.held_ - static_cast<std::size_t>(c.chunks_->decoded()); };
  if (left() < kReceiveChunk && !gatekeeper_.claim_room(c.held_, room_wanted(c)) && left() == 0) {
    wait_for_room(c);
    return 0;
  }
  return std::min(kBodyTurn, left());
}

void Loop::wait_for_room(Connection& c) {
  c.room_wait_ = Clock::now();
  ++waiting_for_room_;
  has_waiting_ = true;
}

void Loop::room_given_back() {
  room_given_back_ = true;
  wake();
}

void Loop::retry_room() {
  if (waiting_for_room_ == 0 || !room_given_back_.exchange(false)) return;
  std::vector<Connection*> waiting;
  for (auto& c : connections_) {
    if (!c->finished_ && c->waiting_for_room()) waiting.push_back(c.get());
  }
  // The longest waiting first.
  std::sort(waiting.begin(), waiting.end(),
            [](const Connection* a, const Connection* b) { return *a->room_wait_ < *b->room_wait_; });
  const auto now = Clock::now();
  for (Connection* c : waiting) {
    const bool started = c->held_ > 0;
    if (!gatekeeper_.claim_room(c->held_, room_wanted(*c))) continue;
    if (started) {
      // Its grace and rate do not count the wait.
      c->body_began_ += now - *c->room_wait_;
      c->last_byte_ = now;
    } else {
      body_begins(*c);
    }
    c->room_wait_.reset();
    --waiting_for_room_;
    progress(*c);
  }
  has_waiting_ = waiting_for_room_ > 0;
}

void Loop::release_room(Connection& c) {
  if (c.room_wait_) {
    c.room_wait_.reset();
    --waiting_for_room_;
    has_waiting_ = waiting_for_room_ > 0;
  }
  gatekeeper_.release_room(c.held_);
}

bool Loop::pass_over_buffered_body(Connection& c) {
  if (!read_body(c)) return false;
  if (c.waiting_ == Connection::Waiting::Body) {
    c.request_.close = true;
    c.waiting_ = Connection::Waiting::Route;
  }
  return true;
}

bool Loop::read_body(Connection& c) {
  std::string* keep = c.keep_body_ ? &c.request_.body.text : nullptr;
  const std::string_view bytes = c.buffered();
  if (!c.chunks_) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(c.length_left_, bytes.size()));
    if (keep != nullptr) keep->append(bytes.data(), n);
    c.consume(n);
    c.length_left_ -= n;
    c.body_taken_ += n;
    if (c.length_left_ == 0) c.waiting_ = Connection::Waiting::Route;
    return true;
  }
  const std::size_t taken = c.chunks_->read(bytes, keep);
  c.consume(taken);
  c.body_taken_ += taken;
  switch (c.chunks_->state()) {
    case ChunkedReader::State::Reading:
      return true;
    case ChunkedReader::State::Done:
      c.waiting_ = Connection::Waiting::Route;
      return true;
    case ChunkedReader::State::Malformed:
      return refuse(c, text_response(400, std::string(kBadChunks)));
    case ChunkedReader::State::TrailerTooLarge:
      return refuse(c, empty_response(431));
    case ChunkedReader::State::TooLarge:
      if (keep != nullptr) return refuse(c, text_response(413, std::string(kTooLong)));
      // A body nothing reads, past what is passed over: answered, then the connection ends.
      c.request_.close = true;
      c.waiting_ = Connection::Waiting::Route;
      return true;
  }
  return true;
}

bool Loop::refuse(Connection& c, const HttpResponse& answer) {
  // A client that will not even take a few bytes gets nothing.
  c.send_now(answer_head(answer, answer.body_text().size(), Persistence::Close) + std::string(answer.body_text()));
  linger(c);
  return false;
}

void Loop::linger(Connection& c) {
  ::shutdown(c.fd(), SHUT_WR);
  release_room(c);
  c.request_ = {};
  c.chunks_.reset();
  c.waiting_ = Connection::Waiting::Close;
  c.since_ = Clock::now();
  c.drained_ = c.buffered().size();
  c.consume(c.buffered().size());
  ++lingering_;
  linger_order_.push_back(&c);
  // Lingering connections hold no place, but each a descriptor: past their share the one lingering longest goes.
  while (lingering_ > std::max<std::size_t>(places_ / 4, 1) && !linger_order_.empty()) {
    Connection* oldest = linger_order_.front();
    linger_order_.pop_front();
    finish(*oldest);
  }
}

void Loop::finish(Connection& c) {
  if (c.finished_) return;
  c.finished_ = true;
  --open_;
  if (c.waiting_ == Connection::Waiting::Close) --lingering_;
  release_room(c);
  if (c.waiting_ == Connection::Waiting::Answer) {
    drop_answer(c);
    // What the client has not taken of a cut answer goes, instead of waiting in the system for it.
    const ::linger abort{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
}

void Loop::progress(Connection& c) {
  const Step step = advance(c);
  if (step == Step::Route) {
    submit(c);
    return;
  }
  if (step == Step::Done) {
    finish(c);
    return;
  }
  if (!c.closed_by_client_) return;
  // The client has closed its side: what it sent is all there is. A body waiting for room may be there whole; it
  // is read once it has room, or answered 503.
  if (c.waiting_ == Connection::Waiting::Body) {
    if (c.waiting_for_room()) return;
    refuse(c, text_response(400, std::string(kCutOff)));
  }
  finish(c);
}

void Loop::expire(Connection& c, Clock::time_point now) {
  if (c.finished_ || now < c.deadline()) return;
  switch (c.waiting_) {
    case Connection::Waiting::Head:
      refuse(c, empty_response(408));
      return;
    case Connection::Waiting::Body:
      refuse(c, c.waiting_for_room() ? unavailable() : empty_response(408));
      return;
    case Connection::Waiting::Request:
    case Connection::Waiting::Answer:
    case Connection::Waiting::Close:
      finish(c);
      return;
    case Connection::Waiting::Route:
      return;
  }
}

void Loop::sweep() {
  std::erase_if(linger_order_, [](const Connection* c) { return c->finished_; });
  std::erase_if(connections_, [](const std::unique_ptr<Connection>& c) { return c->finished_; });
}

// --- places -------------------------------------------------------------------------------------------------------

std::vector<std::size_t> Loop::places_to_give_up() {
  // Best first.
  enum Rank {
    kWithoutHead,      // part of a head, or nothing past the grace
    kWaitingForRoom,   // answered 503
    kJustServed,       // idle between requests, briefly: the one answered first first, but not in a flood
    // A body or answer that has not moved for a while (a body answered 503): its client has stopped, and can ask
    // again, where a fresh one is sending its request right now.
    kStandingStill,
    kFresh,            // nothing yet, within the grace: waited for, never given up
    kKept,             // idle between requests for longer: the one answered last first
    kUnderWay,         // a body or answer that moves
  };
  struct Place {
    Rank rank;
    std::int64_t order;  // lowest first within a rank
    std::size_t index;
  };
  const auto now = Clock::now();
  const auto at = [](Clock::time_point t) { return static_cast<std::int64_t>(t.time_since_epoch().count()); };
  std::vector<Place> places;
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    const Connection& c = *connections_[i];
    if (c.finished_) continue;
    switch (c.waiting_) {
      case Connection::Waiting::Request:
        if (c.answered_ > 0) {
          const bool brief = now - c.since_ < kBriefly;
          places.push_back({brief ? kJustServed : kKept, brief ? at(c.since_) : -at(c.since_), i});
        } else {
          places.push_back({now - c.accepted_ >= limits_.fresh_grace ? kWithoutHead : kFresh, at(c.accepted_), i});
        }
        break;
      case Connection::Waiting::Head:
        places.push_back({kWithoutHead, at(c.accepted_), i});
        break;
      case Connection::Waiting::Body:
      case Connection::Waiting::Answer:
        if (c.waiting_for_room()) {
          places.push_back({kWaitingForRoom, at(*c.room_wait_), i});
        } else {
          places.push_back({now - c.last_byte_ >= kBriefly ? kStandingStill : kUnderWay, at(c.last_byte_), i});
        }
        break;
      case Connection::Waiting::Route:
      case Connection::Waiting::Close:
        break;
    }
  }
  std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.order < b.order;
  });
  // When more newcomers than a turn accepts have sent nothing, they are more likely a flood than requests on their
  // way: a client just served keeps its place while their graces run out.
  const bool flood =
      std::count_if(places.begin(), places.end(), [](const Place& place) { return place.rank == kFresh; }) >
      kAcceptTurn;
  std::vector<std::size_t> indices;
  indices.reserve(places.size());
  fresh_until_ = {};
  for (const Place& place : places) {
    if (place.rank == kFresh) {
      // Its client is sending its request right now, and closed it would lose it: once no other place is to be had,
      // newcomers wait for the grace of the oldest of them, the first here.
      if (indices.empty()) fresh_until_ = connections_[place.index]->accepted_ + limits_.fresh_grace;
      break;
    }
    if (flood && place.rank == kJustServed) continue;
    indices.push_back(place.index);
  }
  return indices;
}

bool Loop::give_up(Connection& c) {
  if (c.finished_) return false;
  const Connection::Waiting before = c.waiting_;
  if (before == Connection::Waiting::Request || before == Connection::Waiting::Head) {
    // What has come since the connection was last read may end a head, which is answered, never dropped.
    c.receive(kReceiveChunk);
    progress(c);
    // Refused, it lingers, which holds no place.
    if (c.finished_ || c.waiting_ == Connection::Waiting::Close) return true;
    if (c.waiting_ != before) return false;
  }
  switch (c.waiting_) {
    case Connection::Waiting::Route:
      return false;
    case Connection::Waiting::Body:
      refuse(c, unavailable());
      return true;
    default:
      finish(c);
      return true;
  }
}

// --- the loop -----------------------------------------------------------------------------------------------------

Loop::Loop(Gatekeeper& gatekeeper, std::size_t places)
    : gatekeeper_(gatekeeper),
      limits_(gatekeeper.limits_),
      places_(places),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
  epoll_event entry{};
  entry.events = EPOLLIN;
  entry.data.ptr = &wake_fd_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &entry);
}

Loop::~Loop() {
  join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

void Loop::start() {
  thread_ = std::thread([this] { run(); });
}

void Loop::join() {
  if (thread_.joinable()) thread_.join();
}

void Loop::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void Loop::watch(Connection& c, std::uint32_t events) {
  if (c.finished_ || c.watched_ == events) return;
  epoll_event entry{};
  entry.events = events;
  entry.data.ptr = &c;
  // A socket watched for no events still reports its hang-up or error on every wait, which no mask holds back: one
  // that is to wait for nothing leaves the set until it wants something again.
  const int op = events == 0 ? EPOLL_CTL_DEL : c.watched_ == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  ::epoll_ctl(epoll_fd_, op, c.fd(), &entry);
  c.watched_ = events;
}

void Loop::listen(bool on) {
  const int listener = gatekeeper_.listener_;
  if (on == listening_) return;
  epoll_event entry{};
  entry.events = EPOLLIN;
  entry.data.ptr = &gatekeeper_;
  ::epoll_ctl(epoll_fd_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener, &entry);
  listening_ = on;
}

void Loop::run() {
  constexpr int kEvents = 256;
  epoll_event events[kEvents];
  bool shut = false;
  while (true) {
    take_answers();
    if (gatekeeper_.stopping_ && !shut) {
      // The routes under way are answered; nothing else is.
      shut = true;
      listen(false);
      for (auto& c : connections_) {
        if (c->waiting_ != Connection::Waiting::Route && c->waiting_ != Connection::Waiting::Answer) finish(*c);
      }
    }
    const auto now = Clock::now();
    for (auto& c : connections_) expire(*c, now);
    retry_room();
    sweep();
    gatekeeper_.route(to_route_);
    if (shut && connections_.empty()) break;

    bool others = false;  // a connection whose place a newcomer may take
    Clock::time_point next = Clock::time_point::max();
    for (auto& owned : connections_) {
      Connection& c = *owned;
      if (c.waiting_ == Connection::Waiting::Route) continue;
      if (c.waiting_ != Connection::Waiting::Close) others = true;
      next = std::min(next, c.deadline());
      // A connection is left out of the wait only once it wakes the loop for nothing.
      if (const std::uint32_t wanted = c.events_wanted(); wanted != 0) watch(c, wanted);
    }
    const bool full = open_ - lingering_ >= places_;
    listen(!shut && !gatekeeper_.listener_failed_ && now >= accept_again_ &&
           (!full || (others && now >= fresh_until_)));
    if (!shut && now < accept_again_) next = std::min(next, accept_again_);
    if (!shut && full && now < fresh_until_) next = std::min(next, fresh_until_);
    const int timeout = next == Clock::time_point::max() ? -1 : std::max(milliseconds_until(next), 1);
    const int ready = ::epoll_wait(epoll_fd_, events, kEvents, timeout);
    if (ready < 0 && errno != EINTR) {
      gatekeeper_.log_("Server error: waiting for connections failed: " + std::string(std::strerror(errno)));
      break;
    }
    bool accept = false;
    for (int i = 0; i < ready; ++i) {
      void* const source = events[i].data.ptr;
      if (source == &wake_fd_) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
        continue;
      }
      if (source == &gatekeeper_) {
        accept = true;
        continue;
      }
      Connection& c = *static_cast<Connection*>(source);
      if (c.finished_) continue;
      switch (c.waiting_) {
        case Connection::Waiting::Close:
          if (!c.drain()) finish(c);
          break;
        case Connection::Waiting::Answer:
          write_answer(c);
          break;
        case Connection::Waiting::Body:
          if (const std::size_t turn = body_turn(c); turn > 0) {
            c.receive(turn);
            progress(c);
          }
          break;
        case Connection::Waiting::Request:
        case Connection::Waiting::Head:
          c.receive(kReceiveChunk);
          progress(c);
          break;
        case Connection::Waiting::Route:
          break;
      }
      if (c.events_wanted() == 0) watch(c, 0);
    }
    if (accept && listening_) accept_all();
    sweep();
    gatekeeper_.route(to_route_);
  }
  listen(false);
  for (auto& c : connections_) finish(*c);
  connections_.clear();
}

void Loop::accept_all() {
  // Ranked when the first place has to be given up, and each given up once.
  std::optional<std::vector<std::size_t>> to_give_up;
  std::size_t next = 0;
  // One turn takes a few newcomers, so the other loops take their share and the connections already here are read
  // in between.
  for (int accepted = 0; accepted < kAcceptTurn; ++accepted) {
    const bool full = open_ - lingering_ >= places_;
    if (full) {
      if (!to_give_up) to_give_up = places_to_give_up();
      if (next == to_give_up->size()) break;
    }
    const int fd = ::accept4(gatekeeper_.listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        accept_again_ = Clock::now() + kAcceptPause;
        break;
      }
      if (!gatekeeper_.listener_failed_.exchange(true)) {
        gatekeeper_.log_("Server error: accepting connections failed: " + std::string(std::strerror(err)));
      }
      break;
    }
    connections_.push_back(std::make_unique<Connection>(fd, limits_, *this));
    Connection& c = *connections_.back();
    ++open_;
    watch(c, EPOLLIN);
    if (full) {
      while (next < to_give_up->size() && !give_up(*connections_[(*to_give_up)[next++]])) {
      }
    }
    // A client usually sends its request right behind the connection.
    c.receive(kReceiveChunk);
    progress(c);
  }
}

// --- routes and answers -------------------------------------------------------------------------------------------

void Loop::submit(Connection& c) {
  if (!c.request_.route->fixed) {
    to_route_.push_back(&c);
    return;
  }
  c.answer_ = gatekeeper_.answer_(c.request_);
  begin_answer(c);
}

void Loop::answered(Connection* c) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = answered_.empty();
    answered_.push_back(c);
  }
  // The loop takes every answer there is when it wakes.
  if (first) wake();
}

void Loop::take_answers() {
  std::vector<Connection*> answered;
  {
    std::lock_guard lock(mutex_);
    answered.swap(answered_);
  }
  for (Connection* c : answered) begin_answer(*c);
}

void Loop::begin_answer(Connection& c) {
  // The route has read the body.
  release_room(c);
  if (c.requests_left_ > 0) --c.requests_left_;
  // A client that has closed its side is still answered every request it sent before; the last one ends it.
  const bool last = c.closed_by_client_ && c.buffered().find_first_not_of("\r\n") == std::string_view::npos;
  c.close_after_ = c.request_.close || c.requests_left_ == 0 || last || gatekeeper_.stopping_;
  const Persistence persistence =
      c.close_after_ ? Persistence::Close : (c.request_.keep_as_asked ? Persistence::KeepAsAsked : Persistence::Keep);
  const std::string keep_alive =
      c.close_after_ ? std::string() : gatekeeper_.keep_alive_ + std::to_string(c.requests_left_);
  const std::string_view body = c.answer_.body_text();
  c.answer_head_ = answer_head(c.answer_, body.size(), persistence, keep_alive);
  c.answer_body_ = c.request_.head.method == "HEAD" ? std::string_view() : body;
  c.answer_sent_ = 0;
  c.request_ = {};
  c.chunks_.reset();
  c.waiting_ = Connection::Waiting::Answer;
  c.since_ = c.last_byte_ = Clock::now();
  hold_answer(c);
  write_answer(c);
}

void Loop::write_answer(Connection& c) {
  if (!c.send_answer()) {
    finish(c);
    return;
  }
  if (!c.answer_sent()) return;
  drop_answer(c);
  ++c.answered_;
  if (c.close_after_) {
    if (gatekeeper_.stopping_) {
      finish(c);
    } else {
      linger(c);
    }
    return;
  }
  c.waiting_ = Connection::Waiting::Request;
  c.since_ = Clock::now();
  // A request sent ahead is taken up at once.
  progress(c);
}

void Loop::hold_answer(Connection& c) {
  const std::string_view text = c.answer_.body_text();
  if (text.empty()) return;
  if (++answer_texts_[text.data()] == 1) answer_bytes_ += text.size();
  if (text.size() >= kTrimAfterBytes) ++gatekeeper_.large_answers_;
  // Each loop holds its share.
  const std::size_t most = limits_.answer_bytes / gatekeeper_.loops_.size();
  while (answer_bytes_ > most) {
    Connection* longest = nullptr;
    for (auto& other : connections_) {
      if (other.get() == &c || other->finished_ || other->waiting_ != Connection::Waiting::Answer) continue;
      if (longest == nullptr || other->since_ < longest->since_) longest = other.get();
    }
    if (longest == nullptr) break;
    finish(*longest);
  }
}

void Loop::drop_answer(Connection& c) {
  const std::string_view text = c.answer_.body_text();
  bool trim = false;
  if (!text.empty()) {
    if (auto found = answer_texts_.find(text.data()); found != answer_texts_.end() && --found->second == 0) {
      answer_bytes_ -= text.size();
      answer_texts_.erase(found);
    }
    trim = text.size() >= kTrimAfterBytes && --gatekeeper_.large_answers_ == 0;
  }
  c.answer_ = {};
  std::string().swap(c.answer_head_);
  c.answer_body_ = {};
  if (trim) ::malloc_trim(0);
}

// --- the gatekeeper -----------------------------------------------------------------------------------------------

Gatekeeper::Gatekeeper(int listener, ConnectionLimits limits, Admitter admit, Answerer answer,
                       std::function<void(const std::string&)> log)
    : listener_(listener),
      limits_(limits),
      admit_(std::move(admit)),
      answer_(std::move(answer)),
      log_(std::move(log)),
      keep_alive_("timeout=" +
                  std::to_string(std::max<long long>(
                      1, std::chrono::ceil<std::chrono::seconds>(limits_.keep_alive).count())) +
                  ", max=") {
  // Accepting goes on until nothing waits in the backlog.
  ::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL) | O_NONBLOCK);
  // Every accepted connection takes its send buffer from the listener.
  ::setsockopt(listener_, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
  const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t loops = std::clamp<std::size_t>(processors / 2, 1, std::max<std::size_t>(limits_.loops, 1));
  // Each loop holds its share of the places, so under pressure its connections live as long as the others'.
  for (std::size_t i = 0; i < loops; ++i) {
    loops_.push_back(std::make_unique<Loop>(*this, limits_.connections / loops + (i < limits_.connections % loops)));
  }
}

Gatekeeper::~Gatekeeper() {
  stop();
  if (listener_ >= 0) ::close(listener_);
}

void Gatekeeper::start() {
  started_ = true;
  for (auto& loop : loops_) loop->start();
}

void Gatekeeper::stop() {
  if (!started_) return;
  started_ = false;
  stopping_ = true;
  for (auto& loop : loops_) loop->wake();
  for (auto& loop : loops_) loop->join();
  std::vector<std::thread> pool;
  {
    std::lock_guard lock(mutex_);
    joining_ = true;
    pool.swap(pool_);
  }
  work_.notify_all();
  for (auto& thread : pool) thread.join();
  ::close(listener_);
  listener_ = -1;
}

bool Gatekeeper::claim_room(std::size_t& held_by_it, std::size_t total) {
  if (total <= held_by_it) return true;
  const std::size_t room =
      total <= limits_.small_body ? limits_.body_bytes : limits_.body_bytes - limits_.body_bytes / 8;
  std::size_t held = held_.load();
  do {
    // The first body always fits, whatever its size.
    if (held > held_by_it && held - held_by_it + total > room) return false;
  } while (!held_.compare_exchange_weak(held, held - held_by_it + total));
  held_by_it = total;
  return true;
}

void Gatekeeper::release_room(std::size_t& held_by_it) {
  if (held_by_it == 0) return;
  held_ -= held_by_it;
  held_by_it = 0;
  // A body that waits for room, in any loop, may start.
  for (auto& loop : loops_) {
    if (loop->has_waiting_) loop->room_given_back();
  }
}

void Gatekeeper::route(std::vector<Connection*>& requests) {
  if (requests.empty()) return;
  std::lock_guard lock(mutex_);
  for (Connection* c : requests) {
    queue_.push_back(c);
    if (queue_.size() > idle_ && pool_.size() < limits_.threads) {
      pool_.emplace_back([this] { work(); });
    } else {
      work_.notify_one();
    }
  }
  requests.clear();
}

void Gatekeeper::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    work_.wait(lock, [this] { return !queue_.empty() || joining_; });
    --idle_;
    if (queue_.empty()) return;
    Connection* c = queue_.front();
    queue_.pop_front();
    lock.unlock();
    try {
      c->answer_ = answer_(c->request_);
    } catch (...) {
      // A route that fails ends its own connection; the others go on.
      c->answer_ = empty_response(500);
      c->request_.close = true;
    }
    c->loop_.answered(c);
    lock.lock();
  }
}

}  // namespace kova::local_control_server
