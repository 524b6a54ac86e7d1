#include "support/time.hpp"

#include <cstdio>

namespace kova::support {

std::string format_utc_timestamp() {
  return format_utc_timestamp(std::chrono::system_clock::now());
}

std::string format_utc_timestamp(std::chrono::system_clock::time_point when) {
  // floor, not duration_cast: a negative count must not round up into 1970.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch());
  return format_utc_timestamp_ms(ms.count());
}

std::string format_utc_timestamp_ms(std::int64_t ms_since_epoch) {
  constexpr std::int64_t kMsPerDay = 86'400'000;
  const std::int64_t ms = ms_since_epoch < 0 ? 0 : ms_since_epoch;
  const std::int64_t days = ms / kMsPerDay;
  const std::int64_t ms_of_day = ms % kMsPerDay;

  // Civil date from a day count with March as the first month of a 400-year era; z is
  // never negative here, so plain division is floor division.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(ms_of_day / 3'600'000),
                static_cast<long long>(ms_of_day / 60'000 % 60),
                static_cast<long long>(ms_of_day / 1000 % 60),
                static_cast<long long>(ms_of_day % 1000));
  return buf;
}

std::string now_epoch_string() { return epoch_string(std::chrono::system_clock::now()); }

std::string epoch_string(std::chrono::system_clock::time_point when) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  return std::to_string(seconds < 0 ? 0 : seconds);
}

}  // namespace kova::support
