#include "support/json.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kova::support {
namespace {

// Remembers the last byte the lexer took, so a parse error after the first value can tell
// where the trailing text starts.
struct TrackingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** last_read = nullptr;

  reference operator*() const {
    *last_read = p;
    return *p;
  }
  TrackingIterator& operator++() {
    ++p;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++p;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return p == other.p; }
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Which objects refuse a repeated key: every one, none (the last value stands), or those a caller's rule names.
struct Repeats {
  enum class Policy { All, None, Rule } policy = Policy::All;
  const RepeatedKeyRule* rule = nullptr;
  RepeatedKeyText text = RepeatedKeyText::Key;
};

// Builds the document like nlohmann's own DOM parser, with the extra checks. Only the
// innermost open container is ever modified, so pointers to the outer ones stay valid.
template <typename Json>
class StrictBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  StrictBuilder(std::string_view text, std::size_t max_depth, const Repeats& repeats, const char** last_read)
      : text_(text), max_depth_(max_depth), repeats_(repeats), last_read_(last_read) {}

  bool null() { return add(nullptr, false); }
  bool boolean(bool v) { return add(v, false); }
  bool number_integer(number_integer_t v) { return add(v, true); }
  bool number_unsigned(number_unsigned_t v) { return add(v, true); }
  bool number_float(number_float_t v, const string_t&) { return add(v, true); }
  bool string(string_t& v) { return add(std::move(v), false); }
  bool binary(binary_t& v) { return add(Json::binary(std::move(v)), false); }

  bool start_object(std::size_t) { return open(nlohmann::json::value_t::object); }
  bool start_array(std::size_t) { return open(nlohmann::json::value_t::array); }

  bool key(string_t& k) {
    if (repeats_.policy == Repeats::Policy::Rule) member_key_ = k;
    auto& object = stack_.back()->template get_ref<typename Json::object_t&>();
    if (!keys_.back().insert(k).second) {
      if (!refuses_.back()) {
        // The repeated member keeps its place and takes the new value.
        if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
          member_ = &std::find_if(object.begin(), object.end(), [&](const auto& m) { return m.first == k; })->second;
        } else {
          member_ = &object.find(k)->second;
        }
        return true;
      }
      error_ = repeats_.text == RepeatedKeyText::Field
                   ? "duplicate field `" + k + "`"
                   : "duplicate key " + Json(k).dump(-1, ' ', false, Json::error_handler_t::replace);
      return false;
    }
    // Keys are known to be new here, so an ordered object can take the member at its end instead of searching its
    // members first (which made a body of many keys quadratic).
    if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
      object.emplace_back(k, nullptr);
      member_ = &object.back().second;
    } else {
      member_ = &object.emplace_hint(object.end(), k, nullptr)->second;
    }
    return true;
  }

  bool end_object() {
    keys_.pop_back();
    refuses_.pop_back();
    return close();
  }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (value_end_) {
      trailing_error();
    } else {
      // Drop the "[json.exception.parse_error.101] " tag; the rest reads as a sentence.
      std::string what = ex.what();
      const auto tag_end = what.find("] ");
      error_ = tag_end == std::string::npos ? what : what.substr(tag_end + 2);
    }
    return false;
  }

  // nlohmann's lexer takes a NUL byte for the end of the input. Inside a value one is refused, so a NUL byte in a
  // text that parsed lies after the value.
  bool nothing_after_value() {
    if (text_.find('\0') == std::string_view::npos) return true;
    trailing_error();
    return false;
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  template <typename Value>
  Json* place(Value&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<Value>(v));
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(Json(std::forward<Value>(v)));
      return &top.back();
    }
    *member_ = Json(std::forward<Value>(v));
    return member_;
  }

  template <typename Value>
  bool add(Value&& v, bool is_number) {
    place(std::forward<Value>(v));
    if (stack_.empty()) mark_end(is_number);
    return true;
  }

  bool open(nlohmann::json::value_t type) {
    if (stack_.size() >= max_depth_) {
      error_ = "nesting deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    const Json* parent = stack_.empty() ? nullptr : stack_.back();
    stack_.push_back(place(type));
    const bool by_rule = repeats_.policy == Repeats::Policy::Rule;
    if (by_rule && parent) {
      if (parent->is_array()) {
        location_.emplace_back(parent->size() - 1);
      } else {
        location_.emplace_back(member_key_);
      }
    }
    if (type == nlohmann::json::value_t::object) {
      keys_.emplace_back();
      refuses_.push_back(repeats_.policy == Repeats::Policy::All || (by_rule && (*repeats_.rule)(location_)));
    }
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (stack_.empty()) {
      mark_end(false);
    } else if (repeats_.policy == Repeats::Policy::Rule) {
      location_.pop_back();
    }
    return true;
  }

  std::size_t first_byte_after_value() const {
    std::size_t offset = *value_end_;
    while (offset < text_.size() && is_json_space(text_[offset])) ++offset;
    return offset;
  }
  void trailing_error() { error_ = "trailing characters at offset " + std::to_string(first_byte_after_value()); }

  // A number ends only when the lexer has read the byte after it; any other value ends at
  // the byte just read.
  void mark_end(bool is_number) {
    const std::size_t last = static_cast<std::size_t>(*last_read_ - text_.data());
    value_end_ = is_number ? last : last + 1;
  }

  std::string_view text_;
  std::size_t max_depth_;
  Repeats repeats_;
  const char** last_read_;
  Json root_;
  std::vector<Json*> stack_;
  std::vector<std::unordered_set<string_t>> keys_;
  std::vector<bool> refuses_;  // per open object, beside keys_
  // Kept only for a rule: where the innermost open container sits, and the key of the member being read.
  JsonLocation location_;
  string_t member_key_;
  Json* member_ = nullptr;
  std::optional<std::size_t> value_end_;
  std::string error_;
};

template <typename Json>
std::expected<Json, std::string> parse_strict(std::string_view text, std::size_t max_depth,
                                              const Repeats& repeats = {}) {
  // nlohmann skips a byte-order mark silently; a stored file with one was not written by us.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected("byte-order mark at the start");
  }
  const char* last_read = text.data();
  TrackingIterator begin{text.data(), &last_read};
  TrackingIterator end{text.data() + text.size(), &last_read};
  try {
    StrictBuilder<Json> builder(text, max_depth, repeats, &last_read);
    if (!Json::sax_parse(begin, end, &builder) || !builder.nothing_after_value()) {
      return std::unexpected(builder.error());
    }
    return std::move(builder.root());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text,
                                                             std::size_t max_depth) {
  return parse_strict<nlohmann::json>(text, max_depth);
}

std::expected<nlohmann::ordered_json, std::string> parse_ordered_json_strict(
    std::string_view text, std::size_t max_depth, RepeatedKeyText repeated) {
  return parse_strict<nlohmann::ordered_json>(text, max_depth, {.text = repeated});
}

std::expected<nlohmann::ordered_json, std::string> parse_ordered_json_strict(std::string_view text,
                                                                             const RepeatedKeyRule& refuses) {
  return parse_strict<nlohmann::ordered_json>(text, kMaxJsonDepth, {.policy = Repeats::Policy::Rule, .rule = &refuses});
}

std::expected<nlohmann::json, std::string> parse_json_value(std::string_view text, std::size_t max_depth) {
  return parse_strict<nlohmann::json>(text, max_depth, {.policy = Repeats::Policy::None});
}

std::string dump_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_pretty(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> text_of(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace kova::support
