/*
 * Checks the UTC timestamp and epoch-second formatters against fixed instants, the std::chrono
 * calendar and the running clock. The fixed cases pin two rules for both: fractions are cut, not
 * rounded, and an instant before 1970 gives the epoch itself. Tests of the current time bracket
 * the call between two clock readings, since its exact result cannot be known beforehand.
 */
#include "support/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace kova::support {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

struct TimeCase {
  system_clock::time_point when;
  const char* expected;
};

TEST(FormatUtcTimestamp, KnownInstants) {
  // The 999us row must stay at .012, as rounding would give .013. 2000 is a leap year because 400
  // divides it.
  const std::vector<TimeCase> cases = {
      {sys_days{2024y / March / 5} + 7h + 8min + 9s + 12ms, "2024-03-05T07:08:09.012Z"},
      {sys_days{2024y / March / 5} + 7h + 8min + 9s + 12ms + 999us, "2024-03-05T07:08:09.012Z"},
      {sys_days{2023y / December / 31} + 23h + 59min + 59s + 999ms, "2023-12-31T23:59:59.999Z"},
      {sys_days{2024y / February / 29} + 12h, "2024-02-29T12:00:00.000Z"},
      {sys_days{2000y / February / 29}, "2000-02-29T00:00:00.000Z"},
      {sys_days{2100y / March / 1}, "2100-03-01T00:00:00.000Z"},  // 2100 has no 29 February
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {sys_days{1969y / December / 31} + 23h + 59min + 59s + 999ms, "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point{} - 1ns, "1970-01-01T00:00:00.000Z"},
      {sys_days{1900y / January / 1}, "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_utc_timestamp(c.when), c.expected);
  }
}

TEST(FormatUtcTimestamp, FarDatesFromMilliseconds) {
  // 253402300800 s is the first second of the year 10000.
  EXPECT_EQ(format_utc_timestamp_ms(253'402'300'799'999), "9999-12-31T23:59:59.999Z");
  // One millisecond later the year grows to five digits instead of wrapping or being cut.
  EXPECT_EQ(format_utc_timestamp_ms(253'402'300'800'000), "10000-01-01T00:00:00.000Z");
  EXPECT_EQ(format_utc_timestamp_ms(-1), "1970-01-01T00:00:00.000Z");
}

// Every day over several 400-year cycles against the standard library's own calendar.
TEST(FormatUtcTimestamp, DateMatchesTheCivilCalendarEveryDay) {
  const auto first = sys_days{1970y / January / 1};
  const auto last = sys_days{2800y / December / 31};
  // A 64-bit nanosecond clock ends in 2262, so these days go in as millisecond counts rather than
  // as system_clock time points.
  for (auto day = first; day <= last; day += days{1}) {
    const year_month_day ymd{day};
    char expected[32];
    std::snprintf(expected, sizeof expected, "%04d-%02u-%02uT23:59:59.999Z", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    // The last millisecond of the day, 86'399'999 for 1 January 1970, exposes a date that rolls
    // over too early.
    const auto ms = duration_cast<milliseconds>((day + 24h - 1ms).time_since_epoch()).count();
    // ASSERT stops at the first wrong day, which keeps one calendar error from printing thousands
    // of failures.
    ASSERT_EQ(format_utc_timestamp_ms(ms), expected);
  }
}

TEST(FormatUtcTimestamp, NowLiesBetweenReadingsTakenAround) {
  const auto before = format_utc_timestamp(system_clock::now());
  const auto now = format_utc_timestamp();
  const auto after = format_utc_timestamp(system_clock::now());
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)"))) << now;
  // Comparing text works because the fields are zero-padded and run from year to millisecond, so
  // string order is time order for four-digit years.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(EpochString, WholeSecondsWithoutPaddingAndNothingBefore1970) {
  // The 2024 row ends in 489 despite its 999ms. One millisecond before the epoch would reach 0 by
  // truncation alone; 31 December 1969, at -86400 s, shows the clamp.
  const std::vector<TimeCase> cases = {
      {system_clock::time_point{}, "0"},
      {system_clock::time_point{} + 999ms, "0"},
      {system_clock::time_point{} + 9s, "9"},
      {sys_days{2024y / March / 5} + 7h + 8min + 9s + 999ms, "1709622489"},
      {sys_days{2100y / January / 1}, "4102444800"},
      {system_clock::time_point{} - 1ms, "0"},
      {sys_days{1969y / December / 31}, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(epoch_string(c.when), c.expected) << c.expected;
}

TEST(EpochString, NowLiesBetweenReadingsTakenAround) {
  const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const std::string now = now_epoch_string();
  const auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  // Must pass before std::stoll runs, which throws on text without a leading number. The
  // comparison is numeric because unpadded numbers do not sort as text: "10" comes before "9".
  ASSERT_TRUE(std::regex_match(now, std::regex("[1-9][0-9]*"))) << now;
  EXPECT_GE(std::stoll(now), before);
  EXPECT_LE(std::stoll(now), after);
}

}  // namespace
}  // namespace kova::support
