/*
 * Brings the loopback HTTP server up in a fixed order: token, listening socket, port, descriptor
 * file, shared state, gatekeeper. The kernel picks the port, so the descriptor is how a local
 * client learns both the address and the token to send. The gatekeeper gets one callback that
 * admits a request by its head and one that runs its route; both read the state that lives beside
 * it in the same Impl. A process-wide pointer remembers the bridge start_server made, so its
 * descriptor can be written again after the data folder is cleared.
 */
#include "local_control_server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "local_control_server/connection.hpp"
#include "local_control_server/panel_routes.hpp"
#include "local_control_server/request.hpp"
#include "sales_agent/secrets.hpp"
#include "support/fs.hpp"
#include "support/uuid.hpp"
#include "support/xdg.hpp"

namespace kova::local_control_server {
namespace {

constexpr std::string_view kLogPrefix = "[KOVA LOCAL CONTROL] ";

std::string errno_text(int err) { return std::strerror(err); }

std::expected<int, std::string> bind_loopback() {
  // Close-on-exec keeps the listener out of programs the application launches; an inherited copy
  // would hold the port open after the bridge has closed its own.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("Failed to bind to loopback: " + errno_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 asks the kernel for a free port, so a second running instance does not collide with
  // this one; local_port reads back which it was.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The last segment of a large answer, and the answer behind it on a kept connection, would otherwise wait for the
  // client's delayed acknowledgement, some 40 ms. Accepted connections inherit it.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, because close() may overwrite errno before the message is built.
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
    // A write may take only part of the text, so the loop goes on from `done`. An interrupted call
    // is repeated; after another failure the rest of the line is dropped.
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// The gatekeeper's callbacks refer to `state`, so it has to stay declared after it: members are
// destroyed in reverse order, and the gatekeeper must go first.
struct Bridge::Impl {
  ServerState state;
  std::unique_ptr<Gatekeeper> gatekeeper;
  std::uint16_t port = 0;
};

Bridge::Bridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// After an explicit stop() this stops the gatekeeper a second time, so Gatekeeper::stop has to
// accept repeated calls.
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
  // dump() throws on a string that is not valid UTF-8, and the token is text handed in by the
  // caller.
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
  // Done under the path's lock, so the temporary copy of another writer that holds the same lock
  // is not removed halfway through its write.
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
  // From here until the gatekeeper is given the listener, a failing step has to close it itself.
  auto port = local_port(*listener);
  if (!port) {
    ::close(*listener);
    return fail(port.error());
  }
  // The socket already listens, so a client that reads the descriptor at once waits in the
  // kernel's backlog instead of being refused.
  if (auto written = write_bridge_descriptor(*port, *token); !written) {
    ::close(*listener);
    return fail(written.error());
  }

  // Each connection holds a descriptor: the rest of the application keeps most of them whatever a flood of
  // connections does.
  ConnectionLimits limits = options.limits;
  // A quarter of the soft limit at most: with 1024 descriptors, no more than 256 connections. The
  // lower bound of 1 matters for limits below 4, where the division gives 0. An unlimited or
  // unreadable limit leaves the configured number alone.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    limits.connections = std::min<std::size_t>(limits.connections, std::max<rlim_t>(files.rlim_cur / 4, 1));
  }
  auto impl = std::make_shared<Bridge::Impl>();
  auto lock = std::make_shared<TokenLock>();
  // Set without taking the lock, as no other thread can see this object yet.
  lock->value = std::move(*token);
  impl->state = ServerState{.app = options.app,
                            .config = options.config,
                            .token = std::move(lock),
                            .panel = options.panel ? std::move(*options.panel)
                                                   : shell_panel_ops(options.app, options.config),
                            .log = log};
  impl->port = *port;
  // A reference into the heap-held Impl stays valid when the handle moves. Capturing the
  // shared_ptr instead would make a cycle through the gatekeeper, and the Impl would never be
  // freed.
  const ServerState& state = impl->state;
  impl->gatekeeper = std::make_unique<Gatekeeper>(
      *listener, limits,
      [&state](const RequestHead& head) { return admit(state, head.method, head.target, head.headers); },
      [&state](const Request& request) { return run_route(state, *request.route, request.body); },
      [log](const std::string& line) { log(std::string(kLogPrefix) + line); });
  if (options.before_serve) options.before_serve(*port);
  // Comes after everything the callbacks read has been filled in, since requests may be handled on
  // other threads from here on.
  impl->gatekeeper->start();
  log(std::string(kLogPrefix) + "Server started on 127.0.0.1:" + std::to_string(*port));
  return std::make_unique<Bridge>(impl);
}

namespace {

// The bridge start_server started, which serves for the rest of the process, and how many times the data folder
// has been cleared: a clear while the bridge starts may come after its descriptor was written.
std::mutex running_lock;
// Guarded by running_lock, like `clears`; null until start_server has finished, and after a failed
// start.
const Bridge* running = nullptr;
std::uint64_t clears = 0;

// The caller holds running_lock and has checked that `running` is not null. The token is copied
// out, so its own lock is not held during the file write.
void write_running_descriptor() {
  std::string token;
  {
    std::shared_lock token_lock(running->state().token->lock);
    token = running->state().token->value;
  }
  if (auto written = write_bridge_descriptor(running->port(), token); !written) {
    write_stderr_line(std::string(kLogPrefix) + written.error());
  }
}

}  // namespace

void start_server(framework::Host* app, core::ConfigState* config) {
  std::uint64_t clears_before = 0;
  {
    std::lock_guard lock(running_lock);
    clears_before = clears;
  }
  // Runs without running_lock, so a clear is not held up by a slow start. release() gives up
  // ownership, so the destructor, which would stop the bridge, never runs and `running` cannot
  // dangle.
  const Bridge* started = start_bridge(StartOptions{.app = app, .config = config}).release();
  std::lock_guard lock(running_lock);
  running = started;
  // If `clears` was 0 before the start and a clear came meanwhile, republish_bridge_descriptor
  // found no bridge and only counted to 1; 1 differs from 0, so the descriptor is written again
  // here.
  if (running != nullptr && clears != clears_before) write_running_descriptor();
}

void republish_bridge_descriptor() {
  std::lock_guard lock(running_lock);
  ++clears;
  if (running != nullptr) write_running_descriptor();
}

}  // namespace kova::local_control_server
