#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kova::support {

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, milliseconds truncated; a time before 1970 is shown
// as the epoch.
std::string format_utc_timestamp();
std::string format_utc_timestamp(std::chrono::system_clock::time_point when);
// The same from milliseconds since the epoch, which reaches years that a nanosecond
// system_clock::time_point cannot hold (it ends in 2262).
std::string format_utc_timestamp_ms(std::int64_t ms_since_epoch);

// Whole seconds since 1970-01-01 00:00:00 UTC as decimal digits ("1718000000"), fraction cut off; a time before
// 1970 gives "0".
std::string now_epoch_string();
std::string epoch_string(std::chrono::system_clock::time_point when);

}  // namespace kova::support
