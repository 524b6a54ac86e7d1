/*
 * Pins the results of four groups of functions: trimming of output text, the capability check over
 * HTTP, the lookup of the active project folder, and the validation of context paths. The HTTP
 * tests put a loopback server's URL into a config state, run the check, then compare the returned
 * error with the requests the server recorded. The path tests create real files and symlinks under
 * root_, because the results depend on what the file system resolves. A fixture with its own SetUp
 * has to call TempHome's first, before it builds on that state.
 */
#include "kova_agent/zeltra.hpp"
#include "support/env_guard.hpp"
#include "support/test_env.hpp"
#include "fakes/verify_server.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace kova::kova_agent {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kInvalid(kZeltraAccessInvalid);
// Written out here rather than taken from the header, so a change of wording in the implementation
// fails these tests.
const std::string kNoConnection = "Could not verify Zeltra access with Kova. Check the server connection.";
const std::string kUrlInvalid = "The configured Kova server URL is invalid.";

using test::error_of;
using test::repeat;

// The limit is 2048 bytes, measured after decoding and trimming, and the "..." comes on top of it.
// A character that would straddle the limit is dropped whole: "a" plus 1023 two-byte characters is
// 2047 bytes, and one more would end at 2049. Likewise 683 euro signs take 2049 bytes, so 682 of
// them (2046 bytes) are kept.
TEST(TrimZeltraOutput, DecodesTrimsAndCutsAtACharacterBoundary) {
  const std::string e_acute = "\xc3\xa9";  // two bytes
  const std::string euro = "\xe2\x82\xac";  // three bytes
  const struct {
    const char* what;
    std::string input;
    // An undecodable byte is expected back as U+FFFD, the bytes EF BF BD. The literals in that
    // case are split because a hex escape swallows any hex digits after it: "\xffb" would be read
    // as one escape, not as a byte and the letter b.
    std::string expected;
  } cases[] = {
      {"ASCII white space", " \t\n boom \r\n", "boom"},
      {"Unicode white space", "\xe3\x80\x80 failed\xe2\x80\x83", "failed"},
      {"white space only", " \n\t ", ""},
      {"invalid bytes", "a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"3000 two-byte characters", repeat(e_acute, 3000), repeat(e_acute, 1024) + "..."},
      {"a and 3000 two-byte characters", "a" + repeat(e_acute, 3000), "a" + repeat(e_acute, 1023) + "..."},
      {"exactly 2048 bytes after trimming", "  " + repeat("x", 2048) + "\n", repeat("x", 2048)},
      {"2049 bytes", repeat("x", 2049), repeat("x", 2048) + "..."},
      {"three-byte character across the cut", repeat(euro, 683), repeat(euro, 682) + "..."},
      {"trimmed before measuring", repeat(" ", 3000) + "short" + repeat(" ", 3000), "short"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_zeltra_output(c.input), c.expected) << c.what;
}

class Zeltra : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // The check honours the environment's proxies; none may catch the loopback traffic of these tests.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
      env_.set(name, std::nullopt);
    // The check reads its server from this state, so a test redirects the next call by assigning
    // this field again.
    state_.config.value.server_url = server_.url();
  }

  std::expected<void, std::string> verify(const std::string& capability,
                                          std::chrono::milliseconds timeout = kZeltraVerifyTimeout) {
    return verify_zeltra_capability(state_, capability, timeout);
  }

  test::EnvGuard env_;
  test::VerifyServer server_;
  core::ConfigState state_{false};
};

// The accepted length runs from 1 to 4096 bytes, and the content does not matter: a single space
// is sent as it is, not trimmed to nothing.
TEST_F(Zeltra, CapabilityLengthDecidesWhetherAnyRequestIsSent) {
  const struct {
    std::string capability;
    bool sent;
  } cases[] = {
      {"", false},
      {"c", true},
      {" ", true},
      {repeat("k", 4096), true},
      {repeat("k", 4097), false},
      {"\xc3\xa9 \"quoted\" \\ slash", true},
  };
  for (const auto& c : cases) {
    // The server keeps its requests across the cases, so each case is judged by how far the count
    // grew, not by the total.
    const std::size_t before = server_.requests().size();
    auto verified = verify(c.capability);
    const auto requests = server_.requests();
    if (!c.sent) {
      EXPECT_EQ(error_of(verified), kInvalid) << c.capability.size();
      EXPECT_EQ(requests.size(), before) << c.capability.size();
      continue;
    }
    EXPECT_TRUE(verified.has_value()) << c.capability.size() << ": " << error_of(verified);
    // Has to stop the test on failure, since back() on an empty list is undefined.
    ASSERT_EQ(requests.size(), before + 1) << c.capability.size();
    const auto& request = requests.back();
    EXPECT_EQ(request.target, "/api/desktop/zeltra/verify");
    EXPECT_EQ(request.content_type, "application/json");
    // Compared as parsed JSON, so the check may escape quotes, backslashes and non-ASCII
    // characters in any valid way, as long as the text survives the round trip.
    EXPECT_EQ(nlohmann::json::parse(request.body), (nlohmann::json{{"capability", c.capability}}));
  }
}

// Covers both ends of the accepted range, 200 and 299, and 300 just past it. Every refusal gives
// the same text, so a caller cannot tell a 401 from a 500 by the error.
TEST_F(Zeltra, OnlyATwoHundredStatusAcceptsTheCapability) {
  const struct {
    int status;
    bool accepted;
  } cases[] = {{204, true}, {200, true}, {299, true}, {401, false}, {403, false},
               {404, false}, {500, false}, {300, false}};
  for (const auto& c : cases) {
    server_.answer(c.status);
    auto verified = verify("cap");
    EXPECT_EQ(verified.has_value(), c.accepted) << c.status;
    // error_of gives an empty text for a success, which is why "" stands for the accepted cases.
    EXPECT_EQ(error_of(verified), c.accepted ? "" : kInvalid) << c.status;
  }
}

TEST_F(Zeltra, ARedirectIsNotFollowedAndCountsAsInvalid) {
  for (int status : {301, 302, 307, 308}) {
    // The redirect leads back to the same server, so following it would show up as a second
    // recorded request.
    server_.answer(status, server_.url("/accepting"));
    const std::size_t before = server_.requests().size();
    EXPECT_EQ(error_of(verify("cap")), kInvalid) << status;
    ASSERT_EQ(server_.requests().size(), before + 1) << status << ": the redirect was followed";
  }
}

// A server that accepts no conversation and one that refuses the connection must give the same
// text, distinct from the one for a refused capability.
TEST_F(Zeltra, NoAnswerGivesTheConnectionText) {
  state_.config.value.server_url = server_.silent_url();
  const auto started = Clock::now();
  EXPECT_EQ(error_of(verify("cap", std::chrono::milliseconds(300))), kNoConnection);
  // The bound is far above the 300 ms limit to tolerate a slow machine, yet low enough to expose a
  // call that ignored the limit.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5)) << "the time-out was not applied";

  // A port nobody listens on: the silent socket's, once closed, is as good as any.
  const std::string refused = [] {
    // This server lives only until the lambda returns, so its port is closed before verify uses
    // the URL.
    test::VerifyServer gone;
    return gone.silent_url();
  }();
  state_.config.value.server_url = refused;
  EXPECT_EQ(error_of(verify("cap")), kNoConnection);
}

// Query and fragment have to go before the trailing slashes are trimmed: "/app//?q=1#frag" becomes
// "/app//", then "/app", and the fixed path is appended to that. Trimming first would find no
// slash at the end and leave a double one in the target.
TEST_F(Zeltra, CheckUrlKeepsTheServerPathWithoutTrailingSlashesQueryOrFragment) {
  const struct {
    std::string suffix;
    std::string target;
  } cases[] = {
      {"", "/api/desktop/zeltra/verify"},
      {"/", "/api/desktop/zeltra/verify"},
      {"///", "/api/desktop/zeltra/verify"},
      {"/app", "/app/api/desktop/zeltra/verify"},
      {"/app//?q=1#frag", "/app/api/desktop/zeltra/verify"},
      {"/a/b/", "/a/b/api/desktop/zeltra/verify"},
      {"/?only=query", "/api/desktop/zeltra/verify"},
  };
  for (const auto& c : cases) {
    state_.config.value.server_url = server_.url(c.suffix);
    ASSERT_TRUE(verify("cap").has_value()) << c.suffix;
    EXPECT_EQ(server_.requests().back().target, c.target) << c.suffix;
  }

  // Credentials stay part of the URL, so the server sees them.
  state_.config.value.server_url = "http://user:pw@127.0.0.1:" + server_.url().substr(server_.url().rfind(':') + 1);
  ASSERT_TRUE(verify("cap").has_value());
  EXPECT_EQ(server_.requests().back().authorization, "Basic dXNlcjpwdw==");
}

// A URL that cannot be parsed has its own text, so a configuration mistake is not reported as a
// connection problem.
TEST_F(Zeltra, AServerUrlThatDoesNotParseSendsNothing) {
  for (const std::string url : {"", "not a url", "http://", "http://exa mple.com/"}) {
    state_.config.value.server_url = url;
    EXPECT_EQ(error_of(verify("cap")), kUrlInvalid) << url;
  }
  // Checked once after the loop, which covers all the URLs together.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Zeltra, TheRequestGoesThroughTheEnvironmentsProxy) {
  // The configured server is a name that resolves nowhere; only the proxy (our loopback server) can answer.
  state_.config.value.server_url = "http://kova-server.invalid/base/";
  // SetUp has removed the proxy variables, so this is the one proxy setting in force.
  env_.set("http_proxy", server_.url());
  ASSERT_TRUE(verify("cap").has_value());
  ASSERT_EQ(server_.requests().size(), 1u);
  // A client sends a proxy the whole URL as the request target, whereas the direct requests above
  // carry just the path. The absolute form therefore proves the route, and "/base/" shows that the
  // slash is trimmed here as well.
  EXPECT_EQ(server_.requests()[0].target, "http://kova-server.invalid/base/api/desktop/zeltra/verify");
}

class Workspace : public test::TempHome {
 protected:
  void set_project(const std::string& path) {
    // Only the path varies between cases; the other fields are fillers.
    state_.config.value.local_project = core::LocalProjectConfig{"id", "name", path, "t", "t"};
  }
  core::ConfigState state_{false};
};

TEST_F(Workspace, ResolvesTheActiveProjectToACanonicalUtf8Folder) {
  fs::create_directories(root_ / "project" / "sub");
  fs::create_symlink(root_ / "project", root_ / "link");
  std::ofstream(root_ / "file.txt") << "x";
  // A lone E9 byte is not valid UTF-8, but Linux file names may hold it, so the folder exists and
  // the encoding alone makes it fail.
  fs::create_directories(root_ / "caf\xe9");
  // The expected value is canonical too, because root_ itself may lie behind a symlink.
  const fs::path real = fs::canonical(root_ / "project");

  // Has to run before the first set_project, while the state still has no project.
  EXPECT_EQ(error_of(active_zeltra_workspace(state_)),
            "Connect and select a local project before starting a coding task.");
  // The case with a NUL byte passes its length, 5, so the string keeps the NUL and "/sub" after
  // it. Cut at the NUL, the path would name the existing project folder and be accepted.
  const struct {
    std::string path;
    std::string expected;  // the error, or "" for the canonical project folder
  } cases[] = {
      {(root_ / "project").string(), ""},
      {(root_ / "link").string(), ""},
      {(root_ / "project" / "sub" / "..").string(), ""},
      {(root_ / "gone").string(), "The selected local project folder is no longer available."},
      {"", "The selected local project folder is no longer available."},
      {(root_ / "project").string() + std::string("\0/sub", 5), "The selected local project folder is no longer available."},
      {(root_ / "file.txt").string(), "The selected local project is not a folder."},
      {(root_ / "caf\xe9").string(), "The selected local project path is not valid UTF-8."},
  };
  for (const auto& c : cases) {
    set_project(c.path);
    auto workspace = active_zeltra_workspace(state_);
    if (c.expected.empty()) {
      // A failure turns into "", which cannot equal the real folder, so the comparison fails and
      // the message shows the error.
      EXPECT_EQ(workspace.value_or(""), real) << c.path << ": " << error_of(workspace);
    } else {
      EXPECT_EQ(error_of(workspace), c.expected) << c.path;
    }
  }
}

class ContextPaths : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    workspace_ = root_ / "ws";
    fs::create_directories(workspace_ / "src");
    fs::create_directories(workspace_ / "docs");
    // A sibling whose name begins with "ws": a containment test on plain text prefixes would take
    // it for part of the workspace.
    fs::create_directories(root_ / "ws2");
    file(workspace_ / "readme.md");
    file(workspace_ / "src" / "main.cpp");
    file(workspace_ / "x,y.txt");
    file(workspace_ / "caf\xe9.txt");
    file(workspace_ / "-dash.txt");
    file(root_ / "outside.txt");
    file(root_ / "ws2" / "neighbour.txt");
    // This link and the next have acceptable names but lead to names that are not, so they show
    // whether the resolved path is checked as well as the entry.
    fs::create_symlink(workspace_ / "x,y.txt", workspace_ / "plain.txt");
    fs::create_symlink(workspace_ / "caf\xe9.txt", workspace_ / "latin.txt");
    fs::create_symlink(root_ / "outside.txt", workspace_ / "escape.txt");
    // Leads out of the workspace to its parent, through which a path may also come back in.
    fs::create_symlink(root_, workspace_ / "up");
    // Done last, since fs::canonical needs an existing path.
    workspace_ = fs::canonical(workspace_);
  }
  static void file(const fs::path& path) { std::ofstream(path) << "content"; }

  fs::path workspace_;
};

// Thirteen empty entries give the count text, not the one for an empty entry, which proves the
// order. Twelve is still allowed, and repeated entries count separately and are all kept.
TEST_F(ContextPaths, CountIsCheckedBeforeAnyEntry) {
  EXPECT_EQ(error_of(validate_zeltra_context_paths(workspace_, {})),
            "Select at least one project file for the coding review.");
  EXPECT_EQ(error_of(validate_zeltra_context_paths(workspace_, std::vector<std::string>(13, ""))),
            "Select at most 12 context files.");
  auto twelve = validate_zeltra_context_paths(workspace_, std::vector<std::string>(12, "readme.md"));
  EXPECT_EQ(twelve.value_or(std::vector<std::string>{}), std::vector<std::string>(12, "readme.md"));
}

// Several entries break two rules and so fix the order of the checks: "/abs,olute" fails for its
// comma before its leading slash, and "/missing" for being absolute before its absence. Entries
// are not trimmed, so " readme.md" is a different, absent file. The NUL case is 14 bytes long (9 +
// 1 + 4) and must not be shortened to the existing readme.md.
TEST_F(ContextPaths, EachEntryFailsWithItsOwnText) {
  const std::string inside = "Context file must remain inside the selected project.";
  const struct {
    std::string entry;
    std::string expected;
  } cases[] = {
      {"", "Context paths must be non-empty project files."},
      {"a,b.txt", "Context paths must be non-empty project files."},
      {"/abs,olute", "Context paths must be non-empty project files."},
      {(root_ / "outside.txt").string(), "Context paths must be relative to the selected project."},
      {"/missing", "Context paths must be relative to the selected project."},
      {"missing.txt", "Context file was not found: missing.txt"},
      {" readme.md", "Context file was not found:  readme.md"},
      {std::string("readme.md\0.bak", 14), "Context file was not found: " + std::string("readme.md\0.bak", 14)},
      {"docs", "Context path is not a file: docs"},
      {".", "Context path is not a file: ."},
      {"../outside.txt", inside},
      {"escape.txt", inside},
      {"up/outside.txt", inside},
      {"../ws2/neighbour.txt", inside},  // shares the workspace's name as a text prefix only
      {"plain.txt", "Context paths must be non-empty project files."},  // a link to "x,y.txt"
      {"latin.txt", "Context file path is not valid UTF-8."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(validate_zeltra_context_paths(workspace_, {c.entry})), c.expected) << c.entry;
  }
}

// The two entries after "missing" would fail with other texts, so the result shows that validation
// reports the earliest failure.
TEST_F(ContextPaths, TheFirstFailingEntryDecides) {
  EXPECT_EQ(error_of(validate_zeltra_context_paths(workspace_, {"readme.md", "missing", "/abs", ""})),
            "Context file was not found: missing");
}

// An entry is judged by where it ends up, not by its route: "up/ws/readme.md" leaves through the
// link and returns, so it is accepted as "readme.md". Order and duplicates are preserved, giving
// six results for six entries.
TEST_F(ContextPaths, AcceptedEntriesBecomeCanonicalRelativePathsInOrder) {
  auto paths = validate_zeltra_context_paths(
      workspace_, {"src/main.cpp", "src/../readme.md", "./readme.md", "docs/../src//main.cpp", "-dash.txt",
                   "up/ws/readme.md"});
  ASSERT_TRUE(paths.has_value()) << paths.error();
  EXPECT_EQ(*paths, (std::vector<std::string>{"src/main.cpp", "readme.md", "readme.md", "src/main.cpp", "-dash.txt",
                                              "readme.md"}));
}

}  // namespace
}  // namespace kova::kova_agent
