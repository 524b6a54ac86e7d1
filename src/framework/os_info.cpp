/*
 * Gathers the kernel's, the host's and the user's locale details into one OsInfo. os_info asks
 * uname, gethostname and the environment in turn, and a source that fails leaves its own fields at
 * their defaults without stopping the rest. The locale is passed through bcp47_of_locale, which
 * turns a POSIX name into a language tag or gives nothing.
 */
#include "framework/os_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kova::framework {
namespace {

// Only ASCII counts: the C library's classification follows the current locale and could call other bytes letters.
bool letters(std::string_view text) {
  // all_of is true for an empty range, so emptiness is ruled out first.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}
bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string with_case(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Modifier {
  std::string_view posix;
  std::string_view script;   // the script subtag it names, or empty
  std::string_view variant;  // the variant subtag it names, or empty
};

// The modifiers of the system's locales that carry meaning in a tag; the rest (such as "euro") are dropped.
constexpr std::array<Modifier, 4> kModifiers = {{
    {"latin", "Latn", ""},
    {"cyrillic", "Cyrl", ""},
    {"devanagari", "Deva", ""},
    {"valencia", "", "valencia"},
}};

// Stops at the first null byte, or at `size` when the buffer holds none.
std::string text_of(const char* value, std::size_t size) {
  return std::string(value, strnlen(value, size));
}

}  // namespace

// "sr_RS.UTF-8@latin" gives "sr-Latn-RS", "ca_ES@valencia" gives "ca-ES-valencia", and "C.UTF-8"
// gives nothing.
std::optional<std::string> bcp47_of_locale(std::string_view posix_name) {
  // language[_territory][.codeset][@modifier]
  std::string_view modifier;
  if (const auto at = posix_name.find('@'); at != std::string_view::npos) {
    modifier = posix_name.substr(at + 1);
    modifier = modifier.substr(0, modifier.find('.'));
    posix_name = posix_name.substr(0, at);
  }
  posix_name = posix_name.substr(0, posix_name.find('.'));
  if (posix_name == "C" || posix_name == "POSIX") return std::nullopt;

  const auto underscore = posix_name.find('_');
  const std::string_view language = posix_name.substr(0, underscore);
  // Without this test npos + 1 would wrap to 0 and "de" would become its own territory, giving
  // "de-DE".
  const std::string_view territory =
      underscore == std::string_view::npos ? std::string_view() : posix_name.substr(underscore + 1);
  if (language.size() < 2 || language.size() > 3 || !letters(language)) return std::nullopt;

  std::string tag = with_case(language, false);
  const auto known = std::find_if(kModifiers.begin(), kModifiers.end(),
                                  [&](const Modifier& m) { return m.posix == with_case(modifier, false); });
  // BCP 47 fixes the order: script, then region, then variant.
  if (known != kModifiers.end() && !known->script.empty()) tag += "-" + std::string(known->script);
  // A region is two letters or three digits, as in "es_419"; anything else is dropped and the tag
  // goes on without it.
  if ((territory.size() == 2 && letters(territory)) || (territory.size() == 3 && digits(territory))) {
    tag += "-" + with_case(territory, true);
  }
  if (known != kModifiers.end() && !known->variant.empty()) tag += "-" + std::string(known->variant);
  return tag;
}

OsInfo os_info() {
  OsInfo info;
  struct utsname names {};
  if (::uname(&names) == 0) {
    info.type = text_of(names.sysname, sizeof names.sysname);
    info.version = text_of(names.release, sizeof names.release);
    info.arch = text_of(names.machine, sizeof names.machine);
  }
  // Zero-filled and one byte longer than the call is told, so the name ends in a null even when
  // cut short.
  std::array<char, HOST_NAME_MAX + 1> host{};
  if (::gethostname(host.data(), host.size() - 1) == 0) info.hostname = text_of(host.data(), host.size());
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || value[0] == '\0') continue;
    // The first variable that is not empty decides, even if it yields no tag: LC_ALL=C hides
    // LANG=de_DE.UTF-8.
    info.locale = bcp47_of_locale(value);
    break;
  }
  return info;
}

}  // namespace kova::framework
