// The lead and queue routes of the bridge beside what they cannot avoid, measured in one run.
//
// Leads: with 1,000 and 10,000 leads in the file, the p50 of a save (a replace by id, so the file keeps its size) and
// of a listing, each through the whole request handling, beside reading, parsing and support::atomic_write of the
// same file; the target is 1.5x or less. Queue: outreach POSTs from 16 concurrent clients over HTTP beside one
// client's, the same number of posts from an empty queue each time; the target is 0.8x one client's rate or more.
// Rounds alternate so drift of the machine falls on both sides. Knobs: KOVA_BENCH_LEAD_ROUNDS (21),
// KOVA_BENCH_QUEUE_POSTS (400), KOVA_BENCH_QUEUE_ROUNDS (3). Runs in a data home of its own.
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "local_control_server/data_files.hpp"
#include "local_control_server/leads.hpp"
#include "local_control_server/request.hpp"
#include "local_control_server/server.hpp"
#include "support/fs.hpp"
#include "support/secret_store.hpp"
#include "support/uuid.hpp"
#include "timing.hpp"

using namespace kova;
using namespace kova::local_control_server;
namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::ms_since;

namespace {

// Reads a count from the environment, falling back only when the variable is unset. Text without a
// leading number parses as 0 and is raised to 1, so "abc", "0" and "-5" all give 1, not the
// fallback. The floor keeps every sample list non-empty for the medians.
int knob(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value ? std::max(1, std::atoi(value)) : fallback;
}

// Everything but the random id follows from n, so two runs write files of the same shape. The
// score wraps at 101 to stay within 0 to 100: lead 100 scores 100, lead 101 scores 0, lead 250
// scores 48.
BridgeLead sample_lead(int n) {
  const std::string i = std::to_string(n);
  return BridgeLead{.id = support::uuid_v4(),
                    .created_at = "1718000000",
                    .updated_at = std::to_string(1718000000 + n),
                    .company = "Company " + i + " GmbH",
                    .role_title = "Head of Revenue Operations",
                    .source_url = "https://jobs.example.com/postings/" + i,
                    .niche = "logistics software",
                    .pain_signals = {"hiring three SDRs this quarter", "manual CRM hygiene"},
                    .tools = {"HubSpot", "Notion"},
                    .fit_notes = "Fast-growing team, recently raised a Series B, outbound heavy.",
                    .contact_route = "linkedin: /in/someone-" + i,
                    .score = static_cast<std::uint8_t>(n % 101),
                    .status = "new"};
}

HttpRequest authorized(const std::string& token, std::string method, std::string target, std::string body = {}) {
  return HttpRequest{std::move(method), std::move(target),
                     {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, std::move(body)};
}

// Overwrites the leads file with `count` samples, then collects one baseline, one save and one
// listing per round and prints the medians as ratios to the baseline. Any failing step aborts the
// program, since a row built on failed work would mean nothing.
void leads_row(const ServerState& state, const std::string& token, int count, int rounds) {
  const fs::path path = *bridge_data_dir() / kLeadsFile;
  std::vector<BridgeLead> leads;
  for (int n = 0; n < count; ++n) leads.push_back(sample_lead(n));
  if (!write_json_vec(path, leads)) std::abort();
  // An id already in the file turns the save into a replace; for 1,000 leads this is leads[500],
  // so the match lies halfway through the list.
  const std::string middle = leads[static_cast<std::size_t>(count / 2)].id;
  const std::string save_body = R"({"id":")" + middle +
                                R"(","company":"Replaced Co","role_title":"Head of Sales","pain_signals":["hiring"],)"
                                R"("source_url":"https://jobs.example.com/x","fit_notes":"fits"})";
  const HttpRequest save = authorized(token, "POST", "/kova-bridge/leads", save_body);
  const HttpRequest list = authorized(token, "GET", "/kova-bridge/leads");

  std::vector<double> base_ms, save_ms, list_ms;
  // Writes back the very bytes it read, so the file is unchanged for whichever measurement
  // follows.
  auto baseline = [&] {
    const auto start = Clock::now();
    auto text = support::read_file(path);
    if (!text) std::abort();
    // The callback drops each record, so the baseline pays for parsing but not for building a list
    // of leads.
    auto parsed = support::parse_record_list_each(*text, BridgeLead::layout(), support::RepeatedKeys::AllRefused,
                                                  [](support::Record&) {});
    if (!parsed) std::abort();
    if (!support::atomic_write(path, *text, support::AtomicWriteOptions{.mode = 0600, .temp_ending = ".json.tmp"})) {
      std::abort();
    }
    base_ms.push_back(ms_since(start));
  };
  auto timed = [&](const HttpRequest& request, std::vector<double>& into) {
    const auto start = Clock::now();
    // An error answer could return early and pull the median down, so any status but 200 ends the
    // run.
    if (handle_request(state, request).status != 200) std::abort();
    into.push_back(ms_since(start));
  };
  baseline();  // warms the page cache; not counted
  base_ms.clear();
  for (int round = 0; round < rounds; ++round) {
    // Odd rounds run the exact reverse of even ones. With 21 rounds, 11 start with the baseline
    // and 10 with the listing.
    if (round % 2 == 0) {
      baseline();
      timed(save, save_ms);
      timed(list, list_ms);
    } else {
      timed(list, list_ms);
      timed(save, save_ms);
      baseline();
    }
  }
  const auto size = fs::file_size(path);
  // The shared divisor of both ratios: with a base of 10 ms, a save of 14 ms prints 1.40x and met,
  // one of 16 ms prints 1.60x and MISSED.
  const double base = median(base_ms);
  std::printf("%7d leads (%5.1f MiB): read+parse+atomic_write p50 %8.2f ms | save p50 %8.2f ms  %.2fx %s | "
              "list p50 %8.2f ms  %.2fx %s\n",
              count, static_cast<double>(size) / (1 << 20), base, median(save_ms), median(save_ms) / base,
              median(save_ms) / base <= 1.5 ? "met" : "MISSED", median(list_ms), median(list_ms) / base,
              median(list_ms) / base <= 1.5 ? "met" : "MISSED");
}

// Posts per second of `clients` clients sharing `posts` queue POSTs, from an empty queue.
double queue_rate(std::uint16_t port, const std::string& token, int clients, int posts) {
  std::error_code ignored;
  fs::remove(*bridge_data_dir() / kOutreachQueueFile, ignored);
  // Started before the threads exist, so the rate includes starting them and opening their
  // connections.
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    // `c` is copied because the loop changes it while threads run; the other captures are
    // references, valid because all threads are joined before the function returns.
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      const httplib::Headers headers{{"Authorization", "Bearer " + token}};
      // Striding by the client count gives each thread its own numbers with no shared counter. Of
      // 16 clients, number 3 sends 3, 19, 35 and so on; 400 posts make 25 each.
      for (int n = c; n < posts; n += clients) {
        const std::string body = R"({"message":"Hello from the bench, number )" + std::to_string(n) +
                                 R"(","recipient":"someone@example.com","lead_id":"lead"})";
        auto reply = client.Post("/kova-bridge/outreach/queue", headers, body, "application/json");
        if (!reply || reply->status != 200) std::abort();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Milliseconds become seconds first: 400 posts in 500 ms give 800 per second.
  return posts / (ms_since(start) / 1000.0);
}

}  // namespace

int main() {
  char home[] = "/tmp/kova-bench-leads-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why `home` is a writable array. The
  // environment is changed next, before the bridge or any client thread starts.
  if (::mkdtemp(home) == nullptr) return 1;
  ::setenv("HOME", home, 1);
  ::setenv("XDG_DATA_HOME", (std::string(home) + "/data").c_str(), 1);
  support::set_secret_store_work_factor(2);

  const int lead_rounds = knob("KOVA_BENCH_LEAD_ROUNDS", 21);
  const int posts = knob("KOVA_BENCH_QUEUE_POSTS", 400);
  const int queue_rounds = knob("KOVA_BENCH_QUEUE_ROUNDS", 3);

  auto bridge = start_bridge(StartOptions{.log = [](const std::string&) {}});
  if (!bridge) return 1;
  // A reference into the bridge, so `bridge` has to stay alive for as long as `state` is used.
  const ServerState& state = bridge->state();
  const std::string token = state.token->value;

  std::printf("Lead routes beside the file work they cannot avoid (%d alternating rounds, p50)\n", lead_rounds);
  leads_row(state, token, 1000, lead_rounds);
  leads_row(state, token, 10000, lead_rounds);

  std::vector<double> one, sixteen;
  for (int round = 0; round < queue_rounds; ++round) {
    if (round % 2 == 0) {
      one.push_back(queue_rate(bridge->port(), token, 1, posts));
      sixteen.push_back(queue_rate(bridge->port(), token, 16, posts));
    } else {
      sixteen.push_back(queue_rate(bridge->port(), token, 16, posts));
      one.push_back(queue_rate(bridge->port(), token, 1, posts));
    }
  }
  // Above 1 means the sixteen clients together outpace the single one; 850/s against 1,000/s gives
  // 0.85x, which still meets the target.
  const double ratio = median(sixteen) / median(one);
  std::printf("Queue POSTs, %d from an empty queue, median of %d rounds: 1 client %.0f/s | 16 clients %.0f/s  "
              "%.2fx %s (target >= 0.80x)\n",
              posts, queue_rounds, median(one), median(sixteen), ratio, ratio >= 0.8 ? "met" : "MISSED");

  // Stopped before its data directory is deleted, so that no request is served from files being
  // removed.
  bridge->stop();
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return 0;
}
