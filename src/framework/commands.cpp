// The framework's own page commands as one table of rows, assembled from the rows of each set, with the decoding of
// their arguments; and the rows of the event, opener, app, path and os sets.
#include "framework/application_impl.hpp"
#include "framework/bridge_script.hpp"
#include "framework/os_info.hpp"

#include <unordered_map>

namespace kova::framework {

namespace {

constexpr auto AppPages = FrameworkHolders::AppPages;
constexpr auto BuiltInPages = FrameworkHolders::BuiltInPages;

// Positions and sizes are screen pixels, so any integer a page means fits in 32 bits.
constexpr IntegerRange kPixelRange{INT32_MIN, INT32_MAX};
// Resource ids use the whole unsigned 64-bit range, so they are read back as uint64_t and not
// through the signed integer getter.
constexpr IntegerRange kRidRange{0, UINT64_MAX};

// What one ArgKind demands of a value. At most one of `fits` and `range` is set; with neither,
// misfit accepts whatever the page sent.
struct KindRule {
  bool optional;
  const char* expected;
  bool (*fits)(const Json&);  // none: any value, or an integer of `range`
  std::optional<IntegerRange> range;
};

// Maps a kind to its rule. The lambdas capture nothing, which is what lets them convert to the
// plain function pointer in KindRule.
KindRule rule_of(ArgKind kind) {
  auto text = [](const Json& v) { return v.is_string(); };
  auto flag = [](const Json& v) { return v.is_boolean(); };
  auto array = [](const Json& v) { return v.is_array(); };
  switch (kind) {
    case ArgKind::Text: return {false, "a string", text, {}};
    case ArgKind::OptionalText: return {true, "a string", text, {}};
    case ArgKind::Flag: return {false, "a boolean", flag, {}};
    case ArgKind::OptionalFlag: return {true, "a boolean", flag, {}};
    case ArgKind::Integer: return {false, "an integer", nullptr, kPixelRange};
    case ArgKind::OptionalInteger: return {true, "an integer", nullptr, kPixelRange};
    case ArgKind::Rid: return {false, "a resource id", nullptr, kRidRange};
    case ArgKind::OptionalRid: return {true, "a resource id", nullptr, kRidRange};
    case ArgKind::Texts: return {false, "an array of strings", array, {}};
    case ArgKind::Array: return {false, "an array", array, {}};
    case ArgKind::Value: return {true, "", nullptr, {}};
  }
  // Reached only by a value outside the enumerators above; it is treated like Value and accepts
  // anything.
  return {true, "", nullptr, {}};
}

// Why `value` does not fit `kind`; none when it does. `value` is null for an absent key; an optional one may also
// be null.
std::optional<std::string> misfit(ArgKind kind, const Json* value) {
  const KindRule rule = rule_of(kind);
  // An optional key passes when it is absent or null. A required key holding null goes on to the
  // type test, so for Text the answer is "expected a string" and not "missing required key".
  if ((!rule.fits && !rule.range) || (rule.optional && (!value || value->is_null()))) return std::nullopt;
  if (!value) return "missing required key";
  if (rule.range) {
    // Integer kinds have no `fits` function, so this branch must return before the call through
    // that pointer below.
    if (integer_within(*value, *rule.range)) return std::nullopt;
    return integer_range_text(rule.expected, *rule.range, *value);
  }
  if (!rule.fits(*value)) return std::string("expected ") + rule.expected + ", got " + json_type_name(*value);
  // The value is known to be an array here, so the loop sees its elements. An empty array passes,
  // and the first element that is not a string is the one reported.
  if (kind == ArgKind::Texts)
    for (const auto& item : *value)
      if (!item.is_string()) return "expected an array of strings, found " + json_type_name(item);
  return std::nullopt;
}

// One shared null that FrameworkArgs::value can return by reference when a key is absent; a
// temporary would leave the caller with a dangling reference.
const Json& null_json() {
  static const Json null;
  return null;
}

// Turns a path helper's result into a command's outcome: the value as JSON, or the helper's error
// text unchanged.
template <typename T>
FrameworkOutcome value_or_error(const std::expected<T, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return answer_value(Json(*result));
}

// Asks the application's hook anew on each call, and fills in the framework's own cache directory
// only when the hook is unset or left that folder empty.
AppFolders folders_of(const Application::Impl& impl) {
  AppFolders folders = impl.app_folders ? impl.app_folders() : AppFolders{};
  if (folders.cache.empty()) folders.cache = impl.cache_dir;
  return folders;
}

// Reads the version from the WebKit library loaded at run time, not from the headers the program
// was built with.
std::string webkit_version() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace

// Works byte by byte on ASCII ranges, independent of the locale, so each byte of a non-ASCII UTF-8
// letter is refused. "tab:open/1" passes; "tab.open" fails on the dot.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

// The characters listed here repeat the test in is_valid_event_name, so the two must change
// together.
std::string invalid_event_name_text(std::string_view name) {
  return "Invalid event name " + json_text(name) +
         ": an event name holds only letters, digits, \"-\", \"/\", \":\" and \"_\"";
}

// Absent and null both give none. The type is not tested here: this getter and the ones below rely
// on check_framework_args having accepted the arguments under a rule of the matching kind.
std::optional<std::string> FrameworkArgs::optional_text(std::string_view key) const {
  const Json& v = value(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<bool> FrameworkArgs::optional_flag(std::string_view key) const {
  const Json& v = value(key);
  if (v.is_null()) return std::nullopt;
  return v.get<bool>();
}

std::optional<std::int64_t> FrameworkArgs::optional_integer(std::string_view key) const {
  const Json& v = value(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::int64_t>();
}

std::optional<std::uint64_t> FrameworkArgs::optional_rid(std::string_view key) const {
  const Json& v = value(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::uint64_t>();
}

// Moves the string out of the arguments instead of copying it, so a key can be taken only once;
// reading it afterwards gives no dependable text. An absent key gives an empty string, and a
// present one must hold a string.
std::string FrameworkArgs::take_text(std::string_view key) {
  auto it = args_.find(key);
  return it == args_.end() ? std::string() : std::move(it->template get_ref<std::string&>());
}

// The other optional getters read through here. The reference points into the arguments or at the
// shared null, so it must not outlive this object.
const Json& FrameworkArgs::value(std::string_view key) const {
  if (!args_.is_object()) return null_json();
  auto it = args_.find(key);
  return it == args_.end() ? null_json() : *it;
}

std::expected<void, std::string> check_framework_args(std::string_view command, const std::vector<ArgRule>& rules,
                                                      const Json& args) {
  if (!args.is_object()) return std::unexpected(invalid_arguments_text(command, "expected an object, got " + json_type_name(args)));
  // Stops at the first rule that fails, in the order the row lists them. Keys without a rule are
  // not looked at, so extra ones do no harm.
  for (const auto& rule : rules) {
    auto it = args.find(rule.key);
    if (auto why = misfit(rule.kind, it == args.end() ? nullptr : &*it))
      return std::unexpected(invalid_argument_text(command, rule.key, *why));
  }
  return {};
}

// Each row gives the command's name, the pages that hold it, the rules for its arguments and the
// handler. A handler reads its arguments without testing types, so a key it reads needs a rule of
// the matching kind in the same row.
std::vector<FrameworkCommand> event_and_app_commands() {
  using K = ArgKind;
  std::vector<FrameworkCommand> rows = {
      {kListenCommand, AppPages, {{"event", K::Text}, {"id", K::Rid}},
       [](FrameworkCall& c) -> FrameworkOutcome {
         const std::string event = c.args.text("event");
         if (!is_valid_event_name(event)) return std::unexpected(invalid_event_name_text(event));
         // The first listener of an event creates its entry; unlisten removes the entry again with
         // the last id.
         c.document.listens[event].insert(c.args.rid("id"));
         return answer_done();
       }},
      {kUnlistenCommand, AppPages, {{"event", K::Text}, {"id", K::Rid}},
       [](FrameworkCall& c) -> FrameworkOutcome {
         const std::string event = c.args.text("event");
         if (!is_valid_event_name(event)) return std::unexpected(invalid_event_name_text(event));
         // Uses find, because operator[] would create an entry for an event nobody listens to.
         // Unlistening such an event still answers done.
         if (auto it = c.document.listens.find(event); it != c.document.listens.end()) {
           it->second.erase(c.args.rid("id"));
           if (it->second.empty()) c.document.listens.erase(it);
         }
         return answer_done();
       }},
      {kEmitCommand, AppPages, {{"event", K::Text}, {"payload", K::Value}},
       [](FrameworkCall& c) -> FrameworkOutcome {
         const std::string event = c.args.text("event");
         if (!is_valid_event_name(event)) return std::unexpected(invalid_event_name_text(event));
         // A page that sent no payload emits null, since the Value kind accepts an absent key.
         c.impl.owner->emit(event, c.args.value("payload"));
         return answer_done();
       }},
      {kEmitToCommand, AppPages, {{"target", K::Text}, {"event", K::Text}, {"payload", K::Value}},
       [](FrameworkCall& c) -> FrameworkOutcome {
         const std::string event = c.args.text("event");
         if (!is_valid_event_name(event)) return std::unexpected(invalid_event_name_text(event));
         // The target goes on as the page wrote it; only the event name is checked here.
         c.impl.owner->emit_to(c.args.text("target"), event, c.args.value("payload"));
         return answer_done();
       }},
      {kStartDraggingCommand, AppPages, {},
       [](FrameworkCall& c) -> FrameworkOutcome {
         // The window is the caller's own, taken from the call and not from an argument, so a page
         // cannot name another window to drag.
         if (auto started = c.impl.owner->start_drag(c.caller.ref.window_label); !started)
           return std::unexpected(started.error());
         return answer_done();
       }},
      {kOpenUrlCommand, AppPages, {{"url", K::Text}},
       [](FrameworkCall& c) -> FrameworkOutcome {
         // The application decides what may be opened; without its opener nothing is.
         if (!c.impl.url_opener) return std::unexpected(command_not_found_text(c.command));
         if (auto opened = c.impl.url_opener(c.args.text("url")); !opened) return std::unexpected(opened.error());
         return answer_done();
       }},

      {"kova:app|name", AppPages, {}, [](FrameworkCall& c) { return answer_value(c.impl.context.name); }},
      {"kova:app|version", AppPages, {}, [](FrameworkCall& c) { return answer_value(c.impl.context.version); }},
      {"kova:app|identifier", AppPages, {}, [](FrameworkCall& c) { return answer_value(c.impl.context.identifier); }},
      {"kova:app|framework_version", AppPages, {}, [](FrameworkCall&) { return answer_value(webkit_version()); }},

      {"kova:path|resolve_directory", AppPages, {{"directory", K::Text}},
       [](FrameworkCall& c) { return value_or_error(resolve_directory(c.args.text("directory"), folders_of(c.impl))); }},
      {"kova:path|join", AppPages, {{"paths", K::Texts}},
       [](FrameworkCall& c) { return answer_value(path_join(c.args.texts("paths"))); }},
      {"kova:path|normalize", AppPages, {{"path", K::Text}},
       [](FrameworkCall& c) { return answer_value(path_normalize(c.args.text("path"))); }},
      {"kova:path|dirname", AppPages, {{"path", K::Text}},
       [](FrameworkCall& c) { return answer_value(path_dirname(c.args.text("path"))); }},
      {"kova:path|basename", AppPages, {{"path", K::Text}, {"ext", K::OptionalText}},
       [](FrameworkCall& c) {
         // Kept in a local because the string_view passed below points into it; a temporary inside
         // the conditional would be gone before path_basename reads it.
         const auto ext = c.args.optional_text("ext");
         return answer_value(path_basename(c.args.text("path"), ext ? std::optional<std::string_view>(*ext) : std::nullopt));
       }},
      {"kova:path|extname", AppPages, {{"path", K::Text}},
       [](FrameworkCall& c) { return value_or_error(path_extname(c.args.text("path"))); }},
      {"kova:path|is_absolute", AppPages, {{"path", K::Text}},
       [](FrameworkCall& c) { return answer_value(path_is_absolute(c.args.text("path"))); }},

      {"kova:os|platform", BuiltInPages, {}, [](FrameworkCall&) { return answer_value("linux"); }},
      {"kova:os|family", BuiltInPages, {}, [](FrameworkCall&) { return answer_value("unix"); }},
      {"kova:os|type", BuiltInPages, {}, [](FrameworkCall&) { return answer_value(os_info().type); }},
      {"kova:os|version", BuiltInPages, {}, [](FrameworkCall&) { return answer_value(os_info().version); }},
      {"kova:os|arch", BuiltInPages, {}, [](FrameworkCall&) { return answer_value(os_info().arch); }},
      {"kova:os|locale", BuiltInPages, {},
       [](FrameworkCall&) {
         // A system without a known locale answers JSON null; both arms are written as Json so
         // that the conditional has one type.
         auto locale = os_info().locale;
         return answer_value(locale ? Json(*locale) : Json(nullptr));
       }},
      {"kova:os|hostname", BuiltInPages, {}, [](FrameworkCall&) { return answer_value(os_info().hostname); }},
      {"kova:os|exe_extension", BuiltInPages, {}, [](FrameworkCall&) { return answer_value(""); }},
      {"kova:os|eol", BuiltInPages, {}, [](FrameworkCall&) { return answer_value("\n"); }},
  };
  return rows;
}

// Built on the first call and not changed afterwards, so references and pointers to its rows stay
// valid. find_framework_command depends on that.
const std::vector<FrameworkCommand>& framework_command_table() {
  static const std::vector<FrameworkCommand> table = [] {
    std::vector<FrameworkCommand> all;
    // The sets are taken by value because elements of an initializer list are const: moving rows
    // out needs a copy of each set that may be changed.
    for (auto rows : {event_and_app_commands(), page_object_commands(), window_commands(), dialog_commands()})
      for (auto& row : rows) all.push_back(std::move(row));
    return all;
  }();
  return table;
}

const FrameworkCommand* find_framework_command(std::string_view name) {
  // The keys view the names stored in the table's rows and the values point at those rows, so the
  // index copies neither. If two rows had the same name, emplace would keep the earlier one.
  static const auto index = [] {
    std::unordered_map<std::string_view, const FrameworkCommand*> map;
    for (const auto& row : framework_command_table()) map.emplace(row.name, &row);
    return map;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// Lists the names in table order with the pages that hold each, so a row added to any set shows up
// here without further work.
std::vector<FrameworkCommandName> framework_command_names() {
  std::vector<FrameworkCommandName> names;
  for (const auto& row : framework_command_table()) names.push_back({row.name, row.holders});
  return names;
}

}  // namespace kova::framework
