// The conversation store and the outbox on disk, each beside a baseline of the same run: a save beside a plain
// durable replace of the same bytes (no JSON work), a list beside one strict parse of the index, and the outbox's
// enqueue and list beside a plain read of its files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "local_store/conversations.hpp"
#include "local_store/outbox.hpp"
#include "local_store/store.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kova;
using local_store::ConversationEnvelope;

// One scratch directory for the whole run, removed at exit.
const fs::path& scratch() {
  // A function-local static, so the directory is made by the first call that needs it and its
  // destructor removes it at normal exit. The stores built below are all subdirectories of it and
  // need no clean-up of their own.
  static const struct Scratch {
    fs::path path;
    Scratch() {
      // mkdtemp overwrites the trailing X characters in place, so it needs a writable string
      // rather than a literal or a temporary.
      std::string pattern = (fs::temp_directory_path() / "kova-store-bench-XXXXXX").string();
      path = ::mkdtemp(pattern.data());
    }
    ~Scratch() {
      std::error_code ec;
      // The error_code overload reports file-system errors instead of throwing them; an exception
      // leaving this destructor would end the process.
      fs::remove_all(path, ec);
    }
  } dir;
  return dir.path;
}

// The index fills the last twelve digits, so ids differ for different i, while the unsigned
// multiplication wraps modulo 2^32 and scatters the leading digits. For i = 1 the result is
// 9e3779b1-4f1c-4a2b-9c3d-000000000001: 36 characters, which fit the buffer with their terminator.
std::string session_id(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-4f1c-4a2b-9c3d-%012x", static_cast<unsigned>(i) * 2654435761u,
                static_cast<unsigned>(i));
  return id;
}

// About 210 bytes of index per conversation, as the page writes them.
ConversationEnvelope envelope(int i) {
  // Depends on i alone, so the seeded index, the save and its baseline agree on conversation i.
  // The quotes in the title have to be escaped when it is written as JSON.
  return {session_id(i), "Planning notes for the \"Q3\" review " + std::to_string(i), "2025-03-14T09:26:53.589Z",
          "2025-03-15T17:02:11.004Z"};
}

// A short chat of a few messages.
nlohmann::json conversation_payload(int i) {
  nlohmann::json messages = nlohmann::json::array();
  // Even m is the user and odd m the assistant, so the six messages alternate and their created_at
  // values rise by one.
  for (int m = 0; m < 6; ++m) {
    messages.push_back({{"role", m % 2 ? "assistant" : "user"},
                        {"content", "Message " + std::to_string(m) + " of conversation " + std::to_string(i) +
                                        ": could you send the revised figures before Friday? Thanks!"},
                        {"created_at", 1742000000000 + m}});
  }
  return {{"messages", messages}, {"model", "kelvo-large"}, {"version", 3}};
}

// The text and client_id both vary with i, so queued messages stay distinct.
nlohmann::json message_payload(int i) {
  return {{"message", "Could you send the revised figures before Friday? Thanks! #" + std::to_string(i)},
          {"attachments", nlohmann::json::array({"figures.xlsx"})},
          {"client_id", session_id(i)}};
}

// A store root holding `count` conversations, made once per count.
const fs::path& store_with(int count) {
  // A std::map keeps its elements in place when others are added, so a reference returned for 100
  // stays valid after 1000 is made.
  static std::map<int, fs::path> roots;
  // try_emplace leaves an existing entry alone and clears `fresh`. The library may call a
  // benchmark function several times while it settles the iteration count, and those calls then
  // reuse the store instead of seeding it again.
  auto [it, fresh] = roots.try_emplace(count, scratch() / ("store-" + std::to_string(count)));
  if (fresh) {
    std::vector<ConversationEnvelope> envelopes;
    // Seeds ids 0 to count - 1 in the index alone; no conversation files are written here.
    for (int i = 0; i < count; ++i) envelopes.push_back(envelope(i));
    (void)local_store::write_store_file(it->second / "conversations" / "index.json", local_store::index_text(envelopes));
  }
  return it->second;
}

// Write a sibling, fsync it, rename it over the target, fsync the directory: the least a durable save must do.
void durable_replace(const fs::path& target, const std::string& bytes) {
  // A sibling lies in the same directory, hence on the same file system, where rename can replace
  // the target in one step.
  const fs::path temp = target.string() + ".baseline";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // write may take fewer bytes than it was offered, so each round continues from `done`. Empty
  // input skips the loop and yields an empty file.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(temp.c_str(), target.c_str());
  // The rename changes the directory, not the file, so the directory needs its own fsync before
  // the new name is sure to survive a crash.
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(dir);
  ::close(dir);
}

// Minor faults of the whole process since it started; a caller has to subtract an earlier reading.
long page_faults() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void BM_Save(benchmark::State& state) {
  // For a count of 100 the saved conversation is number 50, which the seeded index of 0 to 99
  // already holds.
  const int count = static_cast<int>(state.range(0));
  const fs::path& root = store_with(count);
  // An update in the middle of the index: the usual save of an open conversation.
  ConversationEnvelope updated = envelope(count / 2);
  const nlohmann::json payload = conversation_payload(count / 2);
  // Read after the store and payload are built, so their page faults stay out of the counter.
  const long faults = page_faults();
  for (auto _ : state) {
    auto saved = local_store::save_conversation_in(root, updated, payload);
    if (!saved) state.SkipWithError(saved.error().c_str());
  }
  // kAvgIterations divides by the iteration count: 500 faults over 100 saves are shown as 5.
  state.counters["page_faults"] = benchmark::Counter(static_cast<double>(page_faults() - faults),
                                                     benchmark::Counter::kAvgIterations);
  // Not averaged: the size of the index file as the last save left it.
  state.counters["index_bytes"] = static_cast<double>(fs::file_size(root / "conversations" / "index.json"));
}

// Both texts are made before the loop, so the timed part is file work only: two replaces with two
// fsyncs each, four per iteration.
void BM_SaveBaseline_DurableReplace(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const fs::path dir = scratch() / ("replace-" + std::to_string(count));
  fs::create_directories(dir);
  std::vector<ConversationEnvelope> envelopes;
  for (int i = 0; i < count; ++i) envelopes.push_back(envelope(i));
  const std::string index = local_store::index_text(envelopes);
  const std::string session = local_store::conversation_text(envelope(count / 2), conversation_payload(count / 2));
  for (auto _ : state) {
    durable_replace(dir / "index.json", index);
    durable_replace(dir / "session.json", session);
  }
}

// Uses the same store as BM_Save for an equal count, created by whichever asks first, so the index
// may already carry that benchmark's update.
void BM_List(benchmark::State& state) {
  const fs::path& root = store_with(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto list = local_store::list_conversations_in(root);
    if (!list) state.SkipWithError(list.error().c_str());
    benchmark::DoNotOptimize(list);
  }
}

// The file is read again in each iteration, so the baseline pays for the read as well as the
// parse.
void BM_ListBaseline_ReadAndParseJsonStrict(benchmark::State& state) {
  const fs::path index = store_with(static_cast<int>(state.range(0))) / "conversations" / "index.json";
  for (auto _ : state) {
    auto parsed = support::parse_json_strict(support::read_file(index).value());
    benchmark::DoNotOptimize(parsed);
  }
}

// Both the number of entries seeded and the number BM_OutboxList insists on.
constexpr int kOutboxEntries = 1000;

const fs::path& outbox_store() {
  // Filled once, by the first outbox benchmark to ask, and before its timed loop starts.
  static const fs::path root = [] {
    const fs::path path = scratch() / "outbox-store";
    // The remainder spreads the entries over chat-0 to chat-19, 50 each; entry 27 goes to chat-7.
    for (int i = 0; i < kOutboxEntries; ++i) {
      (void)local_store::enqueue_outbox_entry_in(path, "chat-" + std::to_string(i % 20), "2025-03-14T09:26:53.589Z",
                                                 message_payload(i));
    }
    return path;
  }();
  return root;
}

void BM_OutboxEnqueue(benchmark::State& state) {
  const fs::path& root = outbox_store();
  int i = 0;
  for (auto _ : state) {
    auto id = local_store::enqueue_outbox_entry_in(root, "chat-7", "2025-03-14T09:26:53.589Z", message_payload(++i));
    if (!id) state.SkipWithError(id.error().c_str());
    // Keep the outbox at its size.
    state.PauseTiming();
    (void)local_store::mark_outbox_sent_in(root, *id);
    // Timing resumes only after the sent mark, so the figure covers building the payload and
    // enqueuing it.
    state.ResumeTiming();
  }
}

void BM_OutboxList(benchmark::State& state) {
  const fs::path& root = outbox_store();
  for (auto _ : state) {
    auto entries = local_store::list_outbox_in(root);
    // Guards the shared outbox: an entry left over from BM_OutboxEnqueue would change the size and
    // fail this run.
    if (!entries || entries->size() != kOutboxEntries) state.SkipWithError("the outbox lost entries");
    benchmark::DoNotOptimize(entries);
  }
}

void BM_OutboxBaseline_ReadEveryFile(benchmark::State& state) {
  const fs::path dir = outbox_store() / "outbox";
  for (auto _ : state) {
    // Summing the sizes gives the reads a result to keep; nothing is parsed.
    std::size_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(dir)) bytes += support::read_file(entry.path()).value().size();
    benchmark::DoNotOptimize(bytes);
  }
}

// Each Arg becomes state.range(0) in a run of its own. A benchmark and its baseline need the same
// Args for their rows to be comparable.
BENCHMARK(BM_Save)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveBaseline_DurableReplace)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListBaseline_ReadAndParseJsonStrict)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutboxEnqueue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutboxList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutboxBaseline_ReadEveryFile)->Unit(benchmark::kMillisecond);

}  // namespace
