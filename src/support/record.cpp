#include "support/record.hpp"

#include "support/json.hpp"
#include "support/unicode.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace kova::support {

struct RecordAccess {
  using Value = Record::Value;
  static std::vector<Value>& values(Record& record) { return record.values_; }
  static void clear(Record& record) {
    for (auto& value : record.values_) value.emplace<std::monostate>();
  }
};

namespace {

using Value = RecordAccess::Value;

constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

std::size_t field_index(const RecordSpec& layout, std::string_view key) {
  for (std::size_t i = 0; i < layout.fields.size(); ++i) {
    if (layout.fields[i].key == key) return i;
  }
  return kNoField;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The shortest text that reads back as the same double, with an exponent like 1e300 and a ".0" on whole numbers.
std::string format_float(double value) {
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  std::string text(buffer, end);
  if (const auto e = text.find('e'); e != std::string::npos) {
    std::size_t digits = e + 1;
    if (digits < text.size() && text[digits] == '+') text.erase(digits, 1);
    if (digits < text.size() && text[digits] == '-') ++digits;
    while (digits + 1 < text.size() && text[digits] == '0') text.erase(digits, 1);
  } else if (text.find_first_of(".ni") == std::string::npos) {
    text += ".0";
  }
  return text;
}

std::string json_quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A number as read, before a field's kind decides whether it fits.
struct Number {
  enum class Type { Unsigned, Negative, Float };
  Type type = Type::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;

  std::string describe() const {
    switch (type) {
      case Type::Unsigned: return "integer `" + std::to_string(u) + "`";
      case Type::Negative: return "integer `" + std::to_string(i) + "`";
      case Type::Float: break;
    }
    return "floating point `" + format_float(d) + "`";
  }
  float as_float() const {
    switch (type) {
      case Type::Unsigned: return static_cast<float>(u);
      case Type::Negative: return static_cast<float>(i);
      case Type::Float: break;
    }
    return static_cast<float>(d);
  }
};

std::string_view expected_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text: return "a string";
    case FieldKind::U8: return "u8";
    case FieldKind::U16: return "u16";
    case FieldKind::U32: return "u32";
    case FieldKind::Float: return "f32";
    case FieldKind::TextList:
    case FieldKind::RecordList: return "a sequence";
    case FieldKind::Json:
    case FieldKind::Record: break;
  }
  return "a value";
}

std::string struct_name(const RecordSpec& layout) { return "struct " + std::string(layout.name); }

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected);
}

// Whole numbers out of range are a wrong value, fractions a wrong type; nullopt when the number fits.
std::optional<std::string> integer_fault(const Number& n, FieldKind kind, std::uint32_t& out) {
  const std::uint64_t max = kind == FieldKind::U8 ? 0xFF : kind == FieldKind::U16 ? 0xFFFF : 0xFFFFFFFF;
  const std::string expected(expected_name(kind));
  switch (n.type) {
    case Number::Type::Unsigned:
      if (n.u <= max) {
        out = static_cast<std::uint32_t>(n.u);
        return std::nullopt;
      }
      return "invalid value: " + n.describe() + ", expected " + expected;
    case Number::Type::Negative: return "invalid value: " + n.describe() + ", expected " + expected;
    case Number::Type::Float: break;
  }
  return invalid_type(n.describe(), expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string invalid_length(const RecordSpec& layout, std::size_t count) {
  const std::size_t want = layout.fields.size();
  return "invalid length " + std::to_string(count) + ", expected " + struct_name(layout) + " with " +
         std::to_string(want) + (want == 1 ? " element" : " elements");
}

// The first required field that the member scan did not see, in declared order.
const FieldSpec* first_missing(const RecordSpec& layout, std::uint64_t seen) {
  for (std::size_t i = 0; i < layout.fields.size(); ++i) {
    if ((seen & (std::uint64_t{1} << i)) == 0 && layout.fields[i].presence == Presence::Required) {
      return &layout.fields[i];
    }
  }
  return nullptr;
}

struct Segment {
  std::string_view key;  // stays valid while the segment is on the path: a layout's key or a map node's key
  std::size_t index = 0;
  bool is_index = false;
};

class Path {
 public:
  void push_key(std::string_view key) { segments_.push_back({key, 0, false}); }
  void push_index(std::size_t index) { segments_.push_back({{}, index, true}); }
  void pop() { segments_.pop_back(); }

  std::string text() const {
    std::string out;
    for (const auto& segment : segments_) {
      if (segment.is_index) {
        out += '[' + std::to_string(segment.index) + ']';
      } else {
        if (!out.empty()) out += '.';
        out += segment.key;
      }
    }
    return out;
  }

 private:
  std::vector<Segment> segments_;
};

// The length of the well-formed UTF-8 sequence at p, or 0. Lead bytes fix the range of the second byte, which
// keeps out overlong forms, surrogates and code points past U+10FFFF.
std::size_t utf8_length(const char* p, const char* end) {
  const auto b0 = static_cast<unsigned char>(*p);
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) <= need) return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(p[k]);
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// A number that a double cannot hold is either too large or too small; only the first is a fault. The decimal
// exponent of its first significant digit tells them apart.
bool too_large(std::string_view token) {
  std::size_t i = token.starts_with('-') ? 1 : 0;
  long long integer_digits = 0;
  long long first_significant = 0;  // 1-based position among all mantissa digits; 0 while only zeros were seen
  long long position = 0;
  bool in_fraction = false;
  for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
    if (token[i] == '.') {
      in_fraction = true;
      continue;
    }
    ++position;
    if (!in_fraction) ++integer_digits;
    if (first_significant == 0 && token[i] != '0') first_significant = position;
  }
  if (first_significant == 0) return false;
  long long exponent = 0;
  if (i < token.size()) {
    ++i;
    const bool negative = i < token.size() && token[i] == '-';
    if (i < token.size() && (token[i] == '-' || token[i] == '+')) ++i;
    for (; i < token.size(); ++i) exponent = std::min(exponent * 10 + (token[i] - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  return integer_digits - first_significant + exponent >= 0;
}

// ----- reading text -------------------------------------------------------------------------------------------

// A single pass over the text that fills the record as it goes, skipping undeclared members without building
// them. The first fault stops it; a shape fault is then checked against a syntax-only pass over the whole text,
// so a text that is not JSON is always reported as such.
class TextReader {
 public:
  explicit TextReader(std::string_view text, RepeatedKeys repeated = RepeatedKeys::DeclaredRefused)
      : begin_(text.data()), p_(begin_), end_(begin_ + text.size()), refuse_all_(repeated == RepeatedKeys::AllRefused) {}

  bool start() {
    if (std::string_view(begin_, end_).starts_with("\xEF\xBB\xBF")) {
      return syntax("unexpected byte-order mark", begin_ + 1);
    }
    return true;
  }

  bool finish() {
    skip_space();
    if (p_ != end_) return syntax("trailing characters", p_ + 1);
    return true;
  }

  bool record(const RecordSpec& layout, Record& out) {
    skip_space();
    if (p_ < end_ && *p_ == '{') return record_object(layout, out);
    if (p_ < end_ && *p_ == '[' && layout.array_form) return record_array(layout, out);
    return unexpected(struct_name(layout));
  }

  bool record_list(const RecordSpec& layout, std::vector<Record>& out) {
    skip_space();
    if (p_ == end_ || *p_ != '[') return unexpected("a sequence");
    if (!open()) return false;
    return elements([&](std::size_t i) {
      path_.push_index(i);
      out.emplace_back(layout);
      const bool ok = record(layout, out.back());
      path_.pop();
      return ok;
    });
  }

  bool record_each(const RecordSpec& layout, const std::function<void(Record&)>& each) {
    skip_space();
    if (p_ == end_ || *p_ != '[') return unexpected("a sequence");
    if (!open()) return false;
    Record element(layout);
    return elements([&](std::size_t i) {
      path_.push_index(i);
      RecordAccess::clear(element);
      const bool ok = record(layout, element);
      path_.pop();
      if (ok) each(element);
      return ok;
    });
  }

  bool text_map(std::map<std::string, std::string>& out) {
    skip_space();
    if (p_ == end_ || *p_ != '{') return unexpected("a map");
    if (!open()) return false;
    return members([&](std::string_view key, const char*) {
      const auto entry = out.try_emplace(std::string(key)).first;
      path_.push_key(entry->first);
      const bool ok = text(entry->second);
      path_.pop();
      return ok;
    });
  }

  bool skip() {
    skip_space();
    if (p_ == end_) return eof_value();
    switch (*p_) {
      case '{': {
        if (!open()) return false;
        UnknownKeys seen;
        return members([&](std::string_view key, const char* key_end) { return unseen(seen, key, key_end) && skip(); });
      }
      case '[':
        if (!open()) return false;
        return elements([&](std::size_t) { return skip(); });
      case '"': {
        std::string_view ignored;
        return string_token(ignored);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: break;
    }
    if (*p_ == '-' || is_digit(*p_)) {
      Number ignored;
      return number_token(ignored);
    }
    return syntax("expected value", p_ + 1);
  }

  RecordError error() const {
    Failure failure = *failure_;
    if (failure.kind == RecordErrorKind::Shape) {
      TextReader check(std::string_view(begin_, end_));
      if (!check.skip() || !check.finish()) failure = *check.failure_;
    }
    RecordError out{failure.kind, std::move(failure.path), std::move(failure.message), 1, 0};
    const std::string_view consumed(begin_, static_cast<std::size_t>(failure.stop - begin_));
    out.line += static_cast<std::size_t>(std::count(consumed.begin(), consumed.end(), '\n'));
    const auto line_break = consumed.rfind('\n');
    out.column = line_break == std::string_view::npos ? consumed.size() : consumed.size() - line_break - 1;
    return out;
  }

 private:
  struct Failure {
    RecordErrorKind kind;
    std::string path;
    std::string message;
    const char* stop;  // one past the last byte read
  };

  bool syntax(std::string message, const char* stop) {
    failure_ = Failure{RecordErrorKind::Syntax, {}, std::move(message), stop};
    return false;
  }
  bool shape(std::string message, const char* stop) {
    failure_ = Failure{RecordErrorKind::Shape, path_.text(), std::move(message), stop};
    return false;
  }
  bool eof_value() { return syntax("EOF while parsing a value", end_); }

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool open() {
    if (++depth_ > kMaxJsonDepth) return syntax("recursion limit exceeded", p_ + 1);
    ++p_;
    return true;
  }

  // After "{": calls member(key, end of key) with p_ after the colon, for every member.
  template <typename Member>
  bool members(Member&& member) {
    skip_space();
    if (p_ == end_) return syntax("EOF while parsing an object", end_);
    if (*p_ == '}') return close();
    for (;;) {
      if (*p_ != '"') return syntax("key must be a string", p_ + 1);
      std::string_view key;
      if (!string_token(key)) return false;
      const char* key_end = p_;
      skip_space();
      if (p_ == end_) return syntax("EOF while parsing an object", end_);
      if (*p_ != ':') return syntax("expected `:`", p_ + 1);
      ++p_;
      if (!member(key, key_end)) return false;
      skip_space();
      if (p_ == end_) return syntax("EOF while parsing an object", end_);
      if (*p_ == '}') return close();
      if (*p_ != ',') return syntax("expected `,` or `}`", p_ + 1);
      ++p_;
      skip_space();
      if (p_ == end_) return syntax("EOF while parsing an object", end_);
      if (*p_ == '}') return syntax("trailing comma", p_ + 1);
    }
  }

  // After "[": calls element(position) for every element.
  template <typename Element>
  bool elements(Element&& element) {
    skip_space();
    if (p_ == end_) return syntax("EOF while parsing a list", end_);
    if (*p_ == ']') return close();
    for (std::size_t i = 0;; ++i) {
      if (!element(i)) return false;
      skip_space();
      if (p_ == end_) return syntax("EOF while parsing a list", end_);
      if (*p_ == ']') return close();
      if (*p_ != ',') return syntax("expected `,` or `]`", p_ + 1);
      ++p_;
      skip_space();
      if (p_ < end_ && *p_ == ']') return syntax("trailing comma", p_ + 1);
    }
  }

  bool close() {
    ++p_;
    --depth_;
    return true;
  }

  // Keys of skipped members, remembered only when every repeat is refused.
  using UnknownKeys = std::unordered_set<std::string>;
  bool unseen(UnknownKeys& seen, std::string_view key, const char* key_end) {
    if (!refuse_all_ || seen.emplace(key).second) return true;
    return shape("duplicate key `" + std::string(key) + "`", key_end);
  }

  bool record_object(const RecordSpec& layout, Record& out) {
    if (!open()) return false;
    auto& values = RecordAccess::values(out);
    std::uint64_t seen = 0;
    UnknownKeys unknown;
    const bool ok = members([&](std::string_view key, const char* key_end) {
      const std::size_t i = field_index(layout, key);
      if (i == kNoField) return unseen(unknown, key, key_end) && skip();
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (seen & bit) return shape("duplicate field `" + std::string(key) + "`", key_end);
      seen |= bit;
      path_.push_key(layout.fields[i].key);
      const bool read = field(layout.fields[i], values[i]);
      path_.pop();
      return read;
    });
    if (!ok) return false;
    if (const FieldSpec* missing = first_missing(layout, seen)) return shape(missing_field(missing->key), p_);
    return true;
  }

  bool record_array(const RecordSpec& layout, Record& out) {
    if (!open()) return false;
    auto& values = RecordAccess::values(out);
    std::size_t count = 0;
    const bool ok = elements([&](std::size_t i) {
      count = i + 1;
      if (i >= values.size()) return skip();
      path_.push_index(i);
      const bool read = field(layout.fields[i], values[i]);
      path_.pop();
      return read;
    });
    if (!ok) return false;
    if (count != values.size()) return shape(invalid_length(layout, count), p_);
    return true;
  }

  bool field(const FieldSpec& layout, Value& slot) {
    skip_space();
    if (layout.presence == Presence::Optional && p_ < end_ && *p_ == 'n') return literal("null");
    switch (layout.kind) {
      case FieldKind::Text: return text(slot.emplace<std::string>());
      case FieldKind::U8:
      case FieldKind::U16:
      case FieldKind::U32: {
        Number n;
        if (!number(n, expected_name(layout.kind))) return false;
        std::uint32_t value = 0;
        if (auto fault = integer_fault(n, layout.kind, value)) return shape(std::move(*fault), p_);
        slot.emplace<std::uint32_t>(value);
        return true;
      }
      case FieldKind::Float: {
        Number n;
        if (!number(n, expected_name(layout.kind))) return false;
        slot.emplace<float>(n.as_float());
        return true;
      }
      case FieldKind::Json: return json(slot.emplace<nlohmann::json>());
      case FieldKind::TextList: {
        auto& list = slot.emplace<std::vector<std::string>>();
        if (p_ == end_ || *p_ != '[') return unexpected("a sequence");
        if (!open()) return false;
        return elements([&](std::size_t i) {
          path_.push_index(i);
          const bool ok = text(list.emplace_back());
          path_.pop();
          return ok;
        });
      }
      case FieldKind::Record: {
        auto& list = slot.emplace<std::vector<Record>>();
        return record(*layout.record, list.emplace_back(*layout.record));
      }
      case FieldKind::RecordList: return record_list(*layout.record, slot.emplace<std::vector<Record>>());
    }
    return false;
  }

  bool text(std::string& out) {
    skip_space();
    if (p_ == end_ || *p_ != '"') return unexpected("a string");
    std::string_view value;
    if (!string_token(value)) return false;
    out.assign(value);
    return true;
  }

  bool number(Number& out, std::string_view expected) {
    skip_space();
    if (p_ == end_ || (*p_ != '-' && !is_digit(*p_))) return unexpected(expected);
    return number_token(out);
  }

  // Any JSON value, built as it is read; a key twice in one object is refused here too, as in every stored file.
  bool json(nlohmann::json& out) {
    skip_space();
    if (p_ == end_) return eof_value();
    switch (*p_) {
      case '{': {
        if (!open()) return false;
        out = nlohmann::json::object();
        auto& object = out.get_ref<nlohmann::json::object_t&>();
        return members([&](std::string_view key, const char* key_end) {
          const auto [member, inserted] = object.try_emplace(std::string(key));
          if (!inserted) return shape("duplicate key `" + std::string(key) + "`", key_end);
          path_.push_key(member->first);
          const bool ok = json(member->second);
          path_.pop();
          return ok;
        });
      }
      case '[': {
        if (!open()) return false;
        out = nlohmann::json::array();
        auto& array = out.get_ref<nlohmann::json::array_t&>();
        return elements([&](std::size_t i) {
          path_.push_index(i);
          const bool ok = json(array.emplace_back());
          path_.pop();
          return ok;
        });
      }
      case '"': {
        std::string_view value;
        if (!string_token(value)) return false;
        out = std::string(value);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default: break;
    }
    if (*p_ != '-' && !is_digit(*p_)) return syntax("expected value", p_ + 1);
    Number n;
    if (!number_token(n)) return false;
    switch (n.type) {
      case Number::Type::Unsigned: out = n.u; break;
      case Number::Type::Negative: out = n.i; break;
      case Number::Type::Float: out = n.d; break;
    }
    return true;
  }

  // The value at p_ was not what the field wants: name what it is, reading a scalar to do so.
  bool unexpected(std::string_view expected) {
    skip_space();
    if (p_ == end_) return eof_value();
    std::string found;
    switch (*p_) {
      case '{': return shape(invalid_type("map", expected), p_ + 1);
      case '[': return shape(invalid_type("sequence", expected), p_ + 1);
      case '"': {
        std::string_view value;
        if (!string_token(value)) return false;
        found = "string " + json_quoted(value);
        break;
      }
      case 't':
        if (!literal("true")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        if (!literal("false")) return false;
        found = "boolean `false`";
        break;
      case 'n':
        if (!literal("null")) return false;
        found = "null";
        break;
      default: {
        if (*p_ != '-' && !is_digit(*p_)) return syntax("expected value", p_ + 1);
        Number n;
        if (!number_token(n)) return false;
        found = n.describe();
      }
    }
    return shape(invalid_type(found, expected), p_);
  }

  bool literal(std::string_view word) {
    for (const char c : word) {
      if (p_ == end_) return eof_value();
      if (*p_ != c) return syntax("invalid literal", p_ + 1);
      ++p_;
    }
    return true;
  }

  // Integers stay exact in 64 bits; anything else, and integers beyond 64 bits, read as a double.
  bool number_token(Number& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return eof_value();
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) return syntax("invalid number", p_ + 1);
    } else if (is_digit(*p_)) {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      return syntax("invalid number", p_ + 1);
    }
    const char* integer_end = p_;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    if (p_ == integer_end) {
      std::uint64_t magnitude = 0;
      if (std::from_chars(negative ? start + 1 : start, integer_end, magnitude).ec == std::errc()) {
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (!negative || magnitude == 0) {
          out.type = Number::Type::Unsigned;
          out.u = magnitude;
          return true;
        }
        if (magnitude <= kMinMagnitude) {
          out.type = Number::Type::Negative;
          out.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(magnitude);
          return true;
        }
      }
    }
    out.type = Number::Type::Float;
    if (std::from_chars(start, p_, out.d).ec == std::errc::result_out_of_range) {
      if (too_large(std::string_view(start, static_cast<std::size_t>(p_ - start)))) {
        return syntax("number out of range", p_);
      }
      out.d = negative ? -0.0 : 0.0;
    }
    return true;
  }

  bool digits() {
    if (p_ == end_) return eof_value();
    if (!is_digit(*p_)) return syntax("invalid number", p_ + 1);
    while (p_ < end_ && is_digit(*p_)) ++p_;
    return true;
  }

  // The string at p_ (its opening quote), decoded: a view of the text itself when it holds no escape, else of
  // scratch_, valid until the next string is read.
  bool string_token(std::string_view& out) {
    ++p_;
    const char* start = p_;
    const char* run = p_;  // first byte not yet copied into scratch_
    bool escaped = false;
    for (;;) {
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if (p_ == end_) return syntax("EOF while parsing a string", end_);
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (escaped) {
          scratch_.append(run, p_);
          out = scratch_;
        } else {
          out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        }
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        const std::size_t length = utf8_length(p_, end_);
        if (length == 0) return syntax("invalid UTF-8", p_ + 1);
        p_ += length;
        continue;
      }
      if (c < 0x20) return syntax("control character (\\u0000-\\u001F) found while parsing a string", p_ + 1);
      if (!escaped) {
        escaped = true;
        scratch_.clear();
      }
      scratch_.append(run, p_);
      ++p_;
      if (p_ == end_) return syntax("EOF while parsing a string", end_);
      switch (*p_) {
        case '"': scratch_ += '"'; break;
        case '\\': scratch_ += '\\'; break;
        case '/': scratch_ += '/'; break;
        case 'b': scratch_ += '\b'; break;
        case 'f': scratch_ += '\f'; break;
        case 'n': scratch_ += '\n'; break;
        case 'r': scratch_ += '\r'; break;
        case 't': scratch_ += '\t'; break;
        case 'u':
          ++p_;
          if (!unicode_escape()) return false;
          run = p_;
          continue;
        default: return syntax("invalid escape", p_ + 1);
      }
      ++p_;
      run = p_;
    }
  }

  // After "\u": four hex digits, and a second escape when they are a leading surrogate.
  bool unicode_escape() {
    char32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax("invalid unicode code point", p_);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (p_ == end_) return syntax("EOF while parsing a string", end_);
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return syntax("invalid unicode code point", p_);
      p_ += 2;
      char32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return syntax("invalid unicode code point", p_);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(scratch_, cp);
    return true;
  }

  bool hex4(char32_t& out) {
    for (int k = 0; k < 4; ++k) {
      if (p_ == end_) return syntax("EOF while parsing a string", end_);
      const char c = *p_;
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return syntax("invalid escape", p_ + 1);
      out = out * 16 + static_cast<char32_t>(digit);
      ++p_;
    }
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  bool refuse_all_;
  std::size_t depth_ = 0;
  Path path_;
  std::string scratch_;
  std::optional<Failure> failure_;
};

template <typename T, typename Read>
RecordResult<T> parse_text(std::string_view text, T out, Read read,
                           RepeatedKeys repeated = RepeatedKeys::DeclaredRefused) {
  TextReader reader(text, repeated);
  if (reader.start() && read(reader, out) && reader.finish()) return out;
  return std::unexpected(reader.error());
}

// ----- reading parsed values ----------------------------------------------------------------------------------

// The same rules over a value that is already JSON: no syntax faults, no positions, and no key can repeat.
template <typename Json>
class ValueReader {
 public:
  bool record(const Json& value, const RecordSpec& layout, Record& out) {
    auto& values = RecordAccess::values(out);
    if (value.is_object()) {
      std::uint64_t seen = 0;
      for (auto member = value.begin(); member != value.end(); ++member) {
        const std::size_t i = field_index(layout, member.key());
        if (i == kNoField) continue;
        seen |= std::uint64_t{1} << i;
        path_.push_key(layout.fields[i].key);
        const bool ok = field(layout.fields[i], member.value(), values[i]);
        path_.pop();
        if (!ok) return false;
      }
      if (const FieldSpec* missing = first_missing(layout, seen)) return shape(missing_field(missing->key));
      return true;
    }
    if (value.is_array() && layout.array_form) {
      for (std::size_t i = 0; i < value.size() && i < values.size(); ++i) {
        path_.push_index(i);
        const bool ok = field(layout.fields[i], value[i], values[i]);
        path_.pop();
        if (!ok) return false;
      }
      if (value.size() != values.size()) return shape(invalid_length(layout, value.size()));
      return true;
    }
    return unexpected(value, struct_name(layout));
  }

  bool record_list(const Json& value, const RecordSpec& layout, std::vector<Record>& out) {
    if (!value.is_array()) return unexpected(value, "a sequence");
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      path_.push_index(i);
      const bool ok = record(value[i], layout, out.emplace_back(layout));
      path_.pop();
      if (!ok) return false;
    }
    return true;
  }

  RecordError error() && { return std::move(error_); }

 private:
  bool shape(std::string message) {
    error_.path = path_.text();
    error_.message = std::move(message);
    return false;
  }

  static std::optional<Number> number_of(const Json& value) {
    Number n;
    if (value.is_number_unsigned()) {
      n.u = value.template get<std::uint64_t>();
    } else if (value.is_number_integer()) {
      const auto i = value.template get<std::int64_t>();
      if (i < 0) {
        n.type = Number::Type::Negative;
        n.i = i;
      } else {
        n.u = static_cast<std::uint64_t>(i);
      }
    } else if (value.is_number_float()) {
      n.type = Number::Type::Float;
      n.d = value.template get<double>();
    } else {
      return std::nullopt;
    }
    return n;
  }

  bool unexpected(const Json& value, std::string_view expected) {
    std::string found;
    if (value.is_object()) {
      found = "map";
    } else if (value.is_array()) {
      found = "sequence";
    } else if (value.is_string()) {
      found = "string " + json_quoted(value.template get_ref<const std::string&>());
    } else if (value.is_boolean()) {
      found = value.template get<bool>() ? "boolean `true`" : "boolean `false`";
    } else if (auto n = number_of(value)) {
      found = n->describe();
    } else if (value.is_binary()) {
      found = "byte array";
    } else {
      found = "null";
    }
    return shape(invalid_type(found, expected));
  }

  bool text(const Json& value, std::string& out) {
    if (!value.is_string()) return unexpected(value, "a string");
    out = value.template get_ref<const std::string&>();
    return true;
  }

  bool field(const FieldSpec& layout, const Json& value, Value& slot) {
    if (layout.presence == Presence::Optional && value.is_null()) return true;
    switch (layout.kind) {
      case FieldKind::Text: return text(value, slot.emplace<std::string>());
      case FieldKind::U8:
      case FieldKind::U16:
      case FieldKind::U32: {
        const auto n = number_of(value);
        if (!n) return unexpected(value, expected_name(layout.kind));
        std::uint32_t out = 0;
        if (auto fault = integer_fault(*n, layout.kind, out)) return shape(std::move(*fault));
        slot.emplace<std::uint32_t>(out);
        return true;
      }
      case FieldKind::Float: {
        const auto n = number_of(value);
        if (!n) return unexpected(value, expected_name(layout.kind));
        slot.emplace<float>(n->as_float());
        return true;
      }
      case FieldKind::Json: slot.emplace<nlohmann::json>(value); return true;
      case FieldKind::TextList: {
        if (!value.is_array()) return unexpected(value, "a sequence");
        auto& list = slot.emplace<std::vector<std::string>>();
        list.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
          path_.push_index(i);
          const bool ok = text(value[i], list.emplace_back());
          path_.pop();
          if (!ok) return false;
        }
        return true;
      }
      case FieldKind::Record: {
        auto& list = slot.emplace<std::vector<Record>>();
        return record(value, *layout.record, list.emplace_back(*layout.record));
      }
      case FieldKind::RecordList: return record_list(value, *layout.record, slot.emplace<std::vector<Record>>());
    }
    return false;
  }

  Path path_;
  RecordError error_;
};

template <typename Json>
RecordResult<Record> read_value(const Json& value, const RecordSpec& layout) {
  ValueReader<Json> reader;
  Record out(layout);
  if (reader.record(value, layout, out)) return out;
  return std::unexpected(std::move(reader).error());
}

template <typename Json>
RecordResult<std::vector<Record>> read_value_list(const Json& value, const RecordSpec& layout) {
  ValueReader<Json> reader;
  std::vector<Record> out;
  if (reader.record_list(value, layout, out)) return out;
  return std::unexpected(std::move(reader).error());
}

nlohmann::ordered_json empty_value(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text: return "";
    case FieldKind::U8:
    case FieldKind::U16:
    case FieldKind::U32: return 0u;
    case FieldKind::Float: return 0.0;
    case FieldKind::TextList:
    case FieldKind::RecordList: return nlohmann::ordered_json::array();
    case FieldKind::Json:
    case FieldKind::Record: break;
  }
  return nullptr;
}

}  // namespace

// ----- Record -------------------------------------------------------------------------------------------------

Record::Record(const RecordSpec& layout) : layout_(&layout), values_(layout.fields.size()) {
  // The readers keep the fields they have seen as bits of one 64-bit word.
  if (layout.fields.size() > 64) throw std::logic_error("record " + std::string(layout.name) + " has more than 64 fields");
}

const Record::Value& Record::value(std::string_view key, std::initializer_list<FieldKind> kinds) const {
  const std::size_t i = field_index(*layout_, key);
  if (i == kNoField || std::find(kinds.begin(), kinds.end(), layout_->fields[i].kind) == kinds.end()) {
    throw std::logic_error("record " + std::string(layout_->name) + " has no field `" + std::string(key) +
                           "` of the kind asked for");
  }
  return values_[i];
}

bool Record::has(std::string_view key) const {
  const std::size_t i = field_index(*layout_, key);
  if (i == kNoField) {
    throw std::logic_error("record " + std::string(layout_->name) + " has no field `" + std::string(key) + "`");
  }
  return !std::holds_alternative<std::monostate>(values_[i]);
}

const std::string& Record::text(std::string_view key) const {
  static const std::string empty;
  const auto* text = std::get_if<std::string>(&value(key, {FieldKind::Text}));
  return text ? *text : empty;
}

std::string Record::take_text(std::string_view key) {
  // value() checks the key and kind; the field is this record's own, so it may be changed.
  auto* text = std::get_if<std::string>(&const_cast<Value&>(value(key, {FieldKind::Text})));
  return text ? std::move(*text) : std::string();
}

std::optional<std::string> Record::take_optional_text(std::string_view key) {
  auto* text = std::get_if<std::string>(&const_cast<Value&>(value(key, {FieldKind::Text})));
  return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

std::vector<std::string> Record::take_texts(std::string_view key) {
  auto* list = std::get_if<std::vector<std::string>>(&const_cast<Value&>(value(key, {FieldKind::TextList})));
  return list ? std::move(*list) : std::vector<std::string>();
}

std::optional<std::string> Record::optional_text(std::string_view key) const {
  const auto* text = std::get_if<std::string>(&value(key, {FieldKind::Text}));
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::uint32_t Record::integer(std::string_view key) const { return optional_integer(key).value_or(0); }

std::optional<std::uint32_t> Record::optional_integer(std::string_view key) const {
  const auto* n = std::get_if<std::uint32_t>(&value(key, {FieldKind::U8, FieldKind::U16, FieldKind::U32}));
  return n ? std::optional<std::uint32_t>(*n) : std::nullopt;
}

float Record::number(std::string_view key) const { return optional_number(key).value_or(0.0f); }

std::optional<float> Record::optional_number(std::string_view key) const {
  const auto* n = std::get_if<float>(&value(key, {FieldKind::Float}));
  return n ? std::optional<float>(*n) : std::nullopt;
}

const nlohmann::json& Record::json(std::string_view key) const {
  static const nlohmann::json null;
  const auto* json = std::get_if<nlohmann::json>(&value(key, {FieldKind::Json}));
  return json ? *json : null;
}

const std::vector<std::string>& Record::texts(std::string_view key) const {
  static const std::vector<std::string> empty;
  const auto* list = std::get_if<std::vector<std::string>>(&value(key, {FieldKind::TextList}));
  return list ? *list : empty;
}

const Record& Record::record(std::string_view key) const {
  const auto* list = std::get_if<std::vector<Record>>(&value(key, {FieldKind::Record}));
  if (!list) throw std::logic_error("record field `" + std::string(key) + "` is absent");
  return list->front();
}

const std::vector<Record>& Record::records(std::string_view key) const {
  static const std::vector<Record> empty;
  const auto* list = std::get_if<std::vector<Record>>(&value(key, {FieldKind::RecordList}));
  return list ? *list : empty;
}

nlohmann::ordered_json Record::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < values_.size(); ++i) {
    const FieldSpec& field = layout_->fields[i];
    nlohmann::ordered_json& slot = out[std::string(field.key)];
    const Value& value = values_[i];
    if (std::holds_alternative<std::monostate>(value)) {
      if (field.presence == Presence::Defaulted) slot = empty_value(field.kind);
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      slot = *text;
    } else if (const auto* n = std::get_if<std::uint32_t>(&value)) {
      slot = *n;
    } else if (const auto* f = std::get_if<float>(&value)) {
      slot = static_cast<double>(*f);
    } else if (const auto* json = std::get_if<nlohmann::json>(&value)) {
      slot = nlohmann::ordered_json(*json);
    } else if (const auto* texts = std::get_if<std::vector<std::string>>(&value)) {
      slot = *texts;
    } else if (const auto* records = std::get_if<std::vector<Record>>(&value)) {
      if (field.kind == FieldKind::Record) {
        slot = records->front().to_json();
      } else {
        slot = nlohmann::ordered_json::array();
        for (const auto& record : *records) slot.push_back(record.to_json());
      }
    }
  }
  return out;
}

// ----- errors and entry points --------------------------------------------------------------------------------

std::string RecordError::located() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string RecordError::describe() const { return path.empty() ? located() : path + ": " + located(); }

RecordResult<Record> parse_record(std::string_view text, const RecordSpec& layout, RepeatedKeys repeated) {
  return parse_text(
      text, Record(layout), [&](TextReader& reader, Record& out) { return reader.record(layout, out); }, repeated);
}

RecordResult<std::vector<Record>> parse_record_list(std::string_view text, const RecordSpec& layout,
                                                    RepeatedKeys repeated) {
  return parse_text(
      text, std::vector<Record>(),
      [&](TextReader& reader, std::vector<Record>& out) { return reader.record_list(layout, out); }, repeated);
}

RecordResult<void> parse_record_list_each(std::string_view text, const RecordSpec& layout, RepeatedKeys repeated,
                                          const std::function<void(Record&)>& each) {
  auto read = parse_text(
      text, true, [&](TextReader& reader, bool&) { return reader.record_each(layout, each); }, repeated);
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

RecordResult<std::map<std::string, std::string>> parse_text_map(std::string_view text) {
  return parse_text(text, std::map<std::string, std::string>(),
                    [](TextReader& reader, std::map<std::string, std::string>& out) { return reader.text_map(out); });
}

RecordResult<Record> read_record(const nlohmann::json& value, const RecordSpec& layout) {
  return read_value(value, layout);
}

RecordResult<Record> read_record(const nlohmann::ordered_json& value, const RecordSpec& layout) {
  return read_value(value, layout);
}

RecordResult<std::vector<Record>> read_record_list(const nlohmann::json& value, const RecordSpec& layout) {
  return read_value_list(value, layout);
}

RecordResult<std::vector<Record>> read_record_list(const nlohmann::ordered_json& value, const RecordSpec& layout) {
  return read_value_list(value, layout);
}

}  // namespace kova::support
