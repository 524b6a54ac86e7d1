#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kova::support {

// Nesting deeper than this is refused: nlohmann's copy, comparison and dump recurse, so a
// deeper document could overflow the stack long after it was parsed.
inline constexpr std::size_t kMaxJsonDepth = 512;

// How a repeated key is named: files say `duplicate key "k"`; page arguments say the record reader's
// "duplicate field `k`", so that a page reads one wording for every fault of its arguments.
enum class RepeatedKeyText { Key, Field };

// Exactly one JSON value with only JSON white space around it, no byte-order mark, no
// duplicate key in any object and well-formed UTF-8. The error names the problem, e.g.
// "duplicate key \"server_url\"" or "trailing characters at offset 12".
std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text,
                                                             std::size_t max_depth = kMaxJsonDepth);
std::expected<nlohmann::ordered_json, std::string> parse_ordered_json_strict(
    std::string_view text, std::size_t max_depth = kMaxJsonDepth, RepeatedKeyText repeated = RepeatedKeyText::Key);

// Where an object sits in a document: the member keys and array positions that lead to it from the top-level value,
// which itself sits at the empty location.
using JsonLocation = std::vector<std::variant<std::string, std::size_t>>;

// Whether the object at a location refuses a repeated key. Where it does not, the last of the repeated keys stands,
// as a reader of one JSON value takes it.
using RepeatedKeyRule = std::function<bool(const JsonLocation& where)>;

// The strict reader with repeated keys refused only in the objects `refuses` names, for a file whose format makes a
// repeated key a fault in some objects and not in others.
std::expected<nlohmann::ordered_json, std::string> parse_ordered_json_strict(std::string_view text,
                                                                             const RepeatedKeyRule& refuses);

// One JSON value as a peer's general reader takes it: the strict reader's rules, except that a repeated key is no
// fault and the last of its values stands.
std::expected<nlohmann::json, std::string> parse_json_value(std::string_view text,
                                                            std::size_t max_depth = kMaxJsonDepth);

// The form of stored files: two-space indentation, non-ASCII kept as UTF-8, no final line
// break; invalid UTF-8 in a string becomes U+FFFD instead of throwing.
std::string dump_pretty(const nlohmann::ordered_json& value);
std::string dump_pretty(const nlohmann::json& value);
// One line, invalid UTF-8 replaced as above.
std::string dump_compact(const nlohmann::json& value);

// The member `key` of `object` when it is a string; none for a missing member, another type or a non-object.
std::optional<std::string> text_of(const nlohmann::json& object, std::string_view key);

}  // namespace kova::support
