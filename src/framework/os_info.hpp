#pragma once
// What the operating system says of itself, for the built-in pages.
#include <optional>
#include <string>
#include <string_view>

namespace kova::framework {

struct OsInfo {
  std::string type;                   // uname's system name, e.g. "Linux"
  std::string version;                // the kernel release, e.g. "6.1.0-28-amd64"
  std::string arch;                   // uname's machine, e.g. "x86_64"
  std::optional<std::string> locale;  // a BCP 47 tag, none for the C/POSIX locale or none set
  std::string hostname;
};

// The locale is the one messages are shown in: LC_ALL, then LC_MESSAGES, then LANG, the first set and non-empty,
// read afresh on every call.
OsInfo os_info();

// The BCP 47 tag of a POSIX locale name: "en_US.UTF-8" → "en-US", "de_DE@euro" → "de-DE", "sr_RS@latin" →
// "sr-Latn-RS", "pt" → "pt", "C", "POSIX", "C.UTF-8" and "" → none. A language that is not 2–3 letters gives none;
// a region that is neither 2 letters nor 3 digits is left out.
std::optional<std::string> bcp47_of_locale(std::string_view posix_name);

}  // namespace kova::framework
