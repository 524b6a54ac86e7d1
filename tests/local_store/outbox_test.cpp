/*
 * Pins down the outbox, a directory with one JSON file per queued entry and no index, so listing
 * and numbering both work by scanning the files. Enqueue gives an entry the next sequence number
 * of its chat session, mark failed rewrites the entry with a new attempt, and mark sent removes
 * its file. The file's name, not the id inside it, decides which entry a call acts on. Tests plant
 * files by hand to check sorting, filtering, damaged content and number limits, and then compare
 * listings, error texts and bytes.
 */
#include "local_store/outbox.hpp"

#include <regex>
#include <set>
#include <tuple>

#include "store_fixture.hpp"

namespace kova::local_store::test {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// Adds shorthands that report a failed store call at once and then return a harmless value,
// because the ASSERT macros can only be used in functions that return void.
class Outbox : public StoreTest {
 protected:
  std::string enqueue(const std::string& chat, const json& payload = json::object()) {
    auto id = enqueue_outbox_entry_in(root, chat, "2024-03-01T10:00:00Z", payload);
    EXPECT_TRUE(id) << id.error();
    // After a failure this returns an empty id, which the mark calls refuse, so the test cannot go
    // on to change another entry by accident.
    return id.value_or("");
  }
  std::vector<OutboxEntry> listed() {
    auto entries = list_outbox_in(root);
    EXPECT_TRUE(entries) << entries.error();
    return entries.value_or(std::vector<OutboxEntry>{});
  }
  std::uint32_t sequence_of(const std::string& id) {
    for (const auto& entry : listed()) {
      if (entry.id == id) return entry.sequence;
    }
    // The explicit failure matters because 0 is also a real sequence number, and returning it
    // alone could satisfy a test that expects 0.
    ADD_FAILURE() << id << " is not listed";
    return 0;
  }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& entry : listed()) ids.push_back(entry.id);
    return ids;
  }
  // An entry file as another writer or an older version may have left it.
  static std::string entry_text(const std::string& id, const std::string& chat, const std::string& sequence,
                                const std::string& attempts = "0", const std::string& more = "") {
    // Sequence and attempts are pasted in unquoted, so a case can pass text such as 1.0 or -1 that
    // no integer parameter could carry. Text passed in more must end with a comma, since the
    // payload member follows it directly.
    return R"({"id":")" + id + R"(","chat_session_id":")" + chat + R"(","sequence":)" + sequence +
           R"(,"created_at":"c","attempt_count":)" + attempts + R"(,"last_error":null,"status":"pending",)" + more +
           R"("payload":{"n":1}})";
  }
};

TEST_F(Outbox, FirstEnqueueCreatesTheDirectoryAndThisFile) {
  EXPECT_EQ(list_outbox_in(root).value(), std::vector<OutboxEntry>{});
  EXPECT_FALSE(fs::exists(root)) << "listing created something";

  // The large number is the greatest unsigned 64-bit value, which must survive both the write and
  // the read without being rounded.
  const std::string id = enqueue("chat-1", json{{"text", "hello"}, {"big", 18446744073709551615u}});
  // The entry's id is a version 4 UUID with hyphens: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(names_in(outbox), std::vector<std::string>{id + ".json"});
  EXPECT_EQ(slurp(outbox / (id + ".json")),
            "{\n"
            "  \"id\": \"" + id + "\",\n"
            "  \"chat_session_id\": \"chat-1\",\n"
            "  \"sequence\": 0,\n"
            "  \"created_at\": \"2024-03-01T10:00:00Z\",\n"
            "  \"attempt_count\": 0,\n"
            "  \"last_error\": null,\n"
            "  \"status\": \"pending\",\n"
            "  \"payload\": {\n"
            "    \"big\": 18446744073709551615,\n"
            "    \"text\": \"hello\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(mode_of(outbox), 0700);
  EXPECT_EQ(mode_of(outbox / (id + ".json")), 0600);

  const auto listed = list_outbox_in(root).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (OutboxEntry{id, "chat-1", 0, "2024-03-01T10:00:00Z", 0, std::nullopt, "pending",
                                    json{{"text", "hello"}, {"big", 18446744073709551615u}}}));
}

TEST_F(Outbox, SequencesCountTheEntriesQueuedNow) {
  const std::string a0 = enqueue("a");
  const std::string a1 = enqueue("a");
  const std::string a2 = enqueue("a");
  EXPECT_EQ(sequence_of(a0), 0u);
  EXPECT_EQ(sequence_of(a1), 1u);
  EXPECT_EQ(sequence_of(a2), 2u);
  // Each chat session is counted separately, so "b" starts at 0 while "a" already holds three
  // entries.
  EXPECT_EQ(sequence_of(enqueue("b")), 0u);

  // Failed entries count too.
  ASSERT_TRUE(mark_outbox_failed_in(root, a2, "offline"));
  // With a2 gone the highest number left for "a" is 1, so the next entry gets 2 again. A sequence
  // number orders the entries queued now, but does not identify one over time.
  ASSERT_TRUE(mark_outbox_sent_in(root, a2));
  EXPECT_EQ(sequence_of(enqueue("a")), 2u) << "the highest left, its number is taken again";

  for (const auto& entry : listed()) {
    if (entry.chat_session_id == "a") {
      ASSERT_TRUE(mark_outbox_sent_in(root, entry.id));
    }
  }
  EXPECT_EQ(sequence_of(enqueue("a")), 0u) << "every entry left, the count starts again";

  // Compared as unsigned numbers, and past the largest it starts again at 0.
  put(outbox / "big.json", entry_text("big", "c", "4294967295"));
  put(outbox / "small.json", entry_text("small", "c", "7"));
  // The highest is 4294967295, and adding 1 wraps a 32-bit unsigned value to 0. Read as signed,
  // that number would be -1, 7 would win and the result would be 8.
  EXPECT_EQ(sequence_of(enqueue("c")), 0u);
}

TEST_F(Outbox, ListSortsByChatSessionBytesThenSequence) {
  // The "a" entries check that sequences are compared as unsigned numbers: 0, 2, 10, 4294967295.
  // Text order would put 10 before 2, and signed order would put the last one first. The two-byte
  // "é" starts with C3, which must count as larger than "z" and not as a negative char.
  for (const auto& [name, chat, sequence] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"1", "ab", "0"}, {"2", "a", "2"}, {"3", "\xc3\xa9", "0"}, {"4", "B", "0"}, {"5", "a", "0"},
           {"6", "a", "10"}, {"7", "z", "0"}, {"8", "a", "4294967295"}}) {
    put(outbox / (name + ".json"), entry_text(name, chat, sequence));
  }
  // "B" < "a" < "ab" < "z" < "é" byte for byte, whatever the locale.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"4", "5", "2", "6", "8", "1", "7", "3"}));
}

TEST_F(Outbox, EqualKeysKeepTheDirectoryOrder) {
  // Enough entries that an unstable sort would reorder equal ones.
  for (int i = 0; i < 300; ++i) {
    // Numbers repeat in threes, so 100 files share each sequence. They all carry the id "x" inside
    // and can be told apart only because a listing uses the file name.
    put(outbox / ("e" + std::to_string(i) + ".json"), entry_text("x", "same", std::to_string(i % 3)));
  }
  std::vector<std::pair<int, std::string>> expected;
  // The expected order comes from walking the same directory, which nothing changes between this
  // walk and the listing.
  for (const auto& entry : fs::directory_iterator(outbox)) {
    const std::string name = entry.path().stem().string();
    // For example, "e17.json" has the stem "e17", which gives 17 % 3 = 2, the sequence written
    // into that file.
    expected.emplace_back(std::stoi(name.substr(1)) % 3, name);
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> expected_ids;
  for (const auto& [sequence, name] : expected) expected_ids.push_back(name);
  EXPECT_EQ(listed_ids(), expected_ids);
}

TEST_F(Outbox, OnlyRegularJsonFilesWithValidNamesCount) {
  put(outbox / "listed.json", entry_text("x", "chat", "5"));
  // Were any of these counted, the next sequence would be 10.
  const std::string ignored = entry_text("x", "chat", "9");
  // The names fail for different reasons: another extension, capitals in the extension, nothing
  // before it, a character that ids may not hold, or no extension at all.
  put(outbox / "listed.abc.tmp", ignored);
  put(outbox / "capitals.JSON", ignored);
  put(outbox / ".json", ignored);
  put(outbox / "back\\slash.json", ignored);
  put(outbox / "noext", ignored);
  fs::create_directories(outbox / "folder.json");
  // Links are followed, so one that leads to a regular file counts as an entry under the link's
  // own name, while one that leads nowhere is passed over.
  fs::create_symlink(outbox / "listed.json", outbox / "link.json");
  fs::create_symlink(outbox / "missing", outbox / "dangling.json");

  // The size is checked before the names go into a set, because a set would hide an entry that was
  // listed twice.
  EXPECT_EQ(listed_ids().size(), 2u);
  const auto ids = listed_ids();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"link", "listed"}));
  EXPECT_EQ(sequence_of(enqueue("chat")), 6u);
}

TEST_F(Outbox, UnreadableFilesAreSkippedByTheScanAndNamedByMarkFailed) {
  const std::string last = R"(,"status":"pending","payload":1})";
  // This opens an entry and the text above closes it, so a case can slip a repeated member between
  // the two. The sequence of 9 would push the next number to 10 if a broken file were counted.
  const std::string head = R"({"id":"f","chat_session_id":"chat","sequence":9,"created_at":"c","attempt_count":0)";
  const struct {
    std::string text;
    std::string error;  // of mark failed: the start of the text
  } cases[] = {
      {"{\xff}", "Failed to read outbox entry: the file is not valid UTF-8"},
      {entry_text("f", "chat\xff", "0"), "Failed to read outbox entry: the file is not valid UTF-8"},
      {"[{", "Failed to parse outbox entry: "},
      {R"({"id":"f","chat_session_id":"chat","sequence":9,"created_at":"c","attempt_count":0,"status":"pending"})",
       "Failed to parse outbox entry: missing field `payload`"},
      {head + ",\"status\":\"x\"" + last, "Failed to parse outbox entry: duplicate field `status`"},
      {head + ",\"u\":1,\"u\":1" + last, "Failed to parse outbox entry: duplicate key `u`"},
      {head + last + " {}", "Failed to parse outbox entry: trailing characters"},
      {"\xEF\xBB\xBF" + head + last, "Failed to parse outbox entry: unexpected byte-order mark"},
      {entry_text("f", "chat", "1.0"), "Failed to parse outbox entry: sequence: invalid type: floating point `1.0`"},
      {entry_text("f", "chat", "-1"), "Failed to parse outbox entry: sequence: invalid value: integer `-1`"},
      {entry_text("f", "chat", "4294967296"), "Failed to parse outbox entry: sequence: invalid value: integer"},
      {entry_text("f", "chat", "0", "1.0"), "Failed to parse outbox entry: attempt_count: invalid type"},
      {entry_text("f", "chat", "0", "-1"), "Failed to parse outbox entry: attempt_count: invalid value"},
      {entry_text("f", "chat", "0", "4294967296"), "Failed to parse outbox entry: attempt_count: invalid value"},
  };
  for (const auto& c : cases) {
    put(outbox / "f.json", c.text);
    // One bad file does not fail the listing; the call succeeds and leaves that entry out.
    EXPECT_EQ(list_outbox_in(root).value(), std::vector<OutboxEntry>{}) << c.text;
    EXPECT_EQ(error_of(mark_outbox_failed_in(root, "f", "e")).rfind(c.error, 0), 0u)
        << error_of(mark_outbox_failed_in(root, "f", "e"));
    // Mark failed has to parse the entry before it can rewrite it, so content it cannot parse
    // stays byte for byte as it was.
    EXPECT_EQ(slurp(outbox / "f.json"), c.text);
  }
  // It does not count for the sequence, and marking it sent removes it.
  const std::string id = enqueue("chat");
  EXPECT_EQ(sequence_of(id), 0u);
  // Mark sent removes the file without needing to parse it, so a damaged entry can still be
  // cleared from the queue.
  ASSERT_TRUE(mark_outbox_sent_in(root, "f"));
  EXPECT_FALSE(fs::exists(outbox / "f.json"));

  fs::create_directories(outbox / "dir.json");
  EXPECT_EQ(error_of(mark_outbox_failed_in(root, "dir", "e")), "Failed to read outbox entry: Is a directory");
}

TEST_F(Outbox, MarkFailedRecordsEachAttempt) {
  const std::string id = enqueue("chat", json{{"b", {1, 2}}, {"a", "x"}});
  const OutboxEntry before = list_outbox_in(root).value().at(0);
  ASSERT_EQ(error_of(mark_outbox_failed_in(root, id, "first")), "(no error)");
  ASSERT_EQ(error_of(mark_outbox_failed_in(root, id, "second")), "(no error)");

  // Only the count, the last error and the status may differ from the first listing. The second
  // error replaces the first, so no history of attempts is kept.
  OutboxEntry expected = before;
  expected.attempt_count = 2;
  expected.last_error = "second";
  expected.status = "failed";
  EXPECT_EQ(list_outbox_in(root).value(), std::vector<OutboxEntry>{expected});
  EXPECT_NE(slurp(outbox / (id + ".json")).find("  \"last_error\": \"second\",\n  \"status\": \"failed\""),
            std::string::npos);

  // The count wraps past its largest value.
  put(outbox / "w.json", entry_text("w", "chat", "0", "4294967295"));
  ASSERT_TRUE(mark_outbox_failed_in(root, "w", "again"));
  for (const auto& entry : listed()) {
    if (entry.id == "w") {
      EXPECT_EQ(entry.attempt_count, 0u);
    }
  }
}

TEST_F(Outbox, MissingEntries) {
  // Marking a missing entry as sent succeeds, so repeating the call does no harm. Mark failed
  // needs an entry to record the attempt in and reports an error instead.
  EXPECT_EQ(error_of(mark_outbox_sent_in(root, "nothing-here")), "(no error)");
  EXPECT_EQ(error_of(mark_outbox_failed_in(root, "nothing-here", "e")), "Outbox entry not found: nothing-here");
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(Outbox, RefusedIdsTouchNothing) {
  const std::string id = enqueue("chat");
  const std::string before = slurp(outbox / (id + ".json"));
  const std::string separators = "Invalid session ID: contains path separators";
  const std::string empty = "Invalid session ID: cannot be empty";
  // The first id would lead back to the real entry if it were joined to the outbox path, so a
  // missing check would show up as a removed or changed file. A NUL byte is refused with the same
  // message as a separator.
  for (const std::string& bad : {"../outbox/" + id, "a\\b"s, "x\0y"s}) {
    EXPECT_EQ(error_of(mark_outbox_sent_in(root, bad)), separators);
    EXPECT_EQ(error_of(mark_outbox_failed_in(root, bad, "e")), separators);
    // Enqueue checks the chat session id by the same rules, although the new file is named after
    // the generated entry id.
    EXPECT_EQ(error_of(enqueue_outbox_entry_in(root, bad, "c", 1)), separators);
  }
  EXPECT_EQ(error_of(mark_outbox_sent_in(root, "")), empty);
  EXPECT_EQ(error_of(mark_outbox_failed_in(root, "", "e")), empty);
  EXPECT_EQ(error_of(enqueue_outbox_entry_in(root, "", "c", 1)), empty);
  EXPECT_EQ(names_in(outbox), std::vector<std::string>{id + ".json"});
  EXPECT_EQ(slurp(outbox / (id + ".json")), before);
}

TEST_F(Outbox, EntriesAreNamedAfterTheirFiles) {
  // The id inside names another file; the entry is listed under its own file's name so it can still be removed.
  put(outbox / "real.json", entry_text("elsewhere", "chat", "0", "0", R"("extra":[1],)"));
  // If the calls followed the id inside real.json, they would act on this file instead, so it must
  // still be there at the end.
  put(outbox / "elsewhere.json", "not an entry");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"real"});

  ASSERT_TRUE(mark_outbox_failed_in(root, "real", "e"));
  const std::string rewritten = slurp(outbox / "real.json");
  // The rewrite stores the file's own name as the id, which ends the mismatch between the two.
  EXPECT_NE(rewritten.find("\"id\": \"real\""), std::string::npos) << rewritten;
  EXPECT_EQ(rewritten.find("extra"), std::string::npos) << "other members are dropped by a rewrite";
  ASSERT_TRUE(mark_outbox_sent_in(root, "real"));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(outbox / "elsewhere.json"));
}

TEST_F(Outbox, AbsentLastErrorListsAsNull) {
  put(outbox / "e.json",
      R"({"id":"e","chat_session_id":"c","sequence":0,"created_at":"c","attempt_count":0,"status":"pending","payload":null})");
  const auto listed = list_outbox_in(root).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].last_error, std::nullopt);
  // An absent error and a null one both list as no value, and converting back to JSON writes the
  // member as null. A null payload is also valid, whereas a missing payload is a parse error.
  EXPECT_TRUE(to_json(listed[0])["last_error"].is_null());
  EXPECT_TRUE(listed[0].payload.is_null());
}

TEST_F(Outbox, AnOutboxThatIsNoDirectory) {
  put(outbox, "a file");
  EXPECT_EQ(error_of(list_outbox_in(root)), "Failed to read outbox directory: Not a directory");
  // Enqueue scans the directory for the next sequence number before it writes, so it fails with
  // the same error as the listing and leaves the plain file unchanged.
  EXPECT_EQ(error_of(enqueue_outbox_entry_in(root, "c", "t", 1)), "Failed to read outbox directory: Not a directory");
  EXPECT_EQ(slurp(outbox), "a file");
}

}  // namespace
}  // namespace kova::local_store::test
