#pragma once
// What the conversation store and the outbox share: the id test, the private durable write of one file, and the
// commands over the whole store. Every operation takes the store root; nothing is kept in memory between calls.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kova::local_store {

// Every command's first failure when there is no root (no home directory).
inline constexpr std::string_view kNoRootText = "Could not determine local store directory";

// Nothing when the id may name a file: not empty, and no "/", backslash or NUL byte anywhere in it.
std::expected<void, std::string> validate_session_id(std::string_view id);

// True when the path's metadata can be read (symbolic links followed).
bool has_metadata(const std::filesystem::path& path);

// The text of a stored file that the record reader refused: reading as UTF-8 comes before parsing, so bytes that are
// not UTF-8 give the read failure, anything else the parse failure with the reader's cause. (A text the reader takes
// is UTF-8 throughout, so files that read well need no pass of their own.)
std::string refused_file_text(std::string_view text, std::string_view read_failure, std::string_view parse_failure,
                              const std::string& cause);

// Replaces one store file durably: missing directories are created 0700, the file is written 0600 through a
// "<name>.<unique>.tmp" sibling, so two writers never share a temporary file. The error is the whole text.
std::expected<void, std::string> write_store_file(const std::filesystem::path& file, std::string_view bytes);

// Removes the whole data directory, the files of the bridge and the secret stores included; a link in its place goes
// alone. Anything else in its place (a regular file, say) is left and fails with "Failed to clear local store: Not
// a directory".
std::expected<void, std::string> clear_all_in(const std::filesystem::path& root);

// The root as UTF-8 text for the page; nothing is created or looked at.
std::string data_dir_text(const std::filesystem::path& root);

}  // namespace kova::local_store
