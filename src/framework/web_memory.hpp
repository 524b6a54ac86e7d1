#pragma once
// The bound on the memory of each web process, the one that runs a page's script. The engine measures a web process
// at every poll and ends it once it holds more than its limit, which the window then tells as a lost process: a page
// that allocates without end costs the machine its limit and what it takes in one poll, never all its memory.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kova::framework {

// How often the engine measures a web process, in seconds.
inline constexpr double kWebMemoryPollSeconds = 1.0;
// The smallest limit that can be set: below it a web process is ended as it starts its page.
inline constexpr std::uint32_t kMinWebMemoryLimitMib = 128;

// A quarter of the machine's memory, at least 1 GiB and at most 8 GiB: far above what a web application holds, and
// a window's web processes together leave the rest of the machine room.
std::uint32_t default_web_memory_limit_mib(std::uint64_t machine_bytes);

// The physical memory of this machine in bytes; 0 when it cannot be told.
std::uint64_t machine_memory_bytes();

// A limit as a setting names it: a whole number of MiB, at least kMinWebMemoryLimitMib.
std::expected<std::uint32_t, std::string> parse_web_memory_limit(std::string_view text);

}  // namespace kova::framework
