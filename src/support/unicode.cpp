#include "support/unicode.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace kova::support {
namespace {

struct Unit {
  std::size_t length;  // bytes taken by the character or by the ill-formed subpart
  bool valid;
  char32_t code_point;
};

// Decodes the unit at offset i following the table of well-formed byte sequences: a lead
// byte fixes the allowed range of the second byte, later bytes are plain continuations.
Unit next_unit(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    return {1, true, b0};
  }
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false, 0};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (i + len >= s.size()) {
      return {len, false, 0};
    }
    const auto b = static_cast<unsigned char>(s[i + len]);
    if (b < lo || b > hi) {
      return {len, false, 0};
    }
    cp = (cp << 6) | (b & 0x3F);
    ++len;
    lo = 0x80;
    hi = 0xBF;
  }
  return {len, true, cp};
}

bool is_white_space(char32_t c) {
  // GLib leaves out the two White_Space characters that are neither separators nor the
  // usual ASCII controls.
  return c == 0x0B || c == 0x85 || g_unichar_isspace(static_cast<gunichar>(c));
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

bool is_valid_utf8(std::string_view text) {
  // g_utf8_validate_len treats a NUL byte as an error, so validate the runs between them.
  while (!text.empty()) {
    const auto nul = text.find('\0');
    const auto run = text.substr(0, nul);
    if (!run.empty() && !g_utf8_validate_len(run.data(), run.size(), nullptr)) {
      return false;
    }
    if (nul == std::string_view::npos) {
      break;
    }
    text.remove_prefix(nul + 1);
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Unit u = next_unit(text, i);
    if (u.valid) {
      out.append(text.substr(i, u.length));
    } else {
      out.append(kReplacement);
    }
    i += u.length;
  }
  return out;
}

std::string to_upper(std::string_view text) {
  const std::string valid = is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  // GLib maps by the process's locale, which GTK takes from the user's: under a Turkic one "i" would become "İ",
  // under a Lithuanian one a combining dot above would be dropped. Those two characters are mapped here instead,
  // and so is a NUL byte, where g_utf8_strup would stop.
  std::string_view rest = valid;
  while (!rest.empty()) {
    std::size_t stop = 0;
    while (stop < rest.size() && rest[stop] != 'i' && rest[stop] != '\0' && !rest.substr(stop).starts_with("\xCC\x87"))
      ++stop;
    if (stop > 0) {
      std::unique_ptr<gchar, decltype(&g_free)> upper(g_utf8_strup(rest.data(), static_cast<gssize>(stop)), &g_free);
      out.append(upper.get());
      rest.remove_prefix(stop);
    }
    if (rest.empty()) break;
    if (rest[0] == 'i') {
      out.push_back('I');
      rest.remove_prefix(1);
    } else if (rest[0] == '\0') {
      out.push_back('\0');
      rest.remove_prefix(1);
    } else {
      out.append(rest.substr(0, 2));
      rest.remove_prefix(2);
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

bool is_cased(char32_t c) {
  const auto u = static_cast<gunichar>(c);
  return g_unichar_isupper(u) || g_unichar_islower(u) || g_unichar_istitle(u);
}

// Marks, format characters, modifiers and the word-inner punctuation of the word-break rules: what the final-sigma
// rule looks through.
bool is_case_ignorable(char32_t c) {
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL: return true;
    default: break;
  }
  static constexpr char32_t kWordInner[] = {0x27,   0x2E,   0x3A,   0xB7,   0x387,  0x55F,  0x5F4,  0x2018, 0x2019,
                                            0x2024, 0x2027, 0xFE13, 0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};
  for (const char32_t inner : kWordInner) {
    if (c == inner) return true;
  }
  return false;
}

// A capital sigma preceded by a cased letter and not followed by one, case-ignorable characters skipped both ways.
bool ends_word(const std::vector<char32_t>& text, std::size_t at) {
  std::size_t before = at;
  while (before > 0 && is_case_ignorable(text[before - 1])) --before;
  if (before == 0 || !is_cased(text[before - 1])) return false;
  std::size_t after = at + 1;
  while (after < text.size() && is_case_ignorable(text[after])) ++after;
  return after == text.size() || !is_cased(text[after]);
}

}  // namespace

std::string to_lower(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const std::string valid = is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  std::vector<char32_t> code_points;
  code_points.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const Unit u = next_unit(valid, i);
    code_points.push_back(u.code_point);
    i += u.length;
  }
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < code_points.size(); ++i) {
    const char32_t c = code_points[i];
    if (c == 0x130) {
      // The one unconditional mapping to more than one character; GLib's per-character table has only "i".
      out += "i\xCC\x87";
    } else if (c == 0x3A3) {
      append_utf8(out, ends_word(code_points, i) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, g_unichar_tolower(static_cast<gunichar>(c)));
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Unit u = next_unit(text, begin);
    if (!u.valid || !is_white_space(u.code_point)) {
      break;
    }
    begin += u.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // A character is at most four bytes: find its lead byte, then check that the unit
    // decoded from there ends exactly at `end`.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Unit u = next_unit(text, start);
    if (!u.valid || start + u.length != end || !is_white_space(u.code_point)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view first_word(std::string_view text) {
  const std::string_view rest = trim(text);
  std::size_t end = 0;
  while (end < rest.size()) {
    const Unit u = next_unit(rest, end);
    if (u.valid && is_white_space(u.code_point)) break;
    end += u.length;
  }
  return rest.substr(0, end);
}

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) {
    return text;
  }
  std::size_t end = 0;
  while (end < text.size()) {
    const Unit u = next_unit(text, end);
    if (u.length > max_bytes - end) {
      break;
    }
    end += u.length;
  }
  return text.substr(0, end);
}

std::string escape_controls(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(text.size() < max_bytes ? text.size() : max_bytes);
  for (std::size_t i = 0; i < text.size();) {
    const Unit u = next_unit(text, i);
    char escape[8] = {};
    std::string_view piece = text.substr(i, u.length);
    if (!u.valid) {
      piece = "\xEF\xBF\xBD";
    } else if (u.code_point < 0x20 || (u.code_point >= 0x7F && u.code_point <= 0x9F)) {
      switch (u.code_point) {
        case '\n': piece = "\\n"; break;
        case '\r': piece = "\\r"; break;
        case '\t': piece = "\\t"; break;
        default:
          std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(u.code_point));
          piece = escape;
      }
    }
    if (piece.size() > max_bytes - out.size()) {
      out += "\xE2\x80\xA6";
      break;
    }
    out += piece;
    i += u.length;
  }
  return out;
}

std::size_t incomplete_tail(std::string_view data) {
  const std::size_t n = data.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(data[n - back]);
    if (c >= 0x80 && c <= 0xBF) continue;
    std::size_t need = 0;
    if (c >= 0xC2 && c <= 0xDF) need = 2;
    else if (c >= 0xE0 && c <= 0xEF) need = 3;
    else if (c >= 0xF0 && c <= 0xF4) need = 4;
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace kova::support
