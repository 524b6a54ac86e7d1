/*
 * Runs a wexil server as a child process, talks to it over loopback HTTP and ties page session
 * keys to workspaces and sessions on it. A request for a mapping first obtains a live server, then
 * reuses ids made on that same server or creates a workspace, initialises its agent and opens a
 * session. The server slot, the child, the session map and the set of initialised workspaces have
 * separate locks; where slot and child are both held, the slot is taken first. The exit step kills
 * stored and starting servers, and needs main_loop_ended set beforehand so that no later start
 * gets through.
 */
#include "local_coding_agent/local_server.hpp"

#include "local_coding_agent/wexil.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace kova::local_coding_agent {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::strerror(err); }

// Owns one descriptor and closes it on leaving scope; a negative value means none. Copying is off
// because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The log lives in a shared temporary directory, where someone else may have planted a link, a pipe or a file of
// their own under its name before we first start a server on that port.
std::expected<int, std::string> open_server_log(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a pipe that has no reader, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. O_TRUNC is left out on purpose: the file must pass
  // the checks below before its content is touched.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return std::unexpected(std::string("it is a symbolic link"));
    // A pipe or socket without a reader refuses a non-blocking open for writing.
    if (err == ENXIO) return std::unexpected(std::string("it is not a regular file"));
    return std::unexpected(errno_text(err));
  }
  struct stat st {};
  std::string refusal;
  // The checks ask about the open descriptor, not the path, so the file examined is the very one
  // that will be written, even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    refusal = errno_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refusal = "it is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    refusal = "it belongs to another user";
  } else if (st.st_nlink != 1) {
    // With a second hard link, emptying the log would also empty the file known under the other
    // name.
    refusal = "it has other hard links";
  } else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    // The mode given to open applies only to a new file. An existing log with mode 0644 is
    // narrowed to 0600 here, and the mask 07777 also catches the set-id and sticky bits.
    refusal = errno_text(errno);
  } else if (::ftruncate(fd, 0) != 0) {
    // Only a file that passed every check is emptied, so the log starts afresh with each server on
    // this port.
    refusal = errno_text(errno);
  } else {
    // Non-blocking mode was needed for the open alone; it is cleared so that the server inherits
    // an ordinary blocking handle.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) refusal = errno_text(errno);
  }
  // Every refusal leaves through here so that the descriptor is closed; on success the caller owns
  // it.
  if (!refusal.empty()) {
    ::close(fd);
    return std::unexpected(refusal);
  }
  return fd;
}

// The body {"message": "no such session"} gives just that text; a body that is not such an object
// is returned whole.
std::string detail_of(const std::string& body) {
  auto parsed = support::parse_json_value(body);
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("message");
    if (it != parsed->end() && it->is_string()) return it->get<std::string>();
  }
  return body;
}

// A non-object, an absent key and a value of another type all read as nothing, which leaves
// callers one failure case to handle.
std::optional<std::string> text_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string reach_error(const support::HttpError& error) { return "Failed to reach the wexil server: " + error.message; }

// Returns a shared pointer so that callers can send requests without holding the slot lock, while
// the record stays alive even if the slot is emptied meanwhile.
std::shared_ptr<LocalProjectServer> current_server(core::ConfigState& state) {
  std::lock_guard lock(state.local_project_server.lock);
  return state.local_project_server.value;
}

const std::string kClosingText = "The wexil server was not started because Kova is closing.";

// Servers between their start and their place in the slot. The exit step kills these too: the process ends right
// after it, taking along the threads that still wait for them, and nothing else would ever stop them.
struct StartingServers {
  // Guards entries. The pointers do not own their processes; each is removed before its process
  // can be destroyed, and the state pointer tells whose server it is.
  std::mutex lock;
  std::vector<std::pair<const core::ConfigState*, ServerProcess*>> entries;
};

StartingServers& starting_servers() {
  // Never destroyed: a starter may still be running while the process ends.
  static auto* servers = new StartingServers;
  return *servers;
}

// Keeps a started server where the exit step finds it, until its starter has stored or dropped it.
class StartingServer {
 public:
  // main_loop_ended is read under the same lock that the exit step takes for its walk. So either
  // the exit step finds this entry, or the starter sees the flag and stays untracked.
  StartingServer(const core::ConfigState& state, ServerProcess& process) : process_(&process) {
    auto& starting = starting_servers();
    std::lock_guard lock(starting.lock);
    if (state.main_loop_ended) return;
    starting.entries.emplace_back(&state, process_);
    tracked_ = true;
  }
  StartingServer(const StartingServer&) = delete;
  StartingServer& operator=(const StartingServer&) = delete;
  ~StartingServer() { release(); }

  // False when the exit step had already run, so the server must not be used.
  bool tracked() const { return tracked_; }
  // Called before the process record can go away.
  void release() {
    // Runs again from the destructor after an explicit call; the flag makes the second run do
    // nothing.
    if (!tracked_) return;
    auto& starting = starting_servers();
    std::lock_guard lock(starting.lock);
    std::erase_if(starting.entries, [&](const auto& entry) { return entry.second == process_; });
    tracked_ = false;
  }

 private:
  ServerProcess* process_;
  bool tracked_ = false;
};

// Killing happens under the list lock, so a starter's release() has to wait and cannot free the
// process in the middle of it. Entries stay in the list for their starters to remove.
void kill_starting_servers(const core::ConfigState& state) {
  auto& starting = starting_servers();
  std::lock_guard lock(starting.lock);
  for (const auto& [owner, process] : starting.entries) {
    if (owner == &state) process->kill();
  }
}

}  // namespace

// --- the process ----------------------------------------------------------------------------------------------------

std::expected<std::optional<int>, std::string> ServerProcess::try_wait() {
  // Gives an empty optional while the child runs, its wait status once when it has ended, and an
  // error on later calls. The lock keeps reaping and killing apart, so a pid that was already
  // reaped, and may belong to another process by now, is not signalled.
  std::lock_guard lock(mutex_);
  if (gone_) return std::unexpected(std::string("the process was already reaped"));
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  // With WNOHANG, zero means that the child exists but has not ended.
  if (waited == 0) return std::optional<int>();
  if (waited < 0) {
    const int err = errno;
    // Whatever the pid is now, it is no longer a child we can account for.
    gone_ = true;
    return std::unexpected(errno_text(err));
  }
  gone_ = true;
  return std::optional<int>(status);
}

// Can be called repeatedly and does not wait for the child to end. The killed mark is set even for
// a process that is already gone, because the starter reads it to learn that its server is
// unwanted.
void ServerProcess::kill() {
  std::lock_guard lock(mutex_);
  killed_ = true;
  if (gone_) return;
  // Set before the signal is sent, so that a later try_wait() does not compete with the thread
  // below for the exit status.
  gone_ = true;
  support::kill_process_group(pid_, SIGKILL);
  // Reaps the child without holding up the caller. The pid is captured by value because this
  // object may be destroyed before the thread is done.
  std::thread([pid = pid_] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// True only after kill(), not when the server ended by itself; the health wait needs the two told
// apart for its message.
bool ServerProcess::killed() {
  std::lock_guard lock(mutex_);
  return killed_;
}

// --- the client -----------------------------------------------------------------------------------------------------

support::HttpRequest LocalProjectClient::request(std::string method, std::string_view path,
                                                 std::chrono::milliseconds timeout) const {
  support::HttpRequest req;
  req.method = std::move(method);
  req.url = base_url + std::string(path);
  req.total_timeout = timeout;
  req.connect_timeout = connect_timeout;
  // The address is on this machine, so a configured proxy must not be put in between.
  req.no_proxy = true;
  req.protocols = "http";
  req.max_body = kMaxReplyBytes;
  return req;
}

std::expected<support::HttpResponse, support::HttpError> LocalProjectClient::send(std::string method,
                                                                                  std::string_view path,
                                                                                  std::optional<std::string> json_body,
                                                                                  std::chrono::milliseconds timeout) const {
  auto req = request(std::move(method), path, timeout);
  // Requests without a body, such as init, cancel and delete, carry no content type either.
  if (json_body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(json_body);
  }
  return support::http_request(req);
}

// Takes over the process, which must not be null: the functions below use child.value without
// checking it.
LocalProjectServer::LocalProjectServer(std::unique_ptr<ServerProcess> process, std::uint16_t port_,
                                       std::string client_id_, LocalProjectClient client_)
    : port(port_), client_id(std::move(client_id_)), client(std::move(client_)) {
  child.value = std::move(process);
}

// --- small helpers --------------------------------------------------------------------------------------------------

std::string local_project_base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }

// The name depends on the port alone, so a later server on the same port reuses the file. If no
// temporary directory can be determined, /tmp is used instead of throwing.
std::filesystem::path wexil_server_log_path(std::uint16_t port) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return dir / ("kova-wexil-server-" + std::to_string(port) + ".log");
}


// Keeps an id within one path segment: "a/b" becomes "a%2Fb". Bytes are encoded one by one, so a
// two-byte UTF-8 character yields two escapes. Reading them as unsigned keeps c >> 4 between 0 and
// 15, inside kHex.
std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  // "." and ".." are unreserved yet still name other paths once a client or server normalises them.
  if (out == ".") return "%2E";
  if (out == "..") return "%2E%2E";
  return out;
}

// --- starting a server ----------------------------------------------------------------------------------------------

std::expected<std::uint16_t, std::string> find_free_local_port() {
  // Binding to port 0 lets the kernel choose a port. The socket closes on return, which frees that
  // port for the server to bind.
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::unexpected("Failed to find a free port: " + errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock.get(), 1) != 0) {
    return std::unexpected("Failed to find a free port: " + errno_text(errno));
  }
  // The chosen port has to be read back because addr still holds 0; it arrives in network byte
  // order.
  socklen_t len = sizeof addr;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected("Failed to read local port: " + errno_text(errno));
  }
  return ntohs(addr.sin_port);
}

std::expected<std::unique_ptr<ServerProcess>, std::string> spawn_wexil_server_process(std::uint16_t port) {
  const auto path = wexil_server_log_path(port);
  auto log = open_server_log(path);
  if (!log) return std::unexpected("Failed to create wexil server log at " + path.string() + ": " + log.error());
  Fd out(*log);
  // The duplicate shares the file offset of the first handle, so output through one continues
  // after output through the other instead of overwriting it. The minimum of 3 keeps it off the
  // standard descriptors.
  Fd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 3));
  if (err.get() < 0) return std::unexpected("Failed to duplicate wexil server log handle: " + errno_text(errno));

  const std::vector<std::string> argv = {local_coding_agent::resolve_wexil_binary(), "server", "--host",
                                         "tcp://127.0.0.1:" + std::to_string(port)};
  auto child = support::spawn_child(argv, {}, false, false, out.get(), err.get());
  if (!child) {
    // The empty name (KOVA_WEXIL_BIN set to "") is found nowhere either.
    if (argv.front().empty() || child.error() == errno_text(ENOENT)) {
      return std::unexpected(std::string(
          "wexil not found on PATH. Install wexil and ensure it is reachable from Kova's launch environment."));
    }
    return std::unexpected("Failed to spawn the wexil server: " + child.error());
  }
  return std::make_unique<ServerProcess>(child->pid);
}

// The time limit is checked after a probe, so at least one probe is made even with a tiny limit,
// and the wait can overrun. With a start limit of 10 s, a pause of 0.1 s and a probe limit of 2 s,
// it may give up only after about 12.1 s.
std::expected<void, std::string> wait_for_wexil_server_healthy(const LocalProjectClient& client, ServerProcess& child,
                                                               const LocalServerLimits& limits) {
  const auto started = Clock::now();
  while (true) {
    // Must come before try_wait(), which reports an error and not an exit after kill(); without
    // this check the loop would go on until the time limit.
    if (child.killed()) return std::unexpected(kClosingText);
    if (auto exited = child.try_wait(); exited && *exited) {
      return std::unexpected("wexil server exited on startup (status: " +
                             support::describe_wait_status(**exited) + ")");
    }
    // A failed connection or a non-success status just means not ready yet, and another round
    // follows.
    auto reply = support::http_request(client.request("GET", "/health", limits.probe));
    if (reply && support::is_success(reply->status)) return {};
    if (Clock::now() - started > limits.start) {
      return std::unexpected(std::string("Timed out waiting for the wexil server to start."));
    }
    std::this_thread::sleep_for(limits.pause);
  }
}

// The slot lock is held to look and to store, not during the slow start, so other users of the
// slot are not blocked. Two callers may therefore start servers at the same time; the first to
// store wins, and the other kills its own and returns the winner's.
std::expected<std::shared_ptr<LocalProjectServer>, std::string> ensure_local_project_server(
    core::ConfigState& state, const LocalServerLimits& limits) {
  {
    std::lock_guard slot(state.local_project_server.lock);
    if (auto& stored = state.local_project_server.value) {
      std::lock_guard child(stored->child.lock);
      auto exited = stored->child.value->try_wait();
      // Reuse needs a definite answer that the child still runs: a successful query with an empty
      // status.
      if (exited && !*exited) return stored;
      // Ended by itself (or beyond asking): only forgotten, there is nothing left to kill.
    }
    // Session mappings made on the old server may remain; they no longer match, because the next
    // server gets a new client id.
    state.local_project_server.value.reset();
  }
  // Spares a needless start. The check that closes the race with the exit step is made under the
  // list lock in StartingServer.
  if (state.main_loop_ended) return std::unexpected(kClosingText);

  auto port = find_free_local_port();
  if (!port) return std::unexpected(port.error());
  auto process = spawn_wexil_server_process(*port);
  if (!process) return std::unexpected(process.error());
  // Stays valid after the unique pointer is moved into the server record, since the process object
  // itself does not move.
  ServerProcess& started = **process;
  // Declared after process, so on an early return the entry is removed before the process object
  // is destroyed.
  StartingServer starting(state, started);
  if (!starting.tracked()) {
    started.kill();
    return std::unexpected(kClosingText);
  }

  LocalProjectClient client{local_project_base_url(*port), kServerConnectTimeout, limits.request, limits.control};
  if (auto healthy = wait_for_wexil_server_healthy(client, started, limits); !healthy) {
    started.kill();
    return std::unexpected(healthy.error());
  }
  // The fresh UUID identifies this server run and is what later shows whether a session mapping
  // belongs to it.
  auto server = std::make_shared<LocalProjectServer>(std::move(*process), *port, support::uuid_v4(), std::move(client));

  // Stays null when the application is closing, which is how the end of the function tells that
  // case from a lost race.
  std::shared_ptr<LocalProjectServer> winner;
  bool stored = false;
  {
    std::lock_guard slot(state.local_project_server.lock);
    // Once the exit step has emptied the slot, a server stored now would outlive the application.
    const bool closing = state.main_loop_ended || started.killed();
    if (!closing && !state.local_project_server.value) {
      state.local_project_server.value = server;
      stored = true;
    } else if (!closing) {
      winner = state.local_project_server.value;
    }
  }
  // Must be explicit: server now owns the process and is declared later than starting, so on
  // return it could be destroyed first and leave a dangling pointer in the list.
  starting.release();
  if (stored) return server;
  // Another caller's server got into the slot first, or the application is closing; ours is not needed.
  {
    std::lock_guard child(server->child.lock);
    server->child.value->kill();
  }
  if (!winner) return std::unexpected(kClosingText);
  return winner;
}

// --- replies, workspaces and sessions -------------------------------------------------------------------------------

std::expected<nlohmann::json, std::string> local_project_response_json(const support::HttpResponse& reply) {
  // An error body may hold any bytes, so it is made valid UTF-8 before it goes into the message. A
  // success status with a body that is not JSON is an error too.
  if (!support::is_success(reply.status)) {
    return std::unexpected("wexil server error (" + support::http_status_text(reply.status) + "): " +
                           detail_of(support::lossy_utf8(reply.body)));
  }
  auto parsed = support::parse_json_value(reply.body);
  if (!parsed) return std::unexpected("Failed to parse wexil response: " + parsed.error());
  return std::move(*parsed);
}

// The set belongs to the server record, so a new server starts with none initialised. The lock is
// not held during the request; two callers may both send it, and the set simply absorbs the second
// insert.
std::expected<void, std::string> ensure_local_project_agent_initialized(LocalProjectServer& server,
                                                                        const std::string& workspace_id) {
  {
    std::lock_guard lock(server.initialized_workspaces.lock);
    if (server.initialized_workspaces.value.contains(workspace_id)) return {};
  }
  auto reply = server.client.send("POST", "/workspaces/" + encode_path_segment(workspace_id) + "/agent/init",
                                  std::nullopt, server.client.request_timeout);
  if (!reply) return std::unexpected(reach_error(reply.error()));
  // Only success is remembered, so a failed initialisation is tried again on the next call.
  if (support::is_success(reply->status)) {
    std::lock_guard lock(server.initialized_workspaces.lock);
    server.initialized_workspaces.value.insert(workspace_id);
    return {};
  }
  return std::unexpected("Failed to initialize the wexil agent (" + support::http_status_text(reply->status) +
                         "): " + detail_of(support::lossy_utf8(reply->body)));
}

// The order matters: the workspace id is needed for the next two requests, and the agent is
// initialised before a session is opened. The first failure ends the sequence. Returns the
// workspace id, then the session id.
std::expected<std::pair<std::string, std::string>, std::string> create_local_project_session(
    LocalProjectServer& server, const std::string& project_path) {
  const nlohmann::json workspace_body = {{"client_id", server.client_id}, {"path", project_path}};
  auto reply = server.client.send("POST", "/workspaces", support::dump_compact(workspace_body),
                                  server.client.request_timeout);
  if (!reply) return std::unexpected(reach_error(reply.error()));
  auto workspace = local_project_response_json(*reply);
  if (!workspace) return std::unexpected(workspace.error());
  auto workspace_id = text_member(*workspace, "id");
  if (!workspace_id) return std::unexpected(std::string("wexil did not return a workspace id"));

  if (auto ready = ensure_local_project_agent_initialized(server, *workspace_id); !ready) {
    return std::unexpected(ready.error());
  }

  const nlohmann::json session_body = {{"title", "Dravik"}};
  reply = server.client.send("POST", "/workspaces/" + encode_path_segment(*workspace_id) + "/sessions",
                             support::dump_compact(session_body), server.client.request_timeout);
  if (!reply) return std::unexpected(reach_error(reply.error()));
  auto session = local_project_response_json(*reply);
  if (!session) return std::unexpected(session.error());
  auto session_id = text_member(*session, "id");
  if (!session_id) return std::unexpected(std::string("wexil did not return a session id"));
  return std::pair{std::move(*workspace_id), std::move(*session_id)};
}

// A stored mapping is reused only if both the project path and the client id match. If a key was
// mapped to /p1 and is now asked for with /p2, or the server has been restarted since, a new
// session is created and replaces the entry.
std::expected<std::pair<std::shared_ptr<LocalProjectServer>, LocalProjectSessionMapping>, std::string>
get_or_create_local_project_mapping(core::ConfigState& state, const std::string& session_key,
                                    const std::string& project_path, const LocalServerLimits& limits) {
  auto server = ensure_local_project_server(state, limits);
  if (!server) return std::unexpected(server.error());
  {
    std::lock_guard lock(state.local_project_sessions.lock);
    auto it = state.local_project_sessions.value.find(session_key);
    if (it != state.local_project_sessions.value.end() && it->second && it->second->project_path == project_path &&
        it->second->client_id == (*server)->client_id) {
      // Hands out a copy, so closing the session later does not pull the ids from under a running
      // turn.
      return std::pair{*server, *it->second};
    }
  }
  auto ids = create_local_project_session(**server, project_path);
  if (!ids) return std::unexpected(ids.error());
  // The client id comes from the server that issued these ids, not from the slot, whose server may
  // have changed during the requests.
  LocalProjectSessionMapping mapping{std::move(ids->first), std::move(ids->second), project_path, (*server)->client_id};
  {
    std::lock_guard lock(state.local_project_sessions.lock);
    state.local_project_sessions.value[session_key] = std::make_shared<LocalProjectSessionMapping>(mapping);
  }
  return std::pair{*server, std::move(mapping)};
}

// --- page commands and exit -----------------------------------------------------------------------------------------

std::expected<void, std::string> cancel_local_project_message(core::ConfigState& state, const std::string& session_key) {
  // Without a mapping or a server there is nothing to cancel, which counts as success. The mapping
  // is copied so that the request runs without the session lock.
  std::optional<LocalProjectSessionMapping> mapping;
  {
    std::lock_guard lock(state.local_project_sessions.lock);
    auto it = state.local_project_sessions.value.find(session_key);
    if (it != state.local_project_sessions.value.end() && it->second) mapping = *it->second;
  }
  if (!mapping) return {};
  auto server = current_server(state);
  if (!server) return {};
  auto reply = server->client.send("POST",
                                   "/workspaces/" + encode_path_segment(mapping->workspace_id) + "/agent/sessions/" +
                                       encode_path_segment(mapping->session_id) + "/cancel",
                                   std::nullopt, server->client.control_timeout);
  // Only a failure to get a reply is an error; the status of the reply is not examined.
  if (!reply) return std::unexpected("Failed to cancel: " + reply.error().message);
  return {};
}

// The entry goes first, so the key is free at once whatever the server answers, and its next use
// creates a new session. The delete request is best effort and its outcome is dropped.
void close_local_project_session(core::ConfigState& state, const std::string& session_key) {
  std::shared_ptr<LocalProjectSessionMapping> mapping;
  {
    std::lock_guard lock(state.local_project_sessions.lock);
    auto it = state.local_project_sessions.value.find(session_key);
    if (it == state.local_project_sessions.value.end()) return;
    // Moved out before the erase, because the ids are still needed for the request.
    mapping = std::move(it->second);
    state.local_project_sessions.value.erase(it);
  }
  auto server = current_server(state);
  if (!server || !mapping) return;
  (void)server->client.send("DELETE",
                            "/workspaces/" + encode_path_segment(mapping->workspace_id) + "/sessions/" +
                                encode_path_segment(mapping->session_id),
                            std::nullopt, server->client.control_timeout);
}

// Does not wait for the servers to end, as kill() leaves reaping to a detached thread. Holders of
// the shared pointer keep a valid record, though its process is gone.
void kill_all_local_project_sessions(core::ConfigState& state) {
  {
    std::lock_guard slot(state.local_project_server.lock);
    auto server = std::move(state.local_project_server.value);
    state.local_project_server.value.reset();
    if (server) {
      std::lock_guard child(server->child.lock);
      server->child.value->kill();
    }
  }
  // A server just stored but not yet released is in both places; the second kill() then sends no
  // signal.
  kill_starting_servers(state);
}

}  // namespace kova::local_coding_agent
