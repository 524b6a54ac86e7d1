/*
 * Pins down the local store by its visible results: accepted ids, exact file bytes, modes, error
 * texts and what is left on disk. The writer tests compare the typed text functions with a generic
 * JSON dump of the same data, so a change of layout or key order on one side needs the same change
 * on the other. The file tests start from a root path in a temporary directory of their own and go
 * through write, save, enqueue, list and clear calls. Results become text through error_of, where
 * "(no error)" means success.
 */
#include "local_store/store.hpp"

#include "local_store/conversations.hpp"
#include "local_store/outbox.hpp"
#include "local_store/pretty.hpp"
#include "store_fixture.hpp"
#include "support/json.hpp"

#include <set>
#include <thread>

namespace kova::local_store::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::string_literals;

// The umask belongs to the whole process, so the destructor puts back the value that ::umask
// returned, even when an ASSERT leaves the test early.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ValidateSessionId, RefusesEmptyIdsAndSeparatorsAnywhere) {
  const std::string separators = "Invalid session ID: contains path separators";
  // The s suffix keeps what follows a NUL byte: without it "\0" would turn into an empty string
  // and get the other error. A NUL is refused with the separator text, while dot names, a blank
  // and a 4096-byte id pass.
  const struct {
    std::string id;
    std::string error;  // empty when accepted
  } cases[] = {
      {"", "Invalid session ID: cannot be empty"},
      {"a/b", separators},
      {"a\\b", separators},
      {"a\0/../x"s, separators},
      {"abc\0"s, separators},
      {"\0"s, separators},
      {"/", separators},
      {"..", ""},
      {".", ""},
      {" ", ""},
      {"chat.v2 ü", ""},
      {std::string(4096, 'x'), ""},
  };
  for (const auto& c : cases) {
    const auto valid = validate_session_id(c.id);
    EXPECT_EQ(valid ? "" : valid.error(), c.error) << c.id.size() << " bytes: " << c.id.substr(0, 20);
  }
}

// The typed writer must give the generic writer's bytes for every string and value.
const std::vector<std::string>& awkward_texts() {
  // Built once, so the returned reference stays valid. The file test picks entries by position, so
  // new texts belong at the end. The last three literals are not valid UTF-8: a lone 0xFF, a
  // sequence cut short and an encoded surrogate.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out = {"", "plain", "quote \" backslash \\ slash /", "tab\tline\nreturn\r",
                                    "\b\f\x7f", "ü€😀", "\0nul"s, "bad \xff byte", "cut \xe2\x82", "\xed\xa0\x80"};
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    out.push_back(controls);
    return out;
  }();
  return texts;
}

TEST(PrettyWriter, StringsComeOutAsTheGenericWriterWritesThem) {
  for (const auto& text : awkward_texts()) {
    std::string out;
    append_json_string(out, text);
    EXPECT_EQ(out, support::dump_compact(json(text))) << text;
  }
}

TEST(PrettyWriter, FilesComeOutAsTheGenericWriterWritesThem) {
  const std::vector<json> payloads = {
      nullptr,
      json::object(),
      json::array(),
      json::parse(R"({"b": {"y": [1, {}, []], "x": "\n"}, "a": [true, false, null, 1.5, -0.0, 1e300]})"),
      json::parse("[18446744073709551615, -9223372036854775808, \"s\"]"),
      "text",
      42,
  };
  std::vector<ConversationEnvelope> envelopes;
  const auto& texts = awkward_texts();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Each text lands in the first, second and fourth field. The offsets wrap: with 11 texts, i =
    // 10 takes texts 10, 0 and 2.
    envelopes.push_back({texts[i], texts[(i + 1) % texts.size()], "2024-01-01", texts[(i + 3) % texts.size()]});
  }

  EXPECT_EQ(index_text({}), "[]");
  ordered_json index = ordered_json::array();
  for (const auto& envelope : envelopes) index.push_back(to_json(envelope));
  EXPECT_EQ(index_text(envelopes), support::dump_pretty(index));

  for (const auto& payload : payloads) {
    for (const auto& envelope : {envelopes[0], envelopes[4], envelopes[7]}) {
      // ordered_json keeps insertion order, so envelope comes before payload. The payload's own
      // keys are sorted already, because it starts as a plain json value.
      const ordered_json stored = {{"envelope", to_json(envelope)}, {"payload", ordered_json(payload)}};
      EXPECT_EQ(conversation_text(envelope, payload), support::dump_pretty(stored)) << payload;
    }
    for (const auto& last_error : {std::optional<std::string>(), std::optional<std::string>("boom \"x\"\n")}) {
      const OutboxEntry entry{"0f8c7a3e-2b1d-4c5e-9f6a-7b8c9d0e1f2a", texts[2], 4294967295u, texts[5], 7, last_error,
                              "failed", payload};
      EXPECT_EQ(outbox_entry_text(entry), support::dump_pretty(to_json(entry))) << payload;
    }
  }
}

TEST_F(StoreTest, FilesAre0600AndNewDirectories0700WhateverTheUmask) {
  // 0277 also takes away the owner's write bit: 0600 would become 0400 and 0700 would become 0500.
  // The expected modes therefore cannot come from the mode passed at creation alone.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(root);
    ScopedUmask scoped(mask);
    const fs::path file = root / "a" / "b" / "f.json";
    ASSERT_EQ(error_of(write_store_file(file, "x")), "(no error)");
    EXPECT_EQ(slurp(file), "x");
    EXPECT_EQ(mode_of(file), 0600);
    for (const fs::path& made : {root, root / "a", root / "a" / "b"}) EXPECT_EQ(mode_of(made), 0700) << made;
  }
  // Directories that exist keep their mode.
  fs::permissions(root / "a", fs::perms(0755));
  ASSERT_TRUE(write_store_file(root / "a" / "g.json", "y"));
  EXPECT_EQ(mode_of(root / "a"), 0755);
}

TEST_F(StoreTest, WriteFailuresNameTheirStep) {
  put(root / "plain-file", "x");
  EXPECT_EQ(error_of(write_store_file(root / "plain-file" / "f.json", "x")),
            "Failed to create parent dir: Not a directory");

  fs::create_directories(root / "d.json");
  EXPECT_EQ(error_of(write_store_file(root / "d.json", "x")), "Failed to rename file: Is a directory");

  // The text has 14 bytes against a limit of 4, so the write cannot finish. The result is checked
  // after the limit is lifted, because the limit holds for the whole process, a test log
  // redirected to a file included.
  const auto too_big = with_file_size_limit(4, [&] { return write_store_file(root / "big.json", "more than four"); });
  EXPECT_EQ(error_of(too_big), "Failed to write temp file: File too large");

  // Nothing of a failed write is left behind.
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"d.json", "plain-file"}));
}

TEST_F(StoreTest, ClearAllRemovesTheWholeDataDirectory) {
  EXPECT_EQ(error_of(clear_all_in(root)), "(no error)");  // nothing there yet
  ASSERT_TRUE(save_conversation_in(root, {"c", "t", "1", "2"}, json{{"k", 1}}));
  ASSERT_TRUE(enqueue_outbox_entry_in(root, "c", "now", nullptr));
  put(root / "kova-bridge" / "leads.json", "[]");
  put(root / "sales_agent" / "secrets.age", "secret");
  put(root / "kova-desktop-bridge.json", "{}");

  EXPECT_EQ(error_of(clear_all_in(root)), "(no error)");
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(fs::exists(dir.path()));

  // The next save makes the directories again.
  ASSERT_TRUE(save_conversation_in(root, {"c", "t", "1", "2"}, nullptr));
  EXPECT_EQ(list_conversations_in(root)->size(), 1u);
  EXPECT_EQ(mode_of(root), 0700);
}

TEST_F(StoreTest, ClearAllLeavesWhatIsNoDirectory) {
  const std::string content = "a file where the data directory should be";
  put(root, content);
  // Opening a FIFO for reading waits for a writer, so the kind of the path has to be found without
  // such an open, or this test would hang.
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& other : {root, fifo}) {
    EXPECT_EQ(error_of(clear_all_in(other)), "Failed to clear local store: Not a directory") << other;
  }
  EXPECT_EQ(slurp(root), content);
  EXPECT_TRUE(fs::is_fifo(fifo));

  // A link in the directory's place goes alone; what it leads to stays.
  fs::remove(root);
  const fs::path target = dir.path() / "target";
  put(target / "kept.json", "{}");
  fs::create_directory_symlink(target, root);
  EXPECT_EQ(error_of(clear_all_in(root)), "(no error)");
  // symlink_status looks at the link itself. A plain exists follows it and would also be false for
  // a link left behind with its target gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  EXPECT_TRUE(fs::exists(target / "kept.json"));
}

TEST_F(StoreTest, ThreadsOfOneProcessNeverLoseEachOthersChanges) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(save_conversation_in(root, {id, "title", "c", "u"}, i));
        // One chat for all threads makes them compete for the same sequence numbers.
        EXPECT_TRUE(enqueue_outbox_entry_in(root, "shared chat", id, i));
        if (i % 5 == 4) {
          EXPECT_TRUE(delete_conversation_in(root, id));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // Every save and delete reached the index, and every enqueue got its own place in the chat.
  EXPECT_EQ(list_conversations_in(root).value().size(), std::size_t{kThreads * kRounds * 4 / 5});
  std::set<std::uint32_t> sequences;
  const auto entries = list_outbox_in(root).value();
  for (const auto& entry : entries) sequences.insert(entry.sequence);
  EXPECT_EQ(sequences.size(), std::size_t{kThreads * kRounds});
  // 100 distinct numbers with 99 as the highest leave no gap from 0 upwards.
  EXPECT_EQ(*sequences.rbegin(), std::uint32_t{kThreads * kRounds - 1});
}

TEST_F(StoreTest, DataDirectoryTextCreatesNothing) {
  EXPECT_EQ(data_dir_text(root), root.string());
  // The byte 0xFF cannot occur in UTF-8, so the text shows U+FFFD, the bytes EF BF BD, in its
  // place.
  EXPECT_EQ(data_dir_text(dir.path() / "bad\xff" / "kova-desktop"),
            (dir.path() / "bad\xEF\xBF\xBD" / "kova-desktop").string());
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace kova::local_store::test
