#include "local_control_server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <mutex>
#include <cerrno>
#include <cstring>

#include "local_control_server/connection.hpp"
#include "local_control_server/head.hpp"
#include "local_control_server/panel_routes.hpp"
#include "local_control_server/request.hpp"
#include "sales_agent/secrets.hpp"
#include "support/fs.hpp"
#include "support/uuid.hpp"
#include "support/xdg.hpp"

namespace kova::local_control_server {
namespace {

constexpr std::string_view kLogPrefix = "[KOVA LOCAL CONTROL] ";
// A body over the cap is still read to its end, so the client sees the 413 instead of a reset connection; past
// this much the connection is given up.
constexpr std::size_t kDrainLimit = 64u << 20;
// The handling reads these headers only, each by its first value.
constexpr const char* kHeadersRead[] = {"Authorization", "Content-Type"};

std::string errno_text(int err) { return std::strerror(err); }

// The methods the transport parses; it refuses any other before a handler could run, so the bridge answers
// those itself.
bool transport_knows(std::string_view method) {
  static constexpr std::string_view kKnown[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return std::find(std::begin(kKnown), std::end(kKnown), method) != std::end(kKnown);
}

struct Endpoint {
  std::string ip;
  int port = -1;
};

Endpoint endpoint_of(int fd, int (*name_of)(int, sockaddr*, socklen_t*)) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  Endpoint out;
  char text[INET_ADDRSTRLEN] = "";
  if (name_of(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
      ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) != nullptr) {
    out.ip = text;
    out.port = ntohs(address.sin_port);
  }
  return out;
}

// What the transport reads one request from: the head as the bridge hands it over, then the connection, within the
// body's time limit. What the transport writes goes straight to the connection, unless that limit has passed: the
// bridge then answers 408 itself.
class HandOver final : public httplib::Stream {
 public:
  HandOver(Connection& connection, std::string head, Clock::time_point body_deadline, Endpoint remote,
           Endpoint local)
      : connection_(connection),
        head_(std::move(head)),
        deadline_(body_deadline),
        remote_(std::move(remote)),
        local_(std::move(local)) {}

  bool is_readable() const override {
    return at_ < head_.size() || !connection_.buffered().empty() ||
           connection_.readable_by(std::min(deadline_, Clock::now() + connection_.limits().read));
  }
  bool is_writable() const override { return !connection_.timed_out(); }
  ssize_t read(char* out, std::size_t size) override {
    if (at_ < head_.size()) {
      const std::size_t n = std::min(size, head_.size() - at_);
      std::copy_n(head_.data() + at_, n, out);
      at_ += n;
      return static_cast<ssize_t>(n);
    }
    const ssize_t n = connection_.read(out, size, deadline_);
    if (n > 0) body_read_ += static_cast<std::uint64_t>(n);
    return n;
  }
  ssize_t write(const char* data, std::size_t size) override {
    return connection_.timed_out() ? -1 : connection_.write(data, size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_.ip;
    port = remote_.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_.ip;
    port = local_.port;
  }
  socket_t socket() const override { return connection_.fd(); }

  // How much the transport read past the head.
  std::uint64_t body_read() const { return body_read_; }

 private:
  Connection& connection_;
  const std::string head_;
  std::size_t at_ = 0;
  const Clock::time_point deadline_;
  const Endpoint remote_;
  const Endpoint local_;
  std::uint64_t body_read_ = 0;
};

// The header lines the transport acts on: the framing of the body and its coding, the connection, Expect, the
// coding of the answer. It reads no other: it refuses a line over 8 KiB, and the rest are the handling's.
constexpr std::string_view kTransportHeaders[] = {"Connection",       "Content-Length", "Transfer-Encoding",
                                                  "Content-Encoding", "Content-Type",   "Expect",
                                                  "Accept-Encoding"};

// The head the transport reads: the request line with "/" for its target, which the transport would refuse when
// long and which take_as_sent() puts back, then the header lines it acts on.
std::string head_for_transport(const RequestHead& head) {
  std::string out = head.method + " / " + head.version + "\r\n";
  for (const auto& [name, value] : head.headers) {
    if (std::any_of(std::begin(kTransportHeaders), std::end(kTransportHeaders),
                    [&name](std::string_view wanted) { return iequals(name, wanted); })) {
      out += name + ": " + value + "\r\n";
    }
  }
  return out + "\r\n";
}

// The transport decodes percent escapes in header values and its getters stop at a NUL: the handling reads the
// target and its headers as they were sent.
void take_as_sent(httplib::Request& req, const RequestHead& head) {
  req.target = head.target;
  for (const char* name : kHeadersRead) {
    req.headers.erase(name);
    for (const auto& [key, value] : head.headers) {
      if (iequals(key, name)) req.headers.emplace(name, value);
    }
  }
}

// The transport, used for what it does once the head is known to be sound: it reads the head again (with "/" for
// its target), frames and reads the body, routes, and writes the answer.
class Transport final : public httplib::Server {
 public:
  explicit Transport(const ConnectionLimits& limits) {
    set_keep_alive_max_count(limits.requests);
    set_keep_alive_timeout(std::max<time_t>(1, std::chrono::ceil<std::chrono::seconds>(limits.keep_alive).count()));
  }
  using httplib::Server::process_request;
};

// Answers the request whose head starts the connection's buffer, either through the transport or, for what the
// transport would refuse before the handling runs, itself.
AfterAnswer answer_request(Transport& transport, const ServerState& state, Connection& connection) {
  const std::string_view sent = connection.buffered().substr(0, connection.head_scan().length);
  auto head = parse_head(sent);
  std::string handed = head ? head_for_transport(*head) : std::string();
  connection.take_head();
  if (!head) {
    connection.write_all(closing_answer(empty_response(400)));
    return AfterAnswer::Close;
  }
  if (!transport_knows(head->method)) {
    // No route serves such a method, so its answer never needs the body.
    connection.write_all(
        closing_answer(handle_request(state, HttpRequest{head->method, head->target, std::move(head->headers), {}})));
    return AfterAnswer::Close;
  }

  const std::uint64_t length = head->content_length.value_or(0);
  // A chunked body cannot be passed over unread, and the handling gives up on a body past the drain limit.
  const bool close = connection.requests_left == 0 || head->transfer_encoding || length > kDrainLimit;
  const auto body_deadline =
      Clock::now() + body_time(connection.limits(), head->transfer_encoding ? std::nullopt : head->content_length);
  const int fd = connection.fd();
  HandOver stream(connection, std::move(handed), body_deadline, endpoint_of(fd, ::getpeername),
                  endpoint_of(fd, ::getsockname));
  bool closed = false;
  const bool written =
      transport.process_request(stream, close, closed, [&head](httplib::Request& req) { take_as_sent(req, *head); });
  if (connection.timed_out()) {
    connection.write_all(closing_answer(empty_response(408)));
    return AfterAnswer::Close;
  }
  if (!written || close || closed) return AfterAnswer::Close;
  // A refused request's body, and that of a route that reads none, passes while the gatekeeper waits.
  if (stream.body_read() < length) connection.skip(length - stream.body_read(), body_deadline);
  return AfterAnswer::NextRequest;
}

// The handling reads these headers only, each by its first value; copying just them keeps a request cheap.
Headers headers_of(const httplib::Request& req) {
  Headers headers;
  for (const char* name : kHeadersRead) {
    const auto found = req.headers.equal_range(name);
    if (found.first != found.second) headers.emplace_back(name, found.first->second);
  }
  return headers;
}

// A request without Content-Length and without chunked framing has no body; asking the transport's reader for
// one would wait for the connection to close.
bool has_framed_body(const httplib::Request& req) {
  return req.has_header("Content-Length") ||
         ::strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
}

// Reads the body whatever its framing, keeping at most kMaxBodyBytes of it.
Body read_body(const httplib::Request& req, const httplib::ContentReader& reader) {
  Body body;
  if (!has_framed_body(req)) return body;
  std::size_t seen = 0;
  const bool whole = reader([&](const char* data, std::size_t size) {
    seen += size;
    if (!body.over_limit) {
      if (body.text.size() + size <= kMaxBodyBytes) {
        body.text.append(data, size);
      } else {
        body.over_limit = true;
        std::string().swap(body.text);
      }
    }
    return seen <= kDrainLimit;
  });
  if (!whole && !body.over_limit) body.unreadable = true;
  return body;
}

void put(HttpResponse answer, httplib::Response& res) {
  res.status = answer.status;
  if (!answer.allow.empty()) res.set_header("Allow", answer.allow);
  if (!answer.content_type.empty()) res.set_header("Content-Type", answer.content_type);
  res.body = std::move(answer.body);
}

void install_handlers(httplib::Server& server, const ServerState& state) {
  // Only a route that reads a body record waits for the body; every other answer goes out at once, and the
  // gatekeeper passes over a body that nothing reads.
  server.set_pre_routing_handler([&state](const httplib::Request& req, httplib::Response& res) {
    Admission admission = admit(state, req.method, req.target, headers_of(req));
    if (!admission.answer && admission.route->body != nullptr) return httplib::Server::HandlerResponse::Unhandled;
    put(admission.answer ? std::move(*admission.answer) : run_route(state, *admission.route, Body{}), res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // The transport sees "/" for every target. Every route with a body record is a POST route.
  server.Post("/", [&state](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    Admission admission = admit(state, req.method, req.target, headers_of(req));
    put(admission.answer ? std::move(*admission.answer) : run_route(state, *admission.route, read_body(req, reader)),
        res);
  });
}

std::expected<int, std::string> bind_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("Failed to bind to loopback: " + errno_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The transport writes an answer's head and body separately; without this the body waits for the client's
  // delayed acknowledgement, some 40 ms a request. Accepted connections inherit it.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected("Failed to bind to loopback: " + errno_text(err));
  }
  return fd;
}

std::expected<std::uint16_t, std::string> local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected("Failed to get local address: " + errno_text(errno));
  }
  return ntohs(address.sin_port);
}

std::string new_token() { return support::uuid_v4() + "-" + support::uuid_v4() + "-" + support::uuid_v4(); }

// One write per line, so lines of threads logging at once never interleave.
void write_stderr_line(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

struct Bridge::Impl {
  explicit Impl(const ConnectionLimits& limits) : transport(limits) {}
  ServerState state;
  Transport transport;
  std::unique_ptr<Gatekeeper> gatekeeper;
  std::uint16_t port = 0;
};

Bridge::Bridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Bridge::~Bridge() { stop(); }

std::uint16_t Bridge::port() const { return impl_->port; }
const ServerState& Bridge::state() const { return impl_->state; }

void Bridge::stop() { impl_->gatekeeper->stop(); }

std::expected<std::string, std::string> get_or_create_token() {
  auto path = sales_agent::secrets::secrets_file_path();
  if (!path) return std::unexpected(path.error());
  return sales_agent::secrets::get_or_create_secret_in(*path, kTokenKey, new_token);
}

std::expected<std::filesystem::path, std::string> bridge_descriptor_path() {
  auto dir = support::app_data_dir(support::kAppDirName);
  if (!dir) return std::unexpected(std::string("Could not determine local data directory"));
  return *dir / "kova-desktop-bridge.json";
}

std::expected<void, std::string> write_bridge_descriptor(std::uint16_t port, std::string_view token) {
  auto path = bridge_descriptor_path();
  if (!path) return std::unexpected(path.error());
  if (auto made = support::make_private_dirs(path->parent_path()); !made)
    return std::unexpected("Failed to create data directory: " + made.error());
  std::string text;
  try {
    const nlohmann::json descriptor = {{"base_url", "http://127.0.0.1:" + std::to_string(port)},
                                       {"bridge_version", 1},
                                       {"port", port},
                                       {"token", token},
                                       {"tools_path", "/kova-bridge/tools"}};
    text = descriptor.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("JSON error: ") + e.what());
  }
  // A start killed between writing the temporary copy and renaming it left the token in a hidden file that
  // nothing else would ever remove.
  std::lock_guard lock(support::path_lock(*path));
  support::remove_stale_temporaries(*path);
  if (auto written = support::atomic_write(*path, text, 0600); !written) {
    return std::unexpected("Failed to write bridge descriptor: " + written.error());
  }
  return {};
}

std::unique_ptr<Bridge> start_bridge(StartOptions options) {
  std::function<void(const std::string&)> log = options.log ? options.log : write_stderr_line;
  auto fail = [&](const std::string& error) -> std::unique_ptr<Bridge> {
    log(std::string(kLogPrefix) + "Failed to start server: " + error);
    return nullptr;
  };

  auto token = get_or_create_token();
  if (!token) return fail(token.error());
  auto listener = bind_loopback();
  if (!listener) return fail(listener.error());
  auto port = local_port(*listener);
  if (!port) {
    ::close(*listener);
    return fail(port.error());
  }
  if (auto written = write_bridge_descriptor(*port, *token); !written) {
    ::close(*listener);
    return fail(written.error());
  }

  // Each connection holds a descriptor: the rest of the application keeps most of them whatever a flood of
  // connections does.
  ConnectionLimits limits = options.limits;
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    limits.connections = std::min<std::size_t>(limits.connections, std::max<rlim_t>(files.rlim_cur / 4, 1));
  }
  auto impl = std::make_shared<Bridge::Impl>(limits);
  auto lock = std::make_shared<TokenLock>();
  lock->value = std::move(*token);
  impl->state = ServerState{.app = options.app,
                            .config = options.config,
                            .token = std::move(lock),
                            .panel = options.panel ? std::move(*options.panel)
                                                   : shell_panel_ops(options.app, options.config),
                            .log = log};
  impl->port = *port;
  install_handlers(impl->transport, impl->state);
  Bridge::Impl& parts = *impl;
  impl->gatekeeper = std::make_unique<Gatekeeper>(
      *listener, limits,
      [&parts](Connection& connection) { return answer_request(parts.transport, parts.state, connection); },
      [log](const std::string& line) { log(std::string(kLogPrefix) + line); });
  if (options.before_serve) options.before_serve(*port);
  impl->gatekeeper->start();
  log(std::string(kLogPrefix) + "Server started on 127.0.0.1:" + std::to_string(*port));
  return std::make_unique<Bridge>(impl);
}

void start_server(framework::Host* app, core::ConfigState* config) {
  // The bridge serves for the rest of the process.
  [[maybe_unused]] Bridge* running = start_bridge(StartOptions{.app = app, .config = config}).release();
}

}  // namespace kova::local_control_server
