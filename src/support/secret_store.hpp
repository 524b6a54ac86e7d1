#pragma once
// Small key/value stores of secret texts: one age file under a passphrase whose plaintext is a compact JSON object
// of strings. Nothing is kept in memory between calls; every read decrypts the whole file and every change
// rewrites it.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kova::support {

using SecretMap = std::unordered_map<std::string, std::string>;

// The map held by the file at `path`; a file that does not exist reads as an empty map and is not created. A
// repeated key keeps its last value. The error is the user-facing sentence of the step that failed.
// Before anything is read, when the file or its folder (the file's parent, not the folders above it) is ours and
// open to group or others, the file is narrowed to 0600 and the folder to 0700, never through a symbolic link, and a
// line on standard error says so, once per file and run.
std::expected<SecretMap, std::string> load_secret_map(const std::filesystem::path& path, std::string_view passphrase);

// Replaces the file with the map, encrypted afresh: folder 0700 (narrowed as a load does), file 0600, written to
// a unique "<stem>.<unique>.tmp" sibling and renamed over the store. A failure leaves the old file as it was.
std::expected<void, std::string> save_secret_map(const std::filesystem::path& path, const SecretMap& map,
                                                 std::string_view passphrase);

// Load, change and save as one step under the path's process-wide lock, so two changes never lose each other's
// keys. `change` returns whether it changed the map; when it did not, nothing is written. A load error is returned
// before `change` runs.
std::expected<void, std::string> update_secret_map(const std::filesystem::path& path, std::string_view passphrase,
                                                   const std::function<bool(SecretMap&)>& change);

// The value under `key`; when there is none, `make` creates one, which is stored before it is returned. A save
// error drops the new value.
std::expected<std::string, std::string> get_or_create_secret(const std::filesystem::path& path,
                                                             std::string_view passphrase, std::string_view key,
                                                             const std::function<std::string()>& make);

// Files are written at kAgeDefaultWorkFactor. Tests lower it so that a save costs milliseconds instead of a
// second; the application never calls this. Reading accepts any factor up to kAgeMaxWorkFactor either way.
void set_secret_store_work_factor(int factor);

}  // namespace kova::support
