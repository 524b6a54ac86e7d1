/*
 * Checks with two tables how a web process's memory limit is chosen from the machine's size and
 * how a limit given as text is parsed.
 */
#include "framework/web_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kova::framework {
namespace {

TEST(WebMemory, TheDefaultIsAQuarterOfTheMachineBetweenOneAndEightGib) {
  // Sizes go in as bytes and limits come out as MiB: 6 GiB / 4 is 1536, while 2 GiB / 4 = 512 is
  // raised to 1024 and 256 GiB / 4 = 65536 is cut to 8192.
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> cases = {
      {0, 1024},          // a machine whose memory cannot be told
      {2 * kGiB, 1024},   // a quarter would leave an ordinary page no room
      {4 * kGiB, 1024},
      {6 * kGiB, 1536},
      {24 * kGiB, 6144},
      {32 * kGiB, 8192},
      {256 * kGiB, 8192},  // several windows' processes together still leave the machine most of its memory
  };
  for (const auto& [machine, limit] : cases) EXPECT_EQ(default_web_memory_limit_mib(machine), limit) << machine;
}

TEST(WebMemory, ASettingIsAWholeNumberOfMibLargeEnoughForAPage) {
  const std::vector<std::pair<std::string, std::uint32_t>> good = {{"128", 128}, {"512", 512}, {"65536", 65536}};
  for (const auto& [text, mib] : good) EXPECT_EQ(parse_web_memory_limit(text), mib) << text;
  // 99999999999 is above 4294967295, the 32-bit maximum, and gets the same message as text that is
  // no number. 127 and 0 do parse and fail on the minimum instead.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "expected a whole number of MiB, got \"\""},
      {"512MB", "expected a whole number of MiB, got \"512MB\""},
      {" 512", "expected a whole number of MiB, got \" 512\""},
      {"-512", "expected a whole number of MiB, got \"-512\""},
      {"1.5", "expected a whole number of MiB, got \"1.5\""},
      {"99999999999", "expected a whole number of MiB, got \"99999999999\""},
      {"127", "a web process needs at least 128 MiB"},
      {"0", "a web process needs at least 128 MiB"},
  };
  for (const auto& [text, error] : bad) EXPECT_EQ(parse_web_memory_limit(text), std::unexpected(error)) << text;
}

}  // namespace
}  // namespace kova::framework
