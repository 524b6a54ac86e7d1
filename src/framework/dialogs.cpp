#include "framework/dialogs.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace kova::framework {
namespace {

struct PendingFolderDialog {
  std::function<void(FolderDialogAnswer)> on_answer;
};

FolderDialogAnswer answer_of(GtkFileChooser* chooser, int response) {
  FolderDialogAnswer answer;
  if (response != GTK_RESPONSE_ACCEPT) return answer;
  GFile* file = gtk_file_chooser_get_file(chooser);
  if (!file) return answer;
  if (char* path = g_file_get_path(file)) {
    answer.path = std::filesystem::path(path);
    g_free(path);
  } else {
    char* uri = g_file_get_uri(file);
    GError* error = nullptr;
    char* converted = g_filename_from_uri(uri, nullptr, &error);
    if (converted) {
      answer.path = std::filesystem::path(converted);
      g_free(converted);
    } else {
      answer.not_local_error = error ? error->message : "the location has no local path";
      g_clear_error(&error);
    }
    g_free(uri);
  }
  g_object_unref(file);
  return answer;
}

void on_folder_response(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* pending = static_cast<PendingFolderDialog*>(data);
  auto on_answer = std::move(pending->on_answer);
  pending->on_answer = nullptr;
  FolderDialogAnswer answer = answer_of(GTK_FILE_CHOOSER(dialog), response);
  // The emission holds its own reference, so the dialog outlives this handler.
  g_object_unref(dialog);
  if (on_answer) on_answer(std::move(answer));
}

void drop_pending(gpointer data, GClosure*) { delete static_cast<PendingFolderDialog*>(data); }

}  // namespace

void show_folder_dialog(Application& app, const std::string& title, std::function<void(FolderDialogAnswer)> on_answer) {
  GtkWindow* parent = static_cast<GtkWindow*>(app.native_window("main"));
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

}  // namespace kova::framework
