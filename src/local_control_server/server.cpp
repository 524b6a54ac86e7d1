#include "local_control_server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

#include "framework/tasks.hpp"
#include "local_control_server/panel_routes.hpp"
#include "local_control_server/request.hpp"
#include "sales_agent/secrets.hpp"
#include "support/fs.hpp"
#include "support/uuid.hpp"
#include "support/xdg.hpp"

namespace kova::local_control_server {
namespace {

constexpr std::string_view kLogPrefix = "[KOVA LOCAL CONTROL] ";
// A refused or over-long body is still read to its end, so the client sees the answer instead of a reset
// connection; past this much the connection is given up.
constexpr std::size_t kDrainLimit = 64u << 20;
// Matching a path against the transport's catch-all pattern recurses once per byte; no route is longer than this,
// so a longer path is refused before that matching.
constexpr std::size_t kMaxMatchedPath = 1024;

std::string errno_text(int err) { return std::strerror(err); }

// The transport, serving a listener we bound ourselves so that a failed bind reports its cause.
class LoopbackServer : public httplib::Server {
 public:
  void adopt_listener(int fd) { svr_sock_ = fd; }
};

// One task per connection on the framework's runtime, which grows as connections stay open, so idle or slow
// clients never hold up the others. shutdown() waits for the connections still being served.
class RuntimeTaskQueue final : public httplib::TaskQueue {
 public:
  explicit RuntimeTaskQueue(framework::TaskRuntime& runtime) : runtime_(runtime), count_(std::make_shared<Count>()) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(count_->mutex);
      ++count_->active;
    }
    runtime_.spawn([count = count_, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(count->mutex);
      if (--count->active == 0) count->idle.notify_all();
    });
  }

  void shutdown() override {
    std::unique_lock lock(count_->mutex);
    count_->idle.wait(lock, [this] { return count_->active == 0; });
  }

 private:
  struct Count {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t active = 0;
  };
  framework::TaskRuntime& runtime_;
  std::shared_ptr<Count> count_;
};

// The handling reads these two headers only, each by its first value; copying just them keeps a request cheap.
Headers headers_of(const httplib::Request& req) {
  Headers headers;
  for (const char* name : {"Authorization", "Content-Type"}) {
    if (req.has_header(name)) headers.emplace_back(name, req.get_header_value(name));
  }
  return headers;
}

// The methods for which the transport reads a body, and hands us its reader instead.
bool carries_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// A request without Content-Length and without chunked framing has no body; asking the transport's reader for
// one would wait for the connection to close.
bool has_framed_body(const httplib::Request& req) {
  return req.has_header("Content-Length") ||
         ::strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
}

// Reads the body whatever its framing, keeping at most kMaxBodyBytes of it (none when `keep` is false).
Body read_body(const httplib::Request& req, const httplib::ContentReader& reader, bool keep) {
  Body body;
  if (!has_framed_body(req)) return body;
  std::size_t seen = 0;
  const bool whole = reader([&](const char* data, std::size_t size) {
    seen += size;
    if (keep && !body.over_limit) {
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

HttpResponse answer_without_body(const ServerState& state, const httplib::Request& req) {
  Admission admission = admit(state, req.method, req.target, headers_of(req));
  if (admission.answer) return std::move(*admission.answer);
  return run_route(state, *admission.route, Body{});
}

void install_handlers(LoopbackServer& server, const ServerState& state) {
  server.set_pre_routing_handler([&state](const httplib::Request& req, httplib::Response& res) {
    // The transport would cut a whole answer down to a requested byte range; the bridge answers whole.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (carries_body(req.method) && req.path.size() <= kMaxMatchedPath) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    put(answer_without_body(state, req), res);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto with_body = [&state](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    Admission admission = admit(state, req.method, req.target, headers_of(req));
    const bool reads_record = !admission.answer && admission.route->body != nullptr;
    Body body = read_body(req, reader, reads_record);
    put(admission.answer ? std::move(*admission.answer) : run_route(state, *admission.route, body), res);
  };
  // A pattern that matches every path, line breaks included.
  const std::string any = "[\\s\\S]*";
  server.Post(any, with_body);
  server.Put(any, with_body);
  server.Patch(any, with_body);
  server.Delete(any, with_body);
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
  LoopbackServer server;
  ServerState state;
  std::uint16_t port = 0;
  std::promise<void> served;
  std::shared_future<void> done = served.get_future().share();
};

Bridge::Bridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Bridge::~Bridge() = default;

std::uint16_t Bridge::port() const { return impl_->port; }
const ServerState& Bridge::state() const { return impl_->state; }

void Bridge::stop() {
  // The transport ignores a stop that comes before its loop runs.
  while (!impl_->server.is_running() &&
         impl_->done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  impl_->server.stop();
  impl_->done.wait();
}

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

  auto impl = std::make_shared<Bridge::Impl>();
  auto lock = std::make_shared<TokenLock>();
  lock->value = std::move(*token);
  impl->state = ServerState{.app = options.app,
                            .config = options.config,
                            .token = std::move(lock),
                            .panel = options.panel ? std::move(*options.panel)
                                                   : shell_panel_ops(options.app, options.config),
                            .log = log};
  impl->port = *port;
  framework::TaskRuntime& runtime = options.runtime ? *options.runtime : framework::TaskRuntime::global();
  impl->server.new_task_queue = [&runtime] { return new RuntimeTaskQueue(runtime); };
  impl->server.set_keep_alive_timeout(options.limits.keep_alive.count());
  impl->server.set_read_timeout(options.limits.read.count());
  impl->server.set_write_timeout(options.limits.write.count());
  install_handlers(impl->server, impl->state);
  impl->server.adopt_listener(*listener);
  if (options.before_serve) options.before_serve(*port);

  framework::TaskRuntime::spawn_dedicated([impl, log] {
    errno = 0;
    if (!impl->server.listen_after_bind()) {
      const int err = errno;
      log(std::string(kLogPrefix) + "Server error: accepting connections failed: " +
          (err != 0 ? errno_text(err) : std::string("unknown error")));
    }
    impl->served.set_value();
  });
  log(std::string(kLogPrefix) + "Server started on 127.0.0.1:" + std::to_string(*port));
  return std::make_unique<Bridge>(impl);
}

void start_server(framework::Host* app, core::ConfigState* config) {
  start_bridge(StartOptions{.app = app, .config = config});
}

}  // namespace kova::local_control_server
