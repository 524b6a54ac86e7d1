// The packs route, the local CRM's health wait and the sales agent, each beside the bare work it stands on, timed in
// alternating rounds so that a change in the machine's load falls on both alike:
//   - POST /install-pack "social" through the bridge, beside two support::run_process calls of the same stand-in;
//   - from the moment the CRM's health turns 204 to the install's return, beside one pause plus one request;
//   - sales_agent_run_once, beside one get_secret_in plus the same two requests sent bare.
// Usage: business_tools_bench [ROUNDS]   (default 25; other arguments, such as Google Benchmark flags, are ignored)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "local_control_server/packs.hpp"
#include "local_control_server/server.hpp"
#include "local_crm/launcher.hpp"
#include "sales_agent/runner.hpp"
#include "sales_agent/secrets.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/secret_store.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kova;
using bench::Clock;
using bench::ms_since;

// Keeps the fraction that a cast to whole milliseconds would cut off: 1,500 microseconds become
// 1.5.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy and picks the nearest rank, without interpolating. It needs at least one
// value, as size() - 1 would wrap on an empty list. For 25 values p 0.5 picks index 12; for 12
// values p 0.99 gives 10.89 + 0.5, cut to index 11, so the p99 is then simply the largest sample.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[at];
}

// Divides one percentile by the other rather than averaging the ratios of single rounds, so one
// slow round on either side hardly moves a p50. A missed target is only printed.
void report(const char* what, const char* statistic, double p, const std::vector<double>& ours,
            const std::vector<double>& bare, double target) {
  const double a = percentile(ours, p);
  const double b = percentile(bare, p);
  std::printf("  %-58s %s %8.2f ms  bare %8.2f ms  ratio %.3f (target <= %.2f)%s\n", what, statistic, a, b, a / b,
              target, a / b <= target ? "" : "  MISSED");
}

// One request on its own connection, read to the end; the status, or 0.
int post(std::uint16_t port, const std::string& target, const std::string& token, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return 0;
  }
  // "Connection: close" asks the server to end the stream after its answer, and that end is what
  // stops the read loop below. Content-Length counts bytes, as size() does.
  const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n" +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // The status starts at offset 9, right after "HTTP/1.1 ", and atoi stops at the space behind it.
  // An answer too short to hold three digits counts as 0.
  return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
}

// A loopback server on a thread of its own.
struct Served {
  httplib::Server server;
  std::uint16_t port = 0;
  std::thread thread;
  // Binds on the caller's thread, so `port` is set by the time this returns and can go straight
  // into a URL. Handlers are registered before the call, while no other thread uses the server.
  void start() {
    port = static_cast<std::uint16_t>(server.bind_to_any_port("127.0.0.1"));
    // The socket listens once bound; connections made before the loop runs wait in its backlog.
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  // The stop has to come before the join, because the thread stays in its listen loop until told
  // to end. If start() was never called there is nothing to join.
  ~Served() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
};

// Times the whole route over a loopback connection, then the two compose commands run directly,
// once each per round. Both sides run once beforehand without being counted, so first-use costs
// stay out of the figures.
void bench_pack_route(const fs::path& root, int rounds) {
  auto bridge = local_control_server::start_bridge({.log = [](const std::string&) {}});
  if (!bridge) {
    std::printf("  the bridge did not start\n");
    return;
  }
  const std::string token = bridge->state().token->value;
  const auto compose = [&](const char* file) {
    return std::vector<std::string>{"docker", "compose", "-f", (root / "compose" / file).string(), "up", "-d"};
  };
  const auto bare = [&] {
    for (const char* file : {"docker-compose.postiz.yml", "docker-compose.kitsune.yml"}) {
      // Uses the time limit and output cap that the packs code itself defines, so both sides run
      // the commands under the same bounds.
      auto run = support::run_process(compose(file), {}, local_control_server::kComposeRunLimit,
                                      local_control_server::kComposeOutputCap);
      if (!run || run->exit_code != 0) return false;
    }
    return true;
  };
  const auto route = [&] { return post(bridge->port(), "/install-pack", token, R"({"pack_name":"social"})") == 200; };
  bare();
  route();
  std::vector<double> ours, plain;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    // A failed round is reported but its time still enters the samples, so figures printed under
    // such a line are not to be relied on.
    if (!route()) std::printf("  the route failed\n");
    ours.push_back(ms_since(start));
    start = Clock::now();
    if (!bare()) std::printf("  the bare runs failed\n");
    plain.push_back(ms_since(start));
  }
  report("POST /install-pack social, two compose runs", "p50", 0.5, ours, plain, 1.2);
  bridge->stop();
}

// In each round a helper thread turns the health answer from 503 to 204 while the install is
// waiting. Only the time from that change to the install's return is measured, not the waiting
// before it.
void bench_crm_health(int rounds) {
  Served health;
  // Holds the clock's raw tick count from which the server is healthy; the maximum value means not
  // yet. It is atomic because the flipper thread writes it while the server's threads read it.
  std::atomic<std::int64_t> healthy_from{INT64_MAX};
  health.server.Get("/healthz", [&](const httplib::Request&, httplib::Response& res) {
    res.status = Clock::now().time_since_epoch().count() >= healthy_from.load() ? 204 : 503;
  });
  health.start();
  local_crm::launcher::LocalCrmLimits limits;
  limits.health_url = "http://127.0.0.1:" + std::to_string(health.port) + "/healthz";

  const auto one_request = [&] {
    support::HttpRequest request;
    request.url = limits.health_url;
    // Keeps a proxy configured on the machine from being used for this loopback request.
    request.no_proxy = true;
    request.total_timeout = limits.request_timeout;
    const auto start = Clock::now();
    (void)support::http_request(request);
    return ms_since(start);
  };
  // The fixed seed gives the same sequence of offsets on every run, so two runs can be compared.
  std::mt19937 random(7);
  // Spreading the change over one full pause samples all positions within the polling cycle, not
  // just a lucky or unlucky one. An offset of 120 puts it 520 ms after the start.
  std::uniform_int_distribution<int> offset_ms(0, static_cast<int>(limits.pause.count()));
  std::vector<double> ours, plain;
  for (int i = 0; i < rounds; ++i) {
    // Has to be reset before the install starts; the previous round's time has already passed and
    // would make the server healthy at once.
    healthy_from = INT64_MAX;
    const auto start = Clock::now();
    const auto flip = start + std::chrono::milliseconds(400 + offset_ms(random));
    std::thread flipper([&] {
      std::this_thread::sleep_until(flip);
      // Records when the thread really woke rather than the planned moment, so a late wake-up is
      // not charged to the install.
      healthy_from = Clock::now().time_since_epoch().count();
    });
    auto installed = local_crm::launcher::local_crm_install_and_start(limits);
    // Taken before the join, so waiting for the flipper thread is not counted.
    const auto done = Clock::now();
    flipper.join();
    if (!installed) std::printf("  the install failed: %s\n", installed.error().c_str());
    ours.push_back(ms(done - Clock::time_point(Clock::duration(healthy_from.load()))));
    // The longest wait polling should need: a check that just missed the change sits out one pause
    // and then sends one more request.
    plain.push_back(ms(limits.pause) + one_request());
  }
  report("local CRM: health 204 to the install's return", "p99", 0.99, ours, plain, 1.1);
}

// Points the agent at a local server with fixed answers, then compares a full run with one read of
// the stored token and the same two requests.
void bench_sales_agent(const fs::path& store, int rounds) {
  Served hosted;
  hosted.server.Post("/api/affiliate/join", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"referral_url":"https://kova.cloud/join?ref=bench"})", "application/json");
  });
  hosted.server.Post("/chat/send-chat-message", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"answer":"Hello, a short draft."})", "application/json");
  });
  hosted.start();
  // The port is known only after start(). The agent's run takes no arguments, so the address
  // reaches it through the environment.
  const std::string base = "http://127.0.0.1:" + std::to_string(hosted.port);
  ::setenv("KOVA_SALES_AGENT_CLOUD_URL", base.c_str(), 1);
  const std::string chat_body = sales_agent::runner::send_chat_message_request(
      sales_agent::runner::build_prompt("https://kova.cloud/join?ref=bench"));

  const auto bare = [&] {
    auto pat = sales_agent::secrets::get_secret_in(store, "pat");
    // Two checks: the read itself may fail, or it may succeed and find no such secret.
    if (!pat || !*pat) return false;
    support::HttpRequest referral;
    referral.method = "POST";
    referral.url = base + "/api/affiliate/join";
    referral.headers = {{"Authorization", "Bearer " + **pat}};
    // Copies the method and the Authorization header; the content type and body are added to the
    // copy alone.
    support::HttpRequest chat = referral;
    chat.url = base + "/chat/send-chat-message";
    chat.headers.emplace_back("Content-Type", "application/json");
    chat.body = chat_body;
    auto first = support::http_request(referral);
    auto second = support::http_request(chat);
    return first && second && first->status == 200 && second->status == 200;
  };
  const auto ours_once = [] { return sales_agent::runner::sales_agent_run_once().has_value(); };
  bare();
  ours_once();
  std::vector<double> ours, plain;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    if (!ours_once()) std::printf("  the run failed\n");
    ours.push_back(ms_since(start));
    start = Clock::now();
    if (!bare()) std::printf("  the bare requests failed\n");
    plain.push_back(ms_since(start));
  }
  report("sales_agent_run_once", "p50", 0.5, ours, plain, 1.1);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::count_argument(argc, argv, 25);

  char pattern[] = "/tmp/kova-business-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  for (const char* sub : {"home", "data", "bin", "compose"}) fs::create_directories(root / sub);
  for (const char* program : {"docker", "zenity"}) {
    fs::create_symlink(fs::path(KOVA_FAKES_DIR) / program, root / "bin" / program);
  }
  ::setenv("PATH", (root / "bin").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("KOVA_COMPOSE_DIR", (root / "compose").c_str(), 1);
  ::setenv("FAKE_ZENITY_MODE", "yes", 1);
  for (const char* name : {"FAKE_DOCKER_LOG", "FAKE_DOCKER_SCENARIO", "FAKE_ZENITY_ARGV_FILE"}) ::unsetenv(name);
  // Each store read runs scrypt at the file's factor; a low one keeps the rounds short, on both sides alike.
  support::set_secret_store_work_factor(10);
  // Comes after the environment and the work factor are set, because the path is looked up and the
  // file encrypted here.
  auto store = sales_agent::secrets::secrets_file_path();
  if (!store || !sales_agent::secrets::set_secret_in(*store, "pat", "bench-token")) return 1;

  std::printf("packs, local CRM and sales agent beside their bare work, %d alternating rounds\n", rounds);
  bench_pack_route(root, rounds);
  // Each of these rounds waits at least 400 ms, so only half are run: 25 become 12. A single round
  // would halve to 0, hence the floor of 1 that percentile needs.
  bench_crm_health(std::max(1, rounds / 2));
  bench_sales_agent(*store, rounds);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
