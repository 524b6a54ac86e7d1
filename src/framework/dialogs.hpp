#pragma once
// Native dialogs shown over the application's windows.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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

}  // namespace kova::framework
