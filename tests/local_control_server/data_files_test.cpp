// The bridge's data files: where they live, their exact layout, and every way reading or writing one fails.
#include "local_control_server/data_files.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../support/test_helpers.hpp"
#include "local_control_server/leads.hpp"
#include "local_control_server/outreach.hpp"
#include "support/unprivileged.hpp"

namespace kova::local_control_server {
namespace {

namespace fs = std::filesystem;

// Runs the data folder and the JSON list files against a real file system, so the error texts come
// from real system calls. The fixture points HOME and XDG_DATA_HOME into a temporary root before a
// test body starts. Lists go out through write_json_vec, are compared byte for byte with a stored
// text, and come back through read_json_vec. The failure tests first plant a wrong object, text or
// permission, then compare the exact message and look at what is left on disk. Two tests do part
// of their work in a child process, since the rights they give up could not be regained.
class DataFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", (root.path() / "home").string());
    env.set("XDG_DATA_HOME", (root.path() / "data").string());
  }
  fs::path dir() const { return root.path() / "data" / "kova-desktop" / "kova-bridge"; }
  static std::string read(const fs::path& path) { return support::read_file(path).value_or("<unreadable>"); }
  static void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(support::atomic_write(path, text, 0644).has_value());
  }
  static std::string text_of(const fs::path& path) { return support::lossy_path_text(path); }

  support::test::TempDir root;
  support::test::ScopedEnv env;
};

// The mask drops the file type bits and keeps the permission bits with setuid, setgid and sticky,
// so a plain 0600 compares equal only if none of those is set. A failed stat is recorded as a test
// failure and yields 0, because st starts zeroed.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST_F(DataFiles, TheFolderIsWorkedOutAndMadeOnEveryCall) {
  auto first = bridge_data_dir();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, dir());
  EXPECT_TRUE(fs::is_directory(dir()));

  // With the folder deleted and the variable changed, an answer remembered from the first call
  // would name the old path, and a folder made just once would be missing.
  fs::remove_all(root.path() / "data");
  env.set("XDG_DATA_HOME", "relative/data");
  auto second = bridge_data_dir();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, root.path() / "home" / ".local" / "share" / "kova-desktop" / "kova-bridge")
      << "a relative XDG_DATA_HOME is ignored";
  EXPECT_TRUE(fs::is_directory(*second));
}

TEST_F(DataFiles, AFileInThePlaceOfTheFolder) {
  // dir() itself becomes a regular file here and put() makes its parents, so the last path
  // component is the one that cannot be a folder.
  put(dir(), "not a folder");
  auto made = bridge_data_dir();
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "Failed to create bridge data dir: Not a directory");
  EXPECT_EQ(read(dir()), "not a folder");
}

// Without a home (HOME unset, no password entry for the user) there is no data directory to work out.
TEST_F(DataFiles, NoHomeNoFolder) {
  // The child's answer comes back through this pipe. The work needs a fork because dropping the
  // user id and clearing the environment would otherwise spoil the process that runs the remaining
  // tests.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    // The group has to change first: once the user id is no longer root, the process may not
    // change its group. The id is one expected to have no password entry, which closes the second
    // way to a home after HOME. Exit code 2 marks a refused change of id, 3 a short write of the
    // answer.
    if (::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(2);
    auto made = bridge_data_dir();
    // A folder that was made is reported too, with its path, so a wrong success shows up readably
    // in the comparison of the text.
    const std::string text = made ? "made " + made->string() : made.error();
    ::_exit(::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[256];
  // The loop ends when read() returns 0, which needs every write end closed: the parent has just
  // closed its own, and the child's goes with its exit. With the parent's end still open this
  // would block for good.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit code 2 lands here, so the test needs a start with the right to change ids and fails
  // without it. It is checked before the text, which would be empty in that case.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not give up root";
  EXPECT_EQ(text, "Could not determine local data directory");
}

// The first lead mixes set and null optional fields and carries what JSON has to escape (quote,
// tab, backslash) next to text outside ASCII, which stays as it is. The second leaves its optional
// fields out of the initializer, so their defaults are tested as well, along with an empty id and
// status.
std::vector<BridgeLead> fixture_leads() {
  return {
      BridgeLead{.id = "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                 .created_at = "1718000000",
                 .updated_at = "1718000042",
                 .company = "Zürich Daten AG",
                 .role_title = "Leiter Vertrieb \"DACH\"",
                 .source_url = std::nullopt,
                 .niche = "données\tindustrielles",
                 .pain_signals = {"hiring 3 SDRs", "東京 office"},
                 .tools = {},
                 .fit_notes = std::nullopt,
                 .contact_route = "a\\b@example.com",
                 .score = 65,
                 .status = "new"},
      BridgeLead{.id = "",
                 .created_at = "0",
                 .updated_at = "0",
                 .company = "Solo",
                 .pain_signals = {},
                 .tools = {"crm"},
                 .score = 0,
                 .status = ""},
  };
}

// The exact bytes on disk: two spaces per level, an empty list closed on its own line, absent
// values written as null, and no newline at the end. In the raw string, \t and \" are a backslash
// and a letter or quote, as JSON escapes them. A change to a field's name or place in BridgeLead
// shows up here.
constexpr const char* kFixtureFile = R"([
  {
    "id": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
    "created_at": "1718000000",
    "updated_at": "1718000042",
    "company": "Zürich Daten AG",
    "role_title": "Leiter Vertrieb \"DACH\"",
    "source_url": null,
    "niche": "données\tindustrielles",
    "pain_signals": [
      "hiring 3 SDRs",
      "東京 office"
    ],
    "tools": [],
    "fit_notes": null,
    "contact_route": "a\\b@example.com",
    "score": 65,
    "status": "new"
  },
  {
    "id": "",
    "created_at": "0",
    "updated_at": "0",
    "company": "Solo",
    "role_title": null,
    "source_url": null,
    "niche": null,
    "pain_signals": [],
    "tools": [
      "crm"
    ],
    "fit_notes": null,
    "contact_route": null,
    "score": 0,
    "status": ""
  }
])";

TEST_F(DataFiles, ListsAreWrittenInTheStoredLayoutAndReadBack) {
  const fs::path path = dir() / "leads.json";
  // Nothing has made the folder yet, so the write has to create the parent folders itself.
  ASSERT_TRUE(write_json_vec(path, fixture_leads()).has_value());
  EXPECT_EQ(read(path), kFixtureFile);
  EXPECT_EQ(mode_of(path), 0600u);
  auto back = read_json_vec<BridgeLead>(path);
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].company, "Zürich Daten AG");
  EXPECT_EQ((*back)[0].pain_signals[1], "東京 office");
  EXPECT_EQ((*back)[1].tools, std::vector<std::string>{"crm"});
  // Writing back what was read catches a field that the reader drops or changes, even one that is
  // not compared above.
  ASSERT_TRUE(write_json_vec(path, *back).has_value());
  EXPECT_EQ(read(path), kFixtureFile) << "a read list writes back byte for byte";

  // An empty list replaces the longer text completely and leaves two bytes, not the tail of the
  // old content.
  ASSERT_TRUE(write_json_vec(path, std::vector<BridgeLead>{}).has_value());
  EXPECT_EQ(read(path), "[]");

  const fs::path queue = dir() / "outreach-queue.json";
  ASSERT_TRUE(write_json_vec(queue, std::vector<OutreachQueueItem>{{.id = "q",
                                                                     .lead_id = std::nullopt,
                                                                     .created_at = "5",
                                                                     .send_after = "tomorrow",
                                                                     .channel = "manual_review",
                                                                     .recipient = std::nullopt,
                                                                     .message = "Hallo ✉\n",
                                                                     .status = "queued_for_review"}})
                  .has_value());
  EXPECT_EQ(read(queue), R"([
  {
    "id": "q",
    "lead_id": null,
    "created_at": "5",
    "send_after": "tomorrow",
    "channel": "manual_review",
    "recipient": null,
    "message": "Hallo ✉\n",
    "status": "queued_for_review"
  }
])");
  // A directory is iterated in no defined order, hence the sort before the comparison.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"leads.json", "outreach-queue.json"})) << "no temporary file is left";
}

// One lead as stored, with `replace` applied to its text.
std::string one_lead(const std::string& from = "", const std::string& to = "") {
  // The base text is 132 bytes on one line and already lacks four optional keys. The columns
  // expected in the parse errors are counted on it after the replacement, so a changed character
  // here moves them.
  std::string text =
      R"([{"id":"a","created_at":"1","updated_at":"1","company":"c","role_title":null,"pain_signals":[],)"
      R"("tools":[],"score":7,"status":"new"}])";
  // Only the first match is replaced. A text that does not occur makes find() return npos and
  // replace() throw, so a mistyped case cannot pass as the unchanged lead.
  if (!from.empty()) text.replace(text.find(from), from.size(), to);
  return text;
}

TEST_F(DataFiles, ReadingTakesWhatIsThereAndNamesWhatIsNot) {
  const fs::path path = dir() / "leads.json";
  const std::string p = text_of(path);
  // A column points at the byte where the error is noticed. Without tools the object shrinks from
  // 131 to 120 bytes, and the missing field is noticed at its closing brace, column 120. A second
  // score is noticed at the end of its key: 116 bytes up to the first comma after score, plus
  // seven, give 123. The value 256 ends at column 117, its last digit. The bytes E2 80 83 are
  // U+2003, so white space outside ASCII counts as blank too.
  const struct {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string outcome;                 // "<n> leads" or the error
  } cases[] = {
      {"no file", std::nullopt, "0 leads"},
      {"empty", "", "0 leads"},
      {"white space only", " \n\t\r\xE2\x80\x83", "0 leads"},
      {"an empty list", " [] \n", "0 leads"},
      {"optional keys left out, others skipped", one_lead(R"("role_title":null,)", R"("extra":{"x":[1]},)"), "1 leads"},
      {"invalid UTF-8", one_lead("\"c\"", "\"\xC3\""), "Failed to read " + p + ": stream did not contain valid UTF-8"},
      {"no tools", one_lead(R"("tools":[],)", ""),
       "Failed to parse " + p + ": [0]: missing field `tools` at line 1 column 120"},
      {"a repeated key", one_lead(R"("score":7)", R"("score":7,"score":8)"),
       "Failed to parse " + p + ": [0]: duplicate field `score` at line 1 column 123"},
      {"a repeated unknown key", one_lead(R"("score":7)", R"("x":1,"x":2,"score":7)"),
       "Failed to parse " + p + ": [0]: duplicate key `x` at line 1 column 115"},
      {"score 256", one_lead(R"("score":7)", R"("score":256)"),
       "Failed to parse " + p + ": [0].score: invalid value: integer `256`, expected u8 at line 1 column 117"},
      {"a null text", one_lead(R"("status":"new")", R"("status":null)"),
       "Failed to parse " + p + ": [0].status: invalid type: null, expected a string at line 1 column 129"},
      {"not a lead", R"([5])", "Failed to parse " + p + ": [0]: invalid type: integer `5`, expected struct BridgeLead "
                               "at line 1 column 2"},
      {"not a list", R"({"leads":[]})",
       "Failed to parse " + p + ": invalid type: map, expected a sequence at line 1 column 1"},
      {"text after the list", "[] x", "Failed to parse " + p + ": trailing characters at line 1 column 4"},
      {"cut off", "[\n  {", "Failed to parse " + p + ": EOF while parsing an object at line 2 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no folder at all, so "no file" also covers a missing folder and no
    // content carries over from the case before.
    fs::remove_all(root.path() / "data");
    if (c.content) put(path, *c.content);
    auto leads = read_json_vec<BridgeLead>(path);
    EXPECT_EQ(leads ? std::to_string(leads->size()) + " leads" : leads.error(), c.outcome);
  }
}

TEST_F(DataFiles, AFolderInThePlaceOfTheFile) {
  const fs::path path = dir() / "leads.json";
  // The folder has content, so no rename can put a file in its place.
  fs::create_directories(path / "inside");
  auto leads = read_json_vec<BridgeLead>(path);
  ASSERT_FALSE(leads.has_value());
  EXPECT_EQ(leads.error(), "Failed to read " + text_of(path) + ": Is a directory");
  auto written = write_json_vec(path, fixture_leads());
  ASSERT_FALSE(written.has_value());
  // The new text is written beside the target first and fails only at the move, which is why the
  // message differs from that of a failed write.
  EXPECT_EQ(written.error(), "Failed to move " + text_of(path) + " into place: Is a directory");
  EXPECT_TRUE(fs::is_directory(path / "inside"));
  // The one entry is the leads.json folder, so the temporary file was removed after the failed
  // move.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1) << "nothing left behind";
}

TEST_F(DataFiles, WriteFailuresLeaveTheFileAsItWas) {
  const fs::path path = dir() / "leads.json";
  put(path, kFixtureFile);

  // A text that is no UTF-8 cannot be written as JSON.
  auto leads = fixture_leads();
  // The byte FF occurs in no valid UTF-8. It sits in the second lead, so the first one could be
  // serialized, and the file must still keep its old text.
  leads[1].company = "bad \xFF";
  auto refused = write_json_vec(path, leads);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Failed to serialize bridge data: a text is not valid UTF-8");
  EXPECT_EQ(read(path), kFixtureFile);

  // A file where the parent folder should be.
  const fs::path blocked = dir() / "blocker" / "leads.json";
  put(dir() / "blocker", "a file");
  auto no_parent = write_json_vec(blocked, fixture_leads());
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error(), "Failed to create " + text_of(dir() / "blocker") + ": Not a directory");

  // A folder its user may enter but not write to.
  for (fs::path at = dir(); at != root.path().parent_path(); at = at.parent_path()) {
    ASSERT_EQ(::chmod(at.c_str(), 0755), 0) << at;
  }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // The list to write is empty, so a write that got through would show up as "[]" in the
  // comparison at the end.
  const std::string outcome = test::run_unprivileged([&] {
    auto written = write_json_vec(path, std::vector<BridgeLead>{});
    return written ? std::string("written") : written.error();
  });
  // The failure comes at the writing step, before any move, and the message names the target, not
  // the temporary file.
  EXPECT_EQ(outcome, "Failed to write " + text_of(path) + ": Permission denied");
  EXPECT_EQ(read(path), kFixtureFile);
}

}  // namespace
}  // namespace kova::local_control_server
