#include "support/unicode.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <unistd.h>

namespace kova::support {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

const std::string kFffd = "\xEF\xBF\xBD";

struct ValidityCase {
  std::string_view bytes;
  bool valid;
};

TEST(Utf8Validity, FollowsTheWellFormedTable) {
  const std::vector<ValidityCase> cases = {
      {""sv, true},
      {"plain ASCII"sv, true},
      {"a\0b"sv, true},  // NUL is a character, not an end
      {"\xC2\x80"sv, true},
      {"\xDF\xBF"sv, true},
      {"\xE0\xA0\x80"sv, true},
      {"\xED\x9F\xBF"sv, true},          // U+D7FF, the last before the surrogates
      {"\xEF\xBF\xBE"sv, true},          // U+FFFE, a noncharacter is still well-formed
      {"\xF0\x90\x80\x80"sv, true},
      {"\xF4\x8F\xBF\xBF"sv, true},      // U+10FFFF
      {"\x80"sv, false},                 // stray continuation
      {"\xC0\x80"sv, false},             // overlong NUL
      {"\xC1\xBF"sv, false},
      {"\xE0\x9F\xBF"sv, false},         // overlong three-byte form
      {"\xED\xA0\x80"sv, false},         // surrogate U+D800
      {"\xF0\x8F\xBF\xBF"sv, false},     // overlong four-byte form
      {"\xF4\x90\x80\x80"sv, false},     // past U+10FFFF
      {"\xF5\x80\x80\x80"sv, false},
      {"\xFF"sv, false},
      {"\xE2\x82"sv, false},             // truncated at the end
      {"a\0\xFF"sv, false},              // an error after a NUL still counts
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
  }
}

struct LossyCase {
  std::string_view bytes;
  std::string expected;
};

TEST(LossyUtf8, ReplacesEachMaximalSubpartOnce) {
  const std::vector<LossyCase> cases = {
      {"valid \xC3\xA9 \xF0\x9F\x98\x80"sv, "valid \xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\0b"sv, "a\0b"s},
      // The example of the Unicode standard's U+FFFD substitution practice.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"sv,
       "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
      {"\xF0\x9F\x98"sv, kFffd},                  // a truncated emoji is one subpart
      {"\xE0\x80"sv, kFffd + kFffd},              // E0 80 can never start a character
      {"\xED\xA0\x80"sv, kFffd + kFffd + kFffd},  // nor can a surrogate
      {"\xC0\xAF"sv, kFffd + kFffd},
      {"\xF4\x90\x80\x80"sv, kFffd + kFffd + kFffd + kFffd},
      {"\xE2\x82x"sv, kFffd + "x"},
      {"\xFF\xFE"sv, kFffd + kFffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.expected) << testing::PrintToString(std::string(c.bytes));
  }
}

// GLib's validator and our own decoder must agree, or a string could pass one check and be
// altered by the other.
TEST(LossyUtf8, AgreesWithValidityOnShortSequences) {
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0};
  auto check = [](const std::string& s) {
    const std::string lossy = lossy_utf8(s);
    ASSERT_EQ(is_valid_utf8(s), lossy == s) << testing::PrintToString(s);
    ASSERT_TRUE(is_valid_utf8(lossy)) << testing::PrintToString(s);
  };
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      check({static_cast<char>(a), static_cast<char>(b)});
    }
  }
  for (int lead = 0xE0; lead <= 0xF4; ++lead) {
    for (int b = 0x70; b <= 0xC8; ++b) {
      for (int c = 0x70; c <= 0xC8; ++c) {
        check({static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c)});
      }
    }
  }
  for (int lead = 0xF0; lead <= 0xF5; ++lead) {
    for (unsigned char b : edges) {
      for (unsigned char c : edges) {
        for (unsigned char d : edges) {
          check({static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c),
                 static_cast<char>(d)});
        }
      }
    }
  }
}

TEST(ToUpper, AppliesFullCaseMapping) {
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"abc xyz"sv, "ABC XYZ"},
      {"stra\xC3\x9F" "e"sv, "STRASSE"},          // ß expands to two letters
      {"\xEF\xAC\x81" "le"sv, "FILE"},             // the fi ligature expands too
      {"\xC3\xA9t\xC3\xA9"sv, "\xC3\x89T\xC3\x89"},
      {"\xD0\xBC\xD0\xB8\xD1\x80"sv, "\xD0\x9C\xD0\x98\xD0\xA0"},
      {"a\0b"sv, "A\0B"s},                         // GLib would stop at the NUL
      {"a\xFF" "b"sv, "A" + kFffd + "B"},
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(to_upper(in), expected) << testing::PrintToString(std::string(in));
  }
}

TEST(ToLower, AppliesFullCaseMappingWithoutLanguageRules) {
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"Head of SALES"sv, "head of sales"},
      {"AI"sv, "ai"},                                      // never the Turkish dotless i
      {"\xC4\xB0"sv, "i\xCC\x87"},                        // İ: i and a combining dot above
      {"D\xC4\xB0YARBAKIR"sv, "di\xCC\x87yarbakir"},
      {"\xC3\x89T\xC3\x89"sv, "\xC3\xA9t\xC3\xA9"},
      {"\xC3\x9F"sv, "\xC3\x9F"},                          // ß has no other lower case
      {"\xD0\x9C\xD0\x98\xD0\xA0"sv, "\xD0\xBC\xD0\xB8\xD1\x80"},
      {"\xC7\x85"sv, "\xC7\x86"},                          // the title-case digraph Dž
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"sv, "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
      {"\xCE\x9F\xCE\xA3'"sv, "\xCE\xBF\xCF\x82'"},     // word-inner punctuation is looked through
      {"\xCE\xA3\xCE\x91"sv, "\xCF\x83\xCE\xB1"},        // ΣΑ: a sigma starting a word
      {"\xCE\xA3"sv, "\xCF\x83"},                          // alone
      {"\xCE\x9F\xCE\xA3 \xCE\x9F"sv, "\xCE\xBF\xCF\x82 \xCE\xBF"},
      {"a\0B"sv, "a\0b"s},
      {"\xC3\x89\xFF"sv, "\xC3\xA9" + kFffd},
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(to_lower(in), expected) << testing::PrintToString(std::string(in));
  }
}

// The Turkish locale, compiled into a folder of the test's own when the machine has not generated it.
bool use_turkish_locale(const std::filesystem::path& folder) {
  if (std::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr) return true;
  std::filesystem::create_directories(folder);
  const std::string command = "localedef -i tr_TR -f UTF-8 '" + (folder / "tr_TR.UTF-8").string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return false;
  ::setenv("LOCPATH", folder.c_str(), 1);
  return std::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr;
}

// Runs `fn` under the Turkish locale, then puts the process's locale back. False when the locale cannot be had.
template <typename Fn>
bool under_turkish_locale(Fn fn) {
  const char* previous = std::setlocale(LC_ALL, nullptr);
  const std::string saved = previous ? previous : "C";
  const auto folder = std::filesystem::temp_directory_path() / ("kova-locale-" + std::to_string(::getpid()));
  const bool turkish = use_turkish_locale(folder) && std::towlower(L'I') == L'\u0131';
  if (turkish) fn();
  std::setlocale(LC_ALL, saved.c_str());
  ::unsetenv("LOCPATH");
  std::filesystem::remove_all(folder);
  return turkish;
}

constexpr const char* kNoTurkishLocale = "localedef could not build tr_TR.UTF-8 (Debian package locales)";

// GTK sets the process's locale from the user's; a Turkish one must not change what scoring sees.
TEST(ToLower, IgnoresATurkishLocale) {
  std::string ai, dotted;
  ASSERT_TRUE(under_turkish_locale([&] {
    ai = to_lower("AI");
    dotted = to_lower("\xC4\xB0");
  })) << kNoTurkishLocale;
  EXPECT_EQ(ai, "ai");
  EXPECT_EQ(dotted, "i\xCC\x87");
}

// The front-end log writes its levels in capitals; a Turkish user must not get "[İNFO]".
TEST(ToUpper, IgnoresATurkishLocale) {
  std::string turkish, dotted;
  ASSERT_TRUE(under_turkish_locale([&] {
    turkish = to_upper("info stra\xC3\x9F" "e");
    dotted = to_upper("i\xCC\x87");  // i and a combining dot above keep the dot
  })) << kNoTurkishLocale;
  EXPECT_EQ(turkish, "INFO STRASSE");
  EXPECT_EQ(dotted, "I\xCC\x87");
}

TEST(Trim, StripsUnicodeWhiteSpaceOnly) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {""sv, ""sv},
      {" \t\n\v\f\r"sv, ""sv},
      {"  a b  "sv, "a b"sv},
      {"\xC2\x85x\xC2\x85"sv, "x"sv},                    // NEL
      {"\xC2\xA0x\xE3\x80\x80"sv, "x"sv},                // NBSP, ideographic space
      {"\xE1\x9A\x80x\xE2\x80\xA8\xE2\x80\xA9"sv, "x"sv},  // ogham space, line and paragraph separators
      {"\xE2\x80\x8A\xE2\x80\xAFx\xE2\x81\x9F"sv, "x"sv},
      {"\xE2\x80\x8Bx\xE2\x80\x8B"sv, "\xE2\x80\x8Bx\xE2\x80\x8B"sv},  // zero-width space is no White_Space
      {"\xEF\xBB\xBFx"sv, "\xEF\xBB\xBFx"sv},            // nor is the byte-order mark
      {" \xFF "sv, "\xFF"sv},
      {"x\xC2"sv, "x\xC2"sv},                            // a truncated NBSP is not stripped
      {"x\x80\xC2\xA0"sv, "x\x80"sv},                    // ... and a stray byte stops the scan
      {"\xA0x"sv, "\xA0x"sv},
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(trim(in), expected) << testing::PrintToString(std::string(in));
  }
}

TEST(FirstWord, EndsAtUnicodeWhiteSpace) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {""sv, ""sv},
      {" \t "sv, ""sv},
      {"kova"sv, "kova"sv},
      {"  kova  https://x"sv, "kova"sv},
      {"kova\thttps://x"sv, "kova"sv},
      {"kova\xC2\xA0x"sv, "kova"sv},            // NBSP
      {"kova\xE3\x80\x80x"sv, "kova"sv},        // ideographic space
      {"kova-tools https://x/kova"sv, "kova-tools"sv},
      {"kova\xE2\x80\x8Bx y"sv, "kova\xE2\x80\x8Bx"sv},  // zero-width space joins
      {"ko\xFFva y"sv, "ko\xFFva"sv},
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(first_word(in), expected) << testing::PrintToString(std::string(in));
  }
}

TEST(TruncateUtf8, CutsOnlyAtCharacterBoundaries) {
  // h é l € 😀: characters end after bytes 1, 3, 4, 7 and 11.
  const std::string_view text = "h\xC3\xA9l\xE2\x82\xAC\xF0\x9F\x98\x80"sv;
  const std::size_t boundaries[] = {0, 1, 1, 3, 4, 4, 4, 7, 7, 7, 7, 11, 11};
  for (std::size_t max = 0; max < std::size(boundaries); ++max) {
    EXPECT_EQ(truncate_utf8(text, max), text.substr(0, boundaries[max])) << "max_bytes " << max;
  }
}

TEST(TruncateUtf8, TreatsIllFormedSubpartsAsUnits) {
  const std::vector<std::tuple<std::string_view, std::size_t, std::string_view>> cases = {
      {"\xFF\xFF"sv, 1, "\xFF"sv},
      {"a\xE2\x82"sv, 2, "a"sv},  // the two-byte subpart does not fit
      {"a\xE2\x82"sv, 3, "a\xE2\x82"sv},
      {"\x80\x80\x80\x80\x80"sv, 4, "\x80\x80\x80\x80"sv},
  };
  for (const auto& [in, max, expected] : cases) {
    EXPECT_EQ(truncate_utf8(in, max), expected) << testing::PrintToString(std::string(in)) << " " << max;
  }
}

TEST(EscapeControls, KeepsTheTextOnOneLine) {
  const std::vector<std::tuple<std::string_view, std::string_view>> cases = {
      {"plain é € 😀 \\ \" text"sv, "plain é € 😀 \\ \" text"sv},
      {"a\nb\rc\td"sv, R"(a\nb\rc\td)"sv},
      {"nul\0bell\a esc\x1B del\x7F"sv, R"(nul\u0000bell\u0007 esc\u001B del\u007F)"sv},
      {"next line\xC2\x85 csi\xC2\x9B nbsp\xC2\xA0"sv, "next line\\u0085 csi\\u009B nbsp\xC2\xA0"sv},
      {"bad\xFF\xE2\x82"sv, "bad\xEF\xBF\xBD\xEF\xBF\xBD"sv},
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(escape_controls(in, 1000), expected) << testing::PrintToString(std::string(in));
  }
}

TEST(EscapeControls, CutsBeforeWhatDoesNotFitAndMarksTheCut) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"abcdef", 6, "abcdef"},
      {"abcdef", 5, "abcde" + ellipsis},
      {"ab\xC3\xA9", 3, "ab" + ellipsis},     // é would be split
      {"ab\n", 3, "ab" + ellipsis},           // so would its escape
      {"ab\n", 4, "ab\\n"},
      {"a\x01", 6, "a" + ellipsis},           // \u0001 takes six bytes
      {"\xF0\x9F\x98\x80", 0, ellipsis},
  };
  for (const auto& [in, max, expected] : cases) {
    EXPECT_EQ(escape_controls(in, max), expected) << testing::PrintToString(in) << " " << max;
  }
  const std::string huge(10 << 20, '\n');
  EXPECT_EQ(escape_controls(huge, 64 << 10), [] {
    std::string s;
    for (int i = 0; i < (32 << 10); ++i) s += "\\n";
    return s;
  }() + ellipsis);
}

}  // namespace
}  // namespace kova::support
