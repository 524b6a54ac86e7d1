/*
 * Checks what stands between a page's message and the command it names. A message is split into an
 * envelope line and raw argument text by read_call_message, the argument text becomes Json in
 * parse_call_body, and CallRules decides from the claimed origin, the call site and the grants
 * whether the command may run. The tests feed each stage by itself, mostly from tables whose case
 * name or input is printed on failure. Refusals are compared by status and usually by text as
 * well.
 */
#include "framework/call_check.hpp"

#include <gtest/gtest.h>

namespace kova::framework {
namespace {

// The two origins differ only in their port, so the refusals of kOther below show that the port
// counts as part of an origin.
const CallerOrigin kDev = CallerOrigin::remote("http://127.0.0.1:3000");
const CallerOrigin kOther = CallerOrigin::remote("http://127.0.0.1:3001");

struct Fixture {
  PermissionTable permissions;
  // "ungranted" is known but gets no grant, which separates a 403 from the 404 of an unknown name.
  // The framework command granted below is left out of this set and is still accepted, so such
  // commands need no entry here.
  std::set<std::string, std::less<>> known{"granted", "ungranted"};
  Fixture() {
    permissions.grant("granted", {kDev, CallerOrigin::builtin()}, {"main"});
    permissions.grant("kova:event|listen", {kDev}, {"main"});
  }
};

// A webview that passes the site checks: it has the bridge and its place is "main" with the flag
// set. Only the top page's origin varies, so a refusal with this site comes from the origins, the
// command or the embedded flag.
CallSite main_site(std::optional<CallerOrigin> top) { return CallSite{true, CallerPlace{"main", true}, std::move(top)}; }

TEST(CallCheck, RefusesBeforeAnythingRunsInTheOrderOfTheChecks) {
  Fixture f;
  CallRules rules(f.permissions, f.known);
  struct Case {
    const char* name;
    CallRequest request;
    int status;  // 0: accepted
  };
  const std::string dev = "http://127.0.0.1:3000";
  // The claimed origin and the top page's origin must both be granted: dev inside a top page at
  // port 3001 gets 403 although dev itself holds the grant. Only an unknown application command
  // from an otherwise allowed page gets 404; "kova:nope" gets 403. The trailing true in two rows
  // marks a frame below one of another origin, which is refused even where both origins match.
  const std::vector<Case> cases = {
      {"granted call", {"granted", dev, main_site(kDev)}, 0},
      {"built-in page", {"granted", "kova://localhost", main_site(CallerOrigin::builtin())}, 0},
      {"framework command", {"kova:event|listen", dev, main_site(kDev)}, 0},
      {"no webview of ours", {"granted", dev, std::nullopt}, 403},
      {"webview without bridge", {"granted", dev, CallSite{false, {"main", true}, kDev}}, 403},
      {"opaque origin (sandboxed frame, data: document)", {"granted", "null", main_site(kDev)}, 403},
      {"origin with a path", {"granted", "http://127.0.0.1:3000/x", main_site(kDev)}, 403},
      {"unknown command", {"nope", dev, main_site(kDev)}, 404},
      {"unknown framework command", {"kova:nope", dev, main_site(kDev)}, 403},
      {"not granted", {"ungranted", dev, main_site(kDev)}, 403},
      {"other origin", {"granted", "http://127.0.0.1:3001", main_site(kOther)}, 403},
      {"granted frame in a top page of another origin", {"granted", dev, main_site(kOther)}, 403},
      {"built-in frame in a remote top page", {"granted", "kova://localhost", main_site(kDev)}, 403},
      {"granted frame in a top page without origin", {"granted", dev, main_site(std::nullopt)}, 403},
      {"frame of the page's origin below a frame of another", {"granted", dev, main_site(kDev), true}, 403},
      {"framework command below a frame of another origin", {"kova:event|listen", dev, main_site(kDev), true}, 403},
      {"docked panel", {"granted", dev, CallSite{true, {"main", false}, kDev}}, 403},
      {"extra window", {"granted", dev, CallSite{true, {"w2", true}, kDev}}, 403},
  };
  for (const auto& c : cases) {
    auto checked = rules.check(c.request);
    if (c.status == 0) {
      // The streamed error() is evaluated only when the assertion fails; reading it from an
      // accepted result would be undefined.
      ASSERT_TRUE(checked.has_value()) << c.name << ": " << checked.error().text;
      EXPECT_EQ(checked->command, std::string(c.request.command)) << c.name;
      EXPECT_EQ(checked->framework, c.request.command.starts_with("kova:")) << c.name;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error().status, c.status) << c.name;
      // The expected text follows from the status and the command alone, so every 403 reads the
      // same whichever check refused the call.
      const std::string expected = c.status == 404 ? command_not_found_text(std::string(c.request.command))
                                                   : command_not_allowed_text(std::string(c.request.command));
      EXPECT_EQ(checked.error().text, expected) << c.name;
    }
  }
}

TEST(CallCheck, ForeignBytesNeverThrowAndComeBackAsValidJson) {
  Fixture f;
  CallRules rules(f.permissions, f.known);
  // None of the three bytes can start a UTF-8 character, so each becomes its own U+FFFD (EF BF BD)
  // in the answer. The space before "bad" also ends the hex escape, which would otherwise take in
  // the letters b, a and d.
  const std::string name = "\xFF\xFE\x80 bad";
  auto refused = rules.check({name, "null", std::nullopt});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(json_text(refused.error().text), "\"Command \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD bad is not allowed for this page\"");

  struct Case {
    std::string body;
    std::string cause_start;
  };
  // Left to itself the JSON library keeps one of two equal keys and skips a byte-order mark, so
  // both need a refusal of their own. Bytes after a complete value count as trailing characters,
  // not as a parse error.
  const std::vector<Case> bodies = {
      {"{\"a\":\"\xFF\"}", "parse error"},
      {"\xFF", "parse error"},
      {"{\"a\":1} \xFF", "trailing characters"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a`"},
      // A record argument's repeated member reads as the argument decoding words its other faults.
      {"{\"messages\":[{\"role\":\"user\",\"content\":\"a\",\"role\":\"x\"}]}", "duplicate field `role`"},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
  };
  for (const auto& c : bodies) {
    auto parsed = parse_call_body("granted", c.body);
    ASSERT_FALSE(parsed.has_value()) << c.body;
    EXPECT_EQ(parsed.error().status, 400);
    EXPECT_TRUE(parsed.error().text.starts_with("Invalid arguments for command granted: " + c.cause_start))
        << parsed.error().text;
    // The error text may quote the faulty body, so it must still encode as valid JSON.
    const std::string answer = json_text(parsed.error().text);
    EXPECT_TRUE(nlohmann::json::accept(answer)) << answer;
  }
  EXPECT_EQ(parse_call_body("granted", "").value(), Json::object());
  EXPECT_EQ(body_too_large("granted").status, 413);
}

TEST(CallCheck, MessagesAreReadOnlyInTheShimsForm) {
  // The first newline ends the envelope: c is the command, o the origin, d the document. What
  // follows is handed on as unparsed text.
  auto read = read_call_message("{\"c\":\"granted\",\"o\":\"http://127.0.0.1:3000\",\"d\":\"doc-1\"}\n{\"a\":1}");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->command, "granted");
  EXPECT_EQ(read->origin, "http://127.0.0.1:3000");
  EXPECT_EQ(read->document, "doc-1");
  EXPECT_EQ(read->arguments, "{\"a\":1}");
  // Nothing after the newline means empty arguments, but the newline itself is required: the same
  // envelope without it is among the refused messages below.
  EXPECT_EQ(read_call_message("{\"c\":\"x\",\"o\":\"null\"}\n").value().arguments, "");
  EXPECT_FALSE(read->embedded);
  EXPECT_TRUE(read_call_message("{\"c\":\"x\",\"o\":\"null\",\"e\":true}\n").value().embedded);
  // A flag of the wrong type is refused instead of being read as false, which would hide that the
  // frame is embedded.
  EXPECT_FALSE(read_call_message("{\"c\":\"x\",\"o\":\"null\",\"e\":\"no\"}\n").has_value());

  for (const std::string bad : {"", "no envelope", "{\"c\":\"x\",\"o\":\"null\"}", "[]\n{}",
                                "{\"c\":1,\"o\":\"null\"}\n{}", "{\"c\":\"x\"}\n{}",
                                "{\"c\":\"x\",\"o\":\"a\",\"c\":\"y\"}\n{}", "\xFF\n{}"}) {
    auto refused = read_call_message(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().status, 400) << bad;
  }
  // The padding alone is as long as the limit, so the envelope pushes the message over it. The
  // refusal still names the command from that envelope.
  const std::string huge = "{\"c\":\"granted\",\"o\":\"null\"}\n" + std::string(kMaxCallMessage, ' ');
  auto too_large = read_call_message(huge);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().status, 413);
  EXPECT_EQ(too_large.error().text, "Invalid arguments for command granted: the request body is too large");
}

TEST(CallCheck, ADocumentsNoticesAreReadApartFromItsCalls) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<DocumentNotice> notice;  // none: refused
    bool embedded = false;
  };
  // The newline after each envelope stands in an ordinary literal, because a raw string would hold
  // a backslash and an n.
  const std::string from = R"("o":"http://127.0.0.1:3000","d":"doc-1")";
  // A missing f means the top page. Only a frame can report its end, and a notice must name its
  // document, carry no command and have nothing after the newline.
  const std::vector<Case> cases = {
      {"top start", "{" + from + R"(,"n":"start","f":false})" "\n", DocumentNotice::TopStarted},
      {"start without a frame flag", "{" + from + R"(,"n":"start"})" "\n", DocumentNotice::TopStarted},
      {"frame start", "{" + from + R"(,"n":"start","f":true})" "\n", DocumentNotice::FrameStarted},
      {"frame end", "{" + from + R"(,"n":"end","f":true})" "\n", DocumentNotice::FrameEnded},
      {"frame start below a frame of another origin", "{" + from + R"(,"n":"start","f":true,"e":true})" "\n",
       DocumentNotice::FrameStarted, true},
      {"below another origin, but not as a boolean", "{" + from + R"(,"n":"start","f":true,"e":1})" "\n",
       std::nullopt},
      {"top end", "{" + from + R"(,"n":"end","f":false})" "\n", std::nullopt},
      {"unknown notice", "{" + from + R"(,"n":"later","f":true})" "\n", std::nullopt},
      {"no document", R"({"o":"null","n":"start","f":true})" "\n", std::nullopt},
      {"a call and a notice at once", "{" + from + R"(,"c":"granted","n":"start"})" "\n", std::nullopt},
      {"a notice with arguments", "{" + from + R"(,"n":"start"})" "\n{}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_call_message(c.text);
    if (!c.notice) {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error().status, 400) << c.name;
      continue;
    }
    ASSERT_TRUE(read.has_value()) << c.name;
    EXPECT_EQ(read->notice, c.notice) << c.name;
    EXPECT_EQ(read->embedded, c.embedded) << c.name;
    EXPECT_EQ(read->document, "doc-1") << c.name;
    EXPECT_EQ(read->origin, "http://127.0.0.1:3000") << c.name;
    EXPECT_EQ(read->command, "") << c.name;
  }
  EXPECT_EQ(read_call_message("{" + from + R"(,"c":"granted"})" "\n{}").value().notice, std::nullopt);
}

TEST(CallCheck, ABodyOfManyKeysKeepsItsOrderAndEveryKey) {
  std::string body = "{";
  constexpr int kKeys = 20000;
  // Keys run downwards from k20000, so finding that one first proves insertion order; sorted keys
  // would begin with k1. The second pair of parentheses makes the right side a std::string, since
  // two character pointers cannot be added.
  for (int i = kKeys; i > 0; --i) body += (i == kKeys ? "" : ",") + ("\"k" + std::to_string(i) + "\":" + std::to_string(i));
  body += "}";
  auto parsed = parse_call_body("granted", body);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  ASSERT_EQ(parsed->size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(parsed->begin().key(), "k20000");
  EXPECT_EQ((*parsed)["k1"], 1);
  // Drops the closing brace and repeats k7, whose first use lies six keys before the end.
  auto duplicate = parse_call_body("granted", body.substr(0, body.size() - 1) + ",\"k7\":0}");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_NE(duplicate.error().text.find("duplicate field `k7`"), std::string::npos);
}

// An integer argument names the range it takes, and what came instead: an integer by its value, else its type.
TEST(CallCheck, AnIntegerOutsideItsRangeIsNamedWithTheRange) {
  constexpr IntegerRange kInt32{INT32_MIN, INT32_MAX}, kU16{0, 65535}, kIds{0, UINT64_MAX};
  const char* kInt32Text = "expected an integer from -2147483648 to 2147483647, got ";
  const struct {
    IntegerRange range;
    const char* value;
    std::string error;  // empty: within the range
  } cases[] = {
      {kInt32, "2147483647", ""},
      {kInt32, "-2147483648", ""},
      {kInt32, "4294967296", kInt32Text + std::string("4294967296")},
      {kInt32, "2147483648", kInt32Text + std::string("2147483648")},
      {kInt32, "-2147483649", kInt32Text + std::string("-2147483649")},
      {kInt32, "18446744073709551615", kInt32Text + std::string("18446744073709551615")},
      {kInt32, "1.5", kInt32Text + std::string("floating-point number 1.5")},
      {kInt32, "\"7\"", kInt32Text + std::string("string")},
      {kInt32, "null", kInt32Text + std::string("null")},
      {kU16, "0", ""},
      {kU16, "65535", ""},
      {kU16, "65536", "expected an integer from 0 to 65535, got 65536"},
      {kU16, "-1", "expected an integer from 0 to 65535, got -1"},
      {kIds, "18446744073709551615", ""},
      {kIds, "-1", "expected an integer from 0 to 18446744073709551615, got -1"},
  };
  // Values just past a bound catch checks made after a narrowing or sign change: 4294967296 cut to
  // 32 bits is 0, 18446744073709551615 read as signed is -1, and -1 read as unsigned is the top of
  // kIds. All three would then pass.
  for (const auto& c : cases) {
    const Json value = Json::parse(c.value);
    EXPECT_EQ(integer_within(value, c.range), c.error.empty()) << c.value;
    if (!c.error.empty()) {
      EXPECT_EQ(integer_range_text("an integer", c.range, value), c.error) << c.value;
    }
  }
}

}  // namespace
}  // namespace kova::framework
