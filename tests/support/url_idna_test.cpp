#include "support/url_idna.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/url.hpp"

namespace kova::support {
namespace {

std::string shown(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// ---- domain to ASCII, through the host parser

const auto kRefused = std::unexpected(std::string_view("invalid international domain name"));
const auto kForbidden = std::unexpected(std::string_view("invalid domain character"));
const auto kEmpty = std::unexpected(std::string_view("empty host"));

struct ToAsciiCase {
  std::string_view rule;
  std::string_view host;
  std::expected<std::string_view, std::string_view> result;  // the serialised host, or the parser's error
};

// Each group shows one step or option of UTS #46 as URLs call it; a case fails when that step or option is wrong.
const std::vector<ToAsciiCase> kToAsciiCases = {
    // The forbidden-code-point check reads the result, after mapping and normalisation.
    {"NFC before the forbidden check", "<\u0338", "xn--gdh"},
    {"NFC before the forbidden check", ">\u0338", "xn--hdh"},
    {"NFC before the forbidden check", "=\u0338", "xn--1ch"},
    {"NFC before the forbidden check", "<\u00AD\u0338", "xn--gdh"},
    {"NFC before the forbidden check", ">\u00AD\u0338", "xn--hdh"},
    {"NFC before the forbidden check", "A\u0308.com", "xn--4ca.com"},
    {"forbidden code points survive", "a<b.\u00E9", kForbidden},
    {"forbidden code points survive", "a\uFF05b.\u00E9", kForbidden},  // fullwidth percent sign maps to "%"
    {"forbidden code points survive", "a\u00A0b.\u00E9", kForbidden},  // no-break space maps to a space

    // Mapping data of Unicode 16 and later.
    {"current mapping data", "look\u180Eout.net", "lookout.net"},
    {"current mapping data", "look\u206Bout.net", "lookout.net"},
    {"current mapping data", "\u04C0.com", "xn--s5a.com"},
    {"current mapping data", "\U0002F868.com", "xn--snl.com"},
    {"current mapping data", "\u2183.com", "xn--r5g.com"},
    {"current mapping data", "\u1E9E.com", "xn--zca.com"},
    {"ignored code points", "a\u00ADb.\u00E9", "ab.xn--9ca"},
    {"ignored code points", "\u00AD", kEmpty},
    {"label separators", "a\u3002b\uFF0E\u00E9\uFF61c", "a.b.xn--9ca.c"},
    {"disallowed code points", "\uFFFD.com", kRefused},
    {"disallowed code points", "\u00E9\uFDD0", kRefused},

    // Transitional_Processing off: the deviation characters stay.
    {"non-transitional", "fa\u00DF.de", "xn--fa-hia.de"},
    {"non-transitional", "\u03B2\u03CC\u03BB\u03BF\u03C2.com", "xn--nxasmm1c.com"},
    {"non-transitional", "\u0DC1\u0DCA\u200D\u0DBB\u0DD3", "xn--10cl1a0b660p"},
    {"non-transitional", "\u0646\u0627\u0645\u0647\u200C\u0627\u06CC", "xn--mgba3gch31f060k"},

    // UseSTD3ASCIIRules off: ASCII other than letters, digits and "-" is allowed, and so are mappings to it.
    {"UseSTD3ASCIIRules off", "a_\u00FC.example", "xn--a_-yka.example"},
    {"UseSTD3ASCIIRules off", "a=b.\u00E9", "a=b.xn--9ca"},
    {"UseSTD3ASCIIRules off", "\u2474.com", "(1).com"},
    {"UseSTD3ASCIIRules off", "\u2260", "xn--1ch"},

    // CheckHyphens off: hyphens anywhere, but no label of a Unicode form may start with "xn--".
    {"CheckHyphens off", "a-.\u00DF", "a-.xn--zca"},
    {"CheckHyphens off", "-x.\u00DF", "-x.xn--zca"},
    {"CheckHyphens off", "ab--c.\u00DF", "ab--c.xn--zca"},
    {"CheckHyphens off", "a\u2020--", "xn--a---kp0a"},
    {"CheckHyphens off", "-\u2020", "xn----xhn"},
    {"CheckHyphens off", "xn--xn---3ra.\u00E9", kRefused},  // decodes to "xn--ü"

    // VerifyDnsLength off: empty and long labels and long domains pass.
    {"VerifyDnsLength off", "x..\u00DF", "x..xn--zca"},
    {"VerifyDnsLength off", "\u00DF.", "xn--zca."},
    {"VerifyDnsLength off", "x01234567890123456789012345678901234567890123456789012345678901x.\u00DF",
     "x01234567890123456789012345678901234567890123456789012345678901x.xn--zca"},
    {"VerifyDnsLength off", "x01234567890123456789012345678901234567890123456789012345678901\u2020",
     "xn--x01234567890123456789012345678901234567890123456789012345678901-6963b"},
    {"VerifyDnsLength off",
     "01234567890123456789012345678901234567890123456789.01234567890123456789012345678901234567890123456789."
     "01234567890123456789012345678901234567890123456789.01234567890123456789012345678901234567890123456789."
     "01234567890123456789012345678901234567890123456789.\u00DF",
     "01234567890123456789012345678901234567890123456789.01234567890123456789012345678901234567890123456789."
     "01234567890123456789012345678901234567890123456789.01234567890123456789012345678901234567890123456789."
     "01234567890123456789012345678901234567890123456789.xn--zca"},

    // CheckJoiners on: ZWJ only after a virama, ZWNJ after a virama or between joining letters.
    {"CheckJoiners on", "a\u200Cb.\u00E9", kRefused},
    {"CheckJoiners on", "a\u200Db.\u00E9", kRefused},
    {"CheckJoiners on", "\u200D.\u00E9", kRefused},
    {"CheckJoiners on", "xn--1ug.\u00DF", kRefused},  // a lone ZWJ in Punycode
    {"CheckJoiners on", "\u0915\u094D\u200C\u0937", "xn--11b2ezcs70k"},
    {"CheckJoiners on", "\u0628\u200C\u0628", "xn--ngba799q"},
    {"CheckJoiners on", "\u0628\u064E\u200C\u064E\u0628", "xn--ngba7ia3604a"},  // transparent marks between
    {"CheckJoiners on", "\u0627\u200C\u0628", kRefused},                        // alef joins on one side only
    {"CheckJoiners on", "\u0628\u200C", kRefused},

    // CheckBidi on: once any label is right to left, every label keeps the Bidi rule.
    {"CheckBidi on", "look\u05BEout.net", kRefused},
    {"CheckBidi on", "a\u05D0.com", kRefused},
    {"CheckBidi on", "\u05D0a.com", kRefused},
    {"CheckBidi on", "1\u05D0", kRefused},
    {"CheckBidi on", "\u05D01\u0661", kRefused},  // European and Arabic digits together
    {"CheckBidi on", "\u0661\u0628", kRefused},
    {"CheckBidi on", "\u05D0\u05D1.com", "xn--4dbc.com"},
    {"CheckBidi on", "\u05D01", "xn--1-zhc"},
    {"CheckBidi on", "\u05D0\u05B4", "xn--cdb9c"},
    {"CheckBidi on", "\u0628\u0661", "xn--ngb8i"},
    {"CheckBidi on", "1a.\u05D0", kRefused},
    {"CheckBidi on", "1a.\u00E9", "1a.xn--9ca"},
    {"CheckBidi on", "a-.\u05D0", kRefused},
    {"CheckBidi on", "a-.\u00E9", "a-.xn--9ca"},

    // Labels with a leading combining mark are refused, in either form.
    {"leading combining mark", "\u0301a.com", kRefused},
    {"leading combining mark", "a.\u0301", kRefused},
    {"leading combining mark", "xn--lsa.\u00E9", kRefused},

    // In a domain with non-ASCII, each "xn--" label must be Punycode of a label ToASCII could have made.
    {"A-labels", "xn--zca.\u00DF", "xn--zca.xn--zca"},
    {"A-labels", "XN--ZCA.\u00DF", "xn--zca.xn--zca"},
    {"A-labels", "xn--a.\u00DF", kRefused},          // U+0080
    {"A-labels", "xn--zn7c.\u00DF", kRefused},       // U+FFFD
    {"A-labels", "xn--e-xbb.\u00DF", kRefused},      // "e" and U+0301, not in NFC
    {"A-labels", "xn--abc-.\u00DF", kRefused},       // only ASCII
    {"A-labels", "xn--.\u00DF", kRefused},           // empty
    {"A-labels", "xn---xbb.\u00DF", kRefused},       // a delimiter with nothing before it
    {"A-labels", "xn--te\u0161la", kRefused},        // not ASCII
    {"A-labels", "xn--ls8h=.\u00DF", kRefused},      // "=" is no Punycode digit
    // A domain of ASCII only is lower-cased and kept as it is, "xn--" labels included, as the WHATWG table wants.
    {"ASCII fast path", "xn--a.com", "xn--a.com"},
    {"ASCII fast path", "XN--ZCA.Com", "xn--zca.com"},
    {"ASCII fast path", "a-.-b..c_", "a-.-b..c_"},
    {"ASCII fast path", "a<b.com", kForbidden},
};

TEST(UrlDomainToAscii, FollowsUts46WithTheOptionsUrlsUse) {
  for (const auto& c : kToAsciiCases) {
    const std::string input = "https://" + std::string(c.host) + "/";
    const auto url = Url::parse(input);
    if (c.result && !url) {
      ADD_FAILURE() << c.rule << ": " << shown(c.host) << " failed with " << url.error();
    } else if (c.result) {
      EXPECT_EQ(url->hostname(), *c.result) << c.rule << ": " << shown(c.host);
      EXPECT_EQ(url->host_kind(), HostKind::Domain) << c.rule << ": " << shown(c.host);
    } else if (url) {
      ADD_FAILURE() << c.rule << ": " << shown(c.host) << " parsed as " << url->hostname();
    } else {
      EXPECT_EQ(url.error(), c.result.error()) << c.rule << ": " << shown(c.host);
    }
  }
}

TEST(UrlDomainToAscii, NormalisesAcrossU0000) {
  // GLib's normalisation stops at U+0000; neither what follows it may get lost nor the U+0000 itself.
  EXPECT_EQ(Url::parse("https://%00\xCC\xB8<\xCC\xB8/").error(), "invalid domain character");
  EXPECT_EQ(Url::parse("https://e\xCC\x81%00x/").error(), "invalid domain character");
}

// ---- Punycode

struct PunycodeCase {
  std::string_view name;
  std::u32string_view code_points;
  std::string_view encoded;
};

// The samples of RFC 3492 section 7.1.
const std::vector<PunycodeCase> kRfc3492Samples = {
    {"(A) Arabic (Egyptian)",
     U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
     "egbpdaj6bu4bxfgehfvwxn"},
    {"(B) Chinese (simplified)", U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587",
     "ihqwcrb4cv8a8dqg056pqjye"},
    {"(C) Chinese (traditional)", U"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587",
     "ihqwctvzc91f659drss3x8bo0yb"},
    {"(D) Czech", U"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"},
    {"(E) Hebrew",
     U"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1\u05E8\u05D9\u05DD\u05E2"
     U"\u05D1\u05E8\u05D9\u05EA",
     "4dbcagdahymbxekheh6e0a7fei0b"},
    {"(F) Hindi (Devanagari)",
     U"\u092F\u0939\u0932\u094B\u0917\u0939\u093F\u0928\u094D\u0926\u0940\u0915\u094D\u092F\u094B\u0902\u0928\u0939"
     U"\u0940\u0902\u092C\u094B\u0932\u0938\u0915\u0924\u0947\u0939\u0948\u0902",
     "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
    {"(G) Japanese (kanji and hiragana)",
     U"\u306A\u305C\u307F\u3093\u306A\u65E5\u672C\u8A9E\u3092\u8A71\u3057\u3066\u304F\u308C\u306A\u3044\u306E\u304B",
     "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
    {"(H) Korean (Hangul syllables)",
     U"\uC138\uACC4\uC758\uBAA8\uB4E0\uC0AC\uB78C\uB4E4\uC774\uD55C\uAD6D\uC5B4\uB97C\uC774\uD574\uD55C\uB2E4\uBA74"
     U"\uC5BC\uB9C8\uB098\uC88B\uC744\uAE4C",
     "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
    {"(I) Russian (Cyrillic)",
     U"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433\u043E\u0432\u043E\u0440"
     U"\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
     "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
    {"(J) Spanish", U"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol",
     "PorqunopuedensimplementehablarenEspaol-fmd56a"},
    {"(K) Vietnamese",
     U"T\u1EA1isaoh\u1ECDkh\u00F4ngth\u1EC3ch\u1EC9n\u00F3iti\u1EBFngVi\u1EC7t",
     "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
    {"(L) 3<nen>B<gumi><kinpachi><sensei>", U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
    {"(M) <amuro><namie>-with-SUPER-MONKEYS", U"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS",
     "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
    {"(N) Hello-Another-Way-<sorezore><no><basho>", U"Hello-Another-Way-\u305D\u308C\u305E\u308C\u306E\u5834\u6240",
     "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
    {"(O) <hitotsu><yane><no><shita>2", U"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B" U"2", "2-u9tlzr9756bt3uc0v"},
    {"(P) Maji<de>Koi<suru>5<byou><mae>", U"Maji\u3067Koi\u3059\u308B" U"5\u79D2\u524D",
     "MajiKoi5-783gue6qz075azm5e"},
    {"(Q) <pafii>de<runba>", U"\u30D1\u30D5\u30A3\u30FC" U"de\u30EB\u30F3\u30D0", "de-jg4avhby1noc0d"},
    {"(R) <sono><supiido><de>", U"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
    {"(S) -> $1.00 <-", U"-> $1.00 <-", "-> $1.00 <--"},
};

TEST(Punycode, EncodesAndDecodesTheRfc3492Samples) {
  for (const auto& c : kRfc3492Samples) {
    std::string encoded;
    ASSERT_TRUE(idna::punycode_encode(c.code_points, encoded)) << c.name;
    EXPECT_EQ(encoded, c.encoded) << c.name;
    std::u32string decoded;
    ASSERT_TRUE(idna::punycode_decode(c.encoded, decoded)) << c.name;
    EXPECT_TRUE(decoded == c.code_points) << c.name;
  }
}

TEST(Punycode, DecodesDigitsOfEitherCase) {
  // The sample's own mixed-case annotation of (I).
  std::u32string decoded;
  ASSERT_TRUE(idna::punycode_decode("b1abfaaepdrnnbgefbaDotcwatmq2g4l", decoded));
  EXPECT_TRUE(decoded == kRfc3492Samples[8].code_points);
}

TEST(Punycode, RoundTripsALongLabel) {
  // URLs set no length limit; a label of thousands of code points, repeats and ASCII among them, comes back whole.
  std::u32string label;
  for (char32_t i = 0; i < 5000; ++i) label.push_back(i % 7 == 0 ? U'a' + i % 26 : 0x4E00 + (i * 7919) % 3000);
  std::string encoded;
  ASSERT_TRUE(idna::punycode_encode(label, encoded));
  std::u32string decoded = U"x";
  ASSERT_TRUE(idna::punycode_decode(encoded, decoded));
  EXPECT_TRUE(decoded == U"x" + label);
}

TEST(Punycode, RefusesWhatNoEncoderWrites) {
  const std::vector<std::string_view> cases = {
      "\xC3\xA9-abc",   // a non-basic code point before the delimiter
      "-xbb",           // a delimiter with nothing before it
      "ls8h=",          // not a digit
      "zz",             // a number cut short
      "a-99999999999",  // past the largest integer
  };
  for (const auto& text : cases) {
    std::u32string decoded;
    EXPECT_FALSE(idna::punycode_decode(text, decoded)) << shown(text);
  }
  // A surrogate or a number past U+10FFFF encodes, but is no code point to decode to.
  for (const std::u32string_view code_points : {U"a\xD800", U"a\x110000"}) {
    std::string encoded;
    ASSERT_TRUE(idna::punycode_encode(code_points, encoded));
    std::u32string decoded;
    EXPECT_FALSE(idna::punycode_decode(encoded, decoded)) << encoded;
  }
}

}  // namespace
}  // namespace kova::support
