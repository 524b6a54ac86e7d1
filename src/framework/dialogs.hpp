#pragma once
// Native dialogs shown over the application's windows.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kova::framework {

// What the folder chooser answered: a local folder, a location that is no local path, or neither (cancelled).
struct FolderDialogAnswer {
  std::optional<std::filesystem::path> path;
  std::optional<std::string> not_local_error;  // why the chosen location has no local path
};

// Shows the toolkit's native folder chooser (portal-aware) with `title` over `parent_window` (a GtkWindow, or
// null). Main thread only; returns at once. `on_answer` runs once on the main thread when the user answers; when the
// dialog goes away without an answer, `on_answer` is dropped without being called, so a caller that waits on it
// learns that no answer will come.
void show_folder_dialog(void* parent_window, const std::string& title,
                        std::function<void(FolderDialogAnswer)> on_answer);

// How long a Yes/No question waits for the user before it counts as unanswered.
inline constexpr std::chrono::hours kQuestionLimit{24};

// Asks a Yes/No question in a warning dialog of the desktop's `program` (zenity), run by argv on the calling thread,
// which it blocks until the user answers: never call it on the main thread. The text is shown as written, never as
// markup. True only for Yes, false for No or a closed dialog; the error says why no answer came (the program could
// not be started, failed, or `limit` passed).
std::expected<bool, std::string> ask_yes_no(const std::string& title, const std::string& text,
                                            const std::string& program = "zenity",
                                            std::chrono::milliseconds limit = kQuestionLimit);

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };

// Shows a message in a dialog of `program` the way ask_yes_no does, blocking the calling thread until the user
// answers (never call it on the main thread). The button chosen: "ok", "cancel", "yes" or "no"; closing the dialog
// counts as "cancel" or "no", and as "ok" where that is the only button.
std::expected<std::string, std::string> show_message(const std::string& title, const std::string& text, MessageKind kind,
                                                     MessageButtons buttons, const std::string& program = "zenity",
                                                     std::chrono::milliseconds limit = kQuestionLimit);

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileChooserOptions {
  enum class Mode { Open, OpenFolder, Save };
  Mode mode = Mode::Open;
  std::string title;
  bool multiple = false;  // Open and OpenFolder only
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> default_path;  // a folder to start in, or a file to start on
};

// The local paths chosen (more than one only for a multiple choice), none when the user cancelled, or why a chosen
// location has no local path.
using FileChooserAnswer = std::expected<std::optional<std::vector<std::filesystem::path>>, std::string>;

// Shows the toolkit's native file chooser over `parent_window`, as show_folder_dialog does: main thread only, returns
// at once; `on_answer` runs once on the main thread, or is dropped uncalled when the dialog goes without an answer.
void show_file_chooser(void* parent_window, const FileChooserOptions& options,
                       std::function<void(FileChooserAnswer)> on_answer);

}  // namespace kova::framework
