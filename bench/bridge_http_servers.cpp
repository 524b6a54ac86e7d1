// The two servers the bridge's throughput benchmark compares: the bridge, started in-process as the application
// starts it, and a bare cpp-httplib server that answers the same two paths with the same bytes on its default
// thread pool (with TCP_NODELAY, as the bridge). Prints {"bridge": port, "bare": port, "token": text} and serves
// until standard input closes.
#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "local_control_server/server.hpp"
#include "support/secret_store.hpp"

int main() {
  using namespace kova;
  // The token is made once per run; its key derivation is no part of what is measured.
  support::set_secret_store_work_factor(2);
  auto bridge = local_control_server::start_bridge({.log = [](const std::string& line) { std::cerr << line << "\n"; }});
  if (!bridge) return 1;

  httplib::Server bare;
  const std::string health = R"({"status":"ok"})";
  const std::string bridge_health = R"({"bridge":"kova_bridge","status":"ok","version":1})";
  bare.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(health, "application/json");
  });
  bare.Get("/kova-bridge/health", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bridge_health, "application/json");
  });
  // As the bridge does; otherwise both would measure the client's delayed acknowledgements.
  bare.set_tcp_nodelay(true);
  const int bare_port = bare.bind_to_any_port("127.0.0.1");
  if (bare_port <= 0) return 1;
  std::thread serving([&] { bare.listen_after_bind(); });

  std::printf("{\"bridge\": %u, \"bare\": %d, \"token\": \"%s\"}\n", bridge->port(), bare_port,
              bridge->state().token->value.c_str());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  bare.stop();
  serving.join();
  bridge->stop();
  return 0;
}
