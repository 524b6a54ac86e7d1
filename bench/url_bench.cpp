/*
 * Times Url::parse over fixed lists of inputs, some resolved against a base. Each benchmark keeps
 * its list in a static, built once, and passes it to run_inputs, which parses the whole list in
 * every iteration. The time of an iteration therefore grows with the list, and items per second is
 * the figure to compare between benchmarks. Parse results are not checked, so a rejected input
 * counts as an item too.
 */
#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/url.hpp"

namespace {

using kova::support::Url;

// The base is held by value, so the pointer run_inputs takes to it is valid as long as the list;
// nullopt means the text is parsed on its own.
struct Input {
  std::string text;
  std::optional<Url> base;
};

// Every entry of the WHATWG table, bases parsed up front so only the input's parse is timed.
const std::vector<Input>& table_inputs() {
  static const std::vector<Input> inputs = [] {
    std::vector<Input> out;
    std::ifstream file(KOVA_TESTDATA_DIR "/url/urltestdata.json");
    // A missing file gives an empty list, which run_inputs reports as an error.
    if (!file) return out;
    for (const auto& entry : nlohmann::json::parse(file)) {
      // The table mixes plain strings, used as remarks, with its test objects.
      if (!entry.is_object()) continue;
      Input in{entry["input"].get<std::string>(), std::nullopt};
      if (!entry["base"].is_null()) {
        auto base = Url::parse(entry["base"].get<std::string>());
        // An entry whose base does not parse is dropped, since there would be nothing to resolve
        // its input against.
        if (!base) continue;
        in.base = std::move(*base);
      }
      out.push_back(std::move(in));
    }
    return out;
  }();
  return inputs;
}

void run_inputs(benchmark::State& state, const std::vector<Input>& inputs) {
  // Returns before the loop, as an empty list would yield a time for no work.
  if (inputs.empty()) {
    state.SkipWithError("no inputs (is the WHATWG table missing?)");
    return;
  }
  for (auto _ : state) {
    for (const auto& in : inputs) {
      auto url = Url::parse(in.text, in.base ? &*in.base : nullptr);
      benchmark::DoNotOptimize(url);
    }
  }
  // With six inputs, 1000 iterations count as 6000 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * inputs.size()));
}

void BM_UrlParseWhatwgTable(benchmark::State& state) { run_inputs(state, table_inputs()); }
BENCHMARK(BM_UrlParseWhatwgTable);

void BM_UrlParseAppUrls(benchmark::State& state) {
  static const std::vector<Input> inputs = {
      {"https://app.kova.cloud/app?chatId=1#x", std::nullopt},
      {"https://app.kova.cloud/api/v1/chats/1234/messages?limit=50&before=c2b1", std::nullopt},
      {"kova://localhost/index.html", std::nullopt},
      {"http://127.0.0.1:3000/x", std::nullopt},
      {"wss://app.kova.cloud/socket?token=abc", std::nullopt},
      {"https://docs.kova.cloud/guide/getting-started#install", std::nullopt},
  };
  run_inputs(state, inputs);
}
BENCHMARK(BM_UrlParseAppUrls);

void BM_UrlResolveRedirects(benchmark::State& state) {
  // Dereferenced without a check, so the literal has to stay a valid URL. Each input below holds
  // its own copy.
  static const Url base = *Url::parse("https://app.kova.cloud/app/chat?chatId=1");
  // Against the base path /app/chat these replace the path, the host, the query and the last two
  // segments in turn; ../settings becomes /settings.
  static const std::vector<Input> inputs = {
      {"/login?next=%2Fapp", base},
      {"//vimra.kova.cloud/", base},
      {"?chatId=2", base},
      {"../settings", base},
  };
  run_inputs(state, inputs);
}
BENCHMARK(BM_UrlResolveRedirects);

// The UTS #46 path, for comparison with the ASCII fast path above.
void BM_UrlParseInternationalDomain(benchmark::State& state) {
  // A single input, so here an item and an iteration are the same.
  static const std::vector<Input> inputs = {{"https://bücher.example/katalog", std::nullopt}};
  run_inputs(state, inputs);
}
BENCHMARK(BM_UrlParseInternationalDomain);

// Hosts that take the other steps too: normalisation, A-labels, joiners and the Bidi rule.
void BM_UrlParseInternationalDomainMix(benchmark::State& state) {
  // One host pairs a label already in xn-- form with one that still has to be converted.
  static const std::vector<Input> inputs = {
      {"https://βόλος.example/", std::nullopt},
      {"https://例え.テスト/", std::nullopt},
      {"https://עברית.example/", std::nullopt},
      {"https://نامه‌ای.example/", std::nullopt},
      {"https://xn--bcher-kva.über.example/", std::nullopt},
      {"https://café.xn--fa-hia.example/", std::nullopt},
  };
  run_inputs(state, inputs);
}
BENCHMARK(BM_UrlParseInternationalDomainMix);

}  // namespace
