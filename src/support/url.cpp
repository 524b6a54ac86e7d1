/*
 * Parses, normalises, reads and edits URLs, holding each as one serialised string plus offsets
 * into it. Url::parse cleans the input with prepare_input, then Parser::run walks it as a state
 * machine that appends normalised text to `out` and records where the components begin;
 * finish_path and build follow, in that order. The getters mostly cut their answers out of the
 * string by those offsets. set_pathname re-enters the machine in the middle, while set_query and
 * set_fragment splice the string and shift what comes after. Two compile-time byte tables, one for
 * encoding and one for classification, serve the parser, the setters and the form functions.
 */
#include "support/url.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "support/url_idna.hpp"

namespace kova::support {
namespace {

// Parser::fail stores just the pointer to one of these messages, so they need static storage;
// Url::parse copies the text into the std::string it returns.
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kInvalidIdn = "invalid international domain name";
constexpr const char* kInvalidPort = "invalid port number";
constexpr const char* kInvalidIpv4 = "invalid IPv4 address";
constexpr const char* kInvalidIpv6 = "invalid IPv6 address";
constexpr const char* kInvalidDomainChar = "invalid domain character";
constexpr const char* kNoBase = "relative URL without a base";
constexpr const char* kOpaqueBase = "relative URL with a cannot-be-a-base base";
constexpr const char* kTooLong = "URLs more than 4 GB are not supported";

// Lies outside 0..255, so a NUL byte in the input is not mistaken for the end.
constexpr int kEof = -1;

// Percent-encode sets, one bit each, so one table lookup answers "does this byte need encoding here".
enum : uint8_t {
  // The eight sets fill the uint8_t completely; a ninth needs a wider table element and wider
  // `set` parameters.
  kC0Set = 1 << 0,
  kFragmentSet = 1 << 1,
  kQuerySet = 1 << 2,
  kSpecialQuerySet = 1 << 3,
  kPathSet = 1 << 4,
  kUserinfoSet = 1 << 5,
  kComponentSet = 1 << 6,
  kFormSet = 1 << 7,
};

constexpr bool among(int c, std::string_view chars) {
  return chars.find(static_cast<char>(c)) != std::string_view::npos;
}

// Query, path, userinfo, component and form each contain the one before, so a character added to
// an early set spreads to the later ones. The fragment set stands apart: it has the backtick but
// not '#', which therefore stays literal inside a fragment. '%' first appears in the component
// set, so escapes already present in a path or query are not encoded twice.
constexpr std::array<uint8_t, 256> make_encode_sets() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    // Everything above '~' counts as well, so DEL and each byte of a multi-byte UTF-8 character
    // get encoded in every set.
    const bool c0 = c < 0x20 || c > 0x7E;
    const bool query = c0 || among(c, " \"#<>");
    const bool path = query || among(c, "?^`{}");
    const bool userinfo = path || among(c, "/:;=@[\\]|");
    const bool component = userinfo || among(c, "$%&+,");
    uint8_t bits = 0;
    if (c0) bits |= kC0Set;
    if (c0 || among(c, " \"<>`")) bits |= kFragmentSet;
    if (query) bits |= kQuerySet;
    if (query || c == '\'') bits |= kSpecialQuerySet;
    if (path) bits |= kPathSet;
    if (userinfo) bits |= kUserinfoSet;
    if (component) bits |= kComponentSet;
    // What stays literal in form data is letters, digits and "*-._".
    if (component || among(c, "!'()~")) bits |= kFormSet;
    t[c] = bits;
  }
  return t;
}
constexpr auto kEncode = make_encode_sets();

enum : uint16_t {
  kAlpha = 1 << 0,
  kDigit = 1 << 1,
  kHex = 1 << 2,
  kSchemeChar = 1 << 3,
  kForbiddenHost = 1 << 4,
  kForbiddenDomain = 1 << 5,
  kUpper = 1 << 6,
  kAuthorityEnd = 1 << 7,
  kBackslash = 1 << 8,
  kTabOrNewline = 1 << 9,
};

constexpr std::array<uint16_t, 256> make_classes() {
  std::array<uint16_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool alpha = upper || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    // The explicit length 17 is needed because the list begins with NUL, where a plain C string
    // would end.
    const bool forbidden_host = among(c, std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17));
    uint16_t bits = 0;
    if (alpha) bits |= kAlpha;
    if (upper) bits |= kUpper;
    if (digit) bits |= kDigit;
    if (digit || among(c, "abcdefABCDEF")) bits |= kHex;
    if (alpha || digit || among(c, "+-.")) bits |= kSchemeChar;
    if (forbidden_host) bits |= kForbiddenHost;
    if (forbidden_host || c < 0x20 || c == '%' || c == 0x7F) bits |= kForbiddenDomain;
    if (among(c, "/?#")) bits |= kAuthorityEnd;
    if (c == '\\') bits |= kBackslash;
    if (among(c, "\t\n\r")) bits |= kTabOrNewline;
    t[c] = bits;
  }
  return t;
}
constexpr auto kClass = make_classes();

// The sign test lets callers pass kEof, which belongs to no class. It also covers a plain char
// that is negative for bytes from 0x80 up; those bytes have no class bit in the table either, so
// both forms of call agree.
bool has(int c, uint16_t bit) { return c >= 0 && (kClass[static_cast<unsigned char>(c)] & bit) != 0; }
char lower(char c) { return has(c, kUpper) ? static_cast<char>(c + ('a' - 'A')) : c; }
// Valid only for bytes in the kHex class; there is no check here. Setting bit 0x20 folds the case:
// 'F' becomes 'f', giving 5 + 10 = 15.
int hex_value(char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Copies unencoded stretches in one go and writes %XX for the bytes between them, where `run`
// marks the first byte not yet copied. `s` must not view `out`, whose growth may move its buffer.
void append_encoded(std::string& out, std::string_view s, uint8_t set) {
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((kEncode[b] & set) == 0) continue;
    out.append(s.data() + run, i - run);
    const char enc[3] = {'%', kHexDigits[b >> 4], kHexDigits[b & 0xF]};
    out.append(enc, 3);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

void append_decimal(std::string& out, uint32_t v) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// ---- UTF-8

// Length of the ill-formed subpart or well-formed sequence at s[i], and whether it is well formed; the subpart rule
// matches the Encoding Standard's decoder, which emits one U+FFFD per maximal ill-formed prefix.
std::pair<size_t, bool> utf8_sequence(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {1, true};
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  size_t n = 1;
  for (; n <= need; ++n) {
    if (i + n >= s.size()) return {n, false};
    const auto c = static_cast<unsigned char>(s[i + n]);
    if (c < lo || c > hi) return {n, false};
    // Only the second byte has a lead-specific range; later ones get the full continuation range
    // back.
    lo = 0x80;
    hi = 0xBF;
  }
  return {n, true};
}

// The inline ASCII test spares the call to utf8_sequence for the common bytes.
bool well_formed_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto [len, ok] = utf8_sequence(s, i);
    if (!ok) return false;
    i += len;
  }
  return true;
}

void append_lossy_utf8(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto [len, ok] = utf8_sequence(s, i);
    if (ok) {
      out.append(s.data() + i, len);
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += len;
  }
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The input the state machine walks: ill-formed UTF-8 read as U+FFFD, then (for a whole URL) leading and trailing
// C0 controls and spaces stripped, then every tab and newline removed. `scratch` holds it when it had to change.
std::string_view prepare_input(std::string_view input, std::string& scratch, bool strip) {
  // Stripping first is equivalent (it only removes ASCII, which the UTF-8 repair never touches) and keeps a trailing
  // newline from forcing a copy.
  if (strip) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  }
  // Plain loops and memchr vectorise; a table lookup per byte would not.
  unsigned char high = 0;
  for (char c : input) high |= static_cast<unsigned char>(c);
  // Looked up before the repair below; the answer still holds afterwards, since that replaces only
  // non-ASCII bytes.
  const bool breaks = input.find('\t') != std::string_view::npos || input.find('\n') != std::string_view::npos ||
                      input.find('\r') != std::string_view::npos;
  if ((high & 0x80) != 0 && !well_formed_utf8(input)) {
    std::string lossy;
    append_lossy_utf8(lossy, input);
    scratch = std::move(lossy);
    input = scratch;
  }
  if (!breaks) return input;
  // `input` may already view `scratch` here, so the filtered text is built in a separate string
  // and moved in only when the reading is done.
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input) {
    if (!has(c, kTabOrNewline)) cleaned.push_back(c);
  }
  scratch = std::move(cleaned);
  return scratch;
}

// ---- IP addresses

bool parse_ipv4_number(std::string_view s, uint64_t& value) {
  if (s.empty()) return false;
  uint32_t radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  value = 0;
  for (char c : s) {
    uint32_t d;
    if (radix == 16 && has(c, kHex)) {
      d = static_cast<uint32_t>(hex_value(c));
    } else if (has(c, kDigit) && static_cast<uint32_t>(c - '0') < radix) {
      d = static_cast<uint32_t>(c - '0');
    } else {
      return false;
    }
    // Saturate just past the largest address so huge inputs cannot overflow.
    value = std::min<uint64_t>(value * radix + d, uint64_t{1} << 32);
  }
  return true;
}

bool ends_in_a_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    if (s.size() == 1) return false;
    s.remove_suffix(1);
  }
  const size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return has(c, kDigit); })) return true;
  uint64_t ignored;
  return parse_ipv4_number(last, ignored);
}

// Takes one to four parts, the last of which fills all the bytes the others leave. "0x7f.1" gives
// 127 and 1: the first is shifted by 24 and the second added, making 0x7F000001, or 127.0.0.1.
bool parse_ipv4(std::string_view s, uint32_t& address) {
  std::array<uint64_t, 4> numbers{};
  size_t count = 0;
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  for (size_t start = 0;;) {
    const size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The count is tested first so that a fifth part does not write past `numbers`.
    if (count == 4 || !parse_ipv4_number(part, numbers[count])) return false;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return false;
  }
  // With four parts the last must be below 2^8, with two below 2^24, with one below 2^32. The
  // saturated value 2^32 from parse_ipv4_number fails even the widest of these.
  if (numbers[count - 1] >= (uint64_t{1} << (8 * (5 - count)))) return false;
  uint64_t value = numbers[count - 1];
  for (size_t i = 0; i + 1 < count; ++i) value += numbers[i] << (8 * (3 - i));
  address = static_cast<uint32_t>(value);
  return true;
}

void serialize_ipv4(uint32_t a, std::string& out) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    append_decimal(out, (a >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
}

// Fills groups from the left as they are read, remembers where "::" stood, and at the end moves
// the groups after it to the right edge. The brackets must already be removed. On failure
// `address` may be partly written, so callers must ignore it.
bool parse_ipv6(std::string_view s, std::array<uint16_t, 8>& address) {
  address = {};
  size_t group = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto c = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof; };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return false;
    p += 2;
    // "::" takes up one group here, so it stands for at least one zero group, and `compress` is
    // the index of the first group after it.
    compress = ++group;
  }
  while (c(p) != kEof) {
    if (group == 8) return false;
    if (c(p) == ':') {
      if (compress) return false;
      ++p;
      compress = ++group;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && has(c(p), kHex)) {
      value = value * 0x10 + static_cast<uint32_t>(hex_value(s[p]));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      // An embedded IPv4 address fills the last two groups.
      if (length == 0) return false;
      // Goes back to the first digit because what was read as hexadecimal has to be read again as
      // decimal.
      p -= length;
      if (group > 6) return false;
      int numbers_seen = 0;
      while (c(p) != kEof) {
        if (numbers_seen > 0) {
          if (c(p) != '.' || numbers_seen >= 4) return false;
          ++p;
        }
        if (!has(c(p), kDigit)) return false;
        int number = -1;
        while (has(c(p), kDigit)) {
          const int d = s[p] - '0';
          // Another digit after a leading zero is refused, so "0" is accepted and "01" is not.
          if (number == 0) return false;
          number = number < 0 ? d : number * 10 + d;
          if (number > 255) return false;
          ++p;
        }
        address[group] = static_cast<uint16_t>(address[group] * 0x100 + number);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++group;
      }
      if (numbers_seen != 4) return false;
      break;
    }
    if (c(p) == ':') {
      ++p;
      // A single colon must be followed by another group or by a second colon, so "1:" fails.
      if (c(p) == kEof) return false;
    } else if (c(p) != kEof) {
      return false;
    }
    address[group++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // `swaps` is the number of groups read after "::". In "::1" `compress` is 1 and `group` is 2,
    // so one swap exchanges address[1] with address[7] and the zeros end up in front.
    size_t swaps = group - *compress;
    for (size_t i = 7; i != 0 && swaps > 0; --i, --swaps) std::swap(address[i], address[*compress + swaps - 1]);
  } else if (group != 8) {
    return false;
  }
  return true;
}

void serialize_ipv6(const std::array<uint16_t, 8>& a, std::string& out) {
  // The first longest run of two or more zero groups is written as "::".
  size_t best = 8, best_len = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  for (size_t i = 0; i < 8; ++i) {
    if (i == best) {
      // After an earlier group its own colon is already written, so one more completes the "::":
      // 2001:db8:0:0:0:0:0:1 comes out as "2001:db8::1".
      out.append(i == 0 ? "::" : ":");
      i += best_len - 1;
      continue;
    }
    char buf[8];
    const auto r = std::to_chars(buf, buf + sizeof buf, a[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out.push_back(':');
  }
}

// ---- path segments

bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

bool is_double_dot(std::string_view s) {
  auto dot = [](std::string_view part) { return is_single_dot(part); };
  // The length settles which spellings are possible: four characters are one plain and one encoded
  // dot in either order, six are two encoded ones.
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return (dot(s.substr(0, 1)) && dot(s.substr(1))) || (dot(s.substr(0, 3)) && dot(s.substr(3)));
    case 6:
      return dot(s.substr(0, 3)) && dot(s.substr(3));
    default:
      return false;
  }
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && has(s[0], kAlpha) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// The letter has to end there or meet a separator, so "C:/x" and "C|" match but "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) && (s.size() == 2 || among(s[2], "/\\?#"));
}

}  // namespace

// ---- the basic URL parser

struct Url::Parser {
  enum class State {
    SchemeStart,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  std::string_view in;
  const Url* base = nullptr;
  bool state_override = false;  // only the pathname setter runs the machine from the middle
  size_t p = 0;
  const char* error = nullptr;

  std::string out;
  // host_start points past any '@', and host_end stops before any ":port". npos in the two below
  // means there is no such component, which differs from one that is present but empty.
  size_t scheme_end = 0, username_end = 0, host_start = 0, host_end = 0, path_start = 0;
  size_t query_start = std::string::npos, fragment_start = std::string::npos;
  // Stays kNoPort when the input spells out the scheme's default port.
  uint32_t port = kNoPort;
  std::array<uint16_t, 8> address{};
  HostKind host_kind = HostKind::None;
  SchemeType scheme = SchemeType::Other;
  bool opaque_path = false;
  size_t segment = 0;         // start of the path segment being written
  bool segment_open = false;  // the file host state can hand a drive letter over as the segment's start

  int c(size_t i) const { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; }
  bool special() const { return scheme != SchemeType::Other; }
  bool fail(const char* why) {
    error = why;
    return false;
  }

  // Compares exactly, so the scheme must already be lower-case.
  static SchemeType classify(std::string_view s) {
    switch (s.size()) {
      case 2:
        return s == "ws" ? SchemeType::Ws : SchemeType::Other;
      case 3:
        return s == "wss" ? SchemeType::Wss : s == "ftp" ? SchemeType::Ftp : SchemeType::Other;
      case 4:
        return s == "http" ? SchemeType::Http : s == "file" ? SchemeType::File : SchemeType::Other;
      case 5:
        return s == "https" ? SchemeType::Https : SchemeType::Other;
      default:
        return SchemeType::Other;
    }
  }

  static uint32_t default_port(SchemeType s) {
    switch (s) {
      case SchemeType::Http:
      case SchemeType::Ws:
        return 80;
      case SchemeType::Https:
      case SchemeType::Wss:
        return 443;
      case SchemeType::Ftp:
        return 21;
      default:
        return kNoPort;
    }
  }

  // Copies the parts of an existing URL that share this one's scheme, so the offsets carry over unchanged.
  void take_scheme(const Url& u) {
    out.assign(u.href_, 0, u.scheme_end_ + 1);
    scheme_end = u.scheme_end_;
    scheme = u.scheme_;
    username_end = host_start = host_end = path_start = out.size();
  }
  // The offsets are taken over as they are, which is right only while `out` holds exactly the
  // scheme and colon of `u`, or of a scheme equally long.
  void take_authority(const Url& u) {
    const uint32_t from = u.scheme_end_ + 1;
    out.append(u.href_, from, u.authority_end() - from);
    username_end = u.username_end_;
    host_start = u.host_start_;
    host_end = u.host_end_;
    port = u.port_;
    address = u.address_;
    host_kind = u.host_kind_;
    path_start = out.size();
  }
  void take_path(const Url& u) {
    out.append(u.href_, u.path_start_, u.path_end() - u.path_start_);
    opaque_path = u.opaque_path_;
  }
  // The copied range includes the leading '?', to which query_start points.
  void take_query(const Url& u) {
    if (u.query_start_ == kAbsent) return;
    query_start = out.size();
    const uint32_t end = u.fragment_start_ == kAbsent ? static_cast<uint32_t>(u.href_.size()) : u.fragment_start_;
    out.append(u.href_, u.query_start_, end - u.query_start_);
  }
  void drop_query() {
    if (query_start == std::string::npos) return;
    out.resize(query_start);
    query_start = std::string::npos;
  }
  // Writes "//" with nothing after it and places the host and path offsets behind it.
  // HostKind::Empty records that an authority exists, unlike None.
  void empty_host() {
    out.append("//");
    username_end = host_start = host_end = path_start = out.size();
    host_kind = HostKind::Empty;
  }

  // Cuts the last segment together with its slash, turning "/a/b" into "/a"; the caller writes the
  // next slash. For file URLs a path that is just a drive, such as "/C:", is kept, so ".." cannot
  // climb above it.
  void shorten_path() {
    const std::string_view path(out.data() + path_start, out.size() - path_start);
    if (path.empty()) return;
    if (scheme == SchemeType::File && path.size() == 3 && is_normalized_windows_drive_letter(path.substr(1))) return;
    out.resize(path_start + path.rfind('/'));
  }

  bool parse_host(std::string_view input, bool opaque_host);
  bool run(State state);
  void finish_path();
  bool build(Url& url);
};

// Appends the normalised host to `out` and sets host_kind, plus `address` for an IP. The caller
// records host_start before and host_end after the call. With `opaque_host`, used for non-special
// schemes, the text is only checked and encoded; otherwise it is decoded, lower-cased and tested
// for being an IPv4 address. A failed call can leave partial text in `out`, so the parse must then
// be abandoned.
bool Url::Parser::parse_host(std::string_view input, bool opaque_host) {
  if (!input.empty() && input.front() == '[') {
    std::array<uint16_t, 8> a;
    if (input.size() < 2 || input.back() != ']' || !parse_ipv6(input.substr(1, input.size() - 2), a)) {
      return fail(kInvalidIpv6);
    }
    out.push_back('[');
    serialize_ipv6(a, out);
    out.push_back(']');
    host_kind = HostKind::IPv6;
    address = a;
    return true;
  }
  if (opaque_host) {
    for (char b : input) {
      if (has(static_cast<unsigned char>(b), kForbiddenHost)) return fail(kInvalidDomainChar);
    }
    append_encoded(out, input, kC0Set);
    host_kind = input.empty() ? HostKind::Empty : HostKind::Opaque;
    return true;
  }
  // Percent-decode and lower-case straight into the output; that is the whole job for an ASCII domain.
  const size_t start = out.size();
  out.append(input);
  if (input.find('%') != std::string_view::npos) {
    // Decodes in place: the write index cannot overtake the read index because three bytes shrink
    // to one. An incomplete or non-hex escape stays as text, and its '%' is then refused as a
    // forbidden domain character.
    size_t w = start;
    for (size_t r = start; r < out.size(); ++r) {
      if (out[r] == '%' && r + 2 < out.size() && has(out[r + 1], kHex) && has(out[r + 2], kHex)) {
        out[w++] = static_cast<char>(hex_value(out[r + 1]) * 16 + hex_value(out[r + 2]));
        r += 2;
      } else {
        out[w++] = out[r];
      }
    }
    out.resize(w);
  }
  // An all-ASCII domain only needs lower-casing ("xn--" labels pass as they are), and then the check for forbidden
  // code points. Any other goes through UTS #46 first, since normalisation can fold a forbidden code point into an
  // allowed one ("<" and U+0338 make U+226E).
  unsigned char high = 0;
  bool forbidden = false;
  for (size_t i = start; i < out.size(); ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    high |= b;
    forbidden |= has(b, kForbiddenDomain);
    out[i] = lower(static_cast<char>(b));
  }
  if ((high & 0x80) != 0) {
    // Copied out first, because to_ascii writes its result into the same `out` that holds its
    // input.
    const std::string domain = out.substr(start);
    out.resize(start);
    // The input was repaired before parsing, but percent-decoding can bring back ill-formed bytes,
    // as "%FF" does, so the check is needed again here.
    if (!well_formed_utf8(domain) || !idna::to_ascii(domain, out)) return fail(kInvalidIdn);
    if (out.size() == start) return fail(kEmptyHost);
    // Replaces the earlier answer, which described the text before the conversion.
    forbidden = std::any_of(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                            [](char b) { return has(static_cast<unsigned char>(b), kForbiddenDomain); });
  }
  if (forbidden) return fail(kInvalidDomainChar);
  const std::string_view domain(out.data() + start, out.size() - start);
  if (ends_in_a_number(domain)) {
    uint32_t v;
    if (!parse_ipv4(domain, v)) return fail(kInvalidIpv4);
    out.resize(start);
    serialize_ipv4(v, out);
    host_kind = HostKind::IPv4;
    // An IPv4 address occupies the first two groups; Url::ipv4 joins them again.
    address = {static_cast<uint16_t>(v >> 16), static_cast<uint16_t>(v & 0xFFFF)};
    return true;
  }
  host_kind = HostKind::Domain;
  return true;
}

// Runs from `state` until the input is used up (true) or an error is set (false). Each case leaves
// `p` at the first character not yet consumed and picks the next state; its `break` leaves the
// switch, and the loop reads `ch` anew. Once a case has moved `p`, `ch` is stale, which is why the
// code then calls c(p).
bool Url::Parser::run(State state) {
  for (;;) {
    const int ch = c(p);
    switch (state) {
      case State::SchemeStart: {
        state = State::NoScheme;
        // Falling back to NoScheme happens before `p` or `out` has changed, so the same text can
        // be read again as a relative reference.
        if (!has(ch, kAlpha)) break;
        size_t i = p;
        while (has(c(i), kSchemeChar)) ++i;
        if (c(i) != ':') break;
        out.append(in.data() + p, i - p);
        for (char& k : out) k = lower(k);
        scheme_end = out.size();
        out.push_back(':');
        username_end = host_start = host_end = path_start = out.size();
        scheme = classify(std::string_view(out.data(), scheme_end));
        p = i + 1;
        if (scheme == SchemeType::File) {
          state = State::File;
        } else if (special() && base && base->scheme() == std::string_view(out.data(), scheme_end)) {
          state = State::SpecialRelativeOrAuthority;
        } else if (special()) {
          state = State::SpecialAuthoritySlashes;
        } else if (c(p) == '/') {
          ++p;
          state = State::PathOrAuthority;
        } else {
          opaque_path = true;
          state = State::OpaquePath;
        }
        break;
      }

      case State::NoScheme: {
        if (!base) return fail(kNoBase);
        // A base such as "mailto:a" has no hierarchy to resolve against, so nothing but a fragment
        // may be applied to it.
        if (base->opaque_path_ && ch != '#') return fail(kOpaqueBase);
        if (base->opaque_path_) {
          take_scheme(*base);
          take_path(*base);
          take_query(*base);
          ++p;
          state = State::Fragment;
        } else {
          state = base->scheme_ == SchemeType::File ? State::File : State::Relative;
        }
        break;
      }

      case State::SpecialRelativeOrAuthority:
        if (ch == '/' && c(p + 1) == '/') {
          p += 2;
          state = State::SpecialAuthorityIgnoreSlashes;
        } else {
          state = State::Relative;
        }
        break;

      case State::PathOrAuthority:
        if (ch == '/') {
          ++p;
          state = State::Authority;
        } else {
          // The slash already skipped is not lost, since the Path state writes one of its own.
          state = State::Path;
        }
        break;

      case State::Relative:
        take_scheme(*base);
        if (ch == '/' || (special() && ch == '\\')) {
          ++p;
          state = State::RelativeSlash;
          break;
        }
        take_authority(*base);
        take_path(*base);
        take_query(*base);
        if (ch == '?') {
          drop_query();
          ++p;
          state = State::Query;
        } else if (ch == '#') {
          ++p;
          state = State::Fragment;
        } else if (ch != kEof) {
          drop_query();
          shorten_path();
          state = State::Path;
        } else {
          return true;
        }
        break;

      case State::RelativeSlash:
        if (special() && (ch == '/' || ch == '\\')) {
          ++p;
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (ch == '/') {
          ++p;
          state = State::Authority;
        } else {
          take_authority(*base);
          state = State::Path;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (ch == '/' && c(p + 1) == '/') p += 2;
        state = State::SpecialAuthorityIgnoreSlashes;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        while (c(p) == '/' || c(p) == '\\') ++p;
        state = State::Authority;
        break;

      case State::Authority: {
        // The authority runs to the first terminator; its last '@' ends the credentials.
        size_t end = p;
        const uint16_t stop = special() ? kAuthorityEnd | kBackslash : kAuthorityEnd;
        while (end < in.size() && !has(in[end], stop)) ++end;
        out.append("//");
        username_end = host_start = out.size();
        // Searching for the last '@' makes earlier ones part of the credentials, where they are
        // encoded: "a@b@h" has the username "a%40b" and the host "h".
        const size_t at = std::string_view(in.data() + p, end - p).rfind('@');
        if (at != std::string_view::npos) {
          if (p + at + 1 == end) return fail(kEmptyHost);
          const std::string_view info = in.substr(p, at);
          const size_t colon = info.find(':');
          append_encoded(out, info.substr(0, colon), kUserinfoSet);
          username_end = out.size();
          // An empty password loses its colon, so "user:@h" is written as "user@h".
          if (colon != std::string_view::npos && colon + 1 < info.size()) {
            out.push_back(':');
            append_encoded(out, info.substr(colon + 1), kUserinfoSet);
          }
          // host_start still marks the position after "//" here; if nothing was written since, as
          // for ":@h", the '@' is omitted too.
          if (out.size() > host_start) out.push_back('@');
          host_start = out.size();
          p += at + 1;
        }
        size_t colon = end;
        // Colons inside brackets belong to an IPv6 address, so only one outside them begins the
        // port.
        for (size_t i = p, depth = 0; i < end; ++i) {
          if (in[i] == '[') {
            depth = 1;
          } else if (in[i] == ']') {
            depth = 0;
          } else if (in[i] == ':' && depth == 0) {
            colon = i;
            break;
          }
        }
        const std::string_view host_text = in.substr(p, colon - p);
        if (host_text.empty() && (colon != end || special())) return fail(kEmptyHost);
        if (!parse_host(host_text, !special())) return false;
        host_end = out.size();
        if (colon != end) {
          uint32_t value = 0;
          size_t i = colon + 1;
          for (; i < end && has(in[i], kDigit); ++i) {
            value = value * 10 + static_cast<uint32_t>(in[i] - '0');
            // Checked after every digit, so the value stays under 655,360 and cannot overflow
            // however many digits follow.
            if (value > 65535) return fail(kInvalidPort);
          }
          if (i != end) return fail(kInvalidPort);
          if (i > colon + 1 && value != default_port(scheme)) {
            port = value;
            out.push_back(':');
            append_decimal(out, value);
          }
        }
        path_start = out.size();
        p = end;
        state = State::PathStart;
        break;
      }

      case State::File:
        out.assign("file:");
        scheme_end = 4;
        scheme = SchemeType::File;
        if (ch == '/' || ch == '\\') {
          ++p;
          state = State::FileSlash;
        } else if (base && base->scheme_ == SchemeType::File) {
          take_authority(*base);
          take_path(*base);
          take_query(*base);
          if (ch == '?') {
            drop_query();
            ++p;
            state = State::Query;
          } else if (ch == '#') {
            ++p;
            state = State::Fragment;
          } else if (ch != kEof) {
            drop_query();
            // A reference that names its own drive discards the whole base path instead of just
            // its last segment.
            if (starts_with_windows_drive_letter(in.substr(p))) {
              out.resize(path_start);
            } else {
              shorten_path();
            }
            state = State::Path;
          } else {
            return true;
          }
        } else {
          empty_host();
          state = State::Path;
        }
        break;

      case State::FileSlash:
        if (ch == '/' || ch == '\\') {
          ++p;
          state = State::FileHost;
          break;
        }
        if (base && base->scheme_ == SchemeType::File) {
          take_authority(*base);
          const std::string_view base_path = base->pathname();
          if (!starts_with_windows_drive_letter(in.substr(p)) && base_path.size() >= 3 &&
              is_normalized_windows_drive_letter(base_path.substr(1, 2)) &&
              (base_path.size() == 3 || base_path[3] == '/')) {
            out.append(base_path.substr(0, 3));
          }
        } else {
          empty_host();
        }
        state = State::Path;
        break;

      case State::FileHost: {
        size_t end = p;
        while (end < in.size() && !has(in[end], kAuthorityEnd | kBackslash)) ++end;
        const std::string_view buffer = in.substr(p, end - p);
        p = end;
        if (!state_override && is_windows_drive_letter(buffer)) {
          // "file://C:/" names a drive, not a host: the letter starts the path instead.
          empty_host();
          out.push_back('/');
          // The Path state continues this segment instead of opening another, so its drive-letter
          // step sees "C|" whole and can turn it into "C:".
          segment = out.size();
          out.append(buffer);
          segment_open = true;
          state = State::Path;
          break;
        }
        if (buffer.empty()) {
          empty_host();
          state = State::PathStart;
          break;
        }
        out.append("//");
        username_end = host_start = out.size();
        if (!parse_host(buffer, false)) return false;
        if (host_kind == HostKind::Domain && std::string_view(out).substr(host_start) == "localhost") {
          out.resize(host_start);
          host_kind = HostKind::Empty;
        }
        host_end = path_start = out.size();
        state = State::PathStart;
        break;
      }

      case State::PathStart:
        if (special()) {
          if (ch == '/' || ch == '\\') ++p;
          state = State::Path;
        } else if (!state_override && ch == '?') {
          ++p;
          state = State::Query;
        } else if (!state_override && ch == '#') {
          ++p;
          state = State::Fragment;
        } else if (ch != kEof) {
          if (ch == '/') ++p;
          state = State::Path;
        } else {
          // Clearing the path of a URL without a host leaves "/", so "foo:/a" becomes "foo:/";
          // with a host the path may be empty.
          if (state_override && host_kind == HostKind::None) out.push_back('/');
          return true;
        }
        break;

      // Writes the segments and resolves dots as each one ends, by cutting `out` back. `segment`
      // is the offset just after the slash that opened the current segment, so segment - 1 is that
      // slash.
      case State::Path: {
        if (!segment_open) {
          out.push_back('/');
          segment = out.size();
        }
        segment_open = false;
        for (;;) {
          size_t run = p;
          while (run < in.size()) {
            const auto b = static_cast<unsigned char>(in[run]);
            if ((kEncode[b] & kPathSet) != 0 || b == '/' || b == '\\') break;
            ++run;
          }
          out.append(in.data() + p, run - p);
          p = run;
          const int b = c(p);
          const bool slash = b == '/' || (special() && b == '\\');
          // When the pathname setter is running, '?' and '#' do not end the path; they fall into
          // this branch and are encoded as "%3F" and "%23".
          if (b != kEof && !slash && (state_override || (b != '?' && b != '#'))) {
            const char enc[3] = {'%', kHexDigits[b >> 4], kHexDigits[b & 0xF]};
            if ((kEncode[b] & kPathSet) != 0) {
              out.append(enc, 3);
            } else {
              // Reached by a backslash under a non-special scheme: it stops the scan above but is
              // neither a separator there nor in the path set.
              out.push_back(static_cast<char>(b));
            }
            ++p;
            continue;
          }
          const std::string_view seg(out.data() + segment, out.size() - segment);
          if (is_double_dot(seg)) {
            // For "/a/.." this cuts back to "/a", shorten_path empties it, and the slash makes it
            // "/". If a separator follows, the slash is left to the code below, which avoids
            // writing two.
            out.resize(segment - 1);
            shorten_path();
            if (!slash) out.push_back('/');
          } else if (is_single_dot(seg)) {
            out.resize(segment - 1);
            // Only the first segment can be a drive, and "C|" is stored as "C:".
            if (!slash) out.push_back('/');
          } else if (scheme == SchemeType::File && segment - 1 == path_start && is_windows_drive_letter(seg)) {
            out[segment + 1] = ':';
          }
          if (slash) {
            ++p;
            out.push_back('/');
            segment = out.size();
            continue;
          }
          break;
        }
        if (c(p) == kEof) return true;
        state = c(p) == '?' ? State::Query : State::Fragment;
        ++p;
        break;
      }

      case State::OpaquePath: {
        size_t end = p;
        while (end < in.size() && in[end] != '?' && in[end] != '#') ++end;
        // A space right before the query or fragment is encoded so that it survives re-parsing, which strips
        // trailing spaces once the query and fragment are gone.
        const bool space_before_end = end > p && end < in.size() && in[end - 1] == ' ';
        append_encoded(out, in.substr(p, end - p - (space_before_end ? 1 : 0)), kC0Set);
        if (space_before_end) out.append("%20");
        p = end;
        if (p >= in.size()) return true;
        state = in[p] == '?' ? State::Query : State::Fragment;
        ++p;
        break;
      }

      case State::Query: {
        // Points at the '?' itself, so the query is present even when no text follows it.
        query_start = out.size();
        out.push_back('?');
        size_t end = in.find('#', p);
        if (end == std::string_view::npos) end = in.size();
        append_encoded(out, in.substr(p, end - p), special() ? kSpecialQuerySet : kQuerySet);
        if (end == in.size()) return true;
        p = end + 1;
        state = State::Fragment;
        break;
      }

      case State::Fragment:
        fragment_start = out.size();
        out.push_back('#');
        append_encoded(out, in.substr(p), kFragmentSet);
        return true;
    }
  }
}

// Without a host, a path whose first segment is empty would read back as an authority; "/." keeps it a path.
void Url::Parser::finish_path() {
  if (host_kind != HostKind::None || opaque_path) return;
  if (out.size() < path_start + 2 || out[path_start] != '/' || out[path_start + 1] != '/') return;
  out.insert(path_start, "/.");
  path_start += 2;
  if (query_start != std::string::npos) query_start += 2;
  if (fragment_start != std::string::npos) fragment_start += 2;
}

// The length limit makes the narrowing to uint32_t lossless and keeps a real offset from equalling
// the kAbsent marker. The test precedes any write, so `url` is unchanged on failure, while success
// moves `out` away and leaves the parser spent.
bool Url::Parser::build(Url& url) {
  if (out.size() >= kAbsent) return fail(kTooLong);
  url.href_ = std::move(out);
  url.scheme_end_ = static_cast<uint32_t>(scheme_end);
  url.username_end_ = static_cast<uint32_t>(username_end);
  url.host_start_ = static_cast<uint32_t>(host_start);
  url.host_end_ = static_cast<uint32_t>(host_end);
  url.path_start_ = static_cast<uint32_t>(path_start);
  url.query_start_ = query_start == std::string::npos ? kAbsent : static_cast<uint32_t>(query_start);
  url.fragment_start_ = fragment_start == std::string::npos ? kAbsent : static_cast<uint32_t>(fragment_start);
  url.port_ = port;
  url.address_ = address;
  url.host_kind_ = host_kind;
  url.scheme_ = scheme;
  url.opaque_path_ = opaque_path;
  return true;
}

std::expected<Url, std::string> Url::parse(std::string_view input, const Url* base) {
  // Declared in this scope because parser.in may view it until the run ends.
  std::string scratch;
  Parser parser;
  parser.in = prepare_input(input, scratch, true);
  parser.base = base;
  if (parser.in.size() >= kAbsent) return std::unexpected(std::string(kTooLong));
  // Room for the input plus the "/" a bare authority gains; a relative reference also brings the base along.
  parser.out.reserve(parser.in.size() + 2 + (base ? base->href_.size() : 0));
  Url url;
  if (!parser.run(Parser::State::SchemeStart)) return std::unexpected(std::string(parser.error));
  parser.finish_path();
  if (!parser.build(url)) return std::unexpected(std::string(parser.error));
  return url;
}

// A base that does not parse fails the call, even when `input` is absolute and would not need it.
std::expected<Url, std::string> Url::parse(std::string_view input, std::string_view base) {
  auto parsed_base = parse(base);
  if (!parsed_base) return std::unexpected(std::move(parsed_base.error()));
  return parse(input, &*parsed_base);
}

// ---- getters

uint32_t Url::path_end() const {
  if (query_start_ != kAbsent) return query_start_;
  if (fragment_start_ != kAbsent) return fragment_start_;
  return static_cast<uint32_t>(href_.size());
}

std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }
std::string Url::protocol() const { return href_.substr(0, scheme_end_ + 1); }

std::string_view Url::username() const {
  if (host_kind_ == HostKind::None) return {};
  // The 3 skips "://", which follows the scheme whenever host_kind_ is not None.
  return std::string_view(href_).substr(scheme_end_ + 3, username_end_ - (scheme_end_ + 3));
}

std::string_view Url::password() const {
  // Text between username_end_ and host_start_ is either "@" or ":password@", so the colon tells
  // whether there is a password. The length below leaves out the '@'.
  if (host_kind_ == HostKind::None || username_end_ >= host_start_ || href_[username_end_] != ':') return {};
  return std::string_view(href_).substr(username_end_ + 1, host_start_ - 1 - (username_end_ + 1));
}

bool Url::has_credentials() const { return host_kind_ != HostKind::None && host_start_ > scheme_end_ + 3; }

std::string_view Url::hostname() const {
  if (host_kind_ == HostKind::None) return {};
  return std::string_view(href_).substr(host_start_, host_end_ - host_start_);
}

std::string Url::host() const {
  if (host_kind_ == HostKind::None) return {};
  // Reaches up to the path, so it includes ":port" when one is stored, unlike hostname().
  return href_.substr(host_start_, path_start_ - host_start_);
}

std::optional<uint16_t> Url::port() const {
  if (port_ == kNoPort) return std::nullopt;
  return static_cast<uint16_t>(port_);
}

std::optional<uint16_t> Url::port_or_default() const {
  if (port_ != kNoPort) return static_cast<uint16_t>(port_);
  const uint32_t d = Parser::default_port(scheme_);
  if (d == kNoPort) return std::nullopt;
  return static_cast<uint16_t>(d);
}

std::optional<uint32_t> Url::ipv4() const {
  if (host_kind_ != HostKind::IPv4) return std::nullopt;
  return (static_cast<uint32_t>(address_[0]) << 16) | address_[1];
}

std::optional<std::array<uint16_t, 8>> Url::ipv6() const {
  if (host_kind_ != HostKind::IPv6) return std::nullopt;
  return address_;
}

std::string_view Url::pathname() const { return std::string_view(href_).substr(path_start_, path_end() - path_start_); }

// nullopt means there is no '?', and an empty view means a '?' with nothing after it; search()
// returns an empty string for both.
std::optional<std::string_view> Url::query() const {
  if (query_start_ == kAbsent) return std::nullopt;
  const uint32_t end = fragment_start_ == kAbsent ? static_cast<uint32_t>(href_.size()) : fragment_start_;
  return std::string_view(href_).substr(query_start_ + 1, end - query_start_ - 1);
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_start_ == kAbsent) return std::nullopt;
  return std::string_view(href_).substr(fragment_start_ + 1);
}

std::string Url::search() const {
  const auto q = query();
  return q && !q->empty() ? "?" + std::string(*q) : std::string();
}

std::string Url::hash() const {
  const auto f = fragment();
  return f && !f->empty() ? "#" + std::string(*f) : std::string();
}

std::string Url::origin() const {
  switch (scheme_) {
    case SchemeType::Http:
    case SchemeType::Https:
    case SchemeType::Ws:
    case SchemeType::Wss:
    case SchemeType::Ftp: {
      std::string o = href_.substr(0, scheme_end_ + 3);
      o.append(href_, host_start_, path_start_ - host_start_);
      return o;
    }
    case SchemeType::File:
      return "null";
    case SchemeType::Other:
      break;
  }
  if (scheme() == "blob") {
    // A blob URL carries another URL as its path and takes that one's origin, if it is http or
    // https. That restriction also keeps the recursion to a single level.
    const auto inner = parse(pathname());
    if (inner && (inner->scheme_ == SchemeType::Http || inner->scheme_ == SchemeType::Https)) return inner->origin();
  }
  return "null";
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  const auto q = query();
  return q ? parse_form_urlencoded(*q) : std::vector<std::pair<std::string, std::string>>{};
}

// ---- setters

void Url::set_pathname(std::string_view pathname) {
  if (opaque_path_) return;
  std::string scratch;
  Parser parser;
  parser.in = prepare_input(pathname, scratch, false);
  parser.state_override = true;
  parser.out.reserve(authority_end() + parser.in.size() + (href_.size() - path_end()) + 2);
  parser.take_scheme(*this);
  parser.take_authority(*this);
  parser.run(Parser::State::PathStart);
  parser.finish_path();
  // Wraps around when the new path is shorter, and the additions below wrap back to the right
  // offset. It is taken after finish_path, whose "/." also moves the tail.
  const size_t shift = parser.out.size() - path_end();
  if (query_start_ != kAbsent) parser.query_start = query_start_ + shift;
  if (fragment_start_ != kAbsent) parser.fragment_start = fragment_start_ + shift;
  parser.out.append(href_, path_end());
  Url next;
  if (parser.build(next)) *this = std::move(next);
}

// nullopt removes the query together with its '?', while an empty string leaves a bare '?'. A '?'
// at the start of the argument is kept as data. The new text is complete before href_ is touched,
// so the argument may view this URL.
void Url::set_query(std::optional<std::string_view> query) {
  const uint32_t start = path_end();
  const uint32_t end = fragment_start_ == kAbsent ? static_cast<uint32_t>(href_.size()) : fragment_start_;
  std::string text = "?";
  if (query) {
    std::string scratch;
    append_encoded(text, prepare_input(*query, scratch, false), is_special() ? kSpecialQuerySet : kQuerySet);
  } else {
    text.clear();
  }
  // Checked before the change, so an oversized query is ignored and the URL stays intact.
  if (href_.size() - (end - start) + text.size() >= kAbsent) return;
  href_.replace(start, end - start, text);
  query_start_ = query ? start : kAbsent;
  if (fragment_start_ != kAbsent) fragment_start_ = static_cast<uint32_t>(start + text.size());
}

// The fragment comes last in the string, so cutting at `start` and appending is enough and no
// other offset moves. nullopt removes it, and an empty string leaves a bare '#'.
void Url::set_fragment(std::optional<std::string_view> fragment) {
  const uint32_t start = fragment_start_ == kAbsent ? static_cast<uint32_t>(href_.size()) : fragment_start_;
  std::string text;
  if (fragment) {
    std::string scratch;
    text.push_back('#');
    append_encoded(text, prepare_input(*fragment, scratch, false), kFragmentSet);
  }
  if (start + text.size() >= kAbsent) return;
  href_.resize(start);
  href_.append(text);
  fragment_start_ = fragment ? start : kAbsent;
}

// ---- application/x-www-form-urlencoded

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && has(input[i + 1], kHex) && has(input[i + 2], kHex)) {
      out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view s) {
    std::string plus(s);
    // Done before the percent-decoding, so an encoded plus, "%2B", comes out as '+' and not as a
    // space.
    std::replace(plus.begin(), plus.end(), '+', ' ');
    std::string bytes = percent_decode(plus);
    if (is_ascii(bytes) || well_formed_utf8(bytes)) return bytes;
    std::string text;
    append_lossy_utf8(text, bytes);
    return text;
  };
  // Letting `start` equal the size covers empty input; the step past `end` then ends the loop.
  // Empty pieces between '&' are skipped, so "a&&b=" yields a and b, both with empty values.
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view sequence = input.substr(start, end - start);
    if (!sequence.empty()) {
      // Only the first '=' separates, so "a=b=c" has the value "b=c"; without one, the whole piece
      // is the name.
      const size_t eq = sequence.find('=');
      const std::string_view name = sequence.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
      pairs.emplace_back(decode(name), decode(value));
    }
    start = end + 1;
  }
  return pairs;
}

std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  auto encode = [&out](std::string_view s) {
    // Declared outside the branch because `s` may view it for the rest of the call.
    std::string lossy;
    if (!is_ascii(s) && !well_formed_utf8(s)) {
      append_lossy_utf8(lossy, s);
      s = lossy;
    }
    for (char ch : s) {
      const auto b = static_cast<unsigned char>(ch);
      // Tested before the table, since the form set contains the space and would give "%20".
      if (b == ' ') {
        out.push_back('+');
      } else if ((kEncode[b] & kFormSet) != 0) {
        const char enc[3] = {'%', kHexDigits[b >> 4], kHexDigits[b & 0xF]};
        out.append(enc, 3);
      } else {
        out.push_back(ch);
      }
    }
  };
  for (const auto& [name, value] : pairs) {
    // Every pair writes at least '=', so `out` is empty only before the first one, even when names
    // and values are empty.
    if (!out.empty()) out.push_back('&');
    encode(name);
    out.push_back('=');
    encode(value);
  }
  return out;
}

}  // namespace kova::support
