/*
 * Checks how a locale name turns into a language tag, that the reported system facts equal what
 * uname and gethostname give, and which of three environment variables decides the locale. The
 * first test calls bcp47_of_locale directly; the last goes through os_info with the variables set
 * for each row, so it covers both the choice of variable and the conversion.
 */
#include "framework/os_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "support/env_guard.hpp"

namespace kova::framework {
namespace {

TEST(OsInfo, LocaleNamesBecomeTags) {
  // The encoding after the dot is dropped, and a modifier survives only where a tag has a place
  // for it: latin becomes the script Latn before the region, valencia a variant at the end, and
  // euro vanishes.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"en_US.UTF-8", "en-US"},
      {"de_DE@euro", "de-DE"},
      {"sr_RS@latin", "sr-Latn-RS"},
      {"sr_RS.UTF-8@latin", "sr-Latn-RS"},
      {"uz_UZ@cyrillic", "uz-Cyrl-UZ"},
      {"ca_ES.UTF-8@valencia", "ca-ES-valencia"},
      {"pt", "pt"},
      {"fil_PH", "fil-PH"},
      {"es_419.UTF-8", "es-419"},
      {"EN_us", "en-US"},
      {"C", std::nullopt},
      {"POSIX", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"", std::nullopt},
      // Malformed names give no tag or drop the part that would not be one.
      {"_US", std::nullopt},
      {"e!_US", std::nullopt},
      {"e_US", std::nullopt},
      {"engl_US", std::nullopt},
      {"é_FR", std::nullopt},
      {"en_", "en"},
      {"en_U1", "en"},
      {"en_USA", "en"},
      {"en_12", "en"},
      {"en_US@", "en-US"},
      {"en_US@x-y", "en-US"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(bcp47_of_locale(name), expected) << "[" << name << "]";
}

TEST(OsInfo, AgreesWithTheKernel) {
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  // The buffer is zeroed and the call is offered one byte less than its size, so the name stays
  // terminated whatever its length.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const OsInfo info = os_info();
  EXPECT_EQ(info.type, names.sysname);
  EXPECT_EQ(info.version, names.release);
  EXPECT_EQ(info.arch, names.machine);
  EXPECT_EQ(info.hostname, host);
  EXPECT_FALSE(info.type.empty());
  EXPECT_FALSE(info.hostname.empty());
}

TEST(OsInfo, LocaleIsTheMessagesLocale) {
  struct Case {
    std::optional<std::string> all, messages, lang;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"fr_FR.UTF-8", "de_DE.UTF-8", "en_US.UTF-8", "fr-FR"},
      {"", "de_DE.UTF-8", "en_US.UTF-8", "de-DE"},
      {std::nullopt, std::nullopt, "en_GB.UTF-8", "en-GB"},
      {std::nullopt, "", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      // A set C locale is the answer, even with a real one further down.
      {"C.UTF-8", std::nullopt, "en_US.UTF-8", std::nullopt},
  };
  for (const auto& c : cases) {
    test::EnvGuard env;
    // All three are set in every row, so neither the machine's own locale nor the previous row can
    // decide the result.
    env.set("LC_ALL", c.all);
    env.set("LC_MESSAGES", c.messages);
    env.set("LANG", c.lang);
    EXPECT_EQ(os_info().locale, c.expected)
        << c.all.value_or("-") << " / " << c.messages.value_or("-") << " / " << c.lang.value_or("-");
  }
}

}  // namespace
}  // namespace kova::framework
