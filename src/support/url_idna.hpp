// Domain-to-ASCII of the URL host parser: UTS #46 ToASCII with the options URLs use, and the Punycode under it.
#pragma once

#include <string>
#include <string_view>

namespace kova::support::idna {

// UTS #46 ToASCII of `domain` (well-formed UTF-8) as URLs call it: CheckHyphens, UseSTD3ASCIIRules,
// Transitional_Processing and VerifyDnsLength off, CheckBidi and CheckJoiners on. Appends the result to `out` and
// returns true, or returns false when processing records an error. Forbidden host code points are the caller's to
// check on the result.
bool to_ascii(std::string_view domain, std::string& out);

// RFC 3492 Punycode of `code_points` appended to `out`, without the "xn--" prefix; false when a delta overflows.
bool punycode_encode(std::u32string_view code_points, std::string& out);
// The reverse, appending to `out`; false for a digit that is not one, a truncated number, an overflow, or a code
// point that is a surrogate or past U+10FFFF.
bool punycode_decode(std::string_view text, std::u32string& out);

}  // namespace kova::support::idna
