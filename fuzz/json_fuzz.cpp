// The strict reader must never crash, and whatever it accepts must read back the same after writing.
#include "support/json.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = kova::support::parse_json_strict(text);
  if (!value) return 0;
  auto again = kova::support::parse_json_strict(kova::support::dump_compact(*value));
  if (!again || *again != *value) std::abort();
  (void)kova::support::parse_ordered_json_strict(text);
  return 0;
}
