#include "framework/dialogs.hpp"

#include "framework/gref.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <vector>

#include "support/process.hpp"
#include "support/unicode.hpp"

namespace kova::framework {
namespace {

struct PendingFolderDialog {
  std::function<void(FolderDialogAnswer)> on_answer;
};

FolderDialogAnswer answer_of(GtkFileChooser* chooser, int response) {
  FolderDialogAnswer answer;
  if (response != GTK_RESPONSE_ACCEPT) return answer;
  GRef<GFile> file = GRef<GFile>::adopt(gtk_file_chooser_get_file(chooser));
  if (!file) return answer;
  if (GCharPtr path{g_file_get_path(file.get())}) {
    answer.path = std::filesystem::path(path.get());
    return answer;
  }
  GCharPtr uri{g_file_get_uri(file.get())};
  GErrorSlot error;
  if (GCharPtr converted{g_filename_from_uri(uri.get(), nullptr, error.out())}) {
    answer.path = std::filesystem::path(converted.get());
  } else {
    answer.not_local_error = error.message("the location has no local path");
  }
  return answer;
}

void on_folder_response(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* pending = static_cast<PendingFolderDialog*>(data);
  auto on_answer = std::move(pending->on_answer);
  pending->on_answer = nullptr;
  FolderDialogAnswer answer = answer_of(GTK_FILE_CHOOSER(dialog), response);
  // Ours since it was shown; the emission holds its own reference, so the dialog outlives this handler.
  GRef<GtkNativeDialog>::adopt(dialog);
  if (on_answer) on_answer(std::move(answer));
}

void drop_pending(gpointer data, GClosure*) { delete static_cast<PendingFolderDialog*>(data); }

}  // namespace

void show_folder_dialog(void* parent_window, const std::string& title,
                        std::function<void(FolderDialogAnswer)> on_answer) {
  GtkWindow* parent = static_cast<GtkWindow*>(parent_window);
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  // The handler's data goes with the dialog: a dialog disposed before it answered drops the callback unanswered.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_folder_response),
                        new PendingFolderDialog{std::move(on_answer)}, drop_pending, GConnectFlags(0));
  if (parent) {
    // A chooser whose window is gone can no longer be answered; destroying it ends the wait.
    g_signal_connect_object(parent, "destroy", G_CALLBACK(gtk_native_dialog_destroy), dialog, G_CONNECT_SWAPPED);
  }
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

std::expected<bool, std::string> ask_yes_no(const std::string& title, const std::string& text,
                                            const std::string& program, std::chrono::milliseconds limit) {
  const std::vector<std::string> argv = {program,         "--question",    "--icon-name=dialog-warning",
                                         "--title=" + title, "--text=" + text, "--no-markup"};
  auto result = support::run_process(argv, {}, limit, 64 << 10);
  if (!result) return std::unexpected(result.error());
  if (result->exit_code == 0) return true;
  // Status 1 is the answer No (or the dialog closed); anything else means the question was never answered.
  if (result->exit_code == 1) return false;
  const std::string reason = result->timed_out ? std::string("no answer in time")
                                               : support::describe_wait_status(result->wait_status);
  const std::string err = support::lossy_utf8(result->err);
  const std::string_view said = support::trim(err);
  return std::unexpected(said.empty() ? reason : reason + ": " + std::string(said));
}

}  // namespace kova::framework
