#pragma once

#include <string>

namespace kova::support {

// A random (version 4) UUID, lower-case and hyphenated: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_v4();

}  // namespace kova::support
