#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kova::support {

// True when the bytes are well-formed UTF-8; U+0000 counts as a character like any other.
bool is_valid_utf8(std::string_view text);

// Replaces each maximal ill-formed subpart with U+FFFD, so a truncated sequence costs one
// replacement character rather than one per byte.
std::string lossy_utf8(std::string_view text);

// Appends the UTF-8 bytes of one code point; the caller passes a scalar value.
void append_utf8(std::string& out, char32_t cp);

// Full Unicode upper-case mapping ("ß" becomes "SS"); invalid input is first made lossy.
// GLib applies the special rules of the process's LC_CTYPE language (Turkish dotted i).
std::string to_upper(std::string_view text);

// Full Unicode lower-case mapping without any language's special rules, whatever the process's locale: "İ" becomes
// "i" followed by U+0307 and "AI" stays "ai" under a Turkish locale too; a capital sigma at the end of a word becomes
// "ς". Invalid input is first made lossy.
std::string to_lower(std::string_view text);

// Strips Unicode White_Space from both ends; stops at the first byte that is not a
// well-formed white-space character, so invalid input is never cut inside a sequence.
std::string_view trim(std::string_view text);

// The first word of the text, words being separated by Unicode White_Space; empty when there is none.
std::string_view first_word(std::string_view text);

// The longest prefix of at most max_bytes that does not split a character (an ill-formed
// subpart counts as one character, the way lossy_utf8 sees it).
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);

// The text kept on one line: every control character (C0, DEL and C1) is written as an escape
// (\n, \r, \t, else \u00XX) and ill-formed bytes as U+FFFD. A result that would pass max_bytes
// stops before the character or escape that does not fit and ends with "…".
std::string escape_controls(std::string_view text, std::size_t max_bytes);

// How many bytes at the end of `data` begin a multi-byte UTF-8 sequence still missing its last bytes, so a reader of
// a stream can hold them back until the rest arrives.
std::size_t incomplete_tail(std::string_view data);

}  // namespace kova::support
