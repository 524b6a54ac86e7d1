// The Unicode tables of domain-to-ASCII, generated into url_idna_data.cpp by scripts/gen-idna-data.py.
#pragma once

#include <cstdint>
#include <span>

namespace kova::support::idna_data {

// One entry per run of code points treated alike, from `first` up to the next entry's first; sorted, the first entry
// starting at U+0000.
struct Range {
  uint32_t first;
  uint32_t value;
};

// The treatment kind in the low three bits of a mapping range's value, as UTS #46 gives it for non-transitional
// processing with UseSTD3ASCIIRules off.
enum class Kind : uint8_t {
  Valid,
  Ignored,
  Mapped,      // to value >> 8 .. + ((value >> 3) & 31) in kMappedCodePoints
  Deviation,   // kept as it is
  Disallowed,
  Shifted,     // to the code point plus the signed value >> 3
  Alternating  // from the first, every other code point maps to the next one and the ones between are valid
};

// The Bidi classes the Bidi rule tells apart, in the generator's order; every other class reads as Other.
enum class BidiClass : uint8_t { L, R, AL, EN, ES, ET, AN, CS, NSM, BN, ON, Other };

// The joining types the joiner rule reads; U, C and the rest read as Other.
enum class JoiningType : uint8_t { L, D, R, T, Other };

extern const std::span<const Range> kMapping;
extern const std::span<const char32_t> kMappedCodePoints;
extern const std::span<const Range> kBidiClasses;
extern const std::span<const Range> kJoiningTypes;

}  // namespace kova::support::idna_data
