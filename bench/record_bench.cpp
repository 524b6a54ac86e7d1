// The typed record read of a stored list beside a plain strict parse of the same text: the index of 10,000
// conversations (about 2 MB) and an outbox-like list whose entries carry an any-JSON payload.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "support/json.hpp"
#include "support/record.hpp"

namespace {

using namespace kova::support;

// The names match the keys index_text writes; a change to either side has to be made in both.
const RecordSpec kEnvelope{.name = "ConversationEnvelope",
                           .fields = {{"chat_session_id", FieldKind::Text},
                                      {"title", FieldKind::Text},
                                      {"time_created", FieldKind::Text},
                                      {"time_updated", FieldKind::Text}}};
// last_error is marked Optional because outbox_text writes it as null, and payload is of kind Json
// because it holds a nested object rather than a single text or number.
const RecordSpec kOutboxEntry{.name = "OutboxEntry",
                              .fields = {{"id", FieldKind::Text},
                                         {"chat_session_id", FieldKind::Text},
                                         {"sequence", FieldKind::U32},
                                         {"created_at", FieldKind::Text},
                                         {"attempt_count", FieldKind::U32},
                                         {"last_error", FieldKind::Text, Presence::Optional},
                                         {"status", FieldKind::Text},
                                         {"payload", FieldKind::Json}}};

// The length of both lists, and also the offset that keeps outbox entry ids apart from chat ids.
constexpr int kEntries = 10'000;

// Distinct for each i, since the last twelve digits hold it; the leading eight come from a product
// that wraps modulo 2^32. For i = 2 that product is 5308871522, which wraps to 1013904226, so the
// id starts with 3c6ef362.
std::string session_id(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-4f1c-4a2b-9c3d-%012x", static_cast<unsigned>(i) * 2654435761u,
                static_cast<unsigned>(i));
  return id;
}

// Written the way the store writes it: pretty, two spaces, fields in declared order.
const std::string& index_text() {
  // Built on the first call and kept until exit, so both index benchmarks read the very same text.
  static const std::string text = [] {
    // ordered_json keeps keys in insertion order, where plain nlohmann::json would sort them by
    // name.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int i = 0; i < kEntries; ++i) {
      // Each inner pair starts with a string, so the library turns the braces into an object
      // rather than an array of arrays.
      list.push_back({{"chat_session_id", session_id(i)},
                      {"title", "Planning notes — \"draft\" " + std::to_string(i)},
                      {"time_created", "2025-03-14T09:26:53.589Z"},
                      {"time_updated", "2025-03-15T17:02:11.004Z"}});
    }
    return dump_pretty(list);
  }();
  return text;
}

// Cached like index_text, with a larger entry that mixes text, numbers, a null and a nested
// payload.
const std::string& outbox_text() {
  static const std::string text = [] {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int i = 0; i < kEntries; ++i) {
      // A plain json object, so its keys come out sorted as attachments, message, meta, whatever
      // the order here. Its values cover a string, an array and a nested object with an integer, a
      // boolean and a fraction.
      nlohmann::json payload = {{"message", "Could you send the revised figures before Friday? Thanks! #" +
                                                std::to_string(i)},
                                {"attachments", nlohmann::json::array({"figures.xlsx"})},
                                {"meta", {{"client_seq", i}, {"retry", false}, {"score", 0.75}}}};
      // Entry ids use 10,000 to 19,999 and chat ids 0 to 49, so the two never coincide. Each chat
      // gets 200 entries with sequence 0 to 199: entry 123 belongs to chat 23 with sequence 2.
      list.push_back({{"id", session_id(i + kEntries)},
                      {"chat_session_id", session_id(i % 50)},
                      {"sequence", i / 50},
                      {"created_at", "2025-03-14T09:26:53.589Z"},
                      {"attempt_count", 0},
                      {"last_error", nullptr},
                      {"status", "pending"},
                      {"payload", payload}});
    }
    return dump_pretty(list);
  }();
  return text;
}

// Parses the whole text once per iteration; DoNotOptimize keeps the unused result from being
// optimised away.
void strict_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto parsed = parse_json_strict(text);
    if (!parsed) state.SkipWithError(parsed.error().c_str());
    benchmark::DoNotOptimize(parsed);
  }
  // The total over all iterations, from which the library derives bytes per second; the counter
  // below is the size of one text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

// The same loop and counters as strict_parse, so on equal text the two differ only in the reader
// called and how its error is described.
void record_read(benchmark::State& state, const std::string& text, const RecordSpec& layout) {
  for (auto _ : state) {
    auto records = parse_record_list(text, layout);
    if (!records) state.SkipWithError(records.error().describe().c_str());
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

// The text is built while the argument is evaluated, before the timed loop is entered. The same
// holds for the three benchmarks below.
void BM_IndexParseJsonStrict(benchmark::State& state) { strict_parse(state, index_text()); }
void BM_IndexRecordRead(benchmark::State& state) { record_read(state, index_text(), kEnvelope); }
void BM_OutboxParseJsonStrict(benchmark::State& state) { strict_parse(state, outbox_text()); }
void BM_OutboxRecordRead(benchmark::State& state) { record_read(state, outbox_text(), kOutboxEntry); }

// Each strict parse is registered just before the record read of the same text, so the pairs stand
// together in the report.
BENCHMARK(BM_IndexParseJsonStrict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexRecordRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutboxParseJsonStrict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutboxRecordRead)->Unit(benchmark::kMillisecond);

}  // namespace
