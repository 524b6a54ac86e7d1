/*
 * Pins down how conversations are kept on disk: an index file lists the envelopes, and one session
 * file per id holds an envelope with its payload. The tests drive save, list, get and delete
 * against the fixture's root, then compare results, error texts and raw file bytes. Many of them
 * plant damaged or oddly shaped files first, to show which calls depend on the index and which
 * read only the session file. Save and delete both write the index before they touch the session
 * file, and the last tests force failures between those two steps.
 */
#include "local_store/conversations.hpp"

#include "store_fixture.hpp"

namespace kova::local_store::test {
namespace {

using nlohmann::json;
using namespace std::string_literals;

using Conversations = StoreTest;

// The dates are fixed, so two calls with the same arguments compare equal and can serve as
// expected values.
ConversationEnvelope envelope(const std::string& id, const std::string& title = "Title") {
  return {id, title, "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z"};
}

// Keeps order and repeats, since both are part of what the tests check.
std::vector<std::string> ids_of(const std::vector<ConversationEnvelope>& list) {
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e.chat_session_id);
  return ids;
}

TEST_F(Conversations, FreshRoot) {
  EXPECT_EQ(list_conversations_in(root).value(), std::vector<ConversationEnvelope>{});
  // A missing conversation is a successful read of JSON null, not an error.
  EXPECT_EQ(get_conversation_in(root, "any").value(), nullptr);
  EXPECT_FALSE(fs::exists(root)) << "reading created something";

  // Deleting an unknown id succeeds, but it still writes an index, so the root now exists. The
  // sessions directory is not created by it.
  EXPECT_EQ(error_of(delete_conversation_in(root, "any")), "(no error)");
  EXPECT_EQ(slurp(index), "[]");
  EXPECT_EQ(names_in(root / "conversations"), std::vector<std::string>{"index.json"});
}

TEST_F(Conversations, FilesHoldExactlyTheseBytes) {
  // The payload's keys are given as b, a, c and come out sorted, because nlohmann's default object
  // type orders its keys. The envelope keeps its own fixed member order, and neither file ends
  // with a newline.
  ASSERT_EQ(error_of(save_conversation_in(root, envelope("c1"), json::parse(R"({"b":[1,2],"a":{"z":null},"c":{}})"))),
            "(no error)");
  EXPECT_EQ(slurp(index),
            "[\n"
            "  {\n"
            "    \"chat_session_id\": \"c1\",\n"
            "    \"title\": \"Title\",\n"
            "    \"time_created\": \"2024-01-01T00:00:00Z\",\n"
            "    \"time_updated\": \"2024-01-02T00:00:00Z\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(slurp(sessions / "c1.json"),
            "{\n"
            "  \"envelope\": {\n"
            "    \"chat_session_id\": \"c1\",\n"
            "    \"title\": \"Title\",\n"
            "    \"time_created\": \"2024-01-01T00:00:00Z\",\n"
            "    \"time_updated\": \"2024-01-02T00:00:00Z\"\n"
            "  },\n"
            "  \"payload\": {\n"
            "    \"a\": {\n"
            "      \"z\": null\n"
            "    },\n"
            "    \"b\": [\n"
            "      1,\n"
            "      2\n"
            "    ],\n"
            "    \"c\": {}\n"
            "  }\n"
            "}");
  EXPECT_EQ(mode_of(index), 0600);
  EXPECT_EQ(mode_of(sessions / "c1.json"), 0600);
  for (const fs::path& made : {root, root / "conversations", sessions}) EXPECT_EQ(mode_of(made), 0700) << made;
  // No temporary file outlives a write.
  EXPECT_EQ(names_in(root / "conversations"), (std::vector<std::string>{"index.json", "sessions"}));
  EXPECT_EQ(names_in(sessions), std::vector<std::string>{"c1.json"});
}

TEST_F(Conversations, SaveUpsertsInPlaceAndAppendsNewIds) {
  ASSERT_TRUE(save_conversation_in(root, envelope("first"), 1));
  ASSERT_TRUE(save_conversation_in(root, envelope("second"), 2));
  const ConversationEnvelope again{"first", "Renamed", "2030-05-05", "2030-06-06"};
  ASSERT_TRUE(save_conversation_in(root, again, json{{"v", 2}}));
  ASSERT_TRUE(save_conversation_in(root, envelope("third"), 3));

  const auto list = list_conversations_in(root).value();
  // The second save of "first" replaces the whole envelope, creation time included, but keeps its
  // place at the front. Only an unknown id is appended.
  EXPECT_EQ(list, (std::vector<ConversationEnvelope>{again, envelope("second"), envelope("third")}));
  EXPECT_EQ(get_conversation_in(root, "first").value(), (json{{"v", 2}}));
  EXPECT_NE(slurp(sessions / "first.json").find("\"time_created\": \"2030-05-05\""), std::string::npos);
}

TEST_F(Conversations, IdsAreTestedBeforeAnyPathIsFormed) {
  const std::string separators = "Invalid session ID: contains path separators";
  // The s suffix on the fourth id keeps the bytes after the NUL. As a plain C string it would
  // shrink to "a", which is a valid id, and the case would test nothing.
  const struct {
    std::string id;
    std::string error;
  } refused[] = {{"", "Invalid session ID: cannot be empty"},
                 {"a/b", separators},
                 {"a\\b", separators},
                 {"a\0/../x"s, separators},
                 {"../../escape", separators}};
  for (const auto& c : refused) {
    EXPECT_EQ(error_of(save_conversation_in(root, envelope(c.id), 1)), c.error);
    EXPECT_EQ(error_of(get_conversation_in(root, c.id)), c.error);
    EXPECT_EQ(error_of(delete_conversation_in(root, c.id)), c.error);
  }
  EXPECT_FALSE(fs::exists(root)) << "a refused id touched the disk";

  // These ids look risky but hold no separator. With the suffix added, ".." becomes the ordinary
  // file name "...json" and cannot climb out of the directory.
  ASSERT_TRUE(save_conversation_in(root, envelope(".."), "dots"));
  ASSERT_TRUE(save_conversation_in(root, envelope(" "), "space"));
  EXPECT_EQ(names_in(sessions), (std::vector<std::string>{" .json", "...json"}));
  EXPECT_EQ(get_conversation_in(root, "..").value(), "dots");
  EXPECT_EQ(get_conversation_in(root, " ").value(), "space");
}

TEST_F(Conversations, TheLongestIdThatNamesAFileCanBeSaved) {
  const std::string longest(250, 'x');  // "<id>.json" is 255 bytes
  ASSERT_EQ(error_of(save_conversation_in(root, envelope(longest), 1)), "(no error)");
  EXPECT_EQ(get_conversation_in(root, longest).value(), 1);
  // One more character makes the name 251 + 5 = 256 bytes, past the usual limit of 255. The error
  // comes from the rename, so the temporary file was already written under a name that fits.
  EXPECT_EQ(error_of(save_conversation_in(root, envelope(longest + "x"), 1)),
            "Failed to rename file: File name too long");
}

TEST_F(Conversations, PayloadsAreStoredAsGiven) {
  // The two large integers are the greatest unsigned and the least signed 64-bit values; the first
  // would be rounded if it passed through a double. The array checks that -0.0 keeps its sign and
  // that 0 stays an integer.
  const struct {
    const char* text;
    const char* stored;  // the payload's text in the session file
  } cases[] = {
      {"null", "null"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"[1.5, 1e300, -0.0, 0]", "[\n    1.5,\n    1e+300,\n    -0.0,\n    0\n  ]"},
      {R"("a \"quoted\" ü")", R"("a \"quoted\" ü")"},
      {R"({"b": 1, "a": 2})", "{\n    \"a\": 2,\n    \"b\": 1\n  }"},
  };
  for (const auto& c : cases) {
    const json payload = json::parse(c.text);
    ASSERT_TRUE(save_conversation_in(root, envelope("p"), payload)) << c.text;
    const std::string file = slurp(sessions / "p.json");
    // The searched text is 11 characters long, so the substring starts right at the payload. As
    // the payload is the last member, only the newline and the closing brace of the file follow
    // it.
    EXPECT_EQ(file.substr(file.find("\"payload\": ") + 11), std::string(c.stored) + "\n}") << c.text;
    const auto read = get_conversation_in(root, "p");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, payload) << c.text;
    // nlohmann compares numbers by value, so 0 and 0.0 are equal above. Comparing the dumped text
    // also catches a number that changed its type.
    EXPECT_EQ(read->dump(), payload.dump());
  }
  ASSERT_TRUE(save_conversation_in(root, envelope("n"), nullptr));
  // A stored null reads the same as a missing conversation, so callers cannot tell the two apart
  // from get alone.
  EXPECT_TRUE(get_conversation_in(root, "n")->is_null());
}

TEST_F(Conversations, ADamagedIndexBlocksSaveListAndDeleteButNotGet) {
  ASSERT_TRUE(save_conversation_in(root, envelope("kept"), json{{"still", "here"}}));
  // The closing brace is left off so that a case can append further members before it ends the
  // object.
  const std::string entry = R"({"chat_session_id":"a","title":"t","time_created":"c","time_updated":"u")";
  // The second case puts its bad bytes in a member the reader would otherwise skip, which shows
  // that the UTF-8 check covers the whole file and not just the known fields.
  const struct {
    std::string text;
    std::string error;  // the start of the error, cause included as far as it is ours
  } cases[] = {
      {"[\xff]", "Failed to read conversations index: the file is not valid UTF-8"},
      {"[" + entry + ",\"skipped\":\"\xc3(\"}]", "Failed to read conversations index: the file is not valid UTF-8"},
      {"[{", "Failed to parse conversations index: "},
      {"\xEF\xBB\xBF[]", "Failed to parse conversations index: unexpected byte-order mark"},
      {"[] []", "Failed to parse conversations index: trailing characters"},
      {"{}", "Failed to parse conversations index: invalid type: map, expected a sequence"},
      {"[" + entry + ",\"title\":\"again\"}]", "Failed to parse conversations index: [0]: duplicate field `title`"},
      {"[" + entry + ",\"x\":1,\"x\":2}]", "Failed to parse conversations index: [0]: duplicate key `x`"},
      {R"([{"chat_session_id":"a","title":"t","time_created":"c"}])",
       "Failed to parse conversations index: [0]: missing field `time_updated`"},
      {R"([{"chat_session_id":"a","title":null,"time_created":"c","time_updated":"u"}])",
       "Failed to parse conversations index: [0].title: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    put(index, c.text);
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // that the error begins with the expected text. A parser's own wording may follow it.
    EXPECT_EQ(error_of(list_conversations_in(root)).rfind(c.error, 0), 0u) << error_of(list_conversations_in(root));
    EXPECT_EQ(error_of(save_conversation_in(root, envelope("new"), 1)).rfind(c.error, 0), 0u) << c.text;
    EXPECT_EQ(error_of(delete_conversation_in(root, "kept")).rfind(c.error, 0), 0u) << c.text;
    EXPECT_EQ(slurp(index), c.text) << "a damaged index was rewritten";
    // Save has to read the index before it can update it, so it fails here before any session file
    // is written.
    EXPECT_FALSE(fs::exists(sessions / "new.json"));
    // Get goes straight to the session file, which is why a damaged index does not stop it.
    EXPECT_EQ(get_conversation_in(root, "kept").value(), (json{{"still", "here"}}));
  }
  fs::remove(index);
  // A directory in place of the index can be opened but not read, which gives a read error
  // different from that of a missing file, which lists as empty.
  fs::create_directory(index);
  EXPECT_EQ(error_of(list_conversations_in(root)), "Failed to read conversations index: Is a directory");
}

TEST_F(Conversations, ABadSessionFileFailsGetWithTheReadersCause) {
  // This is a bare member without the outer braces, so the cases can put other members before or
  // after it.
  const std::string envelope_text = R"("envelope":{"chat_session_id":"s","title":"t","time_created":"c","time_updated":"u"})";
  // The bytes ED A0 80 in the second case would encode the surrogate U+D800, which UTF-8 forbids
  // even though the bit pattern looks well formed.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\xff}", "Failed to read conversation: the file is not valid UTF-8"},
      {"{" + envelope_text + ",\"payload\":[\"\xed\xa0\x80\"]}", "Failed to read conversation: the file is not valid UTF-8"},
      {"[{", "Failed to parse conversation: "},
      {"{" + envelope_text + "}", "Failed to parse conversation: missing field `payload`"},
      {"{" + envelope_text + ",\"payload\":1,\"payload\":2}", "Failed to parse conversation: duplicate field `payload`"},
      {"{" + envelope_text + ",\"payload\":{\"k\":1,\"k\":2}}", "Failed to parse conversation: payload: duplicate key `k`"},
      {"{" + envelope_text + ",\"payload\":1} x", "Failed to parse conversation: trailing characters"},
      {"\xEF\xBB\xBF{" + envelope_text + ",\"payload\":1}", "Failed to parse conversation: unexpected byte-order mark"},
      {R"({"envelope":{"chat_session_id":"s"},"payload":1})",
       "Failed to parse conversation: envelope: missing field `title`"},
  };
  for (const auto& c : cases) {
    put(sessions / "s.json", c.text);
    EXPECT_EQ(error_of(get_conversation_in(root, "s")).rfind(c.error, 0), 0u) << error_of(get_conversation_in(root, "s"));
  }
  // Other members are skipped; the session file needs no index entry.
  put(sessions / "s.json", "{\"extra\":[1]," + envelope_text + ",\"payload\":{\"p\":true}}");
  EXPECT_EQ(get_conversation_in(root, "s").value(), (json{{"p", true}}));
  fs::remove(sessions / "s.json");
  // Only a missing file reads as null; a path that exists but cannot be read is reported as an
  // error.
  fs::create_directory(sessions / "s.json");
  EXPECT_EQ(error_of(get_conversation_in(root, "s")), "Failed to read conversation: Is a directory");
}

TEST_F(Conversations, RepeatedIdsAndOtherMembersInTheIndex) {
  // Written by hand, because save replaces an existing entry and so would not produce a repeated
  // id.
  put(index, R"([
    {"chat_session_id":"dup","title":"one","time_created":"c","time_updated":"u","extra":"dropped"},
    {"chat_session_id":"other","title":"o","time_created":"c","time_updated":"u","nested":{"x":[1]}},
    {"chat_session_id":"dup","title":"two","time_created":"c","time_updated":"u"}
  ])");
  const auto listed = list_conversations_in(root).value();
  EXPECT_EQ(ids_of(listed), (std::vector<std::string>{"dup", "other", "dup"}));
  EXPECT_EQ(listed[0].title, "one");

  // Save updates the first entry with a matching id and leaves later repeats as they are, so entry
  // 0 changes and entry 2 keeps its title.
  ASSERT_TRUE(save_conversation_in(root, envelope("dup", "updated"), 1));
  const auto saved = list_conversations_in(root).value();
  EXPECT_EQ(saved[0].title, "updated");
  EXPECT_EQ(saved[2].title, "two");
  // Entries are rewritten from the four known envelope fields, so any other member is lost at the
  // first save.
  EXPECT_EQ(slurp(index).find("extra"), std::string::npos);
  EXPECT_EQ(slurp(index).find("nested"), std::string::npos);

  // Unlike save, delete acts on each entry that has the id, so both copies go.
  ASSERT_TRUE(delete_conversation_in(root, "dup"));
  EXPECT_EQ(ids_of(list_conversations_in(root).value()), std::vector<std::string>{"other"});
  EXPECT_FALSE(fs::exists(sessions / "dup.json"));
}

TEST_F(Conversations, DeleteRemovesTheSessionFileAndAlwaysWritesTheIndex) {
  ASSERT_TRUE(save_conversation_in(root, envelope("a"), 1));
  ASSERT_TRUE(save_conversation_in(root, envelope("b"), 2));
  ASSERT_TRUE(delete_conversation_in(root, "a"));
  EXPECT_EQ(ids_of(list_conversations_in(root).value()), std::vector<std::string>{"b"});
  EXPECT_EQ(names_in(sessions), std::vector<std::string>{"b.json"});
  EXPECT_EQ(get_conversation_in(root, "a").value(), nullptr);

  // A session file without an index entry is still found, and removed.
  put(sessions / "orphan.json", "x");
  // The file holds "x", which is not JSON, so delete cannot depend on parsing what it removes.
  ASSERT_TRUE(delete_conversation_in(root, "orphan"));
  EXPECT_FALSE(fs::exists(sessions / "orphan.json"));

  // The index is written before the session file is removed.
  fs::create_directories(sessions / "stuck.json" / "inside");
  put(index, R"([{"chat_session_id":"stuck","title":"t","time_created":"c","time_updated":"u"}])");
  EXPECT_EQ(error_of(delete_conversation_in(root, "stuck")), "Failed to delete conversation file: Is a directory");
  EXPECT_EQ(slurp(index), "[]");
}

TEST_F(Conversations, SaveWritesTheIndexBeforeTheSessionFile) {
  ASSERT_TRUE(save_conversation_in(root, envelope("c", "old"), "old payload"));
  // Writing a file below x.json makes x.json itself a directory, and a regular file cannot be
  // renamed onto a directory.
  put(sessions / "x.json" / "blocker", "");
  EXPECT_EQ(error_of(save_conversation_in(root, envelope("x", "new"), 1)), "Failed to rename file: Is a directory");
  // The failed save leaves "x" in the index without a session file, because the index step had
  // already finished.
  EXPECT_EQ(ids_of(list_conversations_in(root).value()), (std::vector<std::string>{"c", "x"}));

  // A failed index write leaves the session file alone.
  const auto too_big =
      with_file_size_limit(64, [&] { return save_conversation_in(root, envelope("c", "new"), "new payload"); });
  // One index entry alone is longer than 64 bytes, so the limit is hit while the index's temporary
  // file is written. The rename is never reached, and both old files stay as they were.
  EXPECT_EQ(error_of(too_big), "Failed to write temp file: File too large");
  EXPECT_EQ(get_conversation_in(root, "c").value(), "old payload");
  EXPECT_EQ(list_conversations_in(root).value()[0].title, "old");
}

}  // namespace
}  // namespace kova::local_store::test
