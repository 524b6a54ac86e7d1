// The browser panel routes through the running bridge: on scripted panel operations (what is called, the lines,
// the answers), and on the desktop shell's own operations over a fake application whose webview calls can fail.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/state.hpp"
#include "fakes/fake_host.hpp"
#include "live_bridge.hpp"
#include "local_control_server/panel_routes.hpp"
#include "shell/browser_panel.hpp"

namespace kova::local_control_server::test {
namespace {

// The tests compare whole bodies as text, so the order of the keys and the missing spaces count as
// much as the values. The two texts differ only in the open flag.
constexpr const char* kStatusClosed =
    R"({"automation":"panel_open_navigate_status_v1","ok":true,"open":false,"surface":"webkitgtk_child_webview"})";
constexpr const char* kStatusOpen =
    R"({"automation":"panel_open_navigate_status_v1","ok":true,"open":true,"surface":"webkitgtk_child_webview"})";

// An address is written into a line in two forms. debug_optional wraps it in Some("...") and
// escapes quotes, while escape_unquoted leaves quotes alone because nothing surrounds the address
// there. Both escape backslashes and control characters, so a line break inside an address cannot
// start a second line that looks like the bridge's own.
TEST(PanelLines, OptionalAddressesInDebugForm) {
  // The forged address holds a NUL, so its length of 26 is given by hand; built from the bare
  // literal, the string would end before the NUL and the final y. In the C1 row the bytes C2 85
  // and C2 9F are the characters U+0085 and U+009F and are escaped by code point, while U+00A0,
  // just past that range, passes through as it is.
  const struct {
    std::optional<std::string> url;
    std::string quoted;  // the open line's slot
    std::string plain;   // the navigate line's slot
  } cases[] = {
      {std::nullopt, "None", ""},
      {"https://a.example/", R"(Some("https://a.example/"))", "https://a.example/"},
      {"", R"(Some(""))", ""},
      {"say \"hi\"", R"(Some("say \"hi\""))", "say \"hi\""},
      {"a\\b", R"(Some("a\\b"))", R"(a\\b)"},
      {std::string("x\n[kova-bridge] forged\r\t\0y", 26), R"(Some("x\n[kova-bridge] forged\r\t\0y"))",
       R"(x\n[kova-bridge] forged\r\t\0y)"},
      {"\x1b[31m\x7f\x01", R"(Some("\u{1b}[31m\u{7f}\u{1}"))", R"(\u{1b}[31m\u{7f}\u{1})"},
      {"\xC2\x85\xC2\x9F\xC2\xA0", "Some(\"\\u{85}\\u{9f}\xC2\xA0\")", "\\u{85}\\u{9f}\xC2\xA0"},  // C1 controls
      {"Zürich 東京", "Some(\"Zürich 東京\")", "Zürich 東京"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_optional(c.url), c.quoted);
    // A missing address has only the quoted form, None, because escape_unquoted takes a string.
    if (c.url) {
      EXPECT_EQ(escape_unquoted(*c.url), c.plain);
    }
  }
}

// Panel operations that record their calls and answer as scripted.
struct ScriptedPanel {
  // One entry for each operation run, in order. There is no lock around it, so requests to a
  // scripted panel have to be sent one at a time.
  std::vector<std::string> calls;
  // An empty braced value of these void results means success, so a panel that no test has
  // scripted succeeds at everything.
  std::expected<void, std::string> open = {};
  std::expected<void, std::string> close = {};
  // The value is whether the panel is open after the toggle, and the route copies it into the open
  // field of its answer.
  std::expected<bool, std::string> toggle = true;
  std::expected<void, std::string> navigate = {};
  bool status = false;

  // The lambdas keep a pointer to this object and read the scripted answers when they are called.
  // A test can therefore change an answer after the bridge has started, but the object must not
  // move or go away while the operations can still be called.
  PanelOps ops() {
    // A missing address is recorded as a bare dash and an empty one as a pair of quotes, so the
    // two cannot be confused. Nothing is escaped here: the record shows the text exactly as the
    // operation received it.
    auto shown = [](const std::optional<std::string>& url) { return url ? "\"" + *url + "\"" : std::string("-"); };
    return PanelOps{
        .open = [this, shown](const std::optional<std::string>& url) {
          calls.push_back("open " + shown(url));
          return open;
        },
        .close = [this] {
          calls.push_back("close");
          return close;
        },
        .toggle = [this, shown](const std::optional<std::string>& url) {
          calls.push_back("toggle " + shown(url));
          return toggle;
        },
        .navigate = [this](const std::string& url) {
          calls.push_back("navigate \"" + url + "\"");
          return navigate;
        },
        .status = [this] {
          calls.push_back("status");
          return status;
        },
    };
  }
};

class ScriptedPanelRoutes : public LiveBridge {
 protected:
  // The panel is a member and so already exists when its operations, which point back to it, are
  // handed to the bridge.
  void SetUp() override {
    LiveBridge::SetUp();
    start(StartOptions{.panel = panel.ops()});
  }
  ScriptedPanel panel;
};

// Each row sends one request and compares four things: the status, the exact body, the operations
// reached and the lines written.
TEST_F(ScriptedPanelRoutes, EachRouteCallsItsOperationAfterItsLine) {
  struct Case {
    const char* name;
    Outgoing request;
    int status;
    std::string body;
    // Empty lists are expectations too: nothing may be called, or nothing written. The status
    // route has a call but no line, and a navigate without an address has neither.
    std::vector<std::string> calls;
    std::vector<std::string> lines;
  };
  // The refusals differ by stage: 415 for a missing content type, 400 for text that does not
  // parse, 422 for JSON of the wrong shape, and 400 with a JSON error when navigate gets no
  // address or null. Columns count the characters read so far: in {"url":5} the 5 is the 8th, and
  // in the doubled address the second key ends at the 16th. Close takes a body that is not JSON
  // and has no content type, since it never reads it. Unknown keys such as x are ignored.
  const std::vector<Case> cases = {
      {"open without an address", request("POST", "/kova-bridge/browser/open", "{}"), 200, R"({"ok":true,"open":true})",
       {"open -"}, {"[kova-bridge] browser_open url=None"}},
      {"open with a null address", request("POST", "/kova-bridge/browser/open", R"({"url":null,"x":1})"), 200,
       R"({"ok":true,"open":true})", {"open -"}, {"[kova-bridge] browser_open url=None"}},
      {"open with one", request("POST", "/kova-bridge/browser/open", R"({"url":"a.example/\"q\"\n"})"), 200,
       R"({"ok":true,"open":true})", {"open \"a.example/\"q\"\n\""},
       {R"([kova-bridge] browser_open url=Some("a.example/\"q\"\n"))"}},
      {"close reads no body", request("POST", "/kova-bridge/browser/close", "not json", std::nullopt), 200,
       R"({"ok":true,"open":false})", {"close"}, {"[kova-bridge] browser_close"}},
      {"toggle", request("POST", "/kova-bridge/browser/toggle", R"({"url":"b"})"), 200, R"({"ok":true,"open":true})",
       {"toggle \"b\""}, {R"([kova-bridge] browser_toggle url=Some("b"))"}},
      {"navigate", request("POST", "/kova-bridge/browser/navigate", R"({"url":"c\u001b\\"})"), 200, R"({"ok":true})",
       {"navigate \"c\x1b\\\""}, {R"([kova-bridge] browser_navigate url=c\u{1b}\\)"}},
      {"navigate to the empty text", request("POST", "/kova-bridge/browser/navigate", R"({"url":""})"), 200,
       R"({"ok":true})", {"navigate \"\""}, {"[kova-bridge] browser_navigate url="}},
      {"navigate without an address", request("POST", "/kova-bridge/browser/navigate", "{}"), 400,
       R"({"error":"url is required","ok":false})", {}, {}},
      {"navigate with a null address", request("POST", "/kova-bridge/browser/navigate", R"({"url":null})"), 400,
       R"({"error":"url is required","ok":false})", {}, {}},
      {"status", request("GET", "/kova-bridge/browser/status"), 200, kStatusClosed, {"status"}, {}},
      // Refused bodies reach no operation and write no line.
      {"no content type", request("POST", "/kova-bridge/browser/open", "{}", std::nullopt), 415,
       "Expected request with `Content-Type: application/json`", {}, {}},
      {"an address that is no text", request("POST", "/kova-bridge/browser/toggle", R"({"url":5})"), 422,
       "Failed to deserialize the JSON body into the target type: url: invalid type: integer `5`, expected a string at "
       "line 1 column 8",
       {}, {}},
      {"the address twice", request("POST", "/kova-bridge/browser/navigate", R"({"url":"a","url":"b"})"), 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `url` at line 1 column 16", {}, {}},
      {"not JSON", request("POST", "/kova-bridge/browser/navigate", R"({"url")"), 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 6", {}, {}},
      {"an empty body", request("POST", "/kova-bridge/browser/open", ""), 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0", {}, {}},
      {"no token", Outgoing{.method = "POST", .target = "/kova-bridge/browser/close", .body = "{}"}, 401, "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    panel.calls.clear();
    // The bridge's lines pile up over the whole test, so the count before the request marks where
    // this row's own lines begin.
    const std::size_t before = route_lines().size();
    const Reply reply = send(c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(panel.calls, c.calls);
    const auto lines = route_lines();
    // Only the tail written since the request is compared. The cast is there because iterator
    // offsets are signed.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()), c.lines);
  }
}

TEST_F(ScriptedPanelRoutes, FailuresAnswer500WithTheText) {
  // The bridge is already running here; the new answers still count because the operations look
  // them up on each call.
  panel.open = std::unexpected(std::string("Main window is not available"));
  panel.close = std::unexpected(std::string("hide failed"));
  panel.toggle = std::unexpected(std::string("toggle failed"));
  panel.navigate = std::unexpected(std::string("Browser panel is not open"));
  panel.status = true;
  const struct {
    const char* path;
    std::string body;
  } cases[] = {
      {"/kova-bridge/browser/open", R"({"error":"Main window is not available","ok":false})"},
      {"/kova-bridge/browser/close", R"({"error":"hide failed","ok":false})"},
      {"/kova-bridge/browser/toggle", R"({"error":"toggle failed","ok":false})"},
      {"/kova-bridge/browser/navigate", R"({"error":"Browser panel is not open","ok":false})"},
  };
  for (const auto& c : cases) {
    // The same body goes to all four routes: navigate would answer 400 without an address and
    // never reach its operation, and close does not care.
    const Reply reply = post(c.path, R"({"url":"x"})");
    EXPECT_EQ(reply.status, 500) << c.path;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, c.body) << c.path;
  }
  // Status yields a plain bool and has no failure to report, so it still answers while the other
  // four operations fail.
  EXPECT_EQ(get("/kova-bridge/browser/status").body, kStatusOpen);
  // One line for each of the four posts, although every one of them failed, and none for the
  // status request.
  EXPECT_EQ(route_lines().size(), 4u);
}

// The fake application, with show, hide and navigate of the panel failing on demand.
class FlakyHost : public kova::test::FakeHost {
 public:
  // A set text makes the matching call fail with that text as its error; an empty optional lets
  // the call through to the fake.
  std::optional<std::string> fail_show, fail_hide, fail_navigate;

  // A refusal returns before the base class is reached, so the fake keeps the visibility it had.
  // With fail_hide set, a visible panel stays visible and can still be shown.
  framework::Result set_webview_visible(std::string_view label, bool visible) override {
    std::lock_guard lock(calls);
    if (visible && fail_show) return std::unexpected(*fail_show);
    if (!visible && fail_hide) return std::unexpected(*fail_hide);
    return FakeHost::set_webview_visible(label, visible);
  }
  // A refused load likewise leaves the recorded address as it was.
  framework::Result navigate(std::string_view label, std::string_view url) override {
    std::lock_guard lock(calls);
    if (fail_navigate) return std::unexpected(*fail_navigate);
    return FakeHost::navigate(label, url);
  }
  // Returns a copy taken under the lock, so a test can look at it while the bridge is at work. It
  // is empty until the panel's webview has been made; a hidden panel is still found.
  std::optional<Webview> panel() {
    std::lock_guard lock(calls);
    auto it = webviews_.find(std::string(shell::kBrowserPanelLabel));
    if (it == webviews_.end()) return std::nullopt;
    return it->second;
  }
  // Guards the overrides above and the lookup in panel(). It is held during the call into the base
  // class and is not recursive, so the base versions must not come back through these methods on
  // the same thread.
  std::mutex calls;
};

class ShellPanelRoutes : public LiveBridge {
 protected:
  void SetUp() override {
    LiveBridge::SetUp();
    // No panel operations are passed here, only the application and the state, so the routes run
    // the shell's own operations against the fake host.
    start(StartOptions{.app = &host, .config = &state});
  }
  std::string status() { return get("/kova-bridge/browser/status").body; }
  FlakyHost host;
  core::ConfigState state{false};
};

// The steps form one story, and each relies on the panel left by the step before it, so they
// cannot be reordered freely.
TEST_F(ShellPanelRoutes, OpenCloseToggleAndNavigate) {
  EXPECT_EQ(status(), kStatusClosed);
  Reply early = post("/kova-bridge/browser/navigate", R"({"url":"a.example"})");
  EXPECT_EQ(early.status, 500);
  EXPECT_EQ(early.body, R"({"error":"Browser panel is not open","ok":false})");
  EXPECT_EQ(post("/kova-bridge/browser/close", "").body, R"({"ok":true,"open":false})")
      << "closing what was never opened";
  // The scheme is refused before anything is made, which is why no webview exists afterwards.
  Reply ftp = post("/kova-bridge/browser/open", R"({"url":"ftp://files.example/"})");
  EXPECT_EQ(ftp.status, 500);
  EXPECT_EQ(ftp.body, R"({"error":"Browser panel only supports http and https URLs","ok":false})");
  EXPECT_FALSE(host.panel());

  // Without an address the first open makes the panel on the default page.
  EXPECT_EQ(post("/kova-bridge/browser/open", "{}").body, R"({"ok":true,"open":true})");
  ASSERT_TRUE(host.panel());
  EXPECT_EQ(host.panel()->url, "https://chatgpt.com/");
  EXPECT_EQ(status(), kStatusOpen);
  Reply again = post("/kova-bridge/browser/open", R"({"url":"ftp://files.example/"})");
  EXPECT_EQ(again.body, R"({"ok":true,"open":true})") << "an existing panel does not look at the address";
  EXPECT_EQ(host.panel()->url, "https://chatgpt.com/");

  // Toggling a visible panel hides it but keeps the webview, so the lookup still finds it with its
  // address.
  EXPECT_EQ(post("/kova-bridge/browser/toggle", "{}").body, R"({"ok":true,"open":false})");
  EXPECT_FALSE(host.panel()->visible);
  EXPECT_EQ(post("/kova-bridge/browser/navigate", R"({"url":"b.example/x"})").body, R"({"ok":true})");
  EXPECT_EQ(host.panel()->url, "https://b.example/x");
  EXPECT_FALSE(host.panel()->visible) << "a hidden panel is navigated and stays hidden";
  EXPECT_EQ(status(), kStatusClosed);
  // Blank text counts as an address and leads to the default page, unlike a missing address, which
  // the route refuses.
  EXPECT_EQ(post("/kova-bridge/browser/navigate", R"({"url":"  "})").body, R"({"ok":true})");
  EXPECT_EQ(host.panel()->url, "https://chatgpt.com/");
  // The scheme is fine but the bracket of the IPv6 host is never closed, so the address does not
  // parse. Only the start of the error is compared, as the rest is the parser's own wording.
  Reply bad = post("/kova-bridge/browser/navigate", R"({"url":"http://[::1"})");
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(bad.body.starts_with(R"({"error":"Invalid browser URL: )")) << bad.body;
  // Toggling an existing panel back into view ignores the address, and the page is still the one
  // from before the failed navigate.
  EXPECT_EQ(post("/kova-bridge/browser/toggle", R"({"url":"ignored.example"})").body, R"({"ok":true,"open":true})");
  EXPECT_TRUE(host.panel()->visible);
  EXPECT_EQ(host.panel()->url, "https://chatgpt.com/");
}

// Status reports a flag that changes only after the host has done its step. Here each kind of step
// fails in turn, and the flag has to keep its value.
TEST_F(ShellPanelRoutes, AFailedStepLeavesTheFlagAsItWas) {
  host.fail_show = "show refused";
  Reply shown = post("/kova-bridge/browser/open", R"({"url":"a.example"})");
  EXPECT_EQ(shown.status, 500);
  EXPECT_EQ(shown.body, R"({"error":"show refused","ok":false})");
  EXPECT_TRUE(host.panel()) << "the panel was made before the show failed";
  EXPECT_EQ(status(), kStatusClosed);
  // The flag still says closed, so the toggle tries to show the panel again. Had the failed open
  // set it, this toggle would have hidden the panel and succeeded.
  EXPECT_EQ(post("/kova-bridge/browser/toggle", "{}").body, R"({"error":"show refused","ok":false})");
  EXPECT_EQ(status(), kStatusClosed);

  host.fail_show.reset();
  // This shows the webview left over from the failed open, which still has that open's address.
  EXPECT_EQ(post("/kova-bridge/browser/toggle", "{}").body, R"({"ok":true,"open":true})");
  // With the panel open, close and toggle both go through hide, so both report its error.
  host.fail_hide = "hide refused";
  EXPECT_EQ(post("/kova-bridge/browser/close", "").body, R"({"error":"hide refused","ok":false})");
  EXPECT_EQ(post("/kova-bridge/browser/toggle", "{}").body, R"({"error":"hide refused","ok":false})");
  EXPECT_EQ(status(), kStatusOpen);
  EXPECT_TRUE(host.panel()->visible);

  host.fail_navigate = "load refused";
  EXPECT_EQ(post("/kova-bridge/browser/navigate", R"({"url":"b.example"})").body,
            R"({"error":"load refused","ok":false})");
  // This is the address of the very first open: neither the toggles nor the refused load changed
  // it.
  EXPECT_EQ(host.panel()->url, "https://a.example/");
  EXPECT_EQ(status(), kStatusOpen);
  // Failed requests have their lines as well, with the address as it was sent and not the
  // completed https form. The status requests in between add none.
  EXPECT_EQ(route_lines(), (std::vector<std::string>{
                               R"([kova-bridge] browser_open url=Some("a.example"))",
                               "[kova-bridge] browser_toggle url=None",
                               "[kova-bridge] browser_toggle url=None",
                               "[kova-bridge] browser_close",
                               "[kova-bridge] browser_toggle url=None",
                               "[kova-bridge] browser_navigate url=b.example",
                           }));
}

// Turns that do not overlap must alternate between open and closed. Starting closed, 20 toggles
// give 10 answers of each kind and end closed; two toggles that read the same flag would give the
// same answer and upset the count. The number has to stay even for the final check to hold.
TEST_F(ShellPanelRoutes, ToolsTogglingAtOnceTakeTurns) {
  constexpr int kToggles = 20;
  std::vector<std::thread> tools;
  std::atomic<int> opened{0};
  for (int i = 0; i < kToggles; ++i) {
    tools.emplace_back([&] {
      if (post("/kova-bridge/browser/toggle", "{}").body == R"({"ok":true,"open":true})") ++opened;
    });
  }
  // The threads use locals by reference, so they must all have ended before the counter is read
  // and the test returns.
  for (auto& tool : tools) tool.join();
  EXPECT_EQ(opened.load(), kToggles / 2);
  EXPECT_EQ(status(), kStatusClosed);
}

// Once the main loop has ended, work handed to it would never be done, so the operations must fail
// at once and not wait for an answer.
TEST_F(ShellPanelRoutes, AfterTheMainLoopEndedNoRouteWaits) {
  state.main_loop_ended = true;
  const auto started = std::chrono::steady_clock::now();
  for (const char* path : {"/kova-bridge/browser/open", "/kova-bridge/browser/close", "/kova-bridge/browser/toggle",
                           "/kova-bridge/browser/navigate"}) {
    // The address is there for navigate, which would otherwise be refused with 400 before reaching
    // its operation.
    const Reply reply = post(path, R"({"url":"a.example"})");
    EXPECT_EQ(reply.status, 500) << path;
    EXPECT_EQ(reply.body, R"({"error":"Main window is not available","ok":false})") << path;
  }
  // One generous limit covers all four requests together; a route that waited for the loop would
  // overrun it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(host.panel());
  EXPECT_EQ(status(), kStatusClosed);
}

}  // namespace
}  // namespace kova::local_control_server::test
