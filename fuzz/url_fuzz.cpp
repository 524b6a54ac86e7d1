#include <glib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include "support/url.hpp"
#include "support/url_idna.hpp"

namespace {

using kova::support::Url;

const Url& fixed_base() {
  static const Url base = *Url::parse("https://user:pw@example.com:8080/a/b?c#d");
  return base;
}

// Whatever the parser or a setter produced must read back as exactly the same URL, components included.
void require_stable(const Url& url) {
  const auto again = Url::parse(url.href());
  if (!again || again->href() != url.href()) std::abort();
  if (again->host_kind() != url.host_kind() || again->pathname() != url.pathname() || again->query() != url.query() ||
      again->fragment() != url.fragment() || again->username() != url.username() ||
      again->password() != url.password() || again->port() != url.port() ||
      again->has_opaque_path() != url.has_opaque_path()) {
    std::abort();
  }
}

void check(const std::expected<Url, std::string>& url) {
  if (url) require_stable(*url);
}

// Pieces a host is built from, one per input byte, so that most inputs reach the Unicode path with something it has
// rules for: joiners and viramas, right-to-left letters and digits, marks, deviations, mappings and A-labels.
constexpr std::string_view kHostPieces[] = {
    "a", "Z", "1", "-", ".", "_", "<", "=", "%41", "%00", "xn--", "xn--zca", "xn--1ug", "xn--e-xbb", "zca", "-xbb",
    "\xC3\x9F",          // ß
    "\xCF\x82",          // final sigma
    "\xE2\x80\x8C",      // ZWNJ
    "\xE2\x80\x8D",      // ZWJ
    "\xE0\xA5\x8D",      // Devanagari virama
    "\xE0\xA4\x95",      // Devanagari ka
    "\xD7\x90",          // Hebrew alef
    "\xD6\xBE",          // Hebrew maqaf
    "\xD6\xB4",          // Hebrew point hiriq
    "\xD8\xA8",          // Arabic beh
    "\xD8\xA7",          // Arabic alef
    "\xD9\xA1",          // Arabic-Indic digit one
    "\xD9\x8E",          // Arabic fatha
    "\xCC\xB8",          // combining long solidus overlay
    "\xCC\x81",          // combining acute
    "\xC2\xAD",          // soft hyphen
    "\xE3\x80\x82",      // ideographic full stop
    "\xEF\xBC\x85",      // fullwidth percent sign
    "\xE2\x91\xB4",      // parenthesized digit one
    "\xE1\xBA\x9E",      // capital sharp s
    "\xE1\xA0\x8E",      // Mongolian vowel separator
    "\xC3\xA9",          // é
    "\xE4\xB8\xAD",      // CJK
    "\xF0\x9F\x92\xA9",  // emoji
    "\xEF\xBF\xBD",      // U+FFFD
    "\xE2\x89\xA0",      // not equal to
};

std::string host_from_pieces(std::string_view input) {
  std::string host;
  for (char c : input) host.append(kHostPieces[static_cast<unsigned char>(c) % std::size(kHostPieces)]);
  return host;
}

// A domain the parser wrote must come out the same when given again in its Unicode form.
void require_same_from_unicode(const Url& url) {
  if (url.host_kind() != kova::support::HostKind::Domain) return;
  const std::string_view host = url.hostname();
  std::string unicode;
  bool any_a_label = false;
  for (size_t start = 0; start <= host.size();) {
    const size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    std::u32string decoded;
    if (label.starts_with("xn--") && kova::support::idna::punycode_decode(label.substr(4), decoded)) {
      any_a_label = true;
      for (char32_t cp : decoded) {
        char buf[6];
        unicode.append(buf, static_cast<size_t>(g_unichar_to_utf8(cp, buf)));
      }
    } else {
      unicode.append(label);
    }
    if (dot < host.size()) unicode.push_back('.');
    start = dot + 1;
  }
  if (!any_a_label) return;
  const auto again = Url::parse("https://" + unicode + "/");
  if (!again || again->hostname() != host) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(Url::parse(input));
  check(Url::parse(input, &fixed_base()));
  check(Url::parse("https://" + std::string(input)));
  // Pieces hold no delimiter, so the whole text is the host; only one with non-ASCII in it went through UTS #46,
  // since an ASCII domain keeps its "xn--" labels unread.
  const std::string host = host_from_pieces(input);
  const auto built = Url::parse("https://" + host + "/");
  check(built);
  if (built && std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    require_same_from_unicode(*built);
  }

  Url url = fixed_base();
  url.set_pathname(input);
  require_stable(url);
  url.set_query(input);
  require_stable(url);
  url.set_fragment(input);
  require_stable(url);
  if (auto parsed = Url::parse(input); parsed && !parsed->has_opaque_path()) {
    parsed->set_pathname("/x y");
    require_stable(*parsed);
  }
  return 0;
}
