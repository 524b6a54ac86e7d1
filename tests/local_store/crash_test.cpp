// Other processes writing the same store: one killed at random moments, and two saving at the same time. Each file
// must always read as one whole version that some writer wrote.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include "local_store/conversations.hpp"
#include "local_store/outbox.hpp"
#include "store_fixture.hpp"

namespace kova::local_store::test {
namespace {

using nlohmann::json;

// A payload that tells a whole version from a mix of two: its filler repeats one letter chosen by its number.
json version(std::uint64_t n, std::size_t size) {
  return {{"n", n}, {"fill", std::string(size, static_cast<char>('a' + n % 26))}};
}

// Empty when the payload is one whole version of `size` bytes of filler.
std::string torn(const json& payload, std::size_t size) {
  if (!payload.is_object() || !payload.contains("n") || !payload.contains("fill")) return "no version in " + payload.dump().substr(0, 80);
  const std::string& fill = payload["fill"].get_ref<const std::string&>();
  const char letter = static_cast<char>('a' + payload["n"].get<std::uint64_t>() % 26);
  if (fill.size() != size || fill.find_first_not_of(letter) != std::string::npos) {
    return "version " + payload["n"].dump() + " is torn";
  }
  return "";
}

std::uint64_t number_of(const json& payload) { return payload["n"].get<std::uint64_t>(); }

// Starts `fn` in a child process that ends with status 1 as soon as fn reports a failure.
template <typename F>
pid_t start_child(F fn) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn() ? 0 : 1);
  return pid;
}

constexpr std::size_t kSessionFill = 200'000;
constexpr std::size_t kEntryFill = 100'000;

// Saves, enqueues, marks failed and marks sent until it is killed.
bool write_until_killed(const fs::path& root, std::uint64_t first) {
  std::vector<std::string> queued;
  for (std::uint64_t n = first;; ++n) {
    const std::string id = "c" + std::to_string(n % 3);
    if (!save_conversation_in(root, {id, "t-" + std::to_string(n), "created", "updated"}, version(n, kSessionFill))) {
      return false;
    }
    auto entry = enqueue_outbox_entry_in(root, id, std::to_string(n), version(n, kEntryFill));
    if (!entry) return false;
    queued.push_back(*entry);
    if (queued.size() >= 2 && !mark_outbox_failed_in(root, queued[queued.size() - 2], "attempt " + std::to_string(n))) {
      return false;
    }
    if (queued.size() >= 3 && !mark_outbox_sent_in(root, queued[queued.size() - 3])) return false;
  }
}

using OtherProcesses = StoreTest;

TEST_F(OtherProcesses, AWriterKilledAtAnyMomentLeavesWholeFiles) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 40'000);

  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t child = start_child([&] { return write_until_killed(root, std::uint64_t(round) * 1'000'000); });
    ASSERT_GT(child, 0);
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with status " << WEXITSTATUS(status);

    const auto index = list_conversations_in(root);
    ASSERT_TRUE(index) << index.error();
    for (const auto& envelope : *index) {
      const std::uint64_t n = std::stoull(envelope.title.substr(2));
      EXPECT_EQ(envelope.chat_session_id, "c" + std::to_string(n % 3));
    }
    for (const std::string id : {"c0", "c1", "c2"}) {
      const auto payload = get_conversation_in(root, id);
      ASSERT_TRUE(payload) << payload.error();
      if (payload->is_null()) continue;
      ASSERT_EQ(torn(*payload, kSessionFill), "") << id;
      // The envelope beside it is the same version's.
      const json file = json::parse(slurp(sessions / (id + ".json")));
      EXPECT_EQ(file["envelope"]["title"], "t-" + std::to_string(number_of(*payload)));
    }

    const auto entries = list_outbox_in(root);
    ASSERT_TRUE(entries) << entries.error();
    std::size_t files = 0;
    for (const auto& name : names_in(outbox)) files += name.ends_with(".json");
    EXPECT_EQ(entries->size(), files) << "an entry file does not read whole";
    for (const auto& entry : *entries) {
      ASSERT_EQ(torn(entry.payload, kEntryFill), "") << entry.id;
      EXPECT_EQ(entry.created_at, std::to_string(number_of(entry.payload)));
      // The next round starts with an empty outbox, so its scans stay short.
      ASSERT_TRUE(mark_outbox_sent_in(root, entry.id));
    }
  }
}

TEST_F(OtherProcesses, TwoWritersOfOneIdNeverMixTheirBytes) {
  constexpr int kSaves = 200;
  constexpr std::size_t kFill = 64 * 1024;
  std::vector<pid_t> writers;
  for (std::uint64_t writer = 1; writer <= 2; ++writer) {
    writers.push_back(start_child([&] {
      for (int i = 0; i < kSaves; ++i) {
        const std::uint64_t n = writer * 1000 + static_cast<std::uint64_t>(i);
        const auto saved = save_conversation_in(root, {"same", "t-" + std::to_string(n), "c", "u"}, version(n, kFill));
        if (!saved) return false;
      }
      return true;
    }));
    ASSERT_GT(writers.back(), 0);
  }

  std::set<std::uint64_t> seen;
  std::size_t running = writers.size();
  while (running > 0) {
    const auto payload = get_conversation_in(root, "same");
    ASSERT_TRUE(payload) << payload.error();
    if (!payload->is_null()) {
      ASSERT_EQ(torn(*payload, kFill), "");
      seen.insert(number_of(*payload));
    }
    const auto index = list_conversations_in(root);
    ASSERT_TRUE(index) << index.error();
    EXPECT_LE(index->size(), 1u);
    for (pid_t& writer : writers) {
      int status = 0;
      if (writer > 0 && ::waitpid(writer, &status, WNOHANG) == writer) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
        writer = 0;
        --running;
      }
    }
  }
  const auto last = get_conversation_in(root, "same");
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(torn(*last, kFill), "");
  EXPECT_GT(seen.size(), 1u) << "the reads saw no writing at all";
  EXPECT_EQ(list_conversations_in(root)->size(), 1u);
}

}  // namespace
}  // namespace kova::local_store::test
