/*
 * Runs the bridge in the test process and checks what it shows the outside: the token kept in the
 * secret store, the descriptor file, the log lines and the HTTP answers on the loopback port. The
 * start tests prepare files in the fixture's data home, call start() and compare the results with
 * expected text. The two request tables each use one bridge, put its token into the rows and send
 * them in turn, one building requests from fields and the other from raw bytes. The fixture owns
 * the bridges that start and stops them when a test ends.
 */
#include "local_control_server/server.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../support/secret_store_home.hpp"
#include "../support/test_helpers.hpp"
#include "bridge_client.hpp"
#include "framework/tasks.hpp"
#include "sales_agent/secrets.hpp"
#include "sales_agent/settings.hpp"
#include "support/age.hpp"
#include "support/fs.hpp"
#include "support/secret_store.hpp"

namespace kova::local_control_server {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::exchange;
using test::Outgoing;
using test::Reply;

constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";

// Compared byte for byte with the reply, so the order of the tools and of the keys counts, as does
// the lack of white space. The keys of each object stand in alphabetical order here and in
// kContext. A tool added to the bridge has to be added here in the same place.
const std::string kTools =
    R"({"auth":"bearer","name":"kova_bridge","tools":[)"
    R"({"method":"GET","name":"kova_bridge.health","path":"/kova-bridge/health"},)"
    R"({"method":"GET","name":"kova_bridge.get_context","path":"/kova-bridge/context"},)"
    R"({"method":"POST","name":"kova_bridge.save_lead","path":"/kova-bridge/leads"},)"
    R"({"method":"GET","name":"kova_bridge.list_leads","path":"/kova-bridge/leads"},)"
    R"({"method":"POST","name":"kova_bridge.score_leads","path":"/kova-bridge/leads/score"},)"
    R"({"method":"POST","name":"kova_bridge.draft_outreach","path":"/kova-bridge/outreach/draft"},)"
    R"({"method":"POST","name":"kova_bridge.queue_outreach","path":"/kova-bridge/outreach/queue"},)"
    R"({"method":"GET","name":"kova_bridge.get_outreach_queue","path":"/kova-bridge/outreach/queue"},)"
    R"({"method":"POST","name":"kova_bridge.browser_open","path":"/kova-bridge/browser/open"},)"
    R"({"method":"POST","name":"kova_bridge.browser_close","path":"/kova-bridge/browser/close"},)"
    R"({"method":"POST","name":"kova_bridge.browser_toggle","path":"/kova-bridge/browser/toggle"},)"
    R"({"method":"POST","name":"kova_bridge.browser_navigate","path":"/kova-bridge/browser/navigate"},)"
    R"({"method":"GET","name":"kova_bridge.browser_status","path":"/kova-bridge/browser/status"}],)"
    R"("transport":"local-http","version":1})";
const std::string kContext =
    R"({"app":"Kova Desktop","bridge":"kova_bridge","capabilities":["lead_storage","lead_scoring",)"
    R"("outreach_drafting","outreach_queue","browser_panel"],"safety":{"auto_send":false,)"
    R"("outreach_send":"queued_only","requires_user_review":true}})";

// A private data home, cheap store writes, and a bridge started in-process without a window.
class BridgeServer : public ::testing::Test {
 protected:
  // Stops the bridges while the whole fixture still exists, because their log callback holds
  // `this` and uses the mutex and the log. A test may have stopped a bridge already, as the first
  // one does, so stop() has to bear a second call.
  void TearDown() override {
    for (auto& bridge : bridges) bridge->stop();
  }

  fs::path data_dir() const { return root.path() / "data" / "kova-desktop"; }
  fs::path descriptor() const { return data_dir() / "kova-desktop-bridge.json"; }
  fs::path store() const { return data_dir() / "sales_agent" / "secrets.age"; }

  // Returns null when the bridge does not start; the reason is then in lines(). The pointer stays
  // owned by `bridges` and remains valid when later starts make that vector grow, since only the
  // unique_ptr moves and not the Bridge. The default limits are short, so a test with quiet
  // connections passes longer ones.
  Bridge* start(ConnectionLimits limits = {std::chrono::seconds(1), std::chrono::seconds(5),
                                                                 std::chrono::seconds(5)},
                                      std::function<void(std::uint16_t)> before_serve = {}) {
    StartOptions options;
    options.limits = limits;
    // The callback may run on another thread than the test, so it takes the same lock as lines().
    options.log = [this](const std::string& line) {
      std::lock_guard lock(log_mutex);
      log.push_back(line);
    };
    options.before_serve = std::move(before_serve);
    auto bridge = start_bridge(std::move(options));
    if (!bridge) return nullptr;
    bridges.push_back(std::move(bridge));
    return bridges.back().get();
  }

  // Returns a copy made under the lock, so a test can go through it while a running bridge goes on
  // logging.
  std::vector<std::string> lines() {
    std::lock_guard lock(log_mutex);
    return log;
  }

  std::string stored_token() const {
    auto token = sales_agent::secrets::get_secret_in(store(), kTokenKey);
    EXPECT_TRUE(token.has_value());
    return token.value_or(std::nullopt).value_or("<none>");
  }

  // The order of these members matters. `root` is built from `env`, so `env` comes first and is
  // destroyed last. `bridges` comes after the log and its mutex, so the bridges are destroyed
  // before the things their callback uses.
  support::test::ScopedEnv env;
  support::test::SecretStoreHome root{env};
  std::mutex log_mutex;
  std::vector<std::string> log;
  std::vector<std::unique_ptr<Bridge>> bridges;
};

// A file that cannot be read gives a marker text, so the comparison fails and shows the cause
// without a check at each call.
std::string read(const fs::path& path) { return support::read_file(path).value_or("<unreadable>"); }

// Drops the file type and keeps the permission bits with set-uid, set-gid and sticky, so a plain
// private file gives exactly 0600. If stat fails, the zeroed struct makes the result 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The whole descriptor as the bridge must write it: two-space indent, keys in alphabetical order,
// no newline at the end. The token goes in without JSON escaping, so this suits only tokens
// without quotes, backslashes or control characters.
std::string descriptor_text(std::uint16_t port, const std::string& token) {
  const std::string p = std::to_string(port);
  return "{\n  \"base_url\": \"http://127.0.0.1:" + p + "\",\n  \"bridge_version\": 1,\n  \"port\": " + p +
         ",\n  \"token\": \"" + token + "\",\n  \"tools_path\": \"/kova-bridge/tools\"\n}";
}

TEST_F(BridgeServer, FirstStartMakesAndStoresATokenAndTheNextStartReusesIt) {
  auto* first = start();
  ASSERT_NE(first, nullptr) << ::testing::PrintToString(lines());
  const std::string token = stored_token();
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID, so a token of
  // plain random hex digits would not match.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  EXPECT_TRUE(std::regex_match(token, std::regex(uuid + "-" + uuid + "-" + uuid))) << token;
  // Three UUIDs of 36 characters and two joining hyphens: 3 * 36 + 2 = 110.
  EXPECT_EQ(token.size(), 110u);
  EXPECT_EQ(read(descriptor()), descriptor_text(first->port(), token));
  EXPECT_EQ(mode_of(descriptor()), 0600u);
  // Compares the whole log, so a successful start must write this one line and nothing more.
  EXPECT_EQ(lines(), std::vector<std::string>{"[KOVA LOCAL CONTROL] Server started on 127.0.0.1:" +
                                              std::to_string(first->port())});

  // The first bridge is stopped before the second starts. The second may get another port, so the
  // descriptor has to be written anew while the token in it stays the same.
  first->stop();
  auto* second = start();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(stored_token(), token);
  EXPECT_EQ(read(descriptor()), descriptor_text(second->port(), token));
  // The log is not cleared between the starts, so this covers the lines of both bridges, including
  // the start that created the token.
  for (const auto& line : lines()) EXPECT_EQ(line.find(token), std::string::npos) << "the token is never logged";
}

TEST_F(BridgeServer, AStoredTokenIsUsedAsItIsAndAWiderDescriptorIsReplacedPrivately) {
  // Five characters, nothing like a generated token. The start must neither reject it for its form
  // nor replace it, since clients may already hold the stored value.
  ASSERT_TRUE(sales_agent::secrets::set_secret_in(store(), kTokenKey, "short").has_value());
  fs::create_directories(data_dir());
  // An older descriptor that group and others can read. Writing the new text into the same file
  // would keep mode 0644 and show them the token, so the check for 0600 below matters as much as
  // the one for the text.
  ASSERT_TRUE(support::atomic_write(descriptor(), R"({"port": 1})", 0644).has_value());

  auto* bridge = start();
  ASSERT_NE(bridge, nullptr);
  EXPECT_EQ(read(descriptor()), descriptor_text(bridge->port(), "short"));
  EXPECT_EQ(mode_of(descriptor()), 0600u);
  // The descriptor only shows which token was written down; a 200 on a route that needs the token
  // shows that the bridge also accepts it.
  Outgoing request{.method = "GET", .target = "/status", .headers = {{"Authorization", "Bearer short"}}};
  EXPECT_EQ(exchange(bridge->port(), request).status, 200);
}

TEST_F(BridgeServer, AStoreThatDoesNotOpenStopsTheStartBeforeTheDescriptor) {
  fs::create_directories(store().parent_path());
  // A well-formed encrypted file, but locked with a passphrase of this test's own choice, so the
  // start fails at decryption and not at reading the file.
  auto foreign = support::age_encrypt_passphrase("{}", "emba-frowlyn-juvid-tor-q4-balmy-sprodecant", 2);
  ASSERT_TRUE(support::atomic_write(store(), *foreign, 0600).has_value());

  EXPECT_EQ(start(), nullptr);
  // The token has to be known before the descriptor can be written, so a failure at the store must
  // leave no descriptor that points clients to a bridge that is not running.
  EXPECT_FALSE(fs::exists(descriptor()));
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("[KOVA LOCAL CONTROL] Failed to start server: Failed to decrypt secrets file: "))
      << logged[0];
  // Starting over with a new store would make the start succeed but destroy the secrets in the old
  // one, so the bytes must be unchanged.
  EXPECT_EQ(read(store()), *foreign) << "the store is left as it was";
}

TEST_F(BridgeServer, ADescriptorThatCannotBeWrittenStopsTheStart) {
  // Creates a directory at the descriptor's own path, with an entry inside it. A file cannot be
  // renamed over a directory, which gives the "Is a directory" in the expected line.
  fs::create_directories(descriptor() / "in-the-way");
  EXPECT_EQ(start(), nullptr);
  EXPECT_EQ(lines(), std::vector<std::string>{"[KOVA LOCAL CONTROL] Failed to start server: "
                                              "Failed to write bridge descriptor: Is a directory"});

  // The second half fails one step earlier: with a plain file in place of the data home, no
  // directory can be made below it. The first half's directories have to go before that file can
  // take their place.
  fs::remove_all(root.path() / "data");
  ASSERT_TRUE(support::atomic_write(root.path() / "data", "a file where the data home should be", 0600).has_value());
  {
    // Without this the line from the first failed start would still be there and the count of one
    // below would fail.
    std::lock_guard lock(log_mutex);
    log.clear();
  }
  EXPECT_EQ(start(), nullptr);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(lines()[0].starts_with("[KOVA LOCAL CONTROL] Failed to start server: Failed to create parent dir: "))
      << lines()[0];
}

// Each start killed between writing the descriptor's temporary copy and renaming it left the token beside it.
TEST_F(BridgeServer, StartRemovesDescriptorTemporariesLeftByAKilledStart) {
  fs::create_directories(data_dir());
  // Gets a process id that belonged to a real process which has ended. The child leaves through
  // _exit, so it runs neither the rest of the tests nor the exit handlers it inherited from the
  // parent.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  // Until it is waited for, an ended child remains as a zombie and its id still names a process,
  // so the temporary file would not yet look like one left by a dead writer.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string pid = std::to_string(child);
  const std::string stale = ".kova-desktop-bridge.json.tmp-" + pid + "-3-00112233445566ff";
  // Each name differs from the stale one in a single respect: the first ends in something other
  // than 16 hex digits, the second belongs to another file, the third lacks the leading dot. A
  // clean-up with a looser pattern would delete one of them.
  const std::string kept[] = {".kova-desktop-bridge.json.tmp-" + pid + "-3-notours", ".config.json.tmp-" + pid +
                              "-3-00112233445566ff", "kova-desktop-bridge.json.tmp-" + pid + "-3-00112233445566ff"};
  ASSERT_TRUE(support::atomic_write(data_dir() / stale, "{\"token\": \"old\"}", 0600).has_value());
  for (const auto& name : kept) ASSERT_TRUE(support::atomic_write(data_dir() / name, "kept", 0600).has_value());

  auto* bridge = start();
  ASSERT_NE(bridge, nullptr);
  EXPECT_FALSE(fs::exists(data_dir() / stale));
  // Reads the content and not just the presence, so a file that was removed and made again would
  // be noticed too.
  for (const auto& name : kept) EXPECT_EQ(read(data_dir() / name), "kept") << name;
  EXPECT_EQ(read(descriptor()), descriptor_text(bridge->port(), stored_token()));
}

TEST_F(BridgeServer, DescriptorDirectoryFailureNamesTheDataDirectory) {
  fs::create_directories(data_dir().parent_path());
  ASSERT_TRUE(support::atomic_write(data_dir(), "not a directory", 0600).has_value());
  // Calls the writer directly, without a bridge. A whole start would also need the store, which
  // lies below the same directory, and could fail there first. The port and token are arbitrary,
  // as the call must fail before it writes them.
  auto written = write_bridge_descriptor(1, "t");
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().starts_with("Failed to create data directory: ")) << written.error();
}

TEST_F(BridgeServer, AClientThatConnectsBeforeServingStartsIsAnswered) {
  // Stays -1 if the callback does not run, so the ASSERT_GE below catches that case as well as a
  // failed connection.
  int early = -1;
  // The callback runs when the port is known but serving has not begun, so the connection and the
  // request wait in the listening socket's queue. The `{}` passes a ConnectionLimits{} and not the
  // default argument of start().
  auto* bridge = start({}, [&](std::uint16_t port) {
    early = test::connect_to(port);
    test::send_all(early, test::encode(Outgoing{}));
  });
  ASSERT_NE(bridge, nullptr);
  ASSERT_GE(early, 0);
  // Reads until the bridge closes the connection, so the whole reply is there before it is parsed.
  const Reply reply = test::parse_reply(test::read_to_end(early));
  ::close(early);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"status":"ok"})");
}

TEST_F(BridgeServer, ConcurrentStoreChangesAndTheTokenCreationLoseNoKey) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run. Each
    // thread writes keys of its own, so a key missing at the end can only have been lost when
    // another change rewrote the store.
    writers.emplace_back([this, t] {
      for (int k = 0; k < 4; ++k) {
        const std::string key = "key-" + std::to_string(t) + "-" + std::to_string(k);
        auto set = sales_agent::secrets::set_secret_in(store(), key, "v");
        EXPECT_TRUE(set.has_value()) << set.error();
      }
    });
  }
  // Runs on the test's own thread while the writers are busy, so creating the token has to share
  // the store with up to six other changes.
  auto token = get_or_create_token();
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that has not been joined ends the whole process.
  for (auto& writer : writers) writer.join();
  ASSERT_TRUE(token.has_value()) << token.error();
  auto map = sales_agent::secrets::load_secrets_map_in(store());
  ASSERT_TRUE(map.has_value()) << map.error();
  // 6 threads with 4 keys each make 24, and the token is the 25th.
  EXPECT_EQ(map->size(), 25u);
  // The returned token must be the stored one; otherwise the running bridge and its next start
  // would use different tokens.
  EXPECT_EQ(map->at(std::string(kTokenKey)), *token);
}

// One request and the answer it must get. The token placeholder "<T>" in an Authorization value stands for the
// bridge's token.
struct Case {
  const char* name;
  Outgoing request;
  int status;
  // Empty means that the reply must not carry the header at all, not that the header goes
  // unchecked. The same holds for content_type.
  std::string allow;
  std::string content_type;
  // Compared exactly, so an empty string demands an empty body, as in the HEAD rows and the bare
  // 401, 404 and 405 answers.
  std::string body;
};

// Replaces the first placeholder only and returns a text without one unchanged, so it can be run
// over any header value or over a whole raw request.
std::string with_token(const std::string& value, const std::string& token) {
  std::string out = value;
  if (auto at = out.find("<T>"); at != std::string::npos) out.replace(at, 3, token);
  return out;
}

// Sends one Authorization header for each entry, in the order given. An empty list sends none, and
// two entries test which of the headers counts.
Outgoing get(std::string target, std::vector<std::string> authorization = {"Bearer <T>"}) {
  Outgoing request{.method = "GET", .target = std::move(target)};
  for (auto& value : authorization) request.headers.emplace_back("Authorization", std::move(value));
  return request;
}

// A body of nullopt and an empty body are different requests: the first sends no body framing, the
// second announces a body of no bytes. The table has a row for each.
Outgoing post(std::string target, std::optional<std::string> content_type, std::optional<std::string> body,
              bool chunked = false, bool authorized = true) {
  Outgoing request{.method = "POST", .target = std::move(target), .body = std::move(body), .chunked = chunked};
  if (authorized) request.headers.emplace_back("Authorization", "Bearer <T>");
  if (content_type) request.headers.emplace_back("Content-Type", *content_type);
  return request;
}

Outgoing with_method(std::string method, Outgoing request) {
  request.method = std::move(method);
  return request;
}

// Appends and does not replace, so a name that is already present is sent twice.
Outgoing with_header(Outgoing request, std::string name, std::string value) {
  request.headers.emplace_back(std::move(name), std::move(value));
  return request;
}

// Valid JSON of exactly `size` bytes: the object, then white space. It names no pack, so a body that gets through
// is answered by the pack route without running anything.
std::string padded_body(std::size_t size) {
  // The object takes 20 bytes, so `size` must be at least 20; a smaller value would cut it off and
  // leave invalid JSON.
  std::string body = R"({"pack_name":"none"})";
  body.resize(size, ' ');
  return body;
}

TEST_F(BridgeServer, RequestTable) {
  auto* bridge = start();
  ASSERT_NE(bridge, nullptr);
  // Taken from the running bridge and not from the store, so the rows test the value that requests
  // are really compared with.
  const std::string token = bridge->state().token->value;
  const std::string two_mib = padded_body(2 * 1024 * 1024);
  // Together with two_mib this marks the edge: 2097152 bytes pass and 2097153 are refused.
  const std::string over = padded_body(2 * 1024 * 1024 + 1);
  const std::string three_mib = padded_body(3 * 1024 * 1024);
  const std::string too_long = "Failed to buffer the request body: length limit exceeded";
  const std::string wrong_type = "Expected request with `Content-Type: application/json`";
  // This bridge runs without an application, so the panel routes find no window.
  const std::string kNoWindow = R"({"error":"Main window is not available","ok":false})";
  // This answer has status 400 as well, but it comes from the install-pack handler: the body was
  // accepted and parsed. A 400 with a plain text body, or with none, is a refusal before the
  // handler. Rows that expect no_pack therefore prove that the request got through.
  const std::string no_pack = R"({"success":false,"output":null,"error":"Unknown install pack: none"})";

  // Many rows come in pairs that fix the order of the checks. Without the token an unknown path
  // gives 401, with it 404, so a caller without the token cannot learn which routes exist. Columns
  // in the parse errors count bytes from 1: `{"company":` ends after 11 bytes, so the cut-off body
  // reports column 11, and in `{"company":"c"} x` the object takes 15 bytes and the stray x is at
  // 17. For the repeated key the column is 25, the closing quote of the second `"message"`.
  const std::vector<Case> cases = {
      // The open health route and its neighbours.
      {"health without a token", get("/health", {}), 200, "", kJson, R"({"status":"ok"})"},
      {"health ignores a wrong token", get("/health", {"Bearer wrong"}), 200, "", kJson, R"({"status":"ok"})"},
      {"health with a query", get("/health?verbose=1", {}), 200, "", kJson, R"({"status":"ok"})"},
      {"HEAD health: no body", with_method("HEAD", get("/health", {})), 200, "", kJson, ""},
      {"POST health", post("/health", std::nullopt, std::nullopt, false, false), 405, "GET, HEAD", "", ""},
      {"health with a trailing slash needs the token", get("/health/", {}), 401, "", "", ""},
      {"health with a trailing slash is no route", get("/health/"), 404, "", "", ""},
      {"a percent-encoded health is no route", get("/%68ealth", {}), 401, "", "", ""},
      {"a percent-encoded health with the token", get("/%68ealth"), 404, "", "", ""},
      // The token check.
      {"status without a token", get("/status", {}), 401, "", "", ""},
      {"status", get("/status"), 200, "", kJson, R"({"version":"0.0.0-dev","logged_in":null})"},
      {"lower-case scheme word", get("/status", {"bearer <T>"}), 401, "", "", ""},
      {"two spaces", get("/status", {"Bearer  <T>"}), 401, "", "", ""},
      {"token alone", get("/status", {"<T>"}), 401, "", "", ""},
      {"right value behind a wrong first header", get("/status", {"Bearer wrong", "Bearer <T>"}), 401, "", "", ""},
      {"right value before a wrong second header", get("/status", {"Bearer <T>", "Bearer wrong"}), 200, "", kJson,
       R"({"version":"0.0.0-dev","logged_in":null})"},
      {"a byte above 0x7E", get("/status", {"Bearer <T>\xC3\xA9"}), 401, "", "", ""},
      {"a token one character short", get("/status", {"Bearer " + token.substr(1)}), 401, "", "", ""},
      {"unknown path without a token", get("/nothing", {}), 401, "", "", ""},
      {"unknown path", get("/nothing"), 404, "", "", ""},
      {"case matters in paths", get("/STATUS"), 404, "", "", ""},
      {"DELETE leads without a token", with_method("DELETE", get("/kova-bridge/leads", {})), 401, "", "", ""},
      {"DELETE leads", with_method("DELETE", get("/kova-bridge/leads")), 405, "GET, HEAD, POST", "", ""},
      {"PUT status", with_method("PUT", get("/status")), 405, "GET, HEAD", "", ""},
      {"GET install-pack", get("/install-pack"), 405, "POST", "", ""},
      {"OPTIONS tools", with_method("OPTIONS", get("/kova-bridge/tools")), 405, "GET, HEAD", "", ""},
      {"leads with a trailing slash", get("/kova-bridge/leads/"), 404, "", "", ""},
      // A client that takes the bridge for a proxy names it in the target.
      {"an absolute target", get("http://127.0.0.1:1/status"), 200, "", kJson,
       R"({"version":"0.0.0-dev","logged_in":null})"},
      {"an absolute target without the token", get("http://127.0.0.1:1/status", {}), 401, "", "", ""},
      {"an absolute target of the open path", get("http://localhost/health?x=/status", {}), 200, "", kJson,
       R"({"status":"ok"})"},
      {"an absolute target without a path", get("HTTP://127.0.0.1:1"), 404, "", "", ""},
      {"an absolute target keeps its trailing slash", get("http://h/kova-bridge/leads/"), 404, "", "", ""},
      {"an absolute target with a body", post("http://h/install-pack", kJson, R"({"pack_name":"none"})"), 400, "",
       kJson, no_pack},
      // The read-only routes.
      {"tools", get("/kova-bridge/tools"), 200, "", kJson, kTools},
      {"HEAD tools", with_method("HEAD", get("/kova-bridge/tools")), 200, "", kJson, ""},
      // Answers go out as they are, whatever codings the client would take.
      {"tools to a client that takes brotli", with_header(get("/kova-bridge/tools"), "Accept-Encoding", "br"), 200,
       "", kJson, kTools},
      {"tools to a client that takes gzip", with_header(get("/kova-bridge/tools"), "Accept-Encoding", "gzip, deflate"),
       200, "", kJson, kTools},
      {"tools to a client that refuses brotli",
       with_header(get("/kova-bridge/tools"), "Accept-Encoding", "br;q=0, gzip"), 200, "", kJson, kTools},
      {"tools to a client that takes any coding", with_header(get("/kova-bridge/tools"), "Accept-Encoding", "*"), 200,
       "", kJson, kTools},
      {"bridge health", get("/kova-bridge/health"), 200, "", kJson,
       R"({"bridge":"kova_bridge","status":"ok","version":1})"},
      {"context", get("/kova-bridge/context?x=1"), 200, "", kJson, kContext},
      {"no leads stored yet", get("/kova-bridge/leads"), 200, "", kJson, R"({"leads":[]})"},
      // Bodies: content type, then size, then syntax, then shape.
      {"no content type, no body", post("/kova-bridge/browser/open", std::nullopt, std::nullopt), 415, "", kText,
       wrong_type},
      {"no content type, a body", post("/kova-bridge/browser/open", std::nullopt, "{}"), 415, "", kText, wrong_type},
      {"text/json", post("/kova-bridge/browser/open", "text/json", "{}"), 415, "", kText, wrong_type},
      {"application/jsonx", post("/kova-bridge/browser/open", "application/jsonx", "{}"), 415, "", kText, wrong_type},
      {"application/json with parameters", post("/kova-bridge/browser/open", "application/json; charset=utf-8", "{}"),
       500, "", kJson, kNoWindow},
      {"a +json type in capitals", post("/kova-bridge/browser/open", "Application/VND.Kova+JSON", "{}"), 500, "", kJson,
       kNoWindow},
      {"JSON type, empty body", post("/kova-bridge/browser/open", kJson, ""), 400, "", kText,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"JSON type, no body framing", post("/kova-bridge/browser/open", kJson, std::nullopt), 400, "", kText,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"an empty object", post("/kova-bridge/browser/open", kJson, "{}"), 500, "", kJson, kNoWindow},
      {"a null url", post("/kova-bridge/browser/open", kJson, R"({"url":null,"other":[1]})"), 500, "", kJson,
       kNoWindow},
      {"a cut-off body", post("/kova-bridge/leads", kJson, R"({"company":)"), 400, "", kText,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 11"},
      {"trailing text", post("/kova-bridge/leads", kJson, R"({"company":"c"} x)"), 400, "", kText,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 17"},
      {"a repeated key", post("/kova-bridge/outreach/queue", kJson, R"({"message":"hi","message":"ho"})"), 422, "",
       kText,
       "Failed to deserialize the JSON body into the target type: duplicate field `message` at line 1 column 25"},
      {"a missing key", post("/kova-bridge/outreach/queue", kJson, R"({"channel":"email"})"), 422, "", kText,
       "Failed to deserialize the JSON body into the target type: missing field `message` at line 1 column 19"},
      {"a number for a text", post("/install-pack", kJson, R"({"pack_name":5})"), 422, "", kText,
       "Failed to deserialize the JSON body into the target type: pack_name: invalid type: integer `5`, expected a "
       "string at line 1 column 14"},
      {"a member path into a list", post("/kova-bridge/leads", kJson, R"({"company":"c","pain_signals":["a",3]})"), 422,
       "", kText,
       "Failed to deserialize the JSON body into the target type: pain_signals[1]: invalid type: integer `3`, "
       "expected a string at line 1 column 36"},
      {"not an object", post("/install-pack", kJson, R"("core")"), 422, "", kText,
       "Failed to deserialize the JSON body into the target type: invalid type: string \"core\", expected struct "
       "InstallPackRequest at line 1 column 6"},
      {"a route without a body record reads none", post("/kova-bridge/leads/score", std::nullopt, "not json"), 200, "",
       kJson, R"({"leads":[]})"},
      {"exactly 2 MiB", post("/install-pack", kJson, two_mib), 400, "", kJson, no_pack},
      {"one byte more", post("/install-pack", kJson, over), 413, "", kText, too_long},
      {"3 MiB", post("/install-pack", kJson, three_mib), 413, "", kText, too_long},
      {"chunked", post("/install-pack", kJson, R"({"pack_name":"none"})", true), 400, "", kJson, no_pack},
      {"chunked, exactly 2 MiB", post("/install-pack", kJson, two_mib, true), 400, "", kJson, no_pack},
      {"chunked, one byte more", post("/install-pack", kJson, over, true), 413, "", kText, too_long},
      {"chunked 3 MiB", post("/install-pack", kJson, three_mib, true), 413, "", kText, too_long},
      {"chunked, cut off", post("/install-pack", kJson, R"({"pack_name":)", true), 400, "", kText,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 13"},
      // The token and the content type come before the body is read.
      {"3 MiB without a token", post("/install-pack", kJson, three_mib, false, false), 401, "", "", ""},
      {"3 MiB to no route", post("/nothing", kJson, three_mib), 404, "", "", ""},
      {"3 MiB without a content type", post("/install-pack", std::nullopt, three_mib), 415, "", kText, wrong_type},
      {"PATCH with a body", with_method("PATCH", post("/install-pack", kJson, "{}")), 405, "POST", "", ""},
      // A body is read only as it was sent.
      {"a gzip body", with_header(post("/install-pack", kJson, R"({"pack_name":"none"})"), "Content-Encoding", "gzip"),
       415, "", kText, "Expected a request body without `Content-Encoding`"},
      {"a brotli body", with_header(post("/install-pack", kJson, R"({"pack_name":"none"})"), "Content-Encoding", "br"),
       415, "", kText, "Expected a request body without `Content-Encoding`"},
      {"a coding nobody knows",
       with_header(post("/install-pack", kJson, R"({"pack_name":"none"})"), "Content-Encoding", "x-unknown"), 415, "",
       kText, "Expected a request body without `Content-Encoding`"},
      {"the identity coding",
       with_header(post("/install-pack", kJson, R"({"pack_name":"none"})"), "Content-Encoding", "Identity"), 400, "",
       kJson, no_pack},
      {"a coded body to a route that reads none",
       with_header(post("/kova-bridge/leads/score", std::nullopt, "\x1f\x8b"), "Content-Encoding", "gzip"), 200, "",
       kJson, R"({"leads":[]})"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to each failure message. The checks below are EXPECTs, so one bad row
    // does not hide the rows after it.
    SCOPED_TRACE(c.name);
    // The table is const, so the placeholders are replaced in a copy.
    Outgoing request = c.request;
    for (auto& [name, value] : request.headers) value = with_token(value, token);
    const Reply reply = exchange(bridge->port(), request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("allow"), c.allow.empty() ? "<none>" : c.allow);
    EXPECT_EQ(reply.header("content-type"), c.content_type.empty() ? "<none>" : c.content_type);
    // Checked for each row and not only for those that send Accept-Encoding, so no answer may be
    // compressed.
    EXPECT_EQ(reply.header("content-encoding"), "<none>");
    EXPECT_EQ(reply.body, c.body);
  }
}

// `body` in chunks of `size` bytes, then the last chunk.
std::string chunked(const std::string& body, std::size_t size = 64 * 1024) {
  // A 20-byte body becomes "14", CRLF, the body, CRLF, then "0" and two CRLFs, as sizes are in hex
  // and 20 is 14. An empty body gives the last chunk alone. `size` must not be zero, or the loop
  // would not advance.
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += size) {
    const std::string piece = body.substr(at, size);
    char line[32];
    // The buffer is ample: a 64-bit size needs at most 16 hex digits, and CRLF and the closing NUL
    // make that 19 characters.
    std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
    out += line + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Requests as they go over the wire, for what the transport would read its own way: methods it does not know,
// targets it finds too long or that name a scheme, header values as they were sent, and framing that two readers
// could read two ways. "<T>" stands for the token.
TEST_F(BridgeServer, WireRequestTable) {
  auto* bridge = start();
  ASSERT_NE(bridge, nullptr);
  const std::string token = bridge->state().token->value;
  // `headers` must bring its own CRLF after each line, since the blank line follows directly.
  // Connection: close asks the bridge to end the connection after its answer, which the loop
  // checks. A Host line is always included, so the rows about a missing Host write out their bytes
  // in full. A header text with a NUL in it needs the `s` suffix, because a plain literal would
  // end at the NUL when it becomes a string.
  const auto request = [](const std::string& line, const std::string& headers = "", const std::string& body = "") {
    return line + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n" + body;
  };
  const std::string auth = "Authorization: Bearer <T>\r\n";
  // Exactly 20 bytes, which is where "Content-Length: 20" and the chunk size 14 (hex) in the rows
  // come from. Changing this text means changing those numbers.
  const std::string pack = R"({"pack_name":"none"})";
  const std::string json = auth + "Content-Type: application/json\r\n";
  const std::string status_body = R"({"version":"0.0.0-dev","logged_in":null})";
  const std::string no_pack = R"({"success":false,"output":null,"error":"Unknown install pack: none"})";
  // A 400 again has two meanings: with no_pack as its body the framing was read correctly and the
  // handler answered, otherwise the request was refused. In the row with chunk size 13, the 19
  // bytes end before the closing brace, so the brace stands where CRLF belongs. "2O" ends in the
  // letter O. The 17-digit length is sent without a body, so its 413 has to come from the header
  // alone. The rows with small chunks send more bytes than the limit once the framing is counted,
  // so the limit applies to the decoded body.
  const struct {
    const char* name;
    std::string bytes;
    int status;
    std::string allow;
    std::string body;
  } cases[] = {
      {"an extension method without the token", request("PURGE /status"), 401, "", ""},
      {"an extension method", request("PURGE /status", auth), 405, "GET, HEAD", ""},
      {"an extension method on no route", request("PURGE /nothing", auth), 404, "", ""},
      {"an extension method with a body, without the token", request("PURGE /status", "Content-Length: 2\r\n", "{}"),
       401, "", ""},
      {"a lower-case method without the token", request("get /status"), 401, "", ""},
      {"a lower-case method", request("get /status", auth), 405, "GET, HEAD", ""},
      {"a lower-case method on the open path", request("get /health"), 405, "GET, HEAD", ""},
      {"a long target without the token", request("GET /status?" + std::string(20000, 'q')), 401, "", ""},
      {"a long target", request("GET /status?" + std::string(20000, 'q'), auth), 200, "", status_body},
      {"a long path", request("GET /" + std::string(20000, 'p'), auth), 404, "", ""},
      {"a header line longer than the transport reads, without the token",
       request("GET /status", "X-Big: " + std::string(20000, 'b') + "\r\n"), 401, "", ""},
      {"a header line longer than the transport reads",
       request("GET /status", auth + "X-Big: " + std::string(20000, 'b') + "\r\n"), 200, "", status_body},
      {"a percent-escaped scheme word", request("GET /status", "Authorization: %42earer <T>\r\n"), 401, "", ""},
      {"an escaped NUL after the token", request("GET /status", "Authorization: Bearer <T>%00junk\r\n"), 401, "",
       ""},
      // A NUL is refused in any value, before the token is looked at (RFC 9110 5.5).
      {"a NUL after the token", request("GET /status", "Authorization: Bearer <T>\0junk\r\n"s), 400, "", ""},
      {"a NUL in another header", request("GET /status", auth + "X-Note: a\0b\r\n"s), 400, "", ""},
      {"white space around the value", request("GET /status", "Authorization: \t Bearer <T> \t\r\n"), 200, "",
       status_body},
      {"two lengths that differ", request("POST /install-pack", json + "Content-Length: 20\r\nContent-Length: 21\r\n",
                                          pack + " "),
       400, "", ""},
      {"two lengths that agree", request("POST /install-pack", json + "Content-Length: 20\r\ncontent-length: 20\r\n",
                                         pack),
       400, "", no_pack},
      {"a length that is no number", request("POST /install-pack", json + "Content-Length: 2O\r\n", pack), 400, "",
       ""},
      {"a header line without a colon", request("GET /health", "Oops\r\n"), 400, "", ""},
      {"a folded header line", request("GET /health", "A: b\r\n c\r\n"), 400, "", ""},
      {"white space before a colon", request("GET /health", "Authorization : Bearer <T>\r\n"), 400, "", ""},
      {"a line ended by a bare LF", "GET /health HTTP/1.1\nHost: 127.0.0.1\n\n", 400, "", ""},
      // The token comes before every other rule of the head.
      {"Expect: 100-continue without the token",
       request("POST /install-pack", "Expect: 100-continue\r\nContent-Type: application/json\r\nContent-Length: 20\r\n"),
       401, "", ""},
      {"a long content type without the token",
       request("POST /install-pack", "Content-Type: application/json; x=" + std::string(9000, 'x') +
                                         "\r\nContent-Length: 20\r\n", pack),
       401, "", ""},
      {"a long content type", request("POST /install-pack", auth + "Content-Type: application/json; x=" +
                                                                std::string(9000, 'x') + "\r\nContent-Length: 20\r\n",
                                      pack),
       400, "", no_pack},
      {"a length no body may have, without the token",
       request("POST /install-pack", "Content-Length: 99999999999999999\r\n"), 401, "", ""},
      {"a length no body may have", request("POST /install-pack", json + "Content-Length: 99999999999999999\r\n"), 413,
       "", "Failed to buffer the request body: length limit exceeded"},
      {"a transfer coding without the token", request("POST /install-pack", "Transfer-Encoding: gzip\r\n"), 401, "",
       ""},
      // Only chunked framing, named as it is, is read.
      {"chunked framing", request("POST /install-pack", json + "Transfer-Encoding: chunked\r\n", chunked(pack)), 400,
       "", no_pack},
      {"chunked in capitals", request("POST /install-pack", json + "Transfer-Encoding: CHUNKED\r\n", chunked(pack)),
       400, "", no_pack},
      {"a percent-escaped chunked", request("POST /install-pack", json + "Transfer-Encoding: %63hunked\r\n",
                                            chunked(pack)),
       501, "", ""},
      {"gzip, then chunked", request("POST /install-pack", json + "Transfer-Encoding: gzip, chunked\r\n",
                                     chunked(pack)),
       501, "", ""},
      {"chunked twice", request("POST /install-pack", json + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
                                chunked(pack)),
       501, "", ""},
      {"identity", request("POST /install-pack", json + "Transfer-Encoding: identity\r\n", pack), 501, "", ""},
      {"chunked beside a length",
       request("POST /install-pack", json + "Transfer-Encoding: chunked\r\nContent-Length: 20\r\n", chunked(pack)),
       400, "", ""},
      {"chunks with extensions", request("POST /install-pack", json + "Transfer-Encoding: chunked\r\n",
                                         "14;ext=\"a b\"\r\n" + pack + "\r\n0;last\r\n\r\n"),
       400, "", no_pack},
      {"chunks with trailers", request("POST /install-pack", json + "Transfer-Encoding: chunked\r\n",
                                       "14\r\n" + pack + "\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n"),
       400, "", no_pack},
      {"a chunk not ended by CRLF", request("POST /install-pack", json + "Transfer-Encoding: chunked\r\n",
                                            "13\r\n" + pack + "0\r\n\r\n"),
       400, "", "Failed to buffer the request body: the chunked framing is malformed"},
      {"a chunk size that is no number", request("POST /install-pack", json + "Transfer-Encoding: chunked\r\n",
                                                 "x14\r\n" + pack + "\r\n0\r\n\r\n"),
       400, "", "Failed to buffer the request body: the chunked framing is malformed"},
      {"2 MiB in small chunks", request("POST /install-pack", json + "Transfer-Encoding: chunked\r\n",
                                        chunked(padded_body(kMaxBodyBytes), 1000)),
       400, "", no_pack},
      {"a byte more in small chunks", request("POST /install-pack", json + "Transfer-Encoding: chunked\r\n",
                                              chunked(padded_body(kMaxBodyBytes + 1), 1000)),
       413, "", "Failed to buffer the request body: length limit exceeded"},
      {"chunks to a route that reads none", request("POST /kova-bridge/leads/score", auth + "Transfer-Encoding: chunked\r\n",
                                                    "3\r\nnot\r\n0\r\nX: y\r\n\r\n"),
       200, "", R"({"leads":[]})"},
      // Another minor version of 1 is served as 1.1; another major version is not served (RFC 9110 2.5).
      {"a later minor version", "GET /health HTTP/1.2\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200, "",
       R"({"status":"ok"})"},
      {"a later minor version without a Host", "GET /health HTTP/1.2\r\n\r\n", 400, "", ""},
      {"a major version the bridge does not speak", "GET /health HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 505, "",
       ""},
      {"no version", "GET /health\r\nHost: 127.0.0.1\r\n\r\n", 400, "", ""},
      // RFC 9112 3.2, whatever the token says.
      {"no Host", "GET /status HTTP/1.1\r\nAuthorization: Bearer <T>\r\n\r\n", 400, "", ""},
      {"two Hosts", request("GET /status", auth + "Host: 127.0.0.1\r\n"), 400, "", ""},
      {"HTTP/1.0 without a Host", "GET /status HTTP/1.0\r\n" + auth + "\r\n", 200, "", status_body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing the placeholder changes the length of the head only. No row has it in the body, so
    // the lengths and chunk sizes written in the rows stay right.
    const test::Received got = test::exchange_raw(bridge->port(), with_token(c.bytes, token));
    const auto replies = test::parse_replies(got.raw);
    // Just one reply may come back: the bytes left over from a refused request must not be
    // answered as a second request, and no interim 100 may precede the 401 of the Expect row. This
    // is an ASSERT because replies[0] is read next; a failure here ends the test and skips the
    // remaining rows.
    ASSERT_EQ(replies.size(), 1u) << got.raw.substr(0, 300);
    EXPECT_EQ(replies[0].status, c.status);
    EXPECT_EQ(replies[0].header("allow"), c.allow.empty() ? "<none>" : c.allow);
    EXPECT_EQ(replies[0].body, c.body);
    // Holds also for the rows that send no Connection header, such as the ones with a bare LF,
    // without a Host or with HTTP/2.0.
    EXPECT_TRUE(got.closed);
  }
}

// Connections that send nothing hold a task each, never the one that serves the next client.
TEST_F(BridgeServer, IdleConnectionsDoNotHoldUpHealth) {
  // The first two limits are a minute in place of the fixture's 1 and 5 seconds, so the waiting
  // connections are not closed for being slow before the check at the end.
  auto* bridge = start({std::chrono::seconds(60), std::chrono::seconds(60), std::chrono::seconds(5)});
  ASSERT_NE(bridge, nullptr);
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(test::connect_to(bridge->port()));
    ASSERT_GE(idle.back(), 0);
  }
  // Half of them start a request and stop in the middle of its headers.
  for (int i = 0; i < 8; ++i) test::send_all(idle[i], "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");

  // Sent while all 16 connections are open. If one of them held up the serving, this exchange
  // would not get its answer in time.
  const Reply reply = exchange(bridge->port(), Outgoing{});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"status":"ok"})");
  for (int fd : idle) {
    char byte;
    // Looks without blocking. A result of 0 would mean that the bridge closed the connection, and
    // 1 that it had sent something; only an error of EAGAIN or EWOULDBLOCK means open and silent.
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    EXPECT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        << "every idle connection is still open and unanswered when health has been served";
    ::close(fd);
  }
}

}  // namespace
}  // namespace kova::local_control_server
