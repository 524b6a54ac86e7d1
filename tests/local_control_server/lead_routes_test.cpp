// The lead and outreach routes through the running bridge: answers, what the files hold afterwards, damaged and
// unwritable files, many clients at once, and a writer killed in the middle.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "live_bridge.hpp"
#include "local_control_server/data_files.hpp"
#include "local_control_server/leads.hpp"
#include "local_control_server/outreach.hpp"
#include "local_control_server/request.hpp"
#include "support/json.hpp"
#include "support/unprivileged.hpp"

namespace kova::local_control_server::test {
namespace {

using nlohmann::ordered_json;

// Sends requests to a running bridge and compares the answers with what the lead and queue files
// hold afterwards. Tests put a file in place, call a route, then read the file directly, so an
// answer that does not match the stored state is noticed. Damaged, blocked and read-only files
// must come through a failed request unchanged. The parallel tests check that no update of a
// shared file is lost, and the last test kills a writer at random moments. Two tests call
// handle_request in a child process instead of using a connection.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// At least ten digits without a leading zero. The "100" used in prepared leads does not match, so
// a fresh stamp can be told from an old one.
const std::regex kStamp("[1-9][0-9]{9,}");
// An empty list is the body of an empty listing and of a failed one alike, so the tests tell them
// apart by the status.
constexpr const char* kNoLeads = R"({"leads":[]})";
constexpr const char* kNoItems = R"({"items":[]})";

// The ordered type keeps the keys as they came, so dumping a parsed answer can be compared with
// the file text. A body that is no JSON throws and fails the test.
ordered_json parsed(const Reply& reply) { return ordered_json::parse(reply.body); }

// A stored lead as the file holds it, compactly.
std::string stored_lead(const std::string& id, int score, const std::string& updated, const std::string& extra = "",
                        const std::string& pains = "[]") {
  // The parts are pasted in unescaped: `extra` has to start with a comma, and `pains` has to be a
  // JSON array. Role, source, niche, notes and contact are missing unless `extra` brings them,
  // which the reader accepts.
  return R"({"id":")" + id + R"(","created_at":"100","updated_at":")" + updated + R"(","company":"Co )" + id +
         R"(","pain_signals":)" + pains + R"(,"tools":["crm"],"score":)" + std::to_string(score) +
         R"(,"status":"new")" + extra + "}";
}

std::vector<std::string> ids_of(const ordered_json& leads) {
  std::vector<std::string> ids;
  // Keeps the order of the array, which is what the ranking tests compare.
  for (const auto& lead : leads) ids.push_back(lead["id"]);
  return ids;
}

using Ids = std::vector<std::string>;

class LeadRoutes : public LiveBridge {
 protected:
  void SetUp() override {
    // The base set-up has to come first, as start() builds on it; after that, each test body finds
    // a bridge of its own running.
    LiveBridge::SetUp();
    start();
  }
  Reply save(const std::string& body) { return post("/kova-bridge/leads", body); }
  Reply rescore() { return post("/kova-bridge/leads/score", ""); }
  Reply queue(const std::string& body) { return post("/kova-bridge/outreach/queue", body); }
  Reply draft(const std::string& body) { return post("/kova-bridge/outreach/draft", body); }
  std::vector<BridgeLead> file_leads() {
    // Reads the file itself and not through a route. A file that cannot be read fails the test but
    // gives an empty list, so the caller can go on; a missing file counts as an empty list without
    // a failure.
    auto leads = read_json_vec<BridgeLead>(leads_file());
    EXPECT_TRUE(leads.has_value()) << leads.error();
    return leads.value_or(std::vector<BridgeLead>{});
  }
};

TEST_F(LeadRoutes, ASaveOfACompanyAloneStoresAFreshLead) {
  const Reply reply = save(R"({"company":"  Acme  "})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/json");
  const ordered_json answer = parsed(reply);
  const ordered_json& lead = answer["lead"];
  const std::string id = lead["id"];
  const std::string stamp = lead["created_at"];
  EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
  EXPECT_TRUE(std::regex_match(stamp, kStamp)) << stamp;
  // Only the id and the stamp are taken from the answer; the rest of the body is fixed, including
  // the order of the keys and the nulls. Using the same stamp twice also checks that created_at
  // and updated_at start out equal.
  EXPECT_EQ(reply.body, R"({"success":true,"lead":{"id":")" + id + R"(","created_at":")" + stamp +
                            R"(","updated_at":")" + stamp +
                            R"(","company":"Acme","role_title":null,"source_url":null,"niche":null,)"
                            R"("pain_signals":[],"tools":[],"fit_notes":null,"contact_route":null,"score":0,)"
                            R"("status":"new"},"error":null})");
  const std::string file = read(leads_file());
  // The file holds the very lead that was answered, in the same key order, only indented.
  EXPECT_EQ(file, support::dump_pretty(ordered_json::array({lead})));
  struct stat st {};
  ASSERT_EQ(::stat(leads_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(bridge_files(), Ids{"leads.json"});
}

TEST_F(LeadRoutes, RefusedSavesWriteNothing) {
  // A company of white space has the right type, so it gets past the parsing and is refused with a
  // reason in the usual answer shape.
  const Reply blank = save(R"({"company":" \t "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, R"({"success":false,"lead":null,"error":"Lead company is required."})");
  // JSON that is complete but does not fit the lead gets 422, while a body that breaks off gets
  // 400. The score has to be a whole number from 0 to 255, null is no list of tools, and a
  // repeated key is refused rather than letting the last one win.
  const struct {
    const char* body;
    int status;
  } refused[] = {{"{}", 422}, {R"({"company":null})", 422}, {R"({"company":"c","score":256})", 422},
                 {R"({"company":"c","score":-1})", 422}, {R"({"company":"c","score":1.5})", 422},
                 {R"({"company":"c","tools":null})", 422}, {R"({"company":"c","company":"d"})", 422},
                 {R"({"company":)", 400}};
  for (const auto& r : refused) EXPECT_EQ(save(r.body).status, r.status) << r.body;
  EXPECT_EQ(send(request("POST", "/kova-bridge/leads", R"({"company":"c"})", std::nullopt)).status, 415);
  // Checked once after all the refusals, since a single one that wrote something would have left
  // the file.
  EXPECT_FALSE(fs::exists(leads_file()));
}

TEST_F(LeadRoutes, TheScoreOfASave) {
  // A given score replaces the computed one and is cut to 100, so 150 is accepted and stored as
  // 100. Zero and null count as not given: "Sales" with a score of 0 still gets its 25. Notes of
  // white space earn nothing.
  const struct {
    const char* body;
    int score;
  } cases[] = {
      {R"({"company":"c","role_title":"Head of Sales"})", 25},
      {R"({"company":"c","role_title":"Head of Sales","pain_signals":["hiring"],"source_url":"https://x.example",)"
       R"("contact_route":"email","fit_notes":"good"})",
       100},
      {R"({"company":"c","role_title":"Chairman"})", 25},
      {R"({"company":"c","fit_notes":"   "})", 0},
      {R"({"company":"c","score":150})", 100},
      {R"({"company":"c","score":1})", 1},
      {R"({"company":"c","role_title":"Sales","score":0})", 25},
      {R"({"company":"c","role_title":"Sales","score":null})", 25},
  };
  for (const auto& c : cases) {
    const Reply reply = save(c.body);
    ASSERT_EQ(reply.status, 200) << c.body;
    EXPECT_EQ(parsed(reply)["lead"]["score"], c.score) << c.body;
  }
}

TEST_F(LeadRoutes, ASaveWithAStoredIdReplacesThatLeadInPlace) {
  // Two leads share the id b, to show which of them a save hits.
  put(leads_file(), "[" + stored_lead("a", 10, "100") + "," + stored_lead("b", 20, "100") + "," +
                        stored_lead("b", 30, "100") + "]");
  const Reply reply = save(R"({"id":"b","company":"New B"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto leads = file_leads();
  ASSERT_EQ(leads.size(), 3u);
  EXPECT_EQ(leads[1].company, "New B");
  EXPECT_EQ(leads[1].created_at, "100");
  // The creation stamp survives the replacement and only the update stamp moves on.
  EXPECT_NE(leads[1].updated_at, "100");
  EXPECT_TRUE(leads[1].tools.empty()) << "what the request leaves out is gone";
  EXPECT_EQ(leads[2].company, "Co b") << "only the first lead with the id is replaced";
  EXPECT_EQ(leads[0].company, "Co a");

  // An unknown id is appended as given; an empty id is an id like any other.
  ASSERT_EQ(save(R"({"id":"B","company":"Upper"})").status, 200);
  ASSERT_EQ(save(R"({"id":"","company":"Empty 1"})").status, 200);
  ASSERT_EQ(save(R"({"id":"","company":"Empty 2"})").status, 200);
  ASSERT_EQ(save(R"({"company":"No id"})").status, 200);
  const auto after = file_leads();
  // Three leads were there, and "B", the empty id and a generated id add one each. The second save
  // with an empty id replaced the first.
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(after[3].id, "B");
  EXPECT_EQ(after[4].id, "");
  EXPECT_EQ(after[4].company, "Empty 2");
  EXPECT_TRUE(std::regex_match(after[5].id, kUuid));
}

TEST_F(LeadRoutes, AListingRanksAndWritesNothing) {
  EXPECT_EQ(get("/kova-bridge/leads").body, kNoLeads);
  // Listing makes the folder but no file in it.
  EXPECT_TRUE(fs::is_directory(bridge_dir()));
  EXPECT_EQ(bridge_files(), Ids{});
  put(leads_file(), " \n\t ");
  Reply blank = get("/kova-bridge/leads");
  EXPECT_EQ(blank.status, 200);
  EXPECT_EQ(blank.body, kNoLeads);

  // Expected by score from high to low, then by update stamp from new to old, then in file order.
  // Stamps are compared as text: "999" comes after "1000", so n counts as newer than t, although
  // 1000 is the larger number. The pair e1 and e2 is equal in both and keeps its order.
  const std::string file = "[" + stored_lead("x", 40, "100") + "," + stored_lead("y", 60, "101") + "," +
                           stored_lead("z", 40, "105") + "," + stored_lead("t", 10, "1000") + "," +
                           stored_lead("n", 10, "999") + "," + stored_lead("e1", 5, "7") + "," +
                           stored_lead("e2", 5, "7") + "]";
  put(leads_file(), file);
  const Reply reply = get("/kova-bridge/leads");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(ids_of(parsed(reply)["leads"]), (Ids{"y", "z", "x", "n", "t", "e1", "e2"}));
  // The ranking exists in the answer alone; the file keeps the order and the compact layout it was
  // given.
  EXPECT_EQ(read(leads_file()), file);
  EXPECT_EQ(send(request("HEAD", "/kova-bridge/leads")).body, "");
}

// Bytes this process has read through read(2), from files and pipes; sockets read with recv(2) do not count.
std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);) {
    // The number starts after the six characters of the label, and stoull skips the blanks before
    // it. The counter includes reads answered from the page cache, so a second read of the same
    // file is counted as well.
    if (line.starts_with("rchar:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// Listings of a large file that arrive while one is being made or written read the file once between them, and
// each gets the whole of it.
TEST_F(LeadRoutes, ListingsThatArriveTogetherReadTheFileOnce) {
  std::string file = "[";
  for (int i = 0; i < 12000; ++i) {
    if (i > 0) file += ',';
    // The notes alone make 12000 times 600, or 7.2 million bytes, which is where the size asserted
    // below comes from.
    file += stored_lead(std::to_string(i), i % 100, "100", R"(,"fit_notes":")" + std::string(600, 'n') + "\"");
  }
  file += "]";
  put(leads_file(), file);
  // Fetched alone before the counting starts, so this read of the file is not part of the total.
  const std::string expected = get("/kova-bridge/leads").body;
  // The test rests on an answer too large to be sent off at once; a smaller one could be finished
  // before the next request arrives, and the file would rightly be read again.
  ASSERT_GT(expected.size(), 7'000'000u);

  constexpr int kClients = 12;
  std::vector<int> clients;
  // Taken right before the first request, so that the difference covers just these listings.
  const std::uint64_t before = bytes_read();
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(connect_to(bridge->port()));
    // The request is sent and nothing is read yet, so the answers pile up on the bridge's side.
    send_all(clients.back(), encode(request("GET", "/kova-bridge/leads")));
  }
  // The answers are taken only once all are asked for, so the first is still being written when the last arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<std::thread> readers;
  // Sized before the threads start: each one writes its own element, which needs no lock as long
  // as the vector does not grow.
  std::vector<Reply> replies(kClients);
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    readers.emplace_back([&, i] { replies[i] = parse_reply(read_to_end(clients[i])); });
  }
  for (auto& reader : readers) reader.join();
  const std::uint64_t read = bytes_read() - before;
  for (int fd : clients) ::close(fd);
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.status, 200);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two bodies of several megabytes;
    // the size is enough to spot a cut answer.
    EXPECT_TRUE(reply.body == expected) << "a listing of " << reply.body.size() << " bytes";
  }
  // One full read stays below this bound and leaves room for small reads elsewhere in the process,
  // while two full reads reach it.
  EXPECT_LT(read, 2 * file.size()) << "the file was read " << read / file.size() << " times";
}

TEST_F(LeadRoutes, ARescoreRecomputesRestampsAndStoresTheRanking) {
  // Unlike a listing, a rescore writes its result even when there was nothing to score.
  EXPECT_EQ(rescore().body, kNoLeads);
  EXPECT_EQ(read(leads_file()), "[]") << "a rescore without a file makes an empty one";

  // The stored scores are the reverse of the right ranking, so a rescore that kept them would
  // leave "low" in front.
  put(leads_file(), "[" + stored_lead("low", 90, "100") + "," +
                        stored_lead("high", 1, "100", R"(,"role_title":"Sales","fit_notes":"fits")") + "]");
  const Reply reply = rescore();
  ASSERT_EQ(reply.status, 200) << reply.body;
  const ordered_json leads = parsed(reply)["leads"];
  EXPECT_EQ(ids_of(leads), (Ids{"high", "low"}));
  // The role "Sales" is worth 25, as in the saves above, so the notes bring the other 20. The
  // other lead has nothing but a tool and drops from 90 to 0.
  EXPECT_EQ(leads[0]["score"], 45);
  EXPECT_EQ(leads[1]["score"], 0) << "a score given at saving is replaced";
  for (const auto& lead : leads) {
    EXPECT_TRUE(std::regex_match(lead["updated_at"].get<std::string>(), kStamp));
    EXPECT_EQ(lead["created_at"], "100");
  }
  // Comparing with the answer's own order shows that the sorted list was stored, not the order the
  // file had before.
  EXPECT_EQ(read(leads_file()), support::dump_pretty(leads)) << "the file is left in ranked order";
}

TEST_F(LeadRoutes, ADamagedLeadFileIsNeverRewritten) {
  // The first lead is sound and the second lacks its tools. The index [1] in the message shows
  // that one bad entry makes the whole file unreadable, rather than being skipped and then lost at
  // the next write.
  const std::string damaged = "[" + stored_lead("a", 1, "1") + "," +
                              R"({"id":"b","created_at":"1","updated_at":"1","company":"c","pain_signals":[],)"
                              R"("score":1,"status":"new"}])";
  put(leads_file(), damaged);
  EXPECT_EQ(get("/kova-bridge/leads").status, 500);
  // Listing and rescore tell a failure by the status alone; the save is the one of the three whose
  // answer has room for the reason.
  EXPECT_EQ(get("/kova-bridge/leads").body, kNoLeads);
  const Reply rescored = rescore();
  EXPECT_EQ(rescored.status, 500);
  EXPECT_EQ(rescored.body, kNoLeads);
  const Reply saved = save(R"({"company":"c"})");
  EXPECT_EQ(saved.status, 500);
  const ordered_json answer = parsed(saved);
  EXPECT_EQ(answer["success"], false);
  EXPECT_TRUE(answer["lead"].is_null());
  const std::string error = answer["error"];
  EXPECT_TRUE(error.starts_with("Failed to parse " + support::lossy_path_text(leads_file()) + ": [1]: missing field "
                                "`tools`")) << error;
  // Compared after a listing, a rescore and a save, so none of them replaced a file it could not
  // read.
  EXPECT_EQ(read(leads_file()), damaged);

  // Not UTF-8 at all.
  const std::string binary = "[\xFF]";
  // The byte FF is refused at the reading step, before any parsing, hence "Failed to read" instead
  // of "Failed to parse".
  put(leads_file(), binary);
  const Reply unreadable = save(R"({"company":"c"})");
  EXPECT_EQ(parsed(unreadable)["error"],
            "Failed to read " + support::lossy_path_text(leads_file()) + ": stream did not contain valid UTF-8");
  EXPECT_EQ(rescore().status, 500);
  EXPECT_EQ(read(leads_file()), binary);
}

TEST_F(LeadRoutes, NoFolderNoFile) {
  // A regular file takes the folder's place, so each route that needs the folder fails before it
  // gets to a list file.
  put(bridge_dir(), "where the folder should be");
  const Reply saved = save(R"({"company":"c"})");
  EXPECT_EQ(saved.status, 500);
  EXPECT_EQ(saved.body, R"({"success":false,"lead":null,"error":"Failed to create bridge data dir: Not a directory"})");
  for (const Reply& reply : {get("/kova-bridge/leads"), rescore()}) {
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, kNoLeads);
  }
  for (const Reply& reply : {get("/kova-bridge/outreach/queue"), queue(R"({"message":"hi"})")}) {
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, kNoItems);
  }
  // A draft treats a lead it cannot look up as no lead at all and still answers, so this failure
  // does not show in its status.
  EXPECT_EQ(draft(R"({"lead_id":"a"})").status, 200);
  EXPECT_EQ(read(bridge_dir()), "where the folder should be");

  fs::remove(bridge_dir());
  // Now the folder is fine and leads.json is a folder, so the failure moves on to reading the
  // file.
  fs::create_directories(leads_file());
  const Reply folder = save(R"({"company":"c"})");
  EXPECT_EQ(parsed(folder)["error"], "Failed to read " + support::lossy_path_text(leads_file()) + ": Is a directory");
  EXPECT_EQ(get("/kova-bridge/leads").status, 500);
  EXPECT_TRUE(fs::is_directory(leads_file()));
}

TEST_F(LeadRoutes, DraftsFillEachSlotFromTheRequestTheLeadOrTheDefault) {
  // The text with each slot at its default: the company, the role, the signal, the offer and the
  // sender.
  const std::string defaults =
      "Hi your team, I noticed you are hiring around the role. The signal that stood out was turning scattered "
      "workflow data into useful action. If helpful, I can show you how Kova can map the workflow and automate the "
      "first useful step. Worth a quick look?\n\nKova";
  const Reply empty = draft("{}");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, ordered_json({{"draft", defaults}}).dump());
  EXPECT_FALSE(fs::exists(bridge_dir())) << "without a lead id no file is looked at";

  // An id that matches no lead gives the same text as no id.
  EXPECT_EQ(parsed(draft(R"({"lead_id":"none"})"))["draft"], defaults);
  const std::string first = stored_lead("a", 1, "1");
  // The second lead with the id a has a role and a signal, the first has neither. The draft has to
  // use the first and fall back to the defaults, not fill its gaps from the second.
  const std::string second = stored_lead("a", 1, "1", R"(,"role_title":"second")", R"(["x"])");
  const std::string third = stored_lead("r", 1, "1", R"(,"role_title":"an SDR")", R"(["cold calls","b"])");
  put(leads_file(), "[" + first + "," + second + "," + third + "]");
  EXPECT_EQ(parsed(draft(R"({"lead_id":"a"})"))["draft"],
            "Hi Co a, I noticed you are hiring around the role. The signal that stood out was turning scattered "
            "workflow data into useful action. If helpful, I can show you how Kova can map the workflow and automate "
            "the first useful step. Worth a quick look?\n\nKova");
  EXPECT_EQ(parsed(draft(R"({"lead_id":"r","offer":"","sender_name":"Ana"})"))["draft"],
            "Hi Co r, I noticed you are hiring around an SDR. The signal that stood out was cold calls. If helpful, I "
            "can . Worth a quick look?\n\nAna");
  // The company in the request wins over the stored "Co r" even when it is empty; just a missing
  // value falls back to the lead.
  const std::string company_empty = parsed(draft(R"({"company":"","lead_id":"r"})"))["draft"];
  EXPECT_TRUE(company_empty.starts_with("Hi , I noticed you are hiring around an SDR.")) << company_empty;

  put(leads_file(), "[oops");
  // A file that cannot be parsed also ends in the defaults, and a draft leaves it untouched.
  EXPECT_EQ(parsed(draft(R"({"lead_id":"a"})"))["draft"], defaults);
  EXPECT_EQ(read(leads_file()), "[oops");
  EXPECT_EQ(draft(R"({"lead_id":5})").status, 422);
}

TEST_F(LeadRoutes, QueueingAppendsForReview) {
  Reply none = get("/kova-bridge/outreach/queue");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, kNoItems);
  put(queue_file(), "\n  \n");
  EXPECT_EQ(get("/kova-bridge/outreach/queue").body, kNoItems);
  // Removed so that the check after the refused post can tell whether that post made the file.
  fs::remove(queue_file());

  // A blank message has the right type and gets 400; a missing or null one does not fit the
  // request and gets 422.
  const Reply blank = queue(R"({"message":"   ","channel":"email"})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, kNoItems);
  EXPECT_FALSE(fs::exists(queue_file()));
  EXPECT_EQ(queue(R"({"channel":"email"})").status, 422);
  EXPECT_EQ(queue(R"({"message":null})").status, 422);

  // The spaces around the message are kept, unlike those around a company name. With no channel
  // given, the item gets manual_review.
  const Reply first = queue(R"({"message":" hi there ","lead_id":"a","recipient":"ana@example.com"})");
  ASSERT_EQ(first.status, 200) << first.body;
  const ordered_json item = parsed(first)["items"][0];
  const std::string id = item["id"];
  const std::string created = item["created_at"];
  EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
  EXPECT_TRUE(std::regex_match(created, kStamp)) << created;
  EXPECT_EQ(first.body, R"({"items":[{"id":")" + id + R"(","lead_id":"a","created_at":")" + created +
                            R"(","send_after":null,"channel":"manual_review","recipient":"ana@example.com",)"
                            R"("message":" hi there ","status":"queued_for_review"}]})");

  // An empty channel was given, so it stays empty; the default is for a missing one.
  const Reply second = queue(R"({"message":"again","channel":"","send_after":"monday"})");
  ASSERT_EQ(second.status, 200);
  const ordered_json items = parsed(second)["items"];
  ASSERT_EQ(items.size(), 2u);
  // The old item comes first and keeps its id: a post appends and answers with the whole queue,
  // not just with the new item.
  EXPECT_EQ(items[0]["id"], id);
  EXPECT_EQ(items[1]["channel"], "");
  EXPECT_EQ(items[1]["send_after"], "monday");
  EXPECT_TRUE(items[1]["lead_id"].is_null());
  EXPECT_EQ(read(queue_file()), support::dump_pretty(items));
  EXPECT_EQ(get("/kova-bridge/outreach/queue").body, second.body);
}

TEST_F(LeadRoutes, ADamagedQueueFileIsNeverRewritten) {
  // The item lacks its status, which is required, so both the listing and the post must stop at
  // reading.
  const std::string damaged = R"([{"id":"q","created_at":"1","channel":"c","message":"m"}])";
  put(queue_file(), damaged);
  for (const Reply& reply : {get("/kova-bridge/outreach/queue"), queue(R"({"message":"hi"})")}) {
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, kNoItems);
  }
  EXPECT_EQ(read(queue_file()), damaged);
}

// The routes in a child that runs as an ordinary user, on files and a folder it may read but not write.
TEST_F(LeadRoutes, FailedFinalWritesAreReported) {
  // The lower score is stored first, so a rescore that did get through would change the order and
  // show up in the comparison at the end.
  const std::string leads = "[" + stored_lead("b", 1, "100") + "," + stored_lead("a", 50, "100") + "]";
  const std::string items = R"([{"id":"q","created_at":"1","channel":"c","message":"m","status":"s"}])";
  put(leads_file(), leads);
  put(queue_file(), items);
  // Makes the files readable and the folders passable for others up to the temporary root, with no
  // right to write. Reading succeeds that way and just the final write fails.
  for (fs::path at = leads_file(); at != root.path().parent_path(); at = at.parent_path()) {
    ASSERT_EQ(::chmod(at.c_str(), fs::is_directory(at) ? 0755 : 0644), 0) << at;
  }
  // The child gets the state and calls the handler itself. A request over the connection would be
  // served by the bridge process, whose rights are not reduced.
  const ServerState state = bridge->state();
  const std::string outcome = kova::test::run_unprivileged([&] {
    auto call = [&](std::string method, std::string target, std::string body) {
      HttpRequest in{std::move(method), std::move(target), {{"Authorization", "Bearer " + token}}, std::move(body)};
      in.headers.emplace_back("Content-Type", "application/json");
      const HttpResponse out = handle_request(state, in);
      return std::to_string(out.status) + " " + std::string(out.body_text()) + "\n";
    };
    // The order in which the operands of + are evaluated is not fixed, but the joined text is.
    // That does no harm here, as none of the calls changes a file the others read.
    return call("POST", "/kova-bridge/leads", R"({"company":"c"})") + call("POST", "/kova-bridge/leads/score", "") +
           call("POST", "/kova-bridge/outreach/queue", R"({"message":"hi"})") +
           call("GET", "/kova-bridge/leads", "");
  });
  const std::string path = support::lossy_path_text(leads_file());
  // Only the save names the cause. The listing still gets 200, and its body is compared with that
  // of the bridge, which reads the same file.
  EXPECT_EQ(outcome, "500 {\"success\":false,\"lead\":null,\"error\":\"Failed to write " + path +
                         ": Permission denied\"}\n"
                         "500 {\"leads\":[]}\n"
                         "500 {\"items\":[]}\n"
                         "200 " +
                         get("/kova-bridge/leads").body + "\n");
  EXPECT_EQ(read(leads_file()), leads);
  EXPECT_EQ(read(queue_file()), items);
}

TEST_F(LeadRoutes, ParallelSavesAndRescoresLoseNothing) {
  constexpr int kSaves = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kSaves; ++i) {
    clients.emplace_back([&, i] {
      // Every company name is different, so a save that another writer overwrote is missing from
      // the set at the end.
      const Reply saved = save(R"({"company":"company )" + std::to_string(i) + R"(","pain_signals":["p"]})");
      if (saved.status != 200) ++failures;
      // Ten of the hundred threads also rescore, for i = 0, 10, up to 90. A rescore rewrites the
      // whole file, so one that read it before a save and wrote after it would drop the new lead.
      if (i % 10 == 0 && rescore().status != 200) ++failures;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> companies;
  // Counted from the file, not from the answers: an answer of 200 alone does not prove that the
  // lead is still there after later writes.
  for (const auto& lead : file_leads()) companies.insert(lead.company);
  EXPECT_EQ(companies.size(), static_cast<std::size_t>(kSaves));
  EXPECT_EQ(bridge_files(), Ids{"leads.json"}) << "no temporary file is left";
}

TEST_F(LeadRoutes, ParallelQueuePostsLoseNothing) {
  constexpr int kPosts = 100;
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (int i = 0; i < kPosts; ++i) {
    clients.emplace_back([&, i] {
      // Each post reads the queue, appends and writes it back, so two that overlapped without
      // waiting for each other would lose a message.
      if (queue(R"({"message":"m)" + std::to_string(i) + R"("})").status != 200) ++failures;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(failures.load(), 0);
  auto items = read_json_vec<OutreachQueueItem>(queue_file());
  ASSERT_TRUE(items.has_value()) << items.error();
  std::set<std::string> messages;
  for (const auto& item : *items) messages.insert(item.message);
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(kPosts));
  EXPECT_EQ(bridge_files(), Ids{"outreach-queue.json"});
}

// Saves "c<n>" for n = 0, 1, … until it is killed, each through the whole request handling.
[[noreturn]] void save_until_killed(const ServerState& state, const std::string& token) {
  // The notes add 2000 bytes per save and each save rewrites the whole file, so the writes get
  // longer and a kill is more likely to fall into one.
  for (int n = 0;; ++n) {
    HttpRequest in{"POST",
                   "/kova-bridge/leads",
                   {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                   R"({"company":"c)" + std::to_string(n) + R"(","fit_notes":")" + std::string(2000, 'x') + R"("})"};
    // Leaving with a normal exit code lets the parent tell a failed save from the kill it sent.
    if (handle_request(state, in).status != 200) ::_exit(1);
  }
}

TEST_F(LeadRoutes, AWriterKilledDuringSavesLeavesTheOldOrTheNewFile) {
  // The seed differs from run to run and is put into the trace, so the delays of a failed run can
  // be drawn again.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Between 2 and 60 milliseconds, so that the kill comes sometimes among the first saves and
  // sometimes after many.
  std::uniform_int_distribution<int> delay_us(2'000, 60'000);
  const ServerState state = bridge->state();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Starting from nothing makes the numbering in the file begin at c0 in each round.
    fs::remove_all(bridge_dir());
    const pid_t child = ::fork();
    // The child saves in its own process. Over a connection the bridge would do the writing, and
    // the kill would hit no writer. The call does not return, so the child never runs the rest of
    // the test.
    if (child == 0) save_until_killed(state, token);
    ASSERT_GT(child, 0);
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped it can no longer change the file, so what is read next is final.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";

    const auto leads = file_leads();
    // The writer appends c0, c1 and so on one after the other, so the file before and after any
    // save is an unbroken run from c0. A half-written file would fail to parse in file_leads. A
    // kill before the first save leaves no leads, which is fine too.
    for (std::size_t i = 0; i < leads.size(); ++i) EXPECT_EQ(leads[i].company, "c" + std::to_string(i));
    for (const auto& name : bridge_files()) {
      // A killed writer cannot clean up, so a temporary file may stay behind here, unlike in the
      // tests where the writers finish.
      EXPECT_TRUE(name == "leads.json" || name.ends_with(".json.tmp")) << name;
    }
  }
}

}  // namespace
}  // namespace kova::local_control_server::test
