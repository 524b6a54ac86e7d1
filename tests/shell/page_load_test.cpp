/*
 * Checks which scripts are picked for a page load, which page address is recorded, and how the
 * injected JavaScript and the bootstrap page's inline script behave in JavaScriptCore without a
 * browser. A script test makes a Js, evaluates a stub page in it, then evaluates the script and
 * drives it with made-up events, timers and bridge answers. The stub comes first because the
 * script can only use what is already defined. Results come back to C++ as JSON text and are
 * compared as strings. The page bundle is registered once for the whole program, before the tests
 * read from it.
 */
#include "core/product.hpp"
#include "framework/gref.hpp"
#include "shell/injected_scripts.hpp"
#include "shell/page_load.hpp"
#include "support/base64.hpp"
#include "support/test_env.hpp"

#include <gio/gio.h>
#include <jsc/jsc.h>

#include <fstream>
#include <regex>
#include <sstream>


namespace kova::shell {
namespace {

using framework::LoadEvent;
using S = InjectedScript;

// Turns a script into words so that a failed comparison prints a readable list instead of enum
// values. The switch has no default, which lets a compiler warn when an enumerator is added and
// not named here.
const char* script_name(InjectedScript script) {
  switch (script) {
    case S::ChatLinkIntercept:
      return "chat-link intercept";
    case S::WaitingOnVerificationPatch:
      return "verification patch";
    case S::ConnectivityOverlay:
      return "connectivity overlay";
    case S::ConsoleCapture:
      return "console capture";
    case S::MenuKeyHandler:
      return "menu keys";
  }
  // Reached only for a value outside the cases above; without it such a call would run off the end
  // of a function that must return something.
  return "?";
}

// A plain JavaScript engine without a DOM; each test builds the few page objects a script touches.
class Js {
 public:
  // jsc_context_new hands over a reference, which adopt takes without adding another. Making
  // window the global object itself means that window.x and a bare x are the same variable, as in
  // a browser, so the stubs may define either.
  Js() : context_(framework::GRef<JSCContext>::adopt(jsc_context_new())) { run("var window = globalThis;"); }

  // Evaluates and answers the result as JSON text, or "exception: <message>".
  std::string run(std::string_view code) {
    // The length is passed along, so the view needs no terminating zero.
    auto value = framework::GRef<JSCValue>::adopt(
        jsc_context_evaluate(context_.get(), code.data(), static_cast<gssize>(code.size())));
    // An uncaught exception stays on the context after the evaluation. The context owns it, so the
    // message is copied before the clearing, and without the clearing the next run would report
    // this old exception again.
    if (JSCException* exception = jsc_context_get_exception(context_.get())) {
      std::string text = std::string("exception: ") + jsc_exception_get_message(exception);
      jsc_context_clear_exception(context_.get());
      return text;
    }
    // JSON has no word for undefined, so it is answered by name; that keeps a script that yields
    // nothing apart from one that yields null.
    if (!value || jsc_value_is_undefined(value.get())) return "undefined";
    // Indent 0 gives JSON on one line without spaces, the form of the expected strings, such as
    // [1,"x"]. The returned text belongs to the caller, and g_free accepts null.
    char* json = jsc_value_to_json(value.get(), 0);
    std::string text = json ? json : "null";
    g_free(json);
    return text;
  }

  // Parses the code without running it. The message is written only when the engine reports an
  // exception, so the caller's string stays as it was for valid code.
  bool syntax_ok(std::string_view code, std::string* message) {
    JSCException* exception = nullptr;
    auto result = jsc_context_check_syntax(context_.get(), code.data(), static_cast<gssize>(code.size()),
                                           JSC_CHECK_SYNTAX_MODE_SCRIPT, "injected.js", 1, &exception);
    if (exception) {
      *message = std::string(jsc_exception_get_message(exception)) + " at line " +
                 std::to_string(jsc_exception_get_line_number(exception));
      // This exception is handed to the caller, unlike the one in run, so its reference has to be
      // dropped here.
      g_object_unref(exception);
    }
    return result == JSC_CHECK_SYNTAX_RESULT_SUCCESS;
  }

 private:
  // One context per Js: globals, listeners and install guards from one case are gone in the next.
  framework::GRef<JSCContext> context_;
};

// Listeners by type, a recording bridge (`calls`) that the test may remove, and a key-event helper.
constexpr std::string_view kStubPage = R"JS(
var calls = [];
var caught = 0;
var listeners = [];
function target() {
  return { addEventListener: function (type, fn, capture) { listeners.push({ type: type, fn: fn, capture: !!capture }); } };
}
var document = target();
document.readyState = 'loading';
window.addEventListener = target().addEventListener;
window.open = function () { return 'original'; };
function bridge(invoke) { window.__KOVA__ = { core: { invoke: invoke } }; }
bridge(function (cmd, args) {
  calls.push(args === undefined ? [cmd] : [cmd, args]);
  return { catch: function () { caught++; } };
});
function fire(type, event) {
  event.preventDefault = function () { event.prevented = true; };
  listeners.forEach(function (l) { if (l.type === type) l.fn(event); });
  return !!event.prevented;
}
)JS";

// The overlay's source is completed from the page bundle once, so the bundle is registered before any test runs.
class PageBundle : public ::testing::Environment {
 public:
  void SetUp() override { shell::register_builtin_pages(); }
};
// Runs during static initialisation, so the environment is known before googletest starts the
// tests; the variable exists only to make that call. Googletest takes ownership of the pointer and
// deletes it.
const auto* const kPageBundle = ::testing::AddGlobalTestEnvironment(new PageBundle);

// The label must begin with "vimra-", hyphen included and in lower case: "vimra" lacks the hyphen,
// "xvimra-" has the prefix in the wrong place, and the bare prefix with nothing after it still
// counts.
TEST(PageLoad, VimraWindowLabels) {
  const std::vector<std::pair<std::string, bool>> cases{{"vimra-", true},  {"vimra-2f6b", true}, {"vimra", false},
                                                        {"Vimra-x", false}, {"xvimra-", false},  {"", false},
                                                        {"main", false}};
  for (const auto& [label, expected] : cases) EXPECT_EQ(is_vimra_window_label(label), expected) << label;
}

// The table holds all sixteen combinations of the four inputs. Three scripts are in every row; the
// connectivity overlay joins them only for a finished load of an app page outside a vimra window,
// and console capture only in debug mode. For example F, true, true, true gives four scripts,
// because the vimra window drops the overlay while debug adds the capture.
TEST(PageLoad, ScriptsByEventPageWindowAndDebugMode) {
  constexpr auto F = LoadEvent::Finished;
  constexpr auto T = LoadEvent::Started;
  struct Case {
    LoadEvent event;
    bool app_page, vimra, debug;
    std::vector<InjectedScript> scripts;
  };
  const std::vector<Case> cases{
      {F, true, false, false, {S::ChatLinkIntercept, S::WaitingOnVerificationPatch, S::ConnectivityOverlay, S::MenuKeyHandler}},
      {F, true, false, true,
       {S::ChatLinkIntercept, S::WaitingOnVerificationPatch, S::ConnectivityOverlay, S::ConsoleCapture, S::MenuKeyHandler}},
      {F, true, true, false, {S::ChatLinkIntercept, S::WaitingOnVerificationPatch, S::MenuKeyHandler}},
      {F, true, true, true, {S::ChatLinkIntercept, S::WaitingOnVerificationPatch, S::ConsoleCapture, S::MenuKeyHandler}},
      {F, false, false, false, {S::ChatLinkIntercept, S::WaitingOnVerificationPatch, S::MenuKeyHandler}},
      {F, false, false, true, {S::ChatLinkIntercept, S::WaitingOnVerificationPatch, S::ConsoleCapture, S::MenuKeyHandler}},
      {F, false, true, false, {S::ChatLinkIntercept, S::WaitingOnVerificationPatch, S::MenuKeyHandler}},
      {F, false, true, true, {S::ChatLinkIntercept, S::WaitingOnVerificationPatch, S::ConsoleCapture, S::MenuKeyHandler}},
      {T, true, false, false, {S::ChatLinkIntercept, S::WaitingOnVerificationPatch, S::MenuKeyHandler}},
      {T, true, false, true, {S::ChatLinkIntercept, S::WaitingOnVerificationPatch, S::ConsoleCapture, S::MenuKeyHandler}},
      {T, true, true, false, {S::ChatLinkIntercept, S::WaitingOnVerificationPatch, S::MenuKeyHandler}},
      {T, true, true, true, {S::ChatLinkIntercept, S::WaitingOnVerificationPatch, S::ConsoleCapture, S::MenuKeyHandler}},
      {T, false, false, false, {S::ChatLinkIntercept, S::WaitingOnVerificationPatch, S::MenuKeyHandler}},
      {T, false, false, true, {S::ChatLinkIntercept, S::WaitingOnVerificationPatch, S::ConsoleCapture, S::MenuKeyHandler}},
      {T, false, true, false, {S::ChatLinkIntercept, S::WaitingOnVerificationPatch, S::MenuKeyHandler}},
      {T, false, true, true, {S::ChatLinkIntercept, S::WaitingOnVerificationPatch, S::ConsoleCapture, S::MenuKeyHandler}},
  };
  for (const auto& c : cases) {
    // The lists are compared element by element, so the order of the scripts is part of what is
    // checked.
    std::vector<std::string> got, want;
    for (auto s : scripts_for_page_load(c.event, c.app_page, c.vimra, c.debug)) got.push_back(script_name(s));
    for (auto s : c.scripts) want.push_back(script_name(s));
    EXPECT_EQ(got, want) << (c.event == F ? "finished" : "started") << " app=" << c.app_page << " vimra=" << c.vimra
                         << " debug=" << c.debug;
  }
}

TEST(PageLoad, RecordsTheCurrentUrlOfAppPagesOutsideVimraWindows) {
  using Current = std::expected<std::string, std::string>;
  const std::string server = "https://kova.example.net";
  struct Case {
    std::string label, payload;
    // Either the address the webview reports or the text of the failure to read it.
    Current current;
    // Both are empty together: a vimra window, a foreign payload, a failed read and an address
    // that does not parse leave neither. The origin ends in a slash and has no path, query or
    // fragment.
    std::optional<std::string> url, origin;
  };
  const std::vector<Case> cases{
      {"main", server + "/app", Current(server + "/app?chatId=9#m"), server + "/app?chatId=9#m", server + "/"},
      {"main", "kova://localhost/index.html", Current("kova://localhost/index.html"), "kova://localhost/index.html",
       "kova://localhost/"},
      // The webview's own URL is recorded, not the payload's.
      {"main", server + "/app", Current("https://elsewhere.example.org/x?y=1"), "https://elsewhere.example.org/x?y=1",
       "https://elsewhere.example.org/"},
      {"kova-1b2c", "http://127.0.0.1:3000/", Current("http://127.0.0.1:3000/a"), "http://127.0.0.1:3000/a",
       "http://127.0.0.1:3000/"},
      {"vimr", server + "/app", Current(server + "/app"), server + "/app", server + "/"},
      {"vimra-1b2c", server + "/app/vimra", Current(server + "/app/vimra"), std::nullopt, std::nullopt},
      {"vimra-", server + "/app", Current(server + "/app"), std::nullopt, std::nullopt},
      {"main", "https://elsewhere.example.org/", Current("https://elsewhere.example.org/"), std::nullopt, std::nullopt},
      {"main", server + "/app", Current(std::unexpect, "Webview main not found"), std::nullopt, std::nullopt},
      {"main", server + "/app", Current("not a url"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    for (auto event : {LoadEvent::Started, LoadEvent::Finished}) {
      // A new state for each event, so a value recorded for Started cannot make the check for
      // Finished pass.
      core::ConfigState state(false);
      state.config.value.server_url = server;
      prepare_page_load(state, c.label, event, c.payload, c.current);
      EXPECT_EQ(state.current_url.value, c.url) << c.label << " " << c.payload;
      EXPECT_EQ(state.current_origin.value, c.origin) << c.label << " " << c.payload;
    }
  }
}

// The first call fails to read the webview's address and the second succeeds, which covers both
// kinds of line. The failure line is written even though nothing would be recorded for a vimra
// window anyway.
TEST(PageLoad, DebugLinesOnlyInDebugMode) {
  for (bool debug : {false, true}) {
    core::ConfigState state(debug);
    // Googletest holds one stderr capture at a time, so it must be ended below before the next
    // pass begins one.
    testing::internal::CaptureStderr();
    auto scripts = prepare_page_load(state, "vimra-7", LoadEvent::Started, "https://x.example/p",
                                     std::expected<std::string, std::string>(std::unexpect, "Webview vimra-7 not found"));
    prepare_page_load(state, "main", LoadEvent::Finished, "kova://localhost/index.html",
                      std::string("kova://localhost/index.html"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, debug ? "[nav-debug] page_load webview=vimra-7 event=Started payload_url=https://x.example/p "
                           "is_vimra_window=true\n"
                           "[nav-debug] page_load current_url_read_failed webview=vimra-7 error=Webview vimra-7 not "
                           "found\n"
                           "[nav-debug] page_load webview=main event=Finished payload_url=kova://localhost/index.html "
                           "is_vimra_window=false\n"
                         : "");
    // Only the first call's list is kept: three scripts for a vimra window, and console capture as
    // the fourth in debug mode.
    EXPECT_EQ(scripts.size(), debug ? 4u : 3u);
  }
}

TEST(InjectedScripts, EachParsesAndOpensWithItsGuardAndNoneWritesMarkup) {
  const std::vector<std::pair<InjectedScript, std::string>> guards{
      {S::ChatLinkIntercept, "__KOVA_CHAT_LINK_INTERCEPT_INSTALLED__"},
      {S::WaitingOnVerificationPatch, "__KOVA_DESKTOP_WAITING_ON_VERIFICATION_PATCH__"},
      {S::ConnectivityOverlay, "__KOVA_CONNECTIVITY_OVERLAY_INSTALLED__"},
      {S::ConsoleCapture, "__KOVA_CONSOLE_CAPTURE__"},
      {S::MenuKeyHandler, "__KOVA_MENU_KEY_HANDLER__"},
  };
  // A script added to kInjectedScripts but not to the table above stops the test here.
  ASSERT_EQ(guards.size(), kInjectedScripts.size());
  for (const auto& [script, guard] : guards) {
    SCOPED_TRACE(script_name(script));
    EXPECT_EQ(injected_script_guard(script), guard);
    const std::string& source = injected_script_source(script);
    // A line or two saying what the script is for, then the guard before anything else.
    const std::regex opening("^(// [^\n]*\n)*\\(function \\([a-zA-Z, ]*\\) \\{\n  'use strict';\n  if \\(window\\." + guard +
                             "\\) return;\n  window\\." + guard + " = true;\n");
    // The pattern is anchored at the start, so only comment lines may come before the function.
    // The guard must be set right after it is tested; a script that set it last could install some
    // parts twice if it failed halfway and was evaluated again.
    EXPECT_TRUE(std::regex_search(source, opening)) << source.substr(0, 200);
    // This is a plain text search, so these names may not appear in the source at all, not even in
    // a comment.
    for (const char* markup : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write"})
      EXPECT_EQ(source.find(markup), std::string::npos) << markup;
    Js js;
    std::string message;
    EXPECT_TRUE(js.syntax_ok(source, &message)) << message;
    // With the guard set the script must stop before it touches a page object: this engine has none.
    js.run("window." + guard + " = true;");
    // Only window exists here, so touching document would come back as an "exception: ..." text
    // instead of "undefined".
    EXPECT_EQ(js.run(source), "undefined");
  }
}

// Evaluates each script twice on one page. The number of listeners, and whether window.open still
// answers as the stub's does, must be the same after the second evaluation as after the first.
TEST(InjectedScripts, InstallOnceOnAPageWithoutTheBridge) {
  for (auto script : kInjectedScripts) {
    SCOPED_TRACE(script_name(script));
    Js js;
    js.run(kStubPage);
    // The bridge was assigned as a property of window, so delete can remove it, which a global var
    // would not allow. The engine has no MutationObserver, so an empty one is declared for scripts
    // that create one.
    js.run("delete window.__KOVA__; function MutationObserver() { this.observe = function () {}; }");
    const std::string& source = injected_script_source(script);
    EXPECT_EQ(js.run(source), "undefined");
    const std::string after_first = js.run("[listeners.length, window.open() === 'original']");
    EXPECT_EQ(js.run(source), "undefined");
    EXPECT_EQ(js.run("[listeners.length, window.open() === 'original']"), after_first);
    EXPECT_EQ(js.run("calls.length"), "0");
  }
}

// The overlay's source ends with a call of its own function, which receives the logo as a data URI
// and the cloud host. Both arguments are checked first, then that the script stays idle on a page
// marked as the bootstrap page.
TEST(InjectedScripts, OverlayCarriesTheLogoAndTheCloudHostAndStaysIdleOnTheBootstrapPage) {
  std::ifstream file(std::string(KOVA_SOURCE_DIR) + "/pages/logo.png", std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  // Must hold before the comparison below: a failed decode is replaced by an empty string there,
  // which would equal the content of a logo that could not be read.
  ASSERT_FALSE(bytes.str().empty());
  // The cloud URL is "https://" and the host, nothing else, so the host is what the detail line names.
  EXPECT_EQ("https://" + default_cloud_host(), core::kCloudUrl);
  const std::string& source = injected_script_source(S::ConnectivityOverlay);
  const std::string uri = logo_data_uri();
  ASSERT_TRUE(uri.starts_with("data:image/png;base64,"));
  // The prefix "data:image/png;base64," is 22 characters long, so the encoded image starts at
  // index 22; the assertion before it makes sure that the string reaches that far.
  EXPECT_EQ(support::base64_decode(uri.substr(22)).value_or(""), bytes.str());
  EXPECT_TRUE(source.ends_with("})(\"" + uri + "\", \"" + default_cloud_host() + "\");\n"));

  Js js;
  js.run(kStubPage);
  // The recording listen makes a subscription visible in calls as well, so a count of zero below
  // means that neither a command nor an event subscription was made.
  js.run("window.__KOVA__.event = { listen: function (name) { calls.push(['listen', name]); return Promise.resolve(); } };"
         "window.__KOVA_IS_BOOTSTRAP_PAGE__ = true;");
  EXPECT_EQ(js.run(source), "undefined");
  EXPECT_EQ(js.run("calls.length"), "0");
}

// Each case lets the overlay's first reachability check fail with one text. A text that says the
// command is refused or unknown must leave the overlay hidden, expected as [0,null]; another
// failure must show it and name the cloud host in its detail line.
TEST(InjectedScripts, OverlayTreatsARefusedCheckAsNoBridgeAndAFailedOneAsOffline) {
  // Extra windows hold no command grants: a refusal there says nothing about the server.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Command check_server_reachable is not allowed for this page", "[0,null]"},
      {"Command check_server_reachable not found", "[0,null]"},
      {"error sending request: connection refused", R"([1,"No connection to )" + default_cloud_host() + "\"]"},
  };
  for (const auto& [rejection, expected] : cases) {
    SCOPED_TRACE(rejection);
    Js js;
    js.run(kStubPage);
    // Builds just enough of a document to watch the overlay. Setting display to something other
    // than none adds the node's id to shown, and text written to the detail node is caught by a
    // setter on textContent. The id is read at that moment, so the script must give a node its id
    // before it shows or fills it.
    js.run("var created = 0, shown = [], detail = null;"
           "function node() {"
           "  var n = { isConnected: false, style: { setProperty: function (k, v) { if (k === 'display' && v !== 'none')"
           "    shown.push(n.id); } }, appendChild: function (c) { c.isConnected = true; },"
           "    addEventListener: function () {}, setAttribute: function () {} };"
           "  Object.defineProperty(n, 'textContent', { set: function (t) { if (n.id === '__kova_connectivity_detail__')"
           "    detail = t; }, get: function () { return ''; } });"
           "  return n;"
           "}"
           "document.createElement = function () { created++; return node(); };"
           "document.createTextNode = function () { return node(); };"
           "document.documentElement = node();");
    // Replaces the stub's bridge by one whose promise is rejected; dump() turns the text into a
    // quoted and escaped JavaScript string. This comes before the script so that its first check
    // already meets the rejection.
    js.run("bridge(function (cmd) { calls.push([cmd]); return Promise.reject(" + nlohmann::json(rejection).dump() +
           "); });");
    js.run(injected_script_source(S::ConnectivityOverlay));
    // Promise callbacks have run by the time an evaluation returns, so the outcome of the
    // rejection can be read here.
    EXPECT_EQ(js.run("calls"), R"([["check_server_reachable"]])");
    // Reduces the list to 0 or 1, since how often the overlay was displayed does not matter.
    EXPECT_EQ(js.run("[shown.indexOf('__kova_connectivity_overlay__') === -1 ? 0 : 1, detail]"), expected);
    EXPECT_EQ(js.run("shown.indexOf('__kova_connectivity_banner__')"), "-1");
  }
}

// Alt acts on its release, and only when nothing came between press and release: another key or a
// repeated keydown cancels it. F11 acts on its first keydown, so a held key with two repeats
// toggles once. In "F11 while Alt is down" the F11 press toggles fullscreen and also cancels the
// Alt, so the later Alt release is left to the page.
TEST(InjectedScripts, MenuKeysToggleOnAltAloneAndOnF11Once) {
  struct Case {
    const char* name;
    const char* keys;       // JS: a list of [type, key, repeat]
    const char* calls;      // the commands called, in order
    const char* prevented;  // per key event, whether the script took it from the page
  };
  const std::vector<Case> cases{
      {"Alt alone", "[['keydown','Alt'],['keyup','Alt']]", R"([["toggle_menu_bar"]])", "[false,true]"},
      {"Alt twice", "[['keydown','Alt'],['keyup','Alt'],['keydown','Alt'],['keyup','Alt']]",
       R"([["toggle_menu_bar"],["toggle_menu_bar"]])", "[false,true,false,true]"},
      {"Alt+Tab", "[['keydown','Alt'],['keydown','Tab'],['keyup','Tab'],['keyup','Alt']]", "[]",
       "[false,false,false,false]"},
      {"Alt held", "[['keydown','Alt'],['keydown','Alt',true],['keyup','Alt']]", "[]", "[false,false,false]"},
      {"release without press", "[['keyup','Alt']]", "[]", "[false]"},
      {"F11 held", "[['keydown','F11'],['keydown','F11',true],['keydown','F11',true],['keyup','F11']]",
       R"([["toggle_fullscreen"]])", "[true,false,false,false]"},
      {"F11 while Alt is down", "[['keydown','Alt'],['keydown','F11'],['keyup','F11'],['keyup','Alt']]",
       R"([["toggle_fullscreen"]])", "[false,true,false,false]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Js js;
    js.run(kStubPage);
    js.run(injected_script_source(S::MenuKeyHandler));
    // A capturing window listener sees a key before handlers on elements inside the page do, so
    // those cannot stop it on the way.
    EXPECT_EQ(js.run("listeners.length === 2 && listeners.every(function (l) { return l.capture; })"), "true");
    // Fires the keys in order and collects what fire answers, which is whether the script called
    // preventDefault. A missing third entry becomes false through the double negation.
    EXPECT_EQ(js.run(std::string("(") + c.keys +
                     ").map(function (k) { return fire(k[0], { key: k[1], repeat: !!k[2] }); })"),
              c.prevented);
    // The stub's invoke returns an object whose catch only counts, so comparing the two numbers
    // below shows that a rejection handler was attached for each call.
    EXPECT_EQ(js.run("calls"), c.calls);
    // A refused toggle must not surface as an unhandled rejection.
    EXPECT_EQ(js.run("caught === calls.length"), "true");
  }
  // Without the global page API the internal invoke is used; with neither, keys do nothing and throw nothing.
  Js js;
  js.run(kStubPage);
  // This invoke returns undefined rather than a promise. The bridge is looked up at each key
  // press: the second F11, after the delete, finds none and adds no call.
  js.run("delete window.__KOVA__; window.__KOVA_INTERNALS__ = { invoke: function (c) { calls.push([c]); } };");
  js.run(injected_script_source(S::MenuKeyHandler));
  js.run("fire('keydown', { key: 'F11' }); delete window.__KOVA_INTERNALS__; fire('keydown', { key: 'F11' });");
  EXPECT_EQ(js.run("calls"), R"([["toggle_fullscreen"]])");
}

// Covers how arguments become one message: strings stay unquoted, plain objects are serialised as
// JSON, and the parts are joined by spaces. An object that refers to itself cannot be serialised
// and falls back to [object Object]. A logged Error gives its name and message and, on a new line,
// its stack, which may be missing.
TEST(InjectedScripts, ConsoleCaptureForwardsEachLevelAndUncaughtErrors) {
  Js js;
  js.run(kStubPage);
  // The page's console has to exist before the script is evaluated, because the script wraps the
  // functions it finds; printed then shows whether the wrapped ones are still called.
  js.run("var printed = [];"
         "window.console = {};"
         "['log', 'warn', 'error', 'info', 'debug'].forEach(function (level) {"
         "  console[level] = function () { printed.push([level].concat(Array.prototype.slice.call(arguments))); };"
         "});");
  js.run(injected_script_source(S::ConsoleCapture));
  struct Case {
    const char* call;
    const char* message;
  };
  const std::vector<Case> cases{
      {"console.log('plain', 'text')", "plain text"},
      {"console.info(1, true, null, {a: [1, 'x']})", R"(1 true null {"a":[1,"x"]})"},
      {"console.warn(undefined, function f() {})", "undefined function f() {}"},
      {"var loop = {}; loop.self = loop; console.error('cycle', loop)", "cycle [object Object]"},
      {"var e = new TypeError('bad'); e.stack = 'at here'; console.debug(e)", "TypeError: bad\nat here"},
      {"var e = new Error('no stack'); e.stack = undefined; console.error(e)", "Error: no stack\n"},
      {"console.log(Object.create(null), 'x')", "{} x"},
      {"fire('error', { message: 'boom', filename: 'http://h/app.js', lineno: 3, colno: 14 })",
       "[uncaught] boom at http://h/app.js:3:14"},
      {"fire('unhandledrejection', { reason: new RangeError('late') })", "[unhandled rejection] RangeError: late"},
      {"fire('unhandledrejection', { reason: Object.create(null) })", "[unhandled rejection] [object Object]"},
  };
  for (const auto& c : cases) {
    // Emptied for each case so that exactly one call and one handled rejection can be expected.
    js.run("calls = []; caught = 0;");
    EXPECT_FALSE(js.run(c.call).starts_with("exception")) << c.call;
    // Gives the message when there was exactly one log_from_frontend call, and otherwise the whole
    // list of calls, so that a failure shows what was sent instead.
    EXPECT_EQ(js.run("calls.length === 1 && calls[0][0] === 'log_from_frontend' ? calls[0][1].message : calls"),
              nlohmann::json(c.message).dump())
        << c.call;
    EXPECT_EQ(js.run("caught"), "1") << c.call;
  }
  EXPECT_EQ(js.run("calls = []; console.warn('w'); calls[0][1].level"), "\"warn\"");
  // The page's own console still prints, first and with the original arguments.
  EXPECT_EQ(js.run("printed[0]"), R"(["log","plain","text"])");
  // A throwing bridge and a missing one are both swallowed.
  js.run("bridge(function () { throw new Error('x'); });");
  // If the bridge's exception escaped, the evaluation would answer with exception text instead of
  // the printed line.
  EXPECT_EQ(js.run("console.log('still fine'); printed[printed.length - 1]"), R"(["log","still fine"])");
  js.run("delete window.__KOVA__; calls = [];");
  // The error event carries no file or line here. It is not printed to the console either, so the
  // last printed entry is still that of console.error.
  EXPECT_EQ(js.run("console.error('no bridge'); fire('error', { message: 'm' }); printed[printed.length - 1]"),
            R"(["error","no bridge"])");
}

// The bootstrap page's inline script, with timers, its three elements and a bridge whose answers the test gives.
constexpr std::string_view kBootstrapStub = R"JS(
var logged = [];
window.console = { error: function () { logged.push(Array.prototype.slice.call(arguments).map(String).join(' ')); } };
var timers = [];
var nextTimer = 1;
function setTimeout(fn, ms) { timers.push({ id: nextTimer, fn: fn, ms: ms }); return nextTimer++; }
function clearTimeout(id) { timers = timers.filter(function (t) { return t.id !== id; }); }
function runTimer() { var t = timers.shift(); t.fn(); return t.ms; }
function element(hidden) {
  var node = { textContent: '', hidden: hidden, listeners: {} };
  node.classList = { toggle: function (name, on) { if (name === 'hidden') node.hidden = on; } };
  node.addEventListener = function (type, fn) { node.listeners[type] = fn; };
  return node;
}
var windowListeners = {};
window.addEventListener = function (type, fn) { windowListeners[type] = fn; };
function pageshow(persisted) { if (windowListeners.pageshow) windowListeners.pageshow({ persisted: persisted }); }
var elements = { 'status-text': element(false), 'spinner': element(false), 'retry-button': element(true) };
elements['status-text'].textContent = 'Loading...';
var document = { getElementById: function (id) { return elements[id]; } };
var calls = [];
var pending = [];
window.__KOVA__ = { core: { invoke: function (cmd, args) {
  calls.push(args === undefined ? [cmd] : [cmd, args]);
  return new Promise(function (resolve, reject) { pending.push({ resolve: resolve, reject: reject }); });
} } };
function settle(ok, value) { var call = pending.shift(); if (ok) call.resolve(value); else call.reject(value); }
function click() { elements['retry-button'].listeners.click(); }
function view() {
  return [elements['status-text'].textContent, !elements.spinner.hidden, !elements['retry-button'].hidden];
}
)JS";

// Takes the inline script out of the bundled page: the text between the first opening and the
// first closing script tag. It finds the page through GLib's resource registry, so the bundle has
// to be registered before.
std::string bootstrap_script() {
  framework::GBytesPtr bytes{
      g_resources_lookup_data("/cloud/kova/desktop/pages/index.html", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)};
  // EXPECT is used because googletest's ASSERT macros need a function that returns void; the early
  // return then keeps a missing page from being read.
  EXPECT_TRUE(bytes);
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  const std::string page(data, size);
  const auto start = page.find("<script>");
  const auto end = page.find("</script>");
  EXPECT_NE(start, std::string::npos);
  EXPECT_NE(end, std::string::npos);
  // The opening tag has 8 characters. With it at 100 and the closing tag at 150, the result is the
  // 42 characters from 108 on.
  return page.substr(start + 8, end - start - 8);
}

// Walks through a first start one answer at a time. runTimer fires the oldest timer and settle
// answers the oldest open bridge call, so the steps depend on their order.
TEST(BootstrapPage, FirstRunStoresTheCloudServerThenWaitsForTheServer) {
  // Quoted by the JSON encoder, so the same text serves as a JavaScript literal and as expected
  // output.
  const std::string cloud = nlohmann::json(std::string(core::kCloudUrl)).dump();
  // The three entries are those of view(): status text, spinner visible, retry button visible.
  const std::string offline = nlohmann::json::array({"Can't reach Kova. Checking again shortly\u2026", false, true}).dump();
  Js js;
  js.run(kBootstrapStub);
  js.run(bootstrap_script());
  // Loading the page only schedules its first step 500 ms later; no command goes out before that
  // timer runs.
  EXPECT_EQ(js.run("[window.__KOVA_IS_BOOTSTRAP_PAGE__, calls.length, timers.length, timers[0].ms]"), "[true,0,1,500]");
  // config_exists is false, so the answered server_url is not used and the cloud address is stored
  // instead.
  js.run("runTimer(); settle(true, { server_url: 'http://127.0.0.1:3000', config_exists: false });");
  EXPECT_EQ(js.run("calls"), R"([["get_bootstrap_state"],["set_server_url",{"url":)" + cloud + "}]]");
  js.run("settle(true, " + cloud + ");");
  EXPECT_EQ(js.run("calls[2]"), R"(["check_server_reachable"])");
  js.run("settle(false, 'https://app.kova.cloud is not reachable');");
  EXPECT_EQ(js.run("view()"), offline);
  // A failed check schedules one further attempt 3000 ms later.
  EXPECT_EQ(js.run("timers.map(function (t) { return t.ms; })"), "[3000]");

  // The scheduled attempt runs; "Retry Now" while it is in flight starts nothing.
  js.run("runTimer(); click();");
  // Four calls: state, server address, first check and this one. The click added neither a call
  // nor a timer.
  EXPECT_EQ(js.run("[calls.length, timers.length]"), "[4,0]");
  js.run("settle(false, 'still down');");
  EXPECT_EQ(js.run("[view(), timers.length]"), "[" + offline + ",1]");

  // "Retry Now" between attempts cancels the scheduled one and checks at once.
  js.run("click();");
  // calls[4] is the fifth call, made by the click itself; no timer is left that could start
  // another check beside it.
  EXPECT_EQ(js.run("[view(), timers.length, calls[4]]"),
            R"([["Checking connection...",true,false],0,["check_server_reachable"]])");
  js.run("settle(true, null);");
  EXPECT_EQ(js.run("[view(), calls[5]]"), R"([["Loading...",true,false],["navigate_to",{"path":"/"}]])");
  js.run("settle(true, null);");
  // A successful navigation ends the work: no timer stays behind, and nothing was logged although
  // two checks failed.
  EXPECT_EQ(js.run("[calls.length, timers.length, logged.length]"), "[6,0,0]");
}

// Back from the server, the page returns from the page cache as it left: its navigation asked for long ago still
// pending. It checks the server again, and what the earlier round awaited changes nothing when it settles.
TEST(BootstrapPage, BroughtBackFromThePageCacheItChecksTheServerAgain) {
  const std::string offline = nlohmann::json::array({"Can't reach Kova. Checking again shortly\u2026", false, true}).dump();
  Js js;
  js.run(kBootstrapStub);
  js.run(bootstrap_script());
  // With a stored configuration no server address is set, so the check is calls[1] and the
  // navigation calls[2]. That navigation is left unanswered and stays at the head of pending.
  js.run("runTimer(); settle(true, { server_url: 'http://127.0.0.1:3000', config_exists: true });");
  js.run("settle(true, null);");
  EXPECT_EQ(js.run("calls[2]"), R"(["navigate_to",{"path":"/"}])");
  js.run("pageshow(false);");
  EXPECT_EQ(js.run("calls.length"), "3") << "a first showing is no restore";

  js.run("pageshow(true);");
  // pending now holds the old navigation first and the new check second, so the shift below
  // reaches the old one.
  EXPECT_EQ(js.run("[calls[3], view()]"), R"([["check_server_reachable"],["Loading...",true,false]])");
  // The navigation of the round before fails late; the new round goes on alone.
  js.run("pending.shift().reject('gone with its document');");
  EXPECT_EQ(js.run("[timers.length, view()]"), R"([0,["Loading...",true,false]])");
  // With the old navigation gone from the queue, this answers the new round's check.
  js.run("settle(false, 'unreachable');");
  EXPECT_EQ(js.run("[timers.length, view()]"), "[1," + offline + "]");

  // Back again while it waits to retry: the wait is dropped and a check starts at once.
  js.run("pageshow(true);");
  EXPECT_EQ(js.run("[timers.length, calls[4], calls.length]"), R"([0,["check_server_reachable"],5])");
  js.run("settle(true, null);");
  EXPECT_EQ(js.run("calls[5]"), R"(["navigate_to",{"path":"/"}])");
}

// A failure before the server check ends in a final message with neither spinner nor retry button,
// and its reason goes to the console.
TEST(BootstrapPage, LaterRunsAndFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> answers;  // given in turn once the first step's timer has asked for the bootstrap state
    std::string calls, view, logged;
  };
  const std::vector<Case> cases{
      {"a stored configuration is kept", {"settle(true, { server_url: 'http://127.0.0.1:3000', config_exists: true })"},
       R"([["get_bootstrap_state"],["check_server_reachable"]])", R"(["Loading...",true,false])", "[]"},
      {"an unreadable bootstrap state", {"settle(false, 'no state')"}, R"([["get_bootstrap_state"]])",
       R"(["Failed to load. Please restart.",false,false])", R"(["Error loading app: no state"])"},
      {"a refused cloud server",
       {"settle(true, { server_url: '', config_exists: false })", "settle(false, 'Failed to write config: full')"},
       R"([["get_bootstrap_state"],["set_server_url",{"url":")" + std::string(core::kCloudUrl) + R"("}]])",
       R"(["Failed to load. Please restart.",false,false])", R"(["Error loading app: Failed to write config: full"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Js js;
    js.run(kBootstrapStub);
    js.run(bootstrap_script());
    js.run("runTimer();");
    // Each answer is its own evaluation, because the promise callbacks that make the next bridge
    // call run only once the evaluation before it has ended.
    for (const auto& answer : c.answers) EXPECT_EQ(js.run(answer), "undefined") << answer;
    EXPECT_EQ(js.run("calls"), c.calls);
    EXPECT_EQ(js.run("view()"), c.view);
    EXPECT_EQ(js.run("logged"), c.logged);
    // Start-up failures are not retried, unlike a failed server check. In the first case the check
    // is still open, so no retry is due yet.
    EXPECT_EQ(js.run("timers.length"), "0");
  }
  // Without the page bridge the page says so on the console and stays on its first screen.
  Js js;
  js.run(kBootstrapStub);
  js.run("delete window.__KOVA__;");
  js.run(bootstrap_script());
  js.run("runTimer();");
  EXPECT_EQ(js.run("[calls.length, logged.length, view()]"), R"([0,1,["Loading...",true,false]])");
}

}  // namespace
}  // namespace kova::shell
