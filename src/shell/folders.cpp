/*
 * Lets the user choose a folder in the native dialog and packs the regular files below it into an
 * attachment with base64 contents. The dialog runs on the main thread while the asking thread
 * blocks on a future; a shared sender delivers the answer, or an error if the callback is dropped.
 * The walk then goes through the folder recursively, and all levels share one file list and one
 * byte total, so the limits cover the whole tree. Reaching a limit is no failure: the files taken
 * so far are kept and marked as truncated.
 */
#include "shell/folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>

#include "framework/main_thread.hpp"
#include "support/base64.hpp"
#include "support/fs.hpp"
#include "support/unicode.hpp"

namespace kova::shell {
namespace {

using Received = std::expected<framework::FolderDialogAnswer, std::string>;

// The sending half of a one-shot channel: sends at most once, and closes the channel when it goes away unsent.
class FolderAnswerSender {
 public:
  std::future<Received> future() { return promise_.get_future(); }
  void send(framework::FolderDialogAnswer answer) {
    std::lock_guard lock(mutex_);
    // A second set_value on a promise throws, so later answers are dropped here.
    if (sent_) return;
    sent_ = true;
    promise_.set_value(std::move(answer));
  }
  // Destroyed by the last owner, so no other thread can be sending and the lock is not needed.
  ~FolderAnswerSender() {
    if (!sent_) promise_.set_value(std::unexpected(std::string("the dialog closed without sending an answer")));
  }

 private:
  std::mutex mutex_;
  bool sent_ = false;
  std::promise<Received> promise_;
};

std::string errno_text(int err) { return std::strerror(err); }

// Applies to files and folders alike: a plain file named "build" is left out too.
bool skipped_name(const std::string& name) {
  return name.starts_with('.') || name == "dist" || name == "build" || name == "__pycache__" || name == "node_modules";
}

// The path below root when root is a prefix of it component by component, else the whole path.
std::string relative_text(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  // Compares whole components, not characters: the root "/data/doc" is no prefix of
  // "/data/docs/x", while "/data/docs/" and "/data/docs/a/b.txt" leave "a/b.txt".
  for (; r != root.end(); ++r) {
    if (r->empty()) continue;  // the empty last component of a root written with a trailing "/"
    if (p == path.end() || *p != *r) return support::lossy_path_text(path);
    ++p;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return support::lossy_path_text(rest);
}

class FileDescriptor {
 public:
  // Takes ownership of fd. A negative one is accepted, so the result of a failed open can be
  // wrapped first and tested through get().
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Two copies would close the same descriptor twice, and by then its number might belong to
  // another file.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads at most `size` bytes: the part of a file that grows while it is read is never loaded.
std::expected<std::string, std::string> read_at_most(int fd, std::uint64_t size) {
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // One read may deliver less than was asked for, so the loop goes on from where the last one
    // ended. An interrupted call is repeated, and 0 means that the file ended early.
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Cuts off the zero bytes left over when the file shrank after its size was taken.
  bytes.resize(done);
  return bytes;
}

enum class FileStep { Added, Skipped, Truncated };

std::expected<FileStep, std::string> take_file(const std::filesystem::path& root, const std::filesystem::path& path,
                                               const std::string& name, std::uint64_t listed_size,
                                               std::vector<LocalFolderAttachmentFile>& files, std::uint64_t& total,
                                               const AttachmentLimits& limits) {
  // Tested only when another file turns up, so with a limit of 200 a folder of exactly 200 files
  // is not reported as truncated.
  if (files.size() >= limits.max_files) return FileStep::Truncated;
  // Compares with what is left, because adding the sizes could overflow. The subtraction cannot
  // wrap as long as total starts within the limit, since files are added only when they fit. With
  // 52428800 allowed and 50000000 used, 2428800 remain, and a file of 3000000 bytes ends the walk
  // even if later ones are smaller.
  if (listed_size > limits.max_bytes - total) return FileStep::Truncated;
  const auto read_error = [&](int err) {
    return std::unexpected("Failed to read " + support::lossy_path_text(path) + ": " + errno_text(err));
  };
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from waiting for a
  // writer if a named pipe has taken the file's place.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // Replaced by a symbolic link since it was listed: links are never followed.
    if (errno == ELOOP) return FileStep::Skipped;
    return read_error(errno);
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the type and size belong to the very file that is
  // read.
  if (::fstat(fd.get(), &st) != 0) return read_error(errno);
  if (!S_ISREG(st.st_mode)) return FileStep::Skipped;
  // The budget counts the size of the file as opened, which may differ from the listing.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limits.max_bytes - total) return FileStep::Truncated;
  auto content = read_at_most(fd.get(), size);
  if (!content) return std::unexpected("Failed to read " + support::lossy_path_text(path) + ": " + content.error());
  total += size;
  std::string relative = relative_text(root, path);
  for (char& c : relative)
    if (c == '\\') c = '/';
  files.push_back({support::lossy_utf8(name), std::move(relative), support::base64_encode(*content)});
  return FileStep::Added;
}

}  // namespace

FolderDialogFn native_folder_dialog(framework::Host& host) {
  return [&host](const std::string& title, std::function<void(framework::FolderDialogAnswer)> on_answer) {
    // Title and callback are copied into the closure, which may run after the caller's have gone.
    // The host is only referenced and must outlive the returned function.
    host.post_to_main([&host, title, on_answer] { host.show_folder_dialog(title, on_answer); });
  };
}

FolderPicker native_folder_picker(framework::Host& host) {
  return [dialog = native_folder_dialog(host)](const std::string& title) {
    return pick_folder_with_native_dialog(dialog, title);
  };
}

FolderPickResult pick_folder_with_native_dialog(const FolderDialogFn& dialog, const std::string& title) {
  std::fprintf(stderr, "[desktop-folder-picker] opening dialog: %s\n", title.c_str());
  std::future<Received> future;
  if (framework::is_main_thread()) {
    // The dialog answers on the main thread, so waiting here would never end.
    auto closed = std::make_shared<FolderAnswerSender>();
    // The sender is destroyed at the end of this branch, so the future is ready with the "closed"
    // error and no dialog opens.
    future = closed->future();
  } else {
    // std::function needs a copyable callable, hence the shared pointer. After this branch only
    // the callback holds the sender, so dropping the callback ends the wait below.
    auto sender = std::make_shared<FolderAnswerSender>();
    future = sender->future();
    dialog(title, [sender](framework::FolderDialogAnswer answer) {
      std::fprintf(stderr, "[desktop-folder-picker] callback fired; has value = %s\n",
                   answer.path || answer.not_local_error ? "true" : "false");
      sender->send(std::move(answer));
    });
  }
  Received received = future.get();
  if (!received) {
    std::string error = "Folder picker did not return a result: " + received.error();
    std::fprintf(stderr, "[desktop-folder-picker] %s\n", error.c_str());
    return std::unexpected(error);
  }
  if (received->not_local_error) {
    std::string error = "Failed to resolve selected folder path: " + *received->not_local_error;
    std::fprintf(stderr, "[desktop-folder-picker] %s\n", error.c_str());
    return std::unexpected(error);
  }
  if (!received->path) {
    std::fprintf(stderr, "[desktop-folder-picker] dialog closed without selection\n");
    // Cancelling is a success with no path, which callers must tell apart from an error.
    return std::optional<std::filesystem::path>{};
  }
  std::fprintf(stderr, "[desktop-folder-picker] selected path: %s\n",
               support::lossy_path_text(*received->path).c_str());
  return std::optional<std::filesystem::path>(*received->path);
}

std::optional<std::string> path_last_component(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::string last;
  std::size_t start = 0;
  // Runs once more at start == size, so an empty path and a trailing "/" yield an empty part,
  // which is ignored. "/a/b/./" gives "b", while "." and "a/.." end with no name.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    // "." inside a path names nothing new; only a path that is "." alone keeps it.
    if (!part.empty() && (part != "." || last.empty())) last = part;
    start = end + 1;
  }
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

std::string attachment_folder_name(const std::filesystem::path& folder) {
  auto last = path_last_component(folder);
  return last ? support::lossy_utf8(*last) : "folder";
}

nlohmann::ordered_json to_json(const LocalFolderAttachment& attachment) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& file : attachment.files) {
    files.push_back(
        {{"name", file.name}, {"relative_path", file.relative_path}, {"content_base64", file.content_base64}});
  }
  return {{"folder_name", attachment.folder_name}, {"files", std::move(files)}, {"truncated", attachment.truncated}};
}

std::expected<bool, std::string> collect_folder_attachment_files(const std::filesystem::path& root,
                                                                 const std::filesystem::path& folder,
                                                                 std::vector<LocalFolderAttachmentFile>& files,
                                                                 std::uint64_t& total, const AttachmentLimits& limits) {
  // Closes the directory on every return. Each level of the recursion keeps its own open until its
  // subfolders are done.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::unexpected("Failed to read " + support::lossy_path_text(folder) + ": " + errno_text(errno));
  while (true) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return std::unexpected("Failed to read directory entry: " + errno_text(errno));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (skipped_name(support::lossy_utf8(name))) continue;
    const std::filesystem::path path = folder / name;
    struct stat st {};
    // Looks at a link itself, not its target. A link is then neither a file nor a directory and is
    // passed over, so one that points to a parent cannot make the walk endless.
    if (::fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected("Failed to inspect " + support::lossy_path_text(path) + ": " + errno_text(errno));
    }
    if (S_ISREG(st.st_mode)) {
      auto step = take_file(root, path, name, static_cast<std::uint64_t>(st.st_size), files, total, limits);
      // One unreadable entry fails the whole walk; the caller gets the error and not a partial
      // list.
      if (!step) return std::unexpected(step.error());
      if (*step == FileStep::Truncated) return true;
    } else if (S_ISDIR(st.st_mode)) {
      // Entries come in the order the directory gives them, unsorted, so that order decides which
      // files are in when a limit is reached.
      auto truncated = collect_folder_attachment_files(root, path, files, total, limits);
      if (!truncated || *truncated) return truncated;
    }
  }
  return false;
}

std::expected<std::optional<LocalFolderAttachment>, std::string> pick_and_attach_local_folder(
    const FolderPicker& picker, const AttachmentLimits& limits) {
  auto picked = picker("Select a folder to attach");
  if (!picked) return std::unexpected(picked.error());
  if (!*picked) return std::optional<LocalFolderAttachment>{};
  const std::filesystem::path& folder = **picked;
  LocalFolderAttachment attachment;
  attachment.folder_name = attachment_folder_name(folder);
  std::uint64_t total = 0;
  auto truncated = collect_folder_attachment_files(folder, folder, attachment.files, total, limits);
  if (!truncated) return std::unexpected(truncated.error());
  attachment.truncated = *truncated;
  return std::optional<LocalFolderAttachment>(std::move(attachment));
}

}  // namespace kova::shell
