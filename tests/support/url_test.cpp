/*
 * Checks the URL parser, its setters and the form-encoding helpers by comparing results with
 * expected components, serialisations and exact error texts. One test walks a JSON table read from
 * disk and gathers its differences as strings; the others carry their cases inline. Cases expected
 * to parse mostly go through must_parse, which reports a failure and still returns a usable URL,
 * so a loop carries on to its next case. The tests share only constants and helpers, so they can
 * run in any order.
 */
#include "support/url.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova::support {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Inputs in failure messages are JSON-quoted so control characters stay readable.
std::string shown(std::string_view s) {
  // The default error handler throws on invalid UTF-8, and some inputs here are broken on purpose,
  // so bad bytes are replaced instead. Passing false for ensure_ascii leaves letters such as ü
  // readable.
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An absent port becomes the empty string, the form in which the table is compared: port 8443
// gives "8443", while https with :443 gives "" because the parser drops a default port.
std::string port_text(const Url& url) { return url.port() ? std::to_string(*url.port()) : ""; }

// Uses EXPECT rather than ASSERT because a gtest ASSERT returns without a value, which this
// function cannot do. A caller therefore runs on after a failure and may report further mismatches
// against the fallback URL.
Url must_parse(std::string_view input, const Url* base = nullptr) {
  auto url = Url::parse(input, base);
  EXPECT_TRUE(url.has_value()) << shown(input) << ": " << (url ? "" : url.error());
  // Reading an expected that holds an error is undefined, so a failed parse yields a fixed URL
  // instead. This relies on "invalid:" itself being accepted by the parser.
  return url ? *url : *Url::parse("invalid:");
}

// ---- the WHATWG table

// Entries the parser is known to get wrong, each with the reason; the test fails when one starts passing.
const std::map<std::string_view, std::string_view> kKnownIdnaGaps = {};

// An entry marked relativeTo fails only for want of a base: it must parse against some base of the named kind.
const std::map<std::string_view, std::vector<std::string_view>> kRelativeToBases = {
    {"non-opaque-path-base", {"http://example.org/dir/file", "https://example.org/dir/file"}},
    {"any-base", {"about:blank", "http://example.org/dir/file"}},
};

// One success is enough and ends the search. Each base is passed as text, so a base that cannot be
// parsed counts as a miss for that base rather than stopping the search.
bool parses_against_one_of(std::string_view input, const std::vector<std::string_view>& bases) {
  return std::any_of(bases.begin(), bases.end(),
                     [&](std::string_view base) { return Url::parse(input, base).has_value(); });
}

// Returns one line per difference, and an empty list means the entry passes. Collecting them all
// lets a single failure report show whether, say, a wrong host also spoiled origin and href.
std::vector<std::string> compare_with_entry(const Url& url, const nlohmann::json& entry) {
  std::vector<std::string> mismatches;
  auto check = [&](const char* field, const std::string& actual) {
    // Entries need not carry each field, and reading a missing key from a const json object is
    // undefined, so the presence test has to come before the lookup.
    if (!entry.contains(field)) return;
    const std::string expected = entry[field].get<std::string>();
    if (actual != expected) mismatches.push_back(std::string(field) + " " + shown(actual) + " != " + shown(expected));
  };
  check("href", url.href());
  check("origin", url.origin());
  check("protocol", url.protocol());
  check("username", std::string(url.username()));
  check("password", std::string(url.password()));
  check("host", url.host());
  check("hostname", std::string(url.hostname()));
  check("port", port_text(url));
  check("pathname", std::string(url.pathname()));
  check("search", url.search());
  check("hash", url.hash());
  // The query is decoded into pairs and encoded again before the comparison, so both directions
  // are exercised: a query of x=a+b%20c is compared as x=a+b+c.
  check("searchParams", serialize_form_urlencoded(url.query_pairs()));
  // A serialisation must read back as itself, or stored URLs would drift.
  const auto again = Url::parse(url.href());
  if (!again) {
    mismatches.push_back("href does not re-parse: " + again.error());
  } else if (again->href() != url.href()) {
    mismatches.push_back("href re-parses as " + shown(again->href()));
  }
  return mismatches;
}

// An entry passes when its mismatches list ends up empty, whether it was expected to parse or to
// fail. Failures are added without stopping, so one run lists all the differing entries.
TEST(UrlWhatwgTable, EveryEntryParsesAsTheTableSays) {
  const std::string path = KOVA_TESTDATA_DIR "/url/urltestdata.json";
  std::ifstream file(path);
  if (!file) GTEST_SKIP() << "WHATWG URL table not found at " << path << "; nothing to compare against";
  const auto table = nlohmann::json::parse(file);
  size_t entries = 0, passed = 0;
  for (const auto& entry : table) {
    if (!entry.is_object()) continue;  // a comment line
    ++entries;
    const std::string input = entry["input"].get<std::string>();
    // Entries that should parse carry no "failure" key, hence the default of false.
    const bool expect_failure = entry.value("failure", false);
    std::vector<std::string> mismatches;
    std::optional<Url> base;
    bool base_failed = false;
    // A null base means the input is parsed alone, which differs from a base that is present but
    // invalid; base_failed keeps the two apart.
    if (!entry["base"].is_null()) {
      auto parsed = Url::parse(entry["base"].get<std::string>());
      if (parsed) {
        base = *parsed;
      } else {
        base_failed = true;
      }
    }
    // An invalid base counts as a failure of the whole entry, so such an entry passes if it is
    // marked as failing. The type is spelled out to give both arms of the conditional a common
    // type. The pointer refers into base, which lives until the end of this iteration.
    const auto url = base_failed ? std::expected<Url, std::string>(std::unexpected("base failed"s))
                                 : Url::parse(input, base ? &*base : nullptr);
    if (expect_failure) {
      if (url) mismatches.push_back("parsed as " + shown(url->href()) + " but must fail");
      // Failing alone is not enough for these entries. The same input must succeed once a suitable
      // base is supplied, which proves that the missing base was the cause.
      if (entry.contains("relativeTo")) {
        const std::string kind = entry["relativeTo"].get<std::string>();
        // at() throws on a kind that is not in the map, so a new kind in the table fails the test
        // instead of being ignored.
        if (!parses_against_one_of(input, kRelativeToBases.at(kind)))
          mismatches.push_back("fails against every " + kind);
      }
    } else if (!url) {
      mismatches.push_back("failed with \"" + url.error() + "\"");
    } else {
      mismatches = compare_with_entry(*url, entry);
    }

    // The lookup uses the input alone, so one listed gap covers that input with whatever base it
    // appears. A gap that still fails is neither reported nor counted as passed.
    const auto gap = kKnownIdnaGaps.find(input);
    if (gap != kKnownIdnaGaps.end()) {
      if (mismatches.empty()) ADD_FAILURE() << shown(input) << " now passes; drop it from kKnownIdnaGaps";
      continue;
    }
    if (mismatches.empty()) {
      ++passed;
      continue;
    }
    std::string report;
    for (const auto& m : mismatches) report += "\n    " + m;
    ADD_FAILURE() << "input " << shown(input) << " base " << entry["base"].dump() << report;
  }
  // Without a lower limit, an empty or cut-off table would pass with nothing compared. Only
  // objects are counted, not comment strings.
  EXPECT_GT(entries, 800u) << "the table looks truncated";
  std::cout << "[   INFO   ] " << passed << " of " << entries << " WHATWG entries pass, " << kKnownIdnaGaps.size()
            << " known gaps\n";
}

// ---- what the app relies on

struct OriginCase {
  std::string_view input;
  std::string_view origin;
  // The port written in the URL, or else the scheme's own default; nullopt when there is neither,
  // as with kova and file.
  std::optional<uint16_t> port_or_default;
};

// Origins leave out credentials and default ports: https with :443 loses the port, with :8443
// keeps it. A blob URL takes the origin of the URL in its path, but gives "null" when that is a
// kova URL or does not parse. Its port stays nullopt even when the inner URL is https.
TEST(UrlOrigin, SerialisesTheOriginAndDefaultPort) {
  const std::vector<OriginCase> cases = {
      {"http://127.0.0.1:3000/x", "http://127.0.0.1:3000", 3000},
      {"https://app.kova.cloud/", "https://app.kova.cloud", 443},
      {"http://localhost", "http://localhost", 80},
      {"HTTPS://App.Kova.Cloud:443/chat", "https://app.kova.cloud", 443},
      {"https://user:pw@app.kova.cloud:8443/p?q#f", "https://app.kova.cloud:8443", 8443},
      {"ws://[::1]/socket", "ws://[::1]", 80},
      {"wss://app.kova.cloud/socket", "wss://app.kova.cloud", 443},
      {"ftp://files.example/", "ftp://files.example", 21},
      {"kova://localhost/index.html", "null", std::nullopt},
      {"file:///home/me/a.txt", "null", std::nullopt},
      {"blob:https://app.kova.cloud/7d1c", "https://app.kova.cloud", std::nullopt},
      {"blob:kova://localhost/7d1c", "null", std::nullopt},
      {"blob:not a url", "null", std::nullopt},
  };
  for (const auto& c : cases) {
    const Url url = must_parse(c.input);
    EXPECT_EQ(url.origin(), c.origin) << c.input;
    EXPECT_EQ(url.port_or_default(), c.port_or_default) << c.input;
  }
}

// The comparison is by number and by scheme. Port 80 stays on https and on kova, which has no
// default, while 0080 on http is read as 80 and dropped.
TEST(UrlOrigin, DropsOnlyTheSchemesOwnDefaultPort) {
  EXPECT_EQ(must_parse("https://a.example:443/").port(), std::nullopt);
  EXPECT_EQ(must_parse("https://a.example:443/").href(), "https://a.example/");
  EXPECT_EQ(must_parse("https://a.example:80/").port(), 80);
  EXPECT_EQ(must_parse("kova://a:80/").port(), 80);
  EXPECT_EQ(must_parse("http://a:0080/").href(), "http://a/");
}

struct OpaqueCase {
  std::string_view input;
  std::string_view scheme;
  std::string_view path;
};

// With no slash after the colon, the rest is kept as one string, not split into segments; even the
// space in the data URL survives. The two checks at the end show that a single slash is enough to
// leave this mode, with or without a host.
TEST(UrlOpaquePath, KeepsNonSpecialSchemesWithoutAuthorityAsTheyAre) {
  const std::vector<OpaqueCase> cases = {
      {"mailto:a@b", "mailto", "a@b"},
      {"tel:+1-555-0100", "tel", "+1-555-0100"},
      {"javascript:alert(1)", "javascript", "alert(1)"},
      {"data:text/plain,a b", "data", "text/plain,a b"},
      {"about:blank", "about", "blank"},
      {"kova:settings", "kova", "settings"},
  };
  for (const auto& c : cases) {
    const Url url = must_parse(c.input);
    EXPECT_TRUE(url.has_opaque_path()) << c.input;
    EXPECT_EQ(url.scheme(), c.scheme) << c.input;
    EXPECT_EQ(url.pathname(), c.path) << c.input;
    EXPECT_EQ(url.host_kind(), HostKind::None) << c.input;
    EXPECT_EQ(url.origin(), "null") << c.input;
  }
  EXPECT_FALSE(must_parse("kova://localhost/index.html").has_opaque_path());
  EXPECT_FALSE(must_parse("kova:/index.html").has_opaque_path());
}

// Covers which accessors include their delimiter: protocol() keeps the colon, while scheme(),
// query() and fragment() return bare text. Only the host is lowercased; chatId keeps its case.
TEST(UrlComponents, SplitsAFullUrl) {
  const Url url = must_parse("https://user:pw@App.Kova.Cloud:8443/app/chat?chatId=1#x");
  EXPECT_EQ(url.href(), "https://user:pw@app.kova.cloud:8443/app/chat?chatId=1#x");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.protocol(), "https:");
  EXPECT_EQ(url.username(), "user");
  EXPECT_EQ(url.password(), "pw");
  EXPECT_TRUE(url.has_credentials());
  EXPECT_EQ(url.host_kind(), HostKind::Domain);
  EXPECT_EQ(url.hostname(), "app.kova.cloud");
  EXPECT_EQ(url.host(), "app.kova.cloud:8443");
  EXPECT_EQ(url.port(), 8443);
  EXPECT_EQ(url.pathname(), "/app/chat");
  EXPECT_EQ(url.query(), "chatId=1");
  EXPECT_EQ(url.fragment(), "x");
  EXPECT_TRUE(url.is_special());
}

// search() and hash() return "" for an absent part and for an empty one, so only query(),
// fragment() and href() can tell them apart. The bare ?# has to survive in href().
TEST(UrlComponents, TellsNullFromEmptyQueryAndFragment) {
  const Url none = must_parse("https://a.example/p");
  EXPECT_EQ(none.query(), std::nullopt);
  EXPECT_EQ(none.fragment(), std::nullopt);
  const Url empty = must_parse("https://a.example/p?#");
  EXPECT_EQ(empty.query(), ""sv);
  EXPECT_EQ(empty.fragment(), ""sv);
  EXPECT_EQ(empty.search(), "");
  EXPECT_EQ(empty.hash(), "");
  EXPECT_EQ(empty.href(), "https://a.example/p?#");
}

struct HostKindCase {
  std::string_view input;
  HostKind kind;
  std::string_view hostname;
};

TEST(UrlHost, ClassifiesHosts) {
  const std::vector<HostKindCase> cases = {
      {"https://app.kova.cloud/", HostKind::Domain, "app.kova.cloud"},
      {"http://10.0.0.1/", HostKind::IPv4, "10.0.0.1"},
      {"http://[::1]/", HostKind::IPv6, "[::1]"},
      {"kova://localhost/", HostKind::Opaque, "localhost"},
      {"kova://10.0.0.1/", HostKind::Opaque, "10.0.0.1"},
      {"kova://[::1]/", HostKind::IPv6, "[::1]"},
      {"kova:///x", HostKind::Empty, ""},
      {"file:///etc/hosts", HostKind::Empty, ""},
      {"file://localhost/etc/hosts", HostKind::Empty, ""},
      {"file://server/share", HostKind::Domain, "server"},
      {"mailto:a@b", HostKind::None, ""},
      {"kova:/index.html", HostKind::None, ""},
  };
  for (const auto& c : cases) {
    const Url url = must_parse(c.input);
    EXPECT_EQ(url.host_kind(), c.kind) << c.input;
    EXPECT_EQ(url.hostname(), c.hostname) << c.input;
  }
}

struct Ipv4Case {
  std::string_view input;
  uint32_t address;
  std::string_view hostname;
};

// The last number fills all the bytes that remain: in 192.168.257 the 257 is 0x0101 and becomes
// 1.1. A leading 0 means octal and 0x hex, with a bare 0x read as zero. Percent escapes and
// full-width digits are resolved before the host is tested for being numeric.
TEST(UrlHost, ReadsEveryIpv4NumberForm) {
  const std::vector<Ipv4Case> cases = {
      {"http://2130706433/", 0x7F000001, "127.0.0.1"},
      {"http://0x7f.1/", 0x7F000001, "127.0.0.1"},
      {"http://127.1/", 0x7F000001, "127.0.0.1"},
      {"http://0177.0.0.1/", 0x7F000001, "127.0.0.1"},
      {"http://0X7F.0.0.1./", 0x7F000001, "127.0.0.1"},
      {"http://192.168.257/", 0xC0A80101, "192.168.1.1"},
      {"http://0x/", 0, "0.0.0.0"},
      {"http://4294967295/", 0xFFFFFFFF, "255.255.255.255"},
      {"http://%31%32%37.1/", 0x7F000001, "127.0.0.1"},
      {"http://１２７.０.０.１/", 0x7F000001, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    const Url url = must_parse(c.input);
    EXPECT_EQ(url.host_kind(), HostKind::IPv4) << c.input;
    EXPECT_EQ(url.ipv4(), c.address) << c.input;
    EXPECT_EQ(url.hostname(), c.hostname) << c.input;
    EXPECT_EQ(url.ipv6(), std::nullopt) << c.input;
  }
}

// A numeric last label commits the host to IPv4, so example.1 is an error and not a domain. 0x
// counts as a number but 0xg does not, since g is no hex digit.
TEST(UrlHost, TreatsOnlyANumericLastLabelAsIpv4) {
  EXPECT_EQ(must_parse("http://1.2.3.example/").host_kind(), HostKind::Domain);
  EXPECT_EQ(must_parse("http://0x7f.example/").host_kind(), HostKind::Domain);
  EXPECT_EQ(must_parse("http://example.0xg/").host_kind(), HostKind::Domain);
  EXPECT_EQ(Url::parse("http://example.1/").error(), "invalid IPv4 address");
  EXPECT_EQ(Url::parse("http://example.0x/").error(), "invalid IPv4 address");
}

struct Ipv6Case {
  std::string_view input;
  // Eight 16-bit pieces in the order they are written, so the first element is the leftmost group.
  std::array<uint16_t, 8> address;
  std::string_view hostname;
};

TEST(UrlHost, ReadsAndCompressesIpv6) {
  const std::vector<Ipv6Case> cases = {
      {"http://[::ffff:127.0.0.1]/", {0, 0, 0, 0, 0, 0xFFFF, 0x7F00, 0x0001}, "[::ffff:7f00:1]"},
      {"http://[2001:DB8::1]/", {0x2001, 0x0DB8, 0, 0, 0, 0, 0, 1}, "[2001:db8::1]"},
      {"http://[1:0:0:2:0:0:0:3]/", {1, 0, 0, 2, 0, 0, 0, 3}, "[1:0:0:2::3]"},
      {"http://[1:0:0:2:0:0:3:4]/", {1, 0, 0, 2, 0, 0, 3, 4}, "[1::2:0:0:3:4]"},
      {"http://[1:2:3:4:5:6:7:0]/", {1, 2, 3, 4, 5, 6, 7, 0}, "[1:2:3:4:5:6:7:0]"},
      {"http://[::]/", {0, 0, 0, 0, 0, 0, 0, 0}, "[::]"},
      {"http://[1::]/", {1, 0, 0, 0, 0, 0, 0, 0}, "[1::]"},
      {"http://[0001:0002::0:0003]/", {1, 2, 0, 0, 0, 0, 0, 3}, "[1:2::3]"},
  };
  for (const auto& c : cases) {
    const Url url = must_parse(c.input);
    EXPECT_EQ(url.host_kind(), HostKind::IPv6) << c.input;
    EXPECT_EQ(url.ipv6(), c.address) << c.input;
    EXPECT_EQ(url.hostname(), c.hostname) << c.input;
    EXPECT_EQ(url.ipv4(), std::nullopt) << c.input;
  }
}

struct DomainCase {
  std::string_view input;
  std::string_view hostname;
};

// Percent escapes are decoded and letters lowercased before the Punycode step, so ÜBER and %C3%BC
// encode as their lowercase letters. Labels already in xn-- form are lowercased too.
TEST(UrlHost, MapsInternationalDomainsToAscii) {
  // The literal holding the ideographic full stop is split in two because a hex escape swallows
  // all hex digits that follow, and the b of b.example is one.
  const std::vector<DomainCase> cases = {
      {"https://Bücher.example/", "xn--bcher-kva.example"},
      {"https://faß.example/", "xn--fa-hia.example"},  // non-transitional: ß stays ß
      {"https://ÜBER.example/", "xn--ber-goa.example"},
      {"https://%C3%BC.example/", "xn--tda.example"},
      {"https://a\xE3\x80\x82"
       "b.example/",
       "a.b.example"},  // ideographic full stop separates labels
      {"https://xn--tda.example/", "xn--tda.example"},
      {"https://XN--TDA.example/", "xn--tda.example"},
      // Hyphen rules and ASCII symbols are not enforced, so these differ from strict IDNA2008.
      {"https://-x-.example/", "-x-.example"},
      {"https://ab--cd.example/", "ab--cd.example"},
      {"https://-ü.example/", "xn----eha.example"},
      {"https://ü-.example/", "xn----dha.example"},
      {"https://ab--ü.example/", "xn--ab---3ra.example"},
      {"https://a_ü.example/", "xn--a_-yka.example"},
      {"https://x-ü-y.example/", "xn--x--y-1ra.example"},
      // UTS #46 keeps symbols IDNA2008 disallows, and maps around them.
      {"https://☃.example/", "xn--n3h.example"},
      {"https://I♥Ü.example/", "xn--i-eha448z.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(must_parse(c.input).hostname(), c.hostname) << c.input;
}

// Also serves the path and input tests, where the input is parsed without a base.
struct RelativeCase {
  std::string_view input;
  std::string_view href;
};

// A relative path replaces the last segment of the base, so r gives /p/r, and extra ../ steps stop
// at the root. https:x shares the base's scheme and is read as relative, whereas http:x changes
// the scheme and takes x as its host. Backslashes act as slashes here.
TEST(UrlRelative, ResolvesRedirectLocations) {
  const Url base = must_parse("https://a.example/p/q");
  const std::vector<RelativeCase> cases = {
      {"/next", "https://a.example/next"},
      {"//other.example/", "https://other.example/"},
      {"?q", "https://a.example/p/q?q"},
      {"#f", "https://a.example/p/q#f"},
      {"r", "https://a.example/p/r"},
      {"../up", "https://a.example/up"},
      {"../../../up", "https://a.example/up"},
      {"./", "https://a.example/p/"},
      {"", "https://a.example/p/q"},
      {"https:x", "https://a.example/p/x"},
      {"http:x", "http://x/"},
      {"\\\\other.example\\x", "https://other.example/x"},
      {"kova://localhost/", "kova://localhost/"},
  };
  for (const auto& c : cases) EXPECT_EQ(must_parse(c.input, &base).href(), c.href) << c.input;
}

// The base's query and fragment do not carry over to a new path. A base that cannot be parsed
// gives the same error as having none.
TEST(UrlRelative, TakesTheBaseAsText) {
  EXPECT_EQ(Url::parse("/next", "https://a.example/p?x#y")->href(), "https://a.example/next");
  EXPECT_EQ(Url::parse("/next", "not a url").error(), "relative URL without a base");
}

// The drive letter acts as part of the root: /etc inherits C: from the base and climbing stops at
// C:/. The form D|/x switches drives and is rewritten with a colon, while //server/share brings
// its own host and inherits no drive.
TEST(UrlRelative, ResolvesFileUrls) {
  const Url base = must_parse("file:///C:/Users/me/a.txt");
  const std::vector<RelativeCase> cases = {
      {"b.txt", "file:///C:/Users/me/b.txt"},
      {"/etc", "file:///C:/etc"},
      {"../../../..", "file:///C:/"},
      {"D|/x", "file:///D:/x"},
      {"D:/x", "d:/x"},  // a drive letter with a colon reads as a scheme
      {"file://C|/x", "file:///C:/x"},
      {"//server/share", "file://server/share"},
  };
  for (const auto& c : cases) EXPECT_EQ(must_parse(c.input, &base).href(), c.href) << c.input;
}

// In kova:/a/..//x the dots remove a, leaving the path //x with no host. Written directly after
// the scheme, that would read back as host x, so href() puts /. in front. Backslashes become
// slashes only for special schemes.
TEST(UrlPath, NormalisesDotSegmentsAndBackslashes) {
  const std::vector<RelativeCase> cases = {
      {"http://a/b/./c/../d", "http://a/b/d"},
      {"http://a/b/%2e/c/%2E%2e/d", "http://a/b/d"},
      {"http://a\\b\\c", "http://a/b/c"},
      {"kova://a/b\\c", "kova://a/b\\c"},
      {"http://a/..", "http://a/"},
      {"kova:/.//x", "kova:/.//x"},
      {"kova:/a/..//x", "kova:/.//x"},
  };
  for (const auto& c : cases) EXPECT_EQ(must_parse(c.input).href(), c.href) << c.input;
  // The /. guard belongs to the serialised form only and is not part of the path.
  EXPECT_EQ(must_parse("kova:/.//x").pathname(), "//x");
}

// Spaces and control characters are trimmed at both ends only, while tabs and line breaks are
// removed anywhere, even inside the scheme. A sequence cut short, such as E2 82, yields a single
// replacement character.
TEST(UrlInput, StripsControlsAndTabsAndReadsBrokenUtf8AsReplacement) {
  const std::vector<RelativeCase> cases = {
      {" \x01https://a.example/p \x1F", "https://a.example/p"},
      {"ht\ttp://a.exa\nmple/p\r", "http://a.example/p"},
      {"https://a.example/\xFF", "https://a.example/%EF%BF%BD"},
      // The byte pair around the tab is read before the tab goes, so it is two broken sequences, not "é".
      {"https://a.example/\xC3\t\xA9", "https://a.example/%EF%BF%BD%EF%BF%BD"},
      {"https://a.example/\xC3\xA9", "https://a.example/%C3%A9"},
      {"https://a.example/?\xE2\x82", "https://a.example/?%EF%BF%BD"},
  };
  for (const auto& c : cases) EXPECT_EQ(must_parse(c.input).href(), c.href) << shown(c.input);
}

struct FailureCase {
  std::string_view input;
  std::string_view error;
};

// The error texts are compared exactly, so rewording one in the parser breaks this test. Some
// cases depend on decoding first: %25 becomes a forbidden percent sign, and %C2%AD is a soft
// hyphen that maps to nothing and leaves the host empty. Port 65536 is one above the largest
// 16-bit value.
TEST(UrlFailure, DescribesWhatWentWrong) {
  const std::vector<FailureCase> cases = {
      {"not a url", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://a:99999/", "invalid port number"},
      {"http://a:65536/", "invalid port number"},
      {"http://a:8x/", "invalid port number"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[::1::2]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[::1.2.3]/", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"http://a%00b/", "invalid domain character"},
      {"kova://a b/", "invalid domain character"},
      {"http:///", "empty host"},
      {"http://user@/", "empty host"},
      {"http://:80/", "empty host"},
      {"https://%C2%AD/", "empty host"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://\xEF\xB7\x90.example/", "invalid international domain name"},
      {"http://%FF.example/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.input);
    // This must stop the test, since error() may only be read when there is no value. The message
    // calls url->href() only when the assertion fails, which is when a value exists.
    ASSERT_FALSE(url.has_value()) << shown(c.input) << " parsed as " << url->href();
    EXPECT_EQ(url.error(), c.error) << shown(c.input);
  }
  // An opaque path has no segments to resolve against, so x is refused; a lone fragment can still
  // be attached.
  const Url opaque = must_parse("mailto:a@b");
  EXPECT_EQ(Url::parse("x", &opaque).error(), "relative URL with a cannot-be-a-base base");
  EXPECT_EQ(Url::parse("#top", &opaque)->href(), "mailto:a@b#top");
}

// ---- setters

struct SetterCase {
  std::string_view value;
  std::string_view href;
};

// A ? or # in the value is data, not a delimiter, so it is encoded and the existing query and
// fragment stay as they were. The setter adds a missing leading slash, and an empty value leaves /
// because an https path cannot be empty.
TEST(UrlSetters, PathnameEncodesWhatAPathCannotHold) {
  const std::vector<SetterCase> cases = {
      {"/a b", "https://app.kova.cloud/a%20b?x#y"},       {"/ü", "https://app.kova.cloud/%C3%BC?x#y"},
      {"/a?b#c", "https://app.kova.cloud/a%3Fb%23c?x#y"}, {"/{x}^`", "https://app.kova.cloud/%7Bx%7D%5E%60?x#y"},
      {"rel", "https://app.kova.cloud/rel?x#y"},          {"\\a\\b", "https://app.kova.cloud/a/b?x#y"},
      {"/a/./b/../c", "https://app.kova.cloud/a/c?x#y"},  {"", "https://app.kova.cloud/?x#y"},
      {"/t\tab", "https://app.kova.cloud/tab?x#y"},
  };
  for (const auto& c : cases) {
    // A fresh URL for each case keeps one setter call from influencing the next.
    Url url = must_parse("https://app.kova.cloud/old/path?x#y");
    url.set_pathname(c.value);
    EXPECT_EQ(url.href(), c.href) << shown(c.value);
    EXPECT_EQ(url.query(), "x"sv) << shown(c.value);
    EXPECT_EQ(url.fragment(), "y"sv) << shown(c.value);
    EXPECT_EQ(Url::parse(url.href())->href(), url.href()) << shown(c.value);
  }
}

// Non-special URLs keep backslashes and may have a truly empty path behind a host. Without a host,
// //x needs the /. guard in href(). On an opaque path the setter does nothing.
TEST(UrlSetters, PathnameOnNonSpecialUrls) {
  Url with_host = must_parse("kova://localhost/old");
  with_host.set_pathname("a b\\c");
  EXPECT_EQ(with_host.href(), "kova://localhost/a%20b\\c");
  with_host.set_pathname("");
  EXPECT_EQ(with_host.href(), "kova://localhost");

  Url no_host = must_parse("kova:/old?q");
  no_host.set_pathname("//x");
  EXPECT_EQ(no_host.href(), "kova:/.//x?q");
  EXPECT_EQ(no_host.pathname(), "//x");
  EXPECT_EQ(no_host.query(), "q"sv);

  Url opaque = must_parse("mailto:a@b");
  opaque.set_pathname("/x");
  EXPECT_EQ(opaque.href(), "mailto:a@b");
}

TEST(UrlSetters, QueryAndFragmentEncodeTheirOwnSets) {
  Url url = must_parse("https://a.example/p?old#f");
  url.set_query("a b'#");
  EXPECT_EQ(url.href(), "https://a.example/p?a%20b%27%23#f");
  url.set_query(std::nullopt);
  EXPECT_EQ(url.href(), "https://a.example/p#f");
  EXPECT_EQ(url.query(), std::nullopt);
  url.set_query("");
  EXPECT_EQ(url.href(), "https://a.example/p?#f");
  url.set_fragment("x `y`");
  EXPECT_EQ(url.href(), "https://a.example/p?#x%20%60y%60");
  url.set_fragment(std::nullopt);
  EXPECT_EQ(url.href(), "https://a.example/p?");
  EXPECT_EQ(url.fragment(), std::nullopt);

  Url non_special = must_parse("kova://h/p");
  non_special.set_query("it's");
  EXPECT_EQ(non_special.href(), "kova://h/p?it's");
  non_special.set_fragment("#");
  EXPECT_EQ(non_special.href(), "kova://h/p?it's##");
  // Setting the query to its current value must change nothing, even if the argument refers to
  // text held by the URL being modified.
  non_special.set_query(non_special.query());
  EXPECT_EQ(non_special.href(), "kova://h/p?it's##");
}

// ---- application/x-www-form-urlencoded

struct FormCase {
  std::string_view input;
  Pairs pairs;
};

// Empty pieces between ampersands are skipped, so a=1&&b gives two pairs, and a name without =
// gets an empty value. Only the first = splits, leaving b=c as a value. Broken escapes stay as
// text, and invalid UTF-8 turns into the replacement character.
TEST(UrlForm, DecodesPairs) {
  const std::vector<FormCase> cases = {
      {"chatId=1&x=a+b%20c", {{"chatId", "1"}, {"x", "a b c"}}},
      {"a=1&&b", {{"a", "1"}, {"b", ""}}},
      {"=v&k=", {{"", "v"}, {"k", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"%41%zz=%E2%82%AC", {{"A%zz", "€"}}},
      {"bad=%FF", {{"bad", "\xEF\xBF\xBD"}}},
      {"plus=%2B", {{"plus", "+"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form_urlencoded(c.input), c.pairs) << c.input;
  // The outer parentheses around the expected list keep the macro from splitting it at its commas.
  EXPECT_EQ(must_parse("https://app.kova.cloud/app?chatId=1&x=a+b%20c#x").query_pairs(),
            (Pairs{{"chatId", "1"}, {"x", "a b c"}}));
  EXPECT_TRUE(must_parse("https://app.kova.cloud/app").query_pairs().empty());
}

TEST(UrlForm, SerialisesWhatItParses) {
  const Pairs pairs = {{"q", "a b&c=d"}, {"€", "~*-._!"}, {"", ""}};
  const std::string text = serialize_form_urlencoded(pairs);
  // The pair of two empty strings is written as a lone =, because an empty piece would be skipped
  // on parsing and the pair lost.
  EXPECT_EQ(text, "q=a+b%26c%3Dd&%E2%82%AC=%7E*-._%21&=");
  EXPECT_EQ(parse_form_urlencoded(text), pairs);
}

// In %4% the first escape lacks a second hex digit, so it is copied unchanged. A plus also stays,
// since turning it into a space belongs to form decoding.
TEST(UrlForm, PercentDecodeLeavesBrokenEscapes) {
  EXPECT_EQ(percent_decode("%41%4a%zz%4%"), "AJ%zz%4%");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  // The s suffix makes a one-character string holding NUL; a plain literal would compare as empty.
  EXPECT_EQ(percent_decode("%00"), "\0"s);
}

}  // namespace
}  // namespace kova::support
