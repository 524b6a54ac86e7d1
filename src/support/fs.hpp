#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace kova::support {

// Replaces `target` durably: the content goes to a fresh sibling file that is synced and
// then renamed over the target, so a reader sees the old file or the new one, never a mix.
// The new file has exactly `mode` whatever the umask. The error is the cause alone
// (e.g. "Permission denied"); the caller puts its own sentence in front.
std::expected<void, std::string> atomic_write(const std::filesystem::path& target,
                                              std::string_view content, mode_t mode);

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // Name the temporary sibling "<stem>.<unique>.tmp" instead of the hidden ".<name>.tmp-<unique>",
  // for stores whose leftovers are documented as ending in ".tmp".
  bool tmp_extension = false;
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

// One process-wide mutex per file, keyed by the lexically normalised absolute path, so two
// read-modify-write cycles on the same file never interleave. The mutex lives as long as
// the process.
std::mutex& path_lock(const std::filesystem::path& path);

// The whole file, or the cause of the failure; a file longer than max_bytes is an error
// and is never read past max_bytes + 1.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes = SIZE_MAX);

// The path as UTF-8 for messages and logs, invalid bytes replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

}  // namespace kova::support
