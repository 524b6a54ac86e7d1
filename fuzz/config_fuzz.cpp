// A configuration file is outside input: reading it must never crash, and what it accepts must survive a save.
#include "core/config.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = kova::core::parse_config(text);
  if (!config) return 0;
  kova::core::normalize_config(*config);
  auto reread = kova::core::parse_config(kova::core::serialize_config(*config));
  if (!reread || *reread != *config) std::abort();
  return 0;
}
