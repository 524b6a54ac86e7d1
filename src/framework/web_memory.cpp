/*
 * Works out how much memory a web process may hold, either as a share of the machine's memory or
 * from a setting's text.
 */
#include "framework/web_memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>

namespace kova::framework {

std::uint32_t default_web_memory_limit_mib(std::uint64_t machine_bytes) {
  constexpr std::uint64_t kMin = 1024, kMax = 8192;
  // The shift turns bytes into MiB, so 16 GiB gives 16384 / 4 = 4096; an unknown size of 0 gives
  // the lower bound, 1024.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>((machine_bytes >> 20) / 4, kMin, kMax));
}

std::uint64_t machine_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::expected<std::uint32_t, std::string> parse_web_memory_limit(std::string_view text) {
  std::uint32_t mib = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mib);
  // from_chars stops at the first character it cannot use, so "512M" reads as 512 and the end
  // check is what refuses it.
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::unexpected("expected a whole number of MiB, got \"" + std::string(text) + "\"");
  if (mib < kMinWebMemoryLimitMib)
    return std::unexpected("a web process needs at least " + std::to_string(kMinWebMemoryLimitMib) + " MiB");
  return mib;
}

}  // namespace kova::framework
