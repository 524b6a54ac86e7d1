#pragma once

#include <span>
#include <string>

namespace kova::support {

// Fills `out` from the kernel's random source, the one a cryptographic library would seed from. Aborts when the
// kernel has none: an identifier or nonce that might repeat is worse than a stop.
void fill_random(std::span<unsigned char> out);

// A random (version 4) UUID, lower-case and hyphenated: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_v4();

}  // namespace kova::support
