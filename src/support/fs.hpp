#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::support {

// What a write does when the target is a symbolic link.
enum class OnSymlink {
  Replace,  // the link itself gives way to a regular file
  Follow,   // the file the link leads to is replaced, and the link stays
};

// Replaces `target` durably: the content goes to a fresh sibling file that is synced and
// then renamed over the target, so a reader sees the old file or the new one, never a mix.
// The new file has exactly `mode` whatever the umask. The error is the cause alone
// (e.g. "Permission denied"), unless options.step_texts asks for the step too; the caller puts
// its own sentence in front.
std::expected<void, std::string> atomic_write(const std::filesystem::path& target,
                                              std::string_view content, mode_t mode,
                                              OnSymlink links = OnSymlink::Replace);

// The path a write through `path` lands on: symbolic links in its last component are
// followed (relative ones from the link's own folder) until something that is no link, or
// nothing, is found there.
std::expected<std::filesystem::path, std::string> resolve_symlinks(
    const std::filesystem::path& path);

// Removes the temporary siblings an atomic_write of `target` left behind when its process
// died before the rename: names of exactly that form, regular files owned by this user,
// made by a process that is gone or by this one. The caller holds path_lock(target) and
// has no write of it under way. Failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& target);

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // When not empty, the temporary sibling is the target's name without its last extension, then
  // "." and a unique part, then this ending ("index.json" through "index.<unique>.tmp"), cut to
  // fit a file name; readers that skip the ending never see it. The first such write of a run
  // into a folder also removes what writers that died left there with the same ending. Otherwise
  // it is ".<target name>.tmp-<unique>".
  std::string_view temp_ending = {};
  OnSymlink links = OnSymlink::Replace;
};

// Where a write failed: before the rename the target is untouched; after it the new content is
// in place but may not yet be durable.
enum class AtomicWriteStage { TempFile, Rename, DirectorySync };

struct AtomicWriteError {
  AtomicWriteStage stage;
  std::string cause;
};

// The same write, telling callers whose messages name the step which one failed.
std::expected<void, AtomicWriteError> atomic_write(const std::filesystem::path& target,
                                                   std::string_view content,
                                                   const AtomicWriteOptions& options);

// The stores' sentence for a failed write: "Failed to write temp file: <cause>" for the temporary
// file's create, write or sync, "Failed to rename file: <cause>" for the rename or the directory sync.
std::string atomic_write_step_text(const AtomicWriteError& error);

// Creates `dir` and any missing parents, each new one with mode 0700 whatever the umask; folders that exist stay as
// they are. The error is the cause alone, ENOTDIR's text when something else stands in the way.
std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir);

// Sets the mode of the folder or file that `seen` (its lstat) describes, through a descriptor opened without following
// links and checked to be that same one, so a link or another file swapped in after the check is never changed. The
// error is the cause.
std::expected<void, std::string> change_mode_unfollowed(const std::filesystem::path& path, const struct stat& seen,
                                                        mode_t mode);

// One process-wide mutex per file, keyed by the lexically normalised absolute path, so two
// read-modify-write cycles on the same file never interleave. The mutex lives as long as
// the process.
std::mutex& path_lock(const std::filesystem::path& path);

// The whole file, or the cause of the failure. Only a regular file is read (a FIFO or a device
// is refused without waiting on it); one longer than max_bytes is an error and is never read
// past max_bytes + 1. Given an owner, a file of anyone else is refused unread.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes = SIZE_MAX,
                                                  std::optional<uid_t> owner = std::nullopt);

// A descriptor open for appending to a regular file, created with `mode` less the umask
// when missing; anything else at the path is refused without waiting on it.
std::expected<int, std::string> open_for_append(const std::filesystem::path& path, mode_t mode = 0666);

// Copies a regular file's content and permission bits over `destination`, as far as the
// source's size when it was opened. Anything but a regular file is refused on either side.
std::expected<void, std::string> copy_regular_file(const std::filesystem::path& source,
                                                   const std::filesystem::path& destination);

// Moves whatever stands at `path` (a file, a link, a FIFO; not followed) to a new sibling named
// "<name>.<label>-<UTC time>", with "-2", "-3", ... after it when that name is taken, so an earlier one is never
// replaced; gives the new path, or the cause when nothing moved.
std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& path,
                                                            std::string_view label,
                                                            std::chrono::system_clock::time_point when);

// An exclusive lock held through a file of its own (flock on it, never written to), held while the object lives and by
// no program started after it is taken. Two holders in one process exclude each other too. The file is made 0600 when
// missing; a link, anything but a regular file, or a file of another user in its place is refused, so no one else can
// hold the lock for us.
class LockFile {
 public:
  // The lock; none when another holder has it; the cause when the file cannot be used.
  static std::expected<std::optional<LockFile>, std::string> try_take(const std::filesystem::path& file);
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A folder or file of ours that other users could reach, and what was done about it.
struct Narrowing {
  std::filesystem::path path;
  mode_t from;
  mode_t to;
  std::string failure;  // why the mode could not be changed; empty when it was
};

enum class NarrowKind { Folder, File };

// Takes group and other access away from the folder or file at `path` when it is ours and grants group or others any
// of the bits in `open_bits`, keeping only the owner's bits in `keep`. Nothing else is touched: something of another
// owner, a shared folder such as /tmp (sticky), a symbolic link (nor what it leads to), or anything that is not of the
// kind asked. The mode is changed through a descriptor opened without following links, so a link swapped in after
// the check is not followed either. None when there was nothing to do.
std::optional<Narrowing> narrow_if_ours(const std::filesystem::path& path, NarrowKind kind, mode_t keep,
                                        mode_t open_bits = 077);

// What was narrowed, for the end of a line on standard error: "<path> narrowed from 0777 to 0700", or "<path> is 0777
// and could not be narrowed: <cause>", joined by "; ".
std::string narrowing_text(const std::vector<Narrowing>& narrowed);

// The path as UTF-8 for messages and logs, invalid bytes replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

}  // namespace kova::support
