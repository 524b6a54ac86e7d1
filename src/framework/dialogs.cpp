/*
 * Asks the user for files, folders or an answer, in two ways. File and folder choosers are native
 * GTK dialogs: show_file_chooser returns once the dialog is shown, and on_chooser_response later
 * reads the choice and runs the callback. Questions and messages run an external dialog program
 * instead, and ask_yes_no and show_message hold the calling thread until it exits or the time
 * limit ends the wait.
 */
#include "framework/dialogs.hpp"

#include "framework/gref.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <vector>

#include "support/process.hpp"
#include "support/unicode.hpp"

namespace kova::framework {
namespace {

// Data of one chooser's response handler, owned by the signal connection and freed by
// drop_pending. An empty `on_answer` marks a chooser that has already answered.
struct PendingChooser {
  bool multiple = false;
  std::function<void(FileChooserAnswer)> on_answer;
};

// A chosen file's local path, through its URI when the chooser gave no path of its own.
std::expected<std::filesystem::path, std::string> local_path_of(GFile* file) {
  if (GCharPtr path{g_file_get_path(file)}) return std::filesystem::path(path.get());
  GCharPtr uri{g_file_get_uri(file)};
  GErrorSlot error;
  if (GCharPtr converted{g_filename_from_uri(uri.get(), nullptr, error.out())})
    return std::filesystem::path(converted.get());
  return std::unexpected(error.message("the location has no local path"));
}

// None means the user cancelled or chose nothing; an error means a chosen location has no local
// path. One such file fails the whole answer, so the caller does not get a partial list.
FileChooserAnswer answer_of(GtkFileChooser* chooser, int response, bool multiple) {
  if (response != GTK_RESPONSE_ACCEPT) return std::optional<std::vector<std::filesystem::path>>{};
  std::vector<std::filesystem::path> paths;
  auto add = [&](GFile* file) -> std::expected<void, std::string> {
    auto path = local_path_of(file);
    if (!path) return std::unexpected(path.error());
    paths.push_back(std::move(*path));
    return {};
  };
  if (multiple) {
    GOwned<GSList, g_slist_free> files{gtk_file_chooser_get_files(chooser)};
    std::expected<void, std::string> added;
    for (GSList* it = files.get(); it; it = it->next) {
      auto file = GRef<GFile>::adopt(static_cast<GFile*>(it->data));  // the list's references are ours
      // The loop goes on after a failure so that the remaining files are still adopted and
      // released; `added` keeps the first error.
      if (added) added = add(file.get());
    }
    if (!added) return std::unexpected(added.error());
  } else if (auto file = GRef<GFile>::adopt(gtk_file_chooser_get_file(chooser))) {
    if (auto added = add(file.get()); !added) return std::unexpected(added.error());
  }
  // An accepted answer therefore holds at least one path, which show_folder_dialog relies on when
  // it takes the front.
  if (paths.empty()) return std::optional<std::vector<std::filesystem::path>>{};
  return std::optional<std::vector<std::filesystem::path>>(std::move(paths));
}

void on_chooser_response(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* pending = static_cast<PendingChooser*>(data);
  // The first answer counts, and the reference it gave back was the only one.
  if (!pending->on_answer) return;
  // Moved out and cleared before anything else runs. A moved-from std::function need not be empty,
  // so the explicit null is what makes a second response return early instead of dropping the
  // dialog's reference twice.
  auto on_answer = std::move(pending->on_answer);
  pending->on_answer = nullptr;
  FileChooserAnswer answer = answer_of(GTK_FILE_CHOOSER(dialog), response, pending->multiple);
  // Ours since it was shown; the emission holds its own reference, so the dialog outlives this handler.
  GRef<GtkNativeDialog>::adopt(dialog);
  if (on_answer) on_answer(std::move(answer));
}

void drop_pending(gpointer data, GClosure*) { delete static_cast<PendingChooser*>(data); }

GtkFileChooserAction action_of(FileChooserOptions::Mode mode) {
  switch (mode) {
    case FileChooserOptions::Mode::Open: return GTK_FILE_CHOOSER_ACTION_OPEN;
    case FileChooserOptions::Mode::OpenFolder: return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case FileChooserOptions::Mode::Save: return GTK_FILE_CHOOSER_ACTION_SAVE;
  }
  return GTK_FILE_CHOOSER_ACTION_OPEN;
}

void start_where_asked(GtkFileChooser* chooser, const FileChooserOptions& options) {
  if (!options.default_path) return;
  const std::filesystem::path& path = *options.default_path;
  std::error_code ec;
  // The error_code overload gives false for a path that is missing or unreadable instead of
  // throwing.
  if (std::filesystem::is_directory(path, ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
  } else if (options.mode == FileChooserOptions::Mode::Save) {
    // For saving, the file need not exist yet, so folder and name are set apart: "/data/new.txt"
    // opens "/data" with "new.txt" filled in. A bare "new.txt" sets only the name and leaves the
    // folder to GTK.
    if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  } else {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
}

// Runs a dialog program by argv and gives its exit status; the error says why no answer came.
std::expected<int, std::string> run_dialog_program(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds limit) {
  auto result = support::run_process(argv, {}, limit, 64 << 10);
  // This error means the program gave no result at all; a program that ran and failed is handled
  // below.
  if (!result) return std::unexpected(result.error());
  // Status 0 and 1 are answers; anything else means the dialog was never answered.
  if (result->exit_code == 0 || result->exit_code == 1) return *result->exit_code;
  // Joins why the run failed with what the program wrote to its error output, if anything: "no
  // answer in time", or "no answer in time: " and that text.
  const std::string reason = result->timed_out ? std::string("no answer in time")
                                               : support::describe_wait_status(result->wait_status);
  const std::string err = support::lossy_utf8(result->err);
  const std::string_view said = support::trim(err);
  return std::unexpected(said.empty() ? reason : reason + ": " + std::string(said));
}

}  // namespace

void show_file_chooser(void* parent_window, const FileChooserOptions& options,
                       std::function<void(FileChooserAnswer)> on_answer) {
  GtkWindow* parent = static_cast<GtkWindow*>(parent_window);
  const bool save = options.mode == FileChooserOptions::Mode::Save;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(options.title.c_str(), parent, action_of(options.mode),
                                                             save ? "_Save" : nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // A save names a single target, so a request for multiple files is ignored in that mode.
  const bool multiple = options.multiple && !save;
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const auto& filter : options.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    // Extensions come without the dot: "png" becomes the pattern "*.png".
    for (const auto& extension : filter.extensions) gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
  start_where_asked(chooser, options);
  // The handler's data goes with the dialog: a dialog disposed before it answered drops the callback unanswered.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_chooser_response),
                        new PendingChooser{multiple, std::move(on_answer)}, drop_pending, GConnectFlags(0));
  // The connection is tied to the dialog as well, so if the dialog goes first, closing the parent
  // later does not reach a freed object.
  if (parent) {
    // A chooser whose window is gone can no longer be answered; destroying it ends the wait.
    g_signal_connect_object(parent, "destroy", G_CALLBACK(gtk_native_dialog_destroy), dialog, G_CONNECT_SWAPPED);
  }
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Wraps show_file_chooser and turns its three outcomes into one struct: an error fills
// `not_local_error`, a choice fills `path`, and a cancelled dialog sets neither.
void show_folder_dialog(void* parent_window, const std::string& title,
                        std::function<void(FolderDialogAnswer)> on_answer) {
  FileChooserOptions options;
  options.mode = FileChooserOptions::Mode::OpenFolder;
  options.title = title;
  show_file_chooser(parent_window, options, [on_answer = std::move(on_answer)](FileChooserAnswer answer) {
    FolderDialogAnswer folder;
    if (!answer) {
      folder.not_local_error = answer.error();
    } else if (*answer) {
      folder.path = (*answer)->front();
    }
    on_answer(std::move(folder));
  });
}

std::expected<bool, std::string> ask_yes_no(const std::string& title, const std::string& text,
                                            const std::string& program, std::chrono::milliseconds limit) {
  // Title and text are each joined to their option in one argument, so a text that starts with
  // "--" is not read as an option of its own. "--no-markup" has characters such as "<" and "&"
  // shown as written.
  const std::vector<std::string> argv = {program,         "--question",    "--icon-name=dialog-warning",
                                         "--title=" + title, "--text=" + text, "--no-markup"};
  auto status = run_dialog_program(argv, limit);
  if (!status) return std::unexpected(status.error());
  // Status 1 is the answer No (or the dialog closed).
  return *status == 0;
}

std::expected<std::string, std::string> show_message(const std::string& title, const std::string& text, MessageKind kind,
                                                     MessageButtons buttons, const std::string& program,
                                                     std::chrono::milliseconds limit) {
  // Both arrays are indexed by the numeric value of MessageKind, so their order and length must
  // follow that enum.
  static const char* const kinds[] = {"info", "warning", "error"};
  static const char* const icons[] = {"dialog-information", "dialog-warning", "dialog-error"};
  const auto index = static_cast<std::size_t>(kind);
  std::vector<std::string> argv = {program};
  // A lone OK button uses the program's own dialog for the kind, such as "--warning". Two buttons
  // need "--question", which has no kind, so the icon carries it.
  if (buttons == MessageButtons::Ok) {
    argv.push_back(std::string("--") + kinds[index]);
  } else {
    argv.push_back("--question");
    argv.push_back(std::string("--icon-name=") + icons[index]);
    if (buttons == MessageButtons::OkCancel) {
      argv.push_back("--ok-label=OK");
      argv.push_back("--cancel-label=Cancel");
    }
  }
  argv.push_back("--title=" + title);
  argv.push_back("--text=" + text);
  argv.push_back("--no-markup");
  auto status = run_dialog_program(argv, limit);
  if (!status) return std::unexpected(status.error());
  const bool first = *status == 0;
  // With only an OK button, closing the dialog (status 1) also counts as "ok"; in the other two
  // layouts it counts as the second button.
  switch (buttons) {
    case MessageButtons::Ok: return std::string("ok");
    case MessageButtons::OkCancel: return std::string(first ? "ok" : "cancel");
    case MessageButtons::YesNo: return std::string(first ? "yes" : "no");
  }
  return std::string("ok");
}

}  // namespace kova::framework
