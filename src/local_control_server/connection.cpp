#include "local_control_server/connection.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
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

// True once `fd` has `events`, or something to report (an error, a hang-up); false when `deadline` passes first.
bool poll_until(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const int wait = milliseconds_until(deadline);
    if (wait == 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, wait);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;
  }
}

}  // namespace

std::chrono::milliseconds body_time(const ConnectionLimits& limits, std::optional<std::uint64_t> length) {
  const std::uint64_t bytes = std::min<std::uint64_t>(length.value_or(kMaxBodyBytes), kMaxBodyBytes);
  return limits.body +
         std::chrono::milliseconds(limits.body_per_mib.count() * static_cast<long long>(bytes) / (1 << 20));
}

// --- one connection -----------------------------------------------------------------------------------------------

Connection::Connection(int fd, const ConnectionLimits& limits, std::function<void()> on_close)
    : fd_(fd), limits_(limits), on_close_(std::move(on_close)) {
  requests_left_ = limits.requests;
}

Connection::~Connection() {
  ::close(fd_);
  if (on_close_) on_close_();
}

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
    const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, most - taken), MSG_DONTWAIT);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      taken += static_cast<std::size_t>(n);
      last_byte_ = Clock::now();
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

bool Connection::readable_by(Clock::time_point deadline) const { return poll_until(fd_, POLLIN, deadline); }

bool Connection::write_all(std::string_view head, std::string_view body) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  std::size_t first = 0;
  while (first < 2) {
    if (parts[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr message{};
    message.msg_iov = parts + first;
    message.msg_iovlen = 2 - first;
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!poll_until(fd_, POLLOUT, Clock::now() + limits_.write)) return false;
      continue;
    }
    auto sent = static_cast<std::size_t>(n);
    for (std::size_t i = first; i < 2 && sent > 0; ++i) {
      const std::size_t step = std::min(sent, parts[i].iov_len);
      parts[i].iov_base = static_cast<char*>(parts[i].iov_base) + step;
      parts[i].iov_len -= step;
      sent -= step;
    }
  }
  return true;
}

void Connection::send_now(std::string_view bytes) {
  [[maybe_unused]] const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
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
      // A body that waits for room is not read, so only its own deadline runs.
      if (keep_body_ && held_ == 0) return body_until_;
      const auto until = std::min(body_until_, last_byte_ + limits_.read);
      if (limits_.body_rate == 0) return until;
      return std::min(until, body_began_ + limits_.body_grace + at_rate(body_taken_, limits_.body_rate));
    }
    case Waiting::Ready:
      break;
    case Waiting::Close:
      return since_ + limits_.linger;
  }
  return Clock::time_point::max();
}

// --- reading requests ---------------------------------------------------------------------------------------------

Gatekeeper::Step Gatekeeper::advance(Connection& c) {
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
        if (c.keep_body_ && c.held_ == 0 && !start_body(c)) return Step::Wait;
        if (!read_body(c)) return Step::Closing;
        if (c.waiting_ == Connection::Waiting::Body) return Step::Wait;
        continue;
      case Connection::Waiting::Ready:
        return Step::Ready;
    }
  }
}

bool Gatekeeper::begin_request(Connection& c) {
  auto head = parse_head(c.buffered().substr(0, c.scan_.length));
  c.consume(c.scan_.length);
  c.scan_ = {};
  if (!head) return refuse(c, empty_response(head.error().status));
  Admission admission = admit_(*head);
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
  if (framing->kind == BodyFraming::Kind::Chunked) {
    c.chunks_.emplace(c.keep_body_ ? kMaxBodyBytes : kDrainLimit, limits_.head_size);
  }
  c.waiting_ = Connection::Waiting::Body;
  if (framing->kind == BodyFraming::Kind::None) {
    c.waiting_ = Connection::Waiting::Ready;
  } else if (!c.keep_body_ && framing->length > kDrainLimit) {
    // Answered without it; the close drops what it can of it.
    c.request_.close = true;
    c.waiting_ = Connection::Waiting::Ready;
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

bool Gatekeeper::start_body(Connection& c) {
  const std::size_t claim = std::max<std::size_t>(1, c.chunks_ ? kMaxBodyBytes : c.length_left_);
  const std::size_t room =
      claim <= limits_.small_body ? limits_.body_bytes : limits_.body_bytes - limits_.body_bytes / 8;
  std::size_t held = held_.load();
  do {
    // The first body always fits, whatever its size.
    if (held > 0 && held + claim > room) return false;
  } while (!held_.compare_exchange_weak(held, held + claim));
  c.held_ = claim;
  // The client is waited for only now that its request has passed the token check and every rule of its head, and
  // the body has room; its silence, its grace and its rate count from here.
  if (c.expects_continue_) c.send_now(kContinue);
  c.last_byte_ = c.body_began_ = Clock::now();
  return true;
}

bool Gatekeeper::pass_over_buffered_body(Connection& c) {
  if (!read_body(c)) return false;
  if (c.waiting_ == Connection::Waiting::Body) {
    c.request_.close = true;
    c.waiting_ = Connection::Waiting::Ready;
  }
  return true;
}

bool Gatekeeper::read_body(Connection& c) {
  std::string* keep = c.keep_body_ ? &c.request_.body.text : nullptr;
  const std::string_view bytes = c.buffered();
  if (!c.chunks_) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(c.length_left_, bytes.size()));
    if (keep != nullptr) keep->append(bytes.data(), n);
    c.consume(n);
    c.length_left_ -= n;
    c.body_taken_ += n;
    if (c.length_left_ == 0) c.waiting_ = Connection::Waiting::Ready;
    return true;
  }
  const std::size_t taken = c.chunks_->read(bytes, keep);
  c.consume(taken);
  c.body_taken_ += taken;
  switch (c.chunks_->state()) {
    case ChunkedReader::State::Reading:
      return true;
    case ChunkedReader::State::Done:
      c.waiting_ = Connection::Waiting::Ready;
      return true;
    case ChunkedReader::State::Malformed:
      return refuse(c, text_response(400, std::string(kBadChunks)));
    case ChunkedReader::State::TrailerTooLarge:
      return refuse(c, empty_response(431));
    case ChunkedReader::State::TooLarge:
      if (keep != nullptr) return refuse(c, text_response(413, std::string(kTooLong)));
      // A body nothing reads, past what is passed over: answered, then the connection ends.
      c.request_.close = true;
      c.waiting_ = Connection::Waiting::Ready;
      return true;
  }
  return true;
}

bool Gatekeeper::refuse(Connection& c, const HttpResponse& answer) {
  // A client that will not even take a few bytes gets nothing.
  c.send_now(answer_head(answer, answer.body_text().size(), Persistence::Close) + std::string(answer.body_text()));
  linger(c);
  return false;
}

void Gatekeeper::linger(Connection& c) {
  ::shutdown(c.fd(), SHUT_WR);
  release(c);
  c.waiting_ = Connection::Waiting::Close;
  c.since_ = Clock::now();
  c.drained_ = c.buffered().size();
  c.consume(c.buffered().size());
}

void Gatekeeper::release(Connection& c) {
  if (c.held_ > 0) {
    held_ -= c.held_;
    c.held_ = 0;
    // A body that waits for room may start.
    if (waiting_for_room_ > 0) wake();
  }
  c.request_ = {};
  c.chunks_.reset();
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
                  ", max="),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Accepting goes on until nothing waits in the backlog.
  ::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL) | O_NONBLOCK);
}

Gatekeeper::~Gatekeeper() {
  stop();
  // A gatekeeper that never started still holds the listener.
  if (listener_ >= 0) ::close(listener_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Gatekeeper::start() {
  guard_thread_ = std::thread([this] { guard(); });
}

void Gatekeeper::stop() {
  if (!guard_thread_.joinable()) return;
  stopping_ = true;
  wake();
  guard_thread_.join();
  std::vector<std::thread> pool;
  {
    std::lock_guard lock(mutex_);
    joining_ = true;
    pool.swap(pool_);
  }
  work_.notify_all();
  for (auto& thread : pool) thread.join();
  // What a pool thread handed back after the gatekeeper had gone.
  std::lock_guard lock(mutex_);
  handed_back_.clear();
}

void Gatekeeper::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void Gatekeeper::guard() {
  std::vector<pollfd> fds;
  std::vector<std::size_t> polled;  // the index in waiting_ of each connection's entry in fds
  while (!stopping_) {
    take_handed_back();
    const auto now = Clock::now();
    for (auto& connection : waiting_) expire(connection, now);
    std::erase(waiting_, nullptr);

    std::size_t without_head = 0;  // places a newcomer may take
    std::size_t waiting_for_room = 0;
    fds.assign({pollfd{wake_fd_, POLLIN, 0}});
    polled.clear();
    Clock::time_point next = Clock::time_point::max();
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      Connection& c = *waiting_[i];
      if (c.waiting_ != Connection::Waiting::Body) ++without_head;
      // A body that waits for room is not read; it is tried again once an answer gives room back, and its 408 is
      // due at its deadline all the same.
      if (c.waiting_ == Connection::Waiting::Body && c.keep_body_ && c.held_ == 0) {
        progress(waiting_[i]);
        if (waiting_[i] == nullptr) continue;
        if (c.held_ == 0) {
          ++waiting_for_room;
          next = std::min(next, c.deadline());
          continue;
        }
      }
      fds.push_back(pollfd{c.fd(), POLLIN, 0});
      polled.push_back(i);
      next = std::min(next, c.deadline());
    }
    waiting_for_room_ = waiting_for_room;
    const std::size_t first = fds.size();
    const bool accepting =
        listener_ >= 0 && now >= accept_again_ && (open_ < limits_.connections || without_head > 0);
    if (listener_ >= 0 && now < accept_again_) next = std::min(next, accept_again_);
    if (accepting) fds.push_back(pollfd{listener_, POLLIN, 0});
    const int timeout = next == Clock::time_point::max() ? -1 : std::max(milliseconds_until(next), 1);
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      log_("Server error: waiting for connections failed: " + std::string(std::strerror(errno)));
      break;
    }
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    for (std::size_t entry = 1; entry < first; ++entry) {
      if (fds[entry].revents == 0) continue;
      auto& connection = waiting_[polled[entry - 1]];
      Connection& c = *connection;
      if (c.waiting_ == Connection::Waiting::Close) {
        if (!c.drain()) connection.reset();
        continue;
      }
      c.receive(c.waiting_ == Connection::Waiting::Body ? kBodyTurn : kReceiveChunk);
      progress(connection);
    }
    std::erase(waiting_, nullptr);
    if (accepting && fds[first].revents != 0) accept_all();
  }
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  waiting_.clear();
}

void Gatekeeper::accept_all() {
  // Ranked when the first place has to be given up, and each given up once.
  std::optional<std::vector<std::size_t>> to_give_up;
  std::size_t given_up = 0;
  // One turn takes at most a place's worth of newcomers each, so the connections already here are read in between.
  for (std::size_t accepted = 0; accepted < limits_.connections; ++accepted) {
    const bool full = open_ >= limits_.connections;
    if (full) {
      if (!to_give_up) to_give_up = places_to_give_up(Clock::now());
      if (given_up == to_give_up->size()) break;
    }
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        accept_again_ = Clock::now() + kAcceptPause;
        break;
      }
      log_("Server error: accepting connections failed: " + std::string(std::strerror(err)));
      ::close(listener_);
      listener_ = -1;
      break;
    }
    ++open_;
    auto connection = std::make_unique<Connection>(fd, limits_, [this] {
      // A place freed while the listener was left out of the wait: the gatekeeper takes it up again.
      if (open_.fetch_sub(1) == limits_.connections) wake();
    });
    if (full) waiting_[(*to_give_up)[given_up++]].reset();
    // A client usually sends its request right behind the connection.
    connection->receive(kReceiveChunk);
    progress(connection);
    if (connection) waiting_.push_back(std::move(connection));
  }
  std::erase(waiting_, nullptr);
}

std::vector<std::size_t> Gatekeeper::places_to_give_up(Clock::time_point now) const {
  struct Place {
    int rank;  // 0: lingering, 1: idle long enough, 2: any other without a whole head
    Clock::time_point since;
    std::size_t index;
  };
  std::vector<Place> places;
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    const Connection* c = waiting_[i].get();
    if (c == nullptr || c->waiting_ == Connection::Waiting::Body) continue;
    int rank = 2;
    if (c->waiting_ == Connection::Waiting::Close) {
      rank = 0;
    } else if (c->waiting_ == Connection::Waiting::Request && now - c->since_ >= limits_.idle_before_given_up) {
      rank = 1;
    }
    places.push_back({rank, c->since_, i});
  }
  std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.since < b.since;
  });
  std::vector<std::size_t> indices;
  indices.reserve(places.size());
  for (const Place& place : places) indices.push_back(place.index);
  return indices;
}

void Gatekeeper::progress(std::unique_ptr<Connection>& connection) {
  Connection& c = *connection;
  const Step step = advance(c);
  if (step == Step::Ready) {
    submit(std::move(connection));
    return;
  }
  if (step == Step::Done) {
    connection.reset();
    return;
  }
  if (!c.closed_by_client_) return;
  // The client has closed its side: what it sent is all there is.
  if (c.waiting_ == Connection::Waiting::Body) refuse(c, text_response(400, std::string(kCutOff)));
  connection.reset();
}

void Gatekeeper::expire(std::unique_ptr<Connection>& connection, Clock::time_point now) {
  if (now < connection->deadline()) return;
  switch (connection->waiting_) {
    case Connection::Waiting::Head:
    case Connection::Waiting::Body:
      refuse(*connection, empty_response(408));
      return;
    case Connection::Waiting::Request:
    case Connection::Waiting::Ready:
    case Connection::Waiting::Close:
      connection.reset();
      return;
  }
}

void Gatekeeper::take_handed_back() {
  std::vector<std::unique_ptr<Connection>> back;
  {
    std::lock_guard lock(mutex_);
    back.swap(handed_back_);
  }
  for (auto& connection : back) {
    progress(connection);
    if (connection) waiting_.push_back(std::move(connection));
  }
}

void Gatekeeper::hand_back(std::unique_ptr<Connection> connection) {
  if (stopping_) return;
  {
    std::lock_guard lock(mutex_);
    handed_back_.push_back(std::move(connection));
  }
  wake();
}

void Gatekeeper::submit(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(connection));
  if (queue_.size() > idle_ && pool_.size() < limits_.threads) {
    pool_.emplace_back([this] { work(); });
  } else {
    work_.notify_one();
  }
}

void Gatekeeper::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    work_.wait(lock, [this] { return !queue_.empty() || joining_; });
    --idle_;
    if (queue_.empty()) return;
    std::unique_ptr<Connection> connection = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      serve(std::move(connection));
    } catch (...) {
      // A connection that fails ends alone; the others go on.
    }
    lock.lock();
  }
}

bool Gatekeeper::answer(Connection& c, bool close) {
  std::size_t size = 0;
  bool written = false;
  {
    const HttpResponse answer = answer_(c.request_);
    const std::string_view body = answer.body_text();
    size = body.size();
    if (size >= kTrimAfterBytes) ++large_answers_;
    const Persistence persistence =
        close ? Persistence::Close : (c.request_.keep_as_asked ? Persistence::KeepAsAsked : Persistence::Keep);
    const std::string keep_alive = close ? std::string() : keep_alive_ + std::to_string(c.requests_left_);
    written = c.write_all(answer_head(answer, size, persistence, keep_alive),
                          c.request_.head.method == "HEAD" ? std::string_view() : body);
  }
  release(c);
  if (size >= kTrimAfterBytes && --large_answers_ == 0) ::malloc_trim(0);
  return written;
}

void Gatekeeper::serve(std::unique_ptr<Connection> connection) {
  Connection& c = *connection;
  while (true) {
    if (c.requests_left_ > 0) --c.requests_left_;
    // A client that has closed its side is still answered every request it sent before; the last one ends it.
    const bool last = c.closed_by_client_ && c.buffered().find_first_not_of("\r\n") == std::string_view::npos;
    const bool close = c.request_.close || c.requests_left_ == 0 || last || stopping_;
    if (!answer(c, close)) return;
    if (close) {
      linger(c);
      break;
    }
    // The next request is answered here if it comes whole soon; otherwise the gatekeeper waits for it.
    c.waiting_ = Connection::Waiting::Request;
    c.since_ = Clock::now();
    const auto until = c.since_ + limits_.keep_serving;
    Step step = advance(c);
    // A body still to come is the gatekeeper's to wait for.
    while (step == Step::Wait && c.waiting_ != Connection::Waiting::Body && !c.closed_by_client_) {
      if (!c.readable_by(std::min(until, c.deadline()))) break;
      c.receive(kReceiveChunk);
      step = advance(c);
    }
    if (step == Step::Done) return;
    if (step != Step::Ready) break;
  }
  hand_back(std::move(connection));
}

}  // namespace kova::local_control_server
