/*
 * Checks ids, writes single store files, and removes the whole store, turning system errors into
 * texts the caller can pass on. The functions keep no state and take no locks, so a caller that
 * reads before it writes must do its own locking.
 */
#include "local_store/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "support/fs.hpp"
#include "support/unicode.hpp"

namespace kova::local_store {

namespace fs = std::filesystem;

std::expected<void, std::string> validate_session_id(std::string_view id) {
  if (id.empty()) return std::unexpected(std::string("Invalid session ID: cannot be empty"));
  // The length 3 is given explicitly because the literal contains a NUL: without it the view would
  // end before that byte, and ids containing NUL would pass.
  if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::unexpected(std::string("Invalid session ID: contains path separators"));
  }
  return {};
}

bool has_metadata(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string refused_file_text(std::string_view text, std::string_view read_failure, std::string_view parse_failure,
                              const std::string& cause) {
  if (!support::is_valid_utf8(text)) return std::string(read_failure) + "the file is not valid UTF-8";
  return std::string(parse_failure) + cause;
}

std::expected<void, std::string> write_store_file(const fs::path& file, std::string_view bytes) {
  // The directory has to exist first, since the temporary file is created beside the target.
  if (auto made = support::make_private_dirs(file.parent_path()); !made) {
    return std::unexpected("Failed to create parent dir: " + made.error());
  }
  auto written = support::atomic_write(file, bytes, {.mode = 0600, .temp_ending = ".tmp"});
  if (!written) return std::unexpected(support::atomic_write_step_text(written.error()));
  return {};
}

std::expected<void, std::string> clear_all_in(const fs::path& root) {
  // No root means nothing to clear, so clearing twice succeeds.
  if (!has_metadata(root)) return {};
  // Only a directory (or a link, which goes alone) is removed: a file in the data directory's place is not ours to
  // delete.
  struct stat st {};
  // lstat describes a link itself where stat would describe its target, and that is what lets a
  // link be told apart here.
  if (::lstat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return std::unexpected("Failed to clear local store: " + std::string(std::strerror(ENOTDIR)));
  }
  std::error_code ec;
  // remove_all does not follow symbolic links, so targets outside the root stay.
  fs::remove_all(root, ec);
  // What vanished while we were removing it is as good as removed.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected("Failed to clear local store: " + ec.message());
  }
  return {};
}

std::string data_dir_text(const fs::path& root) { return support::lossy_path_text(root); }

}  // namespace kova::local_store
