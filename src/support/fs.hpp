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

struct AtomicWriteOptions {
  // When not empty, the temporary sibling is the target's name without its last extension, then
  // "." and a unique part, then this ending ("index.json" through "index.<unique>.tmp"), cut to
  // fit a file name; readers that skip the ending never see it. Otherwise it is
  // ".<target name>.tmp-<unique>".
  std::string_view temp_ending = {};
  // When set, the error names the failed step: "Failed to write temp file: <cause>" for the
  // temporary file's create, write or sync, "Failed to rename file: <cause>" for the rename or
  // the directory sync.
  bool step_texts = false;
};

// Replaces `target` durably: the content goes to a fresh sibling file that is synced and
// then renamed over the target, so a reader sees the old file or the new one, never a mix.
// The new file has exactly `mode` whatever the umask. The error is the cause alone
// (e.g. "Permission denied"), unless options.step_texts asks for the step too; the caller puts
// its own sentence in front.
std::expected<void, std::string> atomic_write(const std::filesystem::path& target,
                                              std::string_view content, mode_t mode,
                                              const AtomicWriteOptions& options = {});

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
