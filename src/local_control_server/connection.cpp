#include "local_control_server/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "local_control_server/request.hpp"

namespace kova::local_control_server {
namespace {

// Buffered bytes before this point are dropped once this many have been consumed.
constexpr std::size_t kCompactAfter = 16u << 10;
constexpr std::size_t kReceiveChunk = 16u << 10;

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

const char* reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    default: return "";
  }
}

}  // namespace

std::chrono::milliseconds body_time(const ConnectionLimits& limits, std::optional<std::uint64_t> length) {
  const std::uint64_t bytes = std::min<std::uint64_t>(length.value_or(kMaxBodyBytes), kMaxBodyBytes);
  return limits.body +
         std::chrono::milliseconds(limits.body_per_mib.count() * static_cast<long long>(bytes) / (1 << 20));
}

std::string closing_answer(const HttpResponse& answer) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_phrase(answer.status) + "\r\n";
  if (!answer.allow.empty()) out += "Allow: " + answer.allow + "\r\n";
  if (!answer.content_type.empty()) out += "Content-Type: " + answer.content_type + "\r\n";
  out += "Connection: close\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n";
  return out + answer.body;
}

// --- one connection -----------------------------------------------------------------------------------------------

Connection::Connection(int fd, const ConnectionLimits& limits, std::function<void()> on_close)
    : fd_(fd), limits_(limits), on_close_(std::move(on_close)) {
  requests_left = limits.requests;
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

void Connection::take_head() {
  consume(scan_.length);
  scan_ = {};
}

Connection::Got Connection::receive() {
  char chunk[kReceiveChunk];
  while (true) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      last_byte_ = Clock::now();
      return Got::Data;
    }
    if (n == 0) return Got::Closed;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Got::Nothing : Got::Closed;
  }
}

bool Connection::readable_by(Clock::time_point deadline) const { return poll_until(fd_, POLLIN, deadline); }

ssize_t Connection::read(char* out, std::size_t size, Clock::time_point deadline) {
  if (size == 0) return 0;
  if (!buffered().empty()) {
    const std::size_t n = std::min(size, buffered().size());
    std::copy_n(buffered().data(), n, out);
    consume(n);
    return static_cast<ssize_t>(n);
  }
  while (true) {
    const ssize_t n = ::recv(fd_, out, size, MSG_DONTWAIT);
    if (n > 0) return n;
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!readable_by(std::min(deadline, Clock::now() + limits_.read))) {
      timed_out_ = true;
      return -1;
    }
  }
}

ssize_t Connection::write(const char* data, std::size_t size) {
  if (size == 0) return 0;
  const auto deadline = Clock::now() + limits_.write;
  while (true) {
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!poll_until(fd_, POLLOUT, deadline)) return -1;
  }
}

bool Connection::write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Connection::skip(std::uint64_t bytes, Clock::time_point deadline) {
  waiting_ = Waiting::Body;
  skip_left_ = bytes;
  skip_until_ = deadline;
  since_ = last_byte_ = Clock::now();
}

void Connection::close_after_answer() {
  ::shutdown(fd_, SHUT_WR);
  waiting_ = Waiting::Close;
  since_ = Clock::now();
  drained_ = buffered().size();
  consume(buffered().size());
}

Clock::time_point Connection::deadline() const {
  switch (waiting_) {
    case Waiting::Request:
      return since_ + limits_.keep_alive;
    case Waiting::Head:
      return std::min(since_ + limits_.head, last_byte_ + limits_.read);
    case Waiting::Body:
      return std::min(skip_until_, last_byte_ + limits_.read);
    case Waiting::Close:
      break;
  }
  return since_ + limits_.linger;
}

// --- the gatekeeper -----------------------------------------------------------------------------------------------

Gatekeeper::Gatekeeper(int listener, ConnectionLimits limits, Answerer answer,
                       std::function<void(const std::string&)> log)
    : listener_(listener),
      limits_(limits),
      answer_(std::move(answer)),
      log_(std::move(log)),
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
  while (!stopping_) {
    take_handed_back();
    const auto now = Clock::now();
    for (auto& connection : waiting_) expire(connection, now);
    std::erase(waiting_, nullptr);

    const bool accepting = listener_ >= 0 && open_ < limits_.connections && now >= accept_again_;
    Clock::time_point next = Clock::time_point::max();
    if (listener_ >= 0 && now < accept_again_) next = accept_again_;
    fds.assign({pollfd{wake_fd_, POLLIN, 0}});
    if (accepting) fds.push_back(pollfd{listener_, POLLIN, 0});
    const std::size_t first = fds.size();
    for (const auto& connection : waiting_) {
      fds.push_back(pollfd{connection->fd(), POLLIN, 0});
      next = std::min(next, connection->deadline());
    }
    const int timeout = next == Clock::time_point::max() ? -1 : std::max(milliseconds_until(next), 1);
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      log_("Server error: waiting for connections failed: " + std::string(std::strerror(errno)));
      break;
    }
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    for (std::size_t i = first; i < fds.size(); ++i) {
      auto& connection = waiting_[i - first];
      if (fds[i].revents == 0) continue;
      if (connection->receive() == Connection::Got::Closed) {
        connection.reset();
      } else {
        examine(connection);
      }
    }
    std::erase(waiting_, nullptr);
    if (accepting && fds[1].revents != 0) accept_all();
  }
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  waiting_.clear();
}

void Gatekeeper::accept_all() {
  while (open_ < limits_.connections) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        accept_again_ = Clock::now() + kAcceptPause;
        return;
      }
      log_("Server error: accepting connections failed: " + std::string(std::strerror(err)));
      ::close(listener_);
      listener_ = -1;
      return;
    }
    ++open_;
    auto connection = std::make_unique<Connection>(fd, limits_, [this] {
      // A place freed while the listener was left out of the wait: the gatekeeper takes it up again.
      if (open_.fetch_sub(1) == limits_.connections) wake();
    });
    // A client usually sends its request right behind the connection.
    if (connection->receive() == Connection::Got::Closed) continue;
    examine(connection);
    if (connection) waiting_.push_back(std::move(connection));
  }
}

void Gatekeeper::examine(std::unique_ptr<Connection>& connection) {
  Connection& c = *connection;
  switch (c.waiting_) {
    case Connection::Waiting::Close:
      c.drained_ += c.buffered().size();
      c.consume(c.buffered().size());
      if (c.drained_ > limits_.head_size.bytes) connection.reset();
      return;
    case Connection::Waiting::Body: {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(c.skip_left_, c.buffered().size()));
      c.consume(n);
      c.skip_left_ -= n;
      if (c.skip_left_ > 0) return;
      c.waiting_ = Connection::Waiting::Request;
      c.since_ = Clock::now();
      [[fallthrough]];
    }
    case Connection::Waiting::Request:
      if (c.buffered().empty()) return;
      c.waiting_ = Connection::Waiting::Head;
      c.since_ = Clock::now();
      [[fallthrough]];
    case Connection::Waiting::Head:
      break;
  }
  c.scan_ = scan_head(c.buffered(), limits_.head_size, c.scan_);
  switch (c.scan_.state) {
    case HeadScan::State::Complete:
      submit(std::move(connection));
      return;
    case HeadScan::State::TooLarge:
      refuse(c, 431);
      return;
    case HeadScan::State::Malformed:
      refuse(c, 400);
      return;
    case HeadScan::State::Incomplete:
      return;
  }
}

void Gatekeeper::refuse(Connection& connection, int status) {
  // A client that will not even take a few bytes gets nothing.
  const std::string answer = closing_answer(empty_response(status));
  [[maybe_unused]] const ssize_t n = ::send(connection.fd(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  connection.close_after_answer();
}

void Gatekeeper::expire(std::unique_ptr<Connection>& connection, Clock::time_point now) {
  if (now < connection->deadline()) return;
  if (connection->waiting_ == Connection::Waiting::Head) {
    refuse(*connection, 408);
  } else {
    connection.reset();
  }
}

void Gatekeeper::take_handed_back() {
  std::vector<std::unique_ptr<Connection>> back;
  {
    std::lock_guard lock(mutex_);
    back.swap(handed_back_);
  }
  for (auto& connection : back) {
    examine(connection);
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

void Gatekeeper::serve(std::unique_ptr<Connection> connection) {
  Connection& c = *connection;
  while (true) {
    if (c.requests_left > 0) --c.requests_left;
    if (answer_(c) == AfterAnswer::Close) {
      c.close_after_answer();
      hand_back(std::move(connection));
      return;
    }
    if (c.waiting_ == Connection::Waiting::Body || stopping_) break;
    // The next request is answered here if its head comes whole soon; otherwise the gatekeeper waits for it.
    c.waiting_ = Connection::Waiting::Request;
    c.since_ = Clock::now();
    const auto until = c.since_ + limits_.keep_serving;
    while (true) {
      if (!c.buffered().empty()) {
        if (c.waiting_ == Connection::Waiting::Request) {
          c.waiting_ = Connection::Waiting::Head;
          c.since_ = Clock::now();
        }
        c.scan_ = scan_head(c.buffered(), limits_.head_size, c.scan_);
        if (c.scan_.state != HeadScan::State::Incomplete) break;
      }
      if (!c.readable_by(std::min(until, c.deadline()))) break;
      if (c.receive() == Connection::Got::Closed) return;
    }
    if (c.scan_.state != HeadScan::State::Complete) break;
  }
  hand_back(std::move(connection));
}

}  // namespace kova::local_control_server
