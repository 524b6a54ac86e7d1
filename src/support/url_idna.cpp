#include "support/url_idna.hpp"

#include <glib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "support/url_idna_data.hpp"

namespace kova::support::idna {
namespace {

using idna_data::BidiClass;
using idna_data::JoiningType;
using idna_data::Kind;
using idna_data::Range;

// ---- Punycode (RFC 3492)

constexpr uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72, kInitialN = 128;
constexpr uint64_t kMaxInt = 0x7FFFFFFF;

uint32_t adapt(uint64_t delta, uint64_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return static_cast<uint32_t>(k + (kBase - kTmin + 1) * delta / (delta + kSkew));
}

uint32_t threshold(uint32_t k, uint32_t bias) {
  if (k <= bias) return kTmin;
  if (k >= bias + kTmax) return kTmax;
  return k - bias;
}

char digit_char(uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0' + 26;
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  return -1;
}

// A Fenwick tree over the positions of a label: Punycode's deltas count code points by position, and a label may be
// any length in a URL, so both directions stay O(n log n) instead of rescanning or shifting the label per code point.
class PositionTree {
 public:
  explicit PositionTree(size_t size, bool all_set = false) : tree_(size + 1, 0) {
    if (!all_set) return;
    for (size_t i = 1; i < tree_.size(); ++i) {
      tree_[i] += 1;
      const size_t parent = i + (i & (~i + 1));
      if (parent < tree_.size()) tree_[parent] += tree_[i];
    }
  }
  void add(size_t pos, int32_t delta) {
    for (size_t i = pos + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += static_cast<uint32_t>(delta);
  }
  // How many set positions lie before `pos`.
  uint64_t count_before(size_t pos) const {
    uint64_t sum = 0;
    for (size_t i = pos; i > 0; i -= i & (~i + 1)) sum += tree_[i];
    return sum;
  }
  // The position of the set one with `k` set ones before it.
  size_t kth(uint64_t k) const {
    size_t pos = 0;
    for (size_t step = std::bit_floor(tree_.size() - 1); step > 0; step /= 2) {
      if (pos + step < tree_.size() && tree_[pos + step] <= k) {
        pos += step;
        k -= tree_[pos];
      }
    }
    return pos;
  }

 private:
  std::vector<uint32_t> tree_;
};

// ---- the generated tables

const Range& range_of(std::span<const Range> table, char32_t cp) {
  const auto after = std::upper_bound(table.begin(), table.end(), cp,
                                      [](char32_t c, const Range& r) { return c < r.first; });
  return *(after - 1);
}

Kind kind_of(const Range& r) { return static_cast<Kind>(r.value & 7); }

BidiClass bidi_class(char32_t cp) { return static_cast<BidiClass>(range_of(idna_data::kBidiClasses, cp).value); }

JoiningType joining_type(char32_t cp) {
  return static_cast<JoiningType>(range_of(idna_data::kJoiningTypes, cp).value);
}

bool is_upper_ascii(char32_t cp) { return cp >= 'A' && cp <= 'Z'; }

// The mapping step. Disallowed code points stay, so that normalisation can still combine them and the validity
// check sees what is left.
void map_code_point(char32_t cp, std::u32string& out) {
  // The tables agree on ASCII (the generator checks it): upper case maps to lower case, the rest is valid.
  if (cp < 0x80) {
    out.push_back(is_upper_ascii(cp) ? cp + ('a' - 'A') : cp);
    return;
  }
  const Range& r = range_of(idna_data::kMapping, cp);
  switch (kind_of(r)) {
    case Kind::Ignored:
      return;
    case Kind::Mapped:
      out.append(&idna_data::kMappedCodePoints[r.value >> 8], (r.value >> 3) & 31);
      return;
    case Kind::Shifted:
      out.push_back(static_cast<char32_t>(static_cast<int32_t>(cp) + (static_cast<int32_t>(r.value) >> 3)));
      return;
    case Kind::Alternating:
      out.push_back((cp - r.first) % 2 == 0 ? cp + 1 : cp);
      return;
    case Kind::Valid:
    case Kind::Deviation:
    case Kind::Disallowed:
      out.push_back(cp);
      return;
  }
}

// Valid, or a deviation, which non-transitional processing keeps.
bool valid_code_point(char32_t cp) {
  if (cp < 0x80) return !is_upper_ascii(cp);
  const Range& r = range_of(idna_data::kMapping, cp);
  switch (kind_of(r)) {
    case Kind::Valid:
    case Kind::Deviation:
      return true;
    case Kind::Alternating:
      return (cp - r.first) % 2 == 1;
    default:
      return false;
  }
}

// ---- normalisation

// Text below U+0300 is always in NFC (its composed letters are NFC's own and it has no combining marks), so most
// Latin domains skip GLib's copy.
bool may_change_under_nfc(std::u32string_view s) {
  return std::any_of(s.begin(), s.end(), [](char32_t cp) { return cp >= 0x300; });
}

// GLib stops at U+0000, which never combines, so each stretch between two of them is normalised on its own.
std::u32string nfc(std::u32string_view s) {
  std::u32string out;
  std::string utf8;
  char buf[6];
  for (size_t start = 0; start <= s.size();) {
    const size_t stop = std::min(s.find(U'\0', start), s.size());
    utf8.clear();
    for (char32_t cp : s.substr(start, stop - start)) {
      utf8.append(buf, static_cast<size_t>(g_unichar_to_utf8(cp, buf)));
    }
    const std::unique_ptr<gchar, decltype(&g_free)> normal(
        g_utf8_normalize(utf8.data(), static_cast<gssize>(utf8.size()), G_NORMALIZE_NFC), &g_free);
    for (const char* p = normal.get(); *p != '\0'; p = g_utf8_next_char(p)) out.push_back(g_utf8_get_char(p));
    if (stop < s.size()) out.push_back(U'\0');
    start = stop + 1;
  }
  return out;
}

// ---- validity of one label (UTS #46 section 4.1)

bool is_virama(char32_t cp) { return g_unichar_combining_class(cp) == 9; }

// The CONTEXTJ rules of RFC 5892 appendix A.1 and A.2 for ZERO WIDTH NON-JOINER and ZERO WIDTH JOINER.
bool joiners_in_context(std::u32string_view label) {
  for (size_t i = 0; i < label.size(); ++i) {
    if (label[i] != 0x200C && label[i] != 0x200D) continue;
    if (i > 0 && is_virama(label[i - 1])) continue;
    if (label[i] == 0x200D) return false;
    // Otherwise only between a left- or dual-joining letter and a right- or dual-joining one, marks aside.
    size_t before = i;
    while (before > 0 && joining_type(label[before - 1]) == JoiningType::T) --before;
    if (before == 0) return false;
    const JoiningType left = joining_type(label[before - 1]);
    if (left != JoiningType::L && left != JoiningType::D) return false;
    size_t after = i + 1;
    while (after < label.size() && joining_type(label[after]) == JoiningType::T) ++after;
    if (after == label.size()) return false;
    const JoiningType right = joining_type(label[after]);
    if (right != JoiningType::R && right != JoiningType::D) return false;
  }
  return true;
}

bool valid_label(std::u32string_view label) {
  if (label.empty()) return true;
  if (g_unichar_ismark(label.front())) return false;
  if (!std::all_of(label.begin(), label.end(), valid_code_point)) return false;
  return joiners_in_context(label);
}

bool starts_with_ace_prefix(std::u32string_view label) { return label.starts_with(U"xn--"); }

bool is_ascii(std::u32string_view s) {
  return std::all_of(s.begin(), s.end(), [](char32_t cp) { return cp < 0x80; });
}

// An A-label's Unicode form, appended to `out`: it must be well-formed Punycode of a label that ToASCII could have
// produced, or it would not read back as itself.
bool decode_ace_label(std::u32string_view label, std::u32string& out) {
  if (!is_ascii(label)) return false;
  std::string text;
  for (char32_t cp : label.substr(4)) text.push_back(static_cast<char>(cp));
  std::u32string decoded;
  if (!punycode_decode(text, decoded) || decoded.empty() || is_ascii(decoded)) return false;
  if (may_change_under_nfc(decoded) && nfc(decoded) != decoded) return false;
  // With CheckHyphens off this is the one hyphen rule left.
  if (starts_with_ace_prefix(decoded) || !valid_label(decoded)) return false;
  out.append(decoded);
  return true;
}

// ---- the Bidi rule (RFC 5893 section 2)

bool right_to_left(BidiClass c) { return c == BidiClass::R || c == BidiClass::AL || c == BidiClass::AN; }

bool in_bidi_domain(std::u32string_view domain) {
  // ASCII is never R, AL or AN.
  return std::any_of(domain.begin(), domain.end(),
                     [](char32_t cp) { return cp >= 0x80 && right_to_left(bidi_class(cp)); });
}

bool satisfies_bidi_rule(std::u32string_view label) {
  if (label.empty()) return true;
  using enum BidiClass;
  const BidiClass first = bidi_class(label.front());
  if (first != L && first != R && first != AL) return false;
  const bool rtl = first != L;
  bool european_digit = false, arabic_digit = false;
  BidiClass last_non_mark = first;
  for (char32_t cp : label) {
    const BidiClass c = bidi_class(cp);
    switch (c) {
      case L:
        if (rtl) return false;
        break;
      case R:
      case AL:
      case AN:
        if (!rtl) return false;
        arabic_digit = arabic_digit || c == AN;
        break;
      case EN:
        european_digit = true;
        break;
      case ES:
      case CS:
      case ET:
      case ON:
      case BN:
      case NSM:
        break;
      case Other:
        return false;
    }
    if (c != NSM) last_non_mark = c;
  }
  if (rtl) {
    if (european_digit && arabic_digit) return false;
    return last_non_mark == R || last_non_mark == AL || last_non_mark == EN || last_non_mark == AN;
  }
  return last_non_mark == L || last_non_mark == EN;
}

// Calls `each(label, first)` for every label of `domain`, empty ones included, while it returns true.
template <typename F>
bool for_each_label(std::u32string_view domain, F each) {
  for (size_t start = 0;;) {
    const size_t dot = domain.find(U'.', start);
    const size_t end = dot == std::u32string_view::npos ? domain.size() : dot;
    if (!each(domain.substr(start, end - start), start == 0)) return false;
    if (dot == std::u32string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool punycode_encode(std::u32string_view code_points, std::string& out) {
  // The basic code points go first; the others are then taken in order of value, each occurrence in label order.
  PositionTree handled(code_points.size());
  std::vector<std::pair<char32_t, size_t>> rest;
  for (size_t pos = 0; pos < code_points.size(); ++pos) {
    if (code_points[pos] < 0x80) {
      out.push_back(static_cast<char>(code_points[pos]));
      handled.add(pos, 1);
    } else {
      rest.emplace_back(code_points[pos], pos);
    }
  }
  const size_t basic = code_points.size() - rest.size();
  if (basic > 0) out.push_back('-');
  std::sort(rest.begin(), rest.end());
  uint64_t n = kInitialN, delta = 0, bias = kInitialBias, h = basic;
  for (size_t group = 0; group < rest.size();) {
    const char32_t m = rest[group].first;
    delta += (m - n) * (h + 1);
    if (delta > kMaxInt) return false;
    n = m;
    // Between two occurrences of m, the delta grows by one for each code point already handled (those below m).
    size_t from = 0, end = group;
    for (; end < rest.size() && rest[end].first == m; ++end) {
      const size_t pos = rest[end].second;
      delta += handled.count_before(pos) - handled.count_before(from);
      if (delta > kMaxInt) return false;
      uint64_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        const uint32_t t = threshold(k, static_cast<uint32_t>(bias));
        if (q < t) break;
        out.push_back(digit_char(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(digit_char(q));
      bias = adapt(delta, h + 1, h == basic);
      delta = 0;
      ++h;
      from = pos + 1;
    }
    delta += handled.count_before(code_points.size()) - handled.count_before(from);
    if (delta > kMaxInt) return false;
    for (; group < end; ++group) handled.add(rest[group].second, 1);
    ++delta;
    ++n;
  }
  return true;
}

bool punycode_decode(std::string_view text, std::u32string& out) {
  // Only a delimiter with basic code points before it is one; "-" first is a digit, and not a valid one.
  const size_t dash = text.rfind('-');
  size_t pos = 0;
  std::u32string basic;
  if (dash != std::string_view::npos && dash > 0) {
    for (size_t i = 0; i < dash; ++i) {
      if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
      basic.push_back(static_cast<unsigned char>(text[i]));
    }
    pos = dash + 1;
  }
  // Each code point with the index it was inserted at; where it ends up is worked out once all are known.
  std::vector<std::pair<char32_t, size_t>> inserted;
  uint64_t n = kInitialN, i = 0, bias = kInitialBias;
  while (pos < text.size()) {
    const uint64_t old_i = i;
    uint64_t w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (pos >= text.size()) return false;
      const int digit = digit_value(text[pos++]);
      if (digit < 0) return false;
      i += static_cast<uint64_t>(digit) * w;
      if (i > kMaxInt) return false;
      const uint32_t t = threshold(k, static_cast<uint32_t>(bias));
      if (static_cast<uint32_t>(digit) < t) break;
      w *= kBase - t;
      if (w > kMaxInt) return false;
    }
    const uint64_t length = basic.size() + inserted.size() + 1;
    bias = adapt(i - old_i, length, old_i == 0);
    n += i / length;
    i %= length;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    inserted.emplace_back(static_cast<char32_t>(n), static_cast<size_t>(i));
    ++i;
  }
  // The last insertion sits at its index; each earlier one at its index among the slots the later ones left free.
  const size_t total = basic.size() + inserted.size();
  std::u32string label(total, U'\0');
  std::vector<bool> taken(total, false);
  PositionTree free_slots(total, true);
  for (auto it = inserted.rbegin(); it != inserted.rend(); ++it) {
    const size_t slot = free_slots.kth(it->second);
    label[slot] = it->first;
    taken[slot] = true;
    free_slots.add(slot, -1);
  }
  for (size_t slot = 0, next = 0; slot < total; ++slot) {
    if (!taken[slot]) label[slot] = basic[next++];
  }
  out.append(label);
  return true;
}

bool to_ascii(std::string_view domain, std::string& out) {
  std::u32string mapped;
  mapped.reserve(domain.size());
  for (const char *p = domain.data(), *end = p + domain.size(); p < end; p = g_utf8_next_char(p)) {
    map_code_point(g_utf8_get_char(p), mapped);
  }
  if (may_change_under_nfc(mapped)) mapped = nfc(mapped);

  // Every label in its Unicode form, A-labels decoded, so that the Bidi rule sees what the domain will show.
  std::u32string unicode;
  unicode.reserve(mapped.size());
  const bool valid = for_each_label(mapped, [&](std::u32string_view label, bool first) {
    if (!first) unicode.push_back(U'.');
    if (starts_with_ace_prefix(label)) return decode_ace_label(label, unicode);
    unicode.append(label);
    return valid_label(label);
  });
  if (!valid) return false;
  if (in_bidi_domain(unicode) &&
      !for_each_label(unicode, [](std::u32string_view label, bool) { return satisfies_bidi_rule(label); })) {
    return false;
  }

  return for_each_label(unicode, [&](std::u32string_view label, bool first) {
    if (!first) out.push_back('.');
    if (is_ascii(label)) {
      for (char32_t cp : label) out.push_back(static_cast<char>(cp));
      return true;
    }
    out.append("xn--");
    return punycode_encode(label, out);
  });
}

}  // namespace kova::support::idna
