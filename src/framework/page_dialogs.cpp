// The dialog set of the framework's own page commands, for the built-in pages: a message with its buttons, and the
// native open and save choosers. The message dialog blocks the thread it runs on, so it runs as a task; the
// choosers answer on the main thread when the user does.
#include "framework/application_impl.hpp"
#include "framework/tasks.hpp"

namespace kova::framework {

namespace {

constexpr auto BuiltInPages = FrameworkHolders::BuiltInPages;
using K = ArgKind;

// Matches an optional text argument against a fixed table of names. An absent argument gives the
// fallback, while a given text that matches no name is an error, so a misspelt choice is never
// silently replaced by the default. The comparison is exact, case included.
template <typename T>
std::expected<T, std::string> choice_of(FrameworkCall& c, std::string_view key,
                                         std::initializer_list<std::pair<std::string_view, T>> choices, T fallback) {
  const auto given = c.args.optional_text(key);
  if (!given) return fallback;
  for (const auto& [name, value] : choices)
    if (*given == name) return value;
  // The error lists the accepted names in table order: for the message kinds it ends in expected
  // one of "info", "warning", "error".
  std::string known;
  for (const auto& [name, value] : choices) known += (known.empty() ? "\"" : ", \"") + std::string(name) + "\"";
  return std::unexpected(invalid_argument_text(c.command, key, "expected one of " + known));
}

// Reads the page's "filters" into native ones. A null value gives an empty list; a single
// malformed entry refuses the whole list, so no chooser opens with part of its filters.
std::expected<std::vector<FileFilter>, std::string> filters_of(FrameworkCall& c) {
  const Json& given = c.args.value("filters");
  std::vector<FileFilter> filters;
  if (given.is_null()) return filters;
  auto bad = [&] {
    return std::unexpected(
        invalid_argument_text(c.command, "filters", "expected an array of {name, extensions} with text values"));
  };
  if (!given.is_array()) return bad();
  for (const auto& entry : given) {
    // The contains checks must stay ahead of the lookups: entry is const, so indexing it cannot
    // create a missing key.
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() || !entry.contains("extensions") ||
        !entry["extensions"].is_array())
      return bad();
    FileFilter filter{entry["name"].get<std::string>(), {}};
    for (const auto& extension : entry["extensions"]) {
      if (!extension.is_string()) return bad();
      std::string text = extension.get<std::string>();
      // "*.png", ".png" and "png" all mean the same extension.
      if (text.starts_with("*.")) text.erase(0, 2);
      // Runs after the "*." step, so at most one more dot goes: "*.tar.gz" becomes "tar.gz", and
      // "*" alone stays as it is.
      if (text.starts_with(".")) text.erase(0, 1);
      // An extension with nothing left, such as "*." or ".", is dropped, but its filter is kept
      // even when no extension remains.
      if (!text.empty()) filter.extensions.push_back(std::move(text));
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

// Shared by the open and save commands. Arguments are checked before the chooser is shown, so a
// bad filter is answered at once.
FrameworkOutcome choose(FrameworkCall& c, FileChooserOptions::Mode mode) {
  FileChooserOptions options;
  options.mode = mode;
  options.title = c.args.optional_text("title").value_or(mode == FileChooserOptions::Mode::Save ? "Save" : "Open");
  options.multiple = c.args.optional_flag("multiple").value_or(false);
  auto filters = filters_of(c);
  if (!filters) return std::unexpected(filters.error());
  options.filters = std::move(*filters);
  if (auto path = c.args.optional_text("defaultPath")) options.default_path = std::filesystem::path(*path);
  // Fixes the shape of the answer: with many set the page gets an array even for one path,
  // otherwise a plain string. Saving always answers with a single path.
  const bool many = options.multiple && mode != FileChooserOptions::Mode::Save;
  // The callback outlives this call, so it holds its own copy of the responder and must not
  // capture c.
  show_file_chooser(c.caller.window, options, [responder = c.responder, many](FileChooserAnswer answer) {
    if (!answer) return responder->reject("Failed to read the chosen location: " + answer.error());
    // The outer layer of the answer is failure, the inner one is absence: a chooser that ends
    // without a choice resolves to null rather than rejecting.
    if (!*answer) return responder->resolve(nullptr);
    if (!many) return responder->resolve((*answer)->front().string());
    Json paths = Json::array();
    for (const auto& path : **answer) paths.push_back(path.string());
    responder->resolve(paths);
  });
  return answer_later();
}

}  // namespace

std::vector<FrameworkCommand> dialog_commands() {
  return {
      {"kova:dialog|message",
       BuiltInPages,
       {{"message", K::Text}, {"title", K::OptionalText}, {"kind", K::OptionalText}, {"buttons", K::OptionalText}},
       [](FrameworkCall& c) -> FrameworkOutcome {
         // Kind and buttons are both resolved before the task is spawned, so an unknown name is
         // refused without any dialog appearing.
         auto kind = choice_of<MessageKind>(
             c, "kind", {{"info", MessageKind::Info}, {"warning", MessageKind::Warning}, {"error", MessageKind::Error}},
             MessageKind::Info);
         if (!kind) return std::unexpected(kind.error());
         auto buttons = choice_of<MessageButtons>(c, "buttons",
                                                  {{"ok", MessageButtons::Ok},
                                                   {"ok_cancel", MessageButtons::OkCancel},
                                                   {"yes_no", MessageButtons::YesNo}},
                                                  MessageButtons::Ok);
         if (!buttons) return std::unexpected(buttons.error());
         // Everything the task needs is copied out of c here, since the handler returns while the
         // dialog is still open. Without a title, the dialog carries the name from the
         // application's context.
         TaskRuntime::global().spawn([responder = c.responder, title = c.args.optional_text("title").value_or(c.impl.context.name),
                                      text = c.args.text("message"), kind = *kind, buttons = *buttons] {
           auto chosen = show_message(title, text, kind, buttons);
           if (!chosen) return responder->reject("Failed to show the message: " + chosen.error());
           responder->resolve(*chosen);
         });
         return answer_later();
       }},
      {"kova:dialog|open",
       BuiltInPages,
       {{"title", K::OptionalText},
        {"directory", K::OptionalFlag},
        {"multiple", K::OptionalFlag},
        {"filters", K::Value},
        {"defaultPath", K::OptionalText}},
       [](FrameworkCall& c) {
         // A true "directory" picks folders; absent or false picks files. "multiple" applies to
         // either.
         return choose(c, c.args.optional_flag("directory").value_or(false) ? FileChooserOptions::Mode::OpenFolder
                                                                             : FileChooserOptions::Mode::Open);
       }},
      {"kova:dialog|save",
       BuiltInPages,
       {{"title", K::OptionalText}, {"filters", K::Value}, {"defaultPath", K::OptionalText}},
       [](FrameworkCall& c) { return choose(c, FileChooserOptions::Mode::Save); }},
  };
}

}  // namespace kova::framework
