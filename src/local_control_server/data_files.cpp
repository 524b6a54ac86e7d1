/*
 * Finds the bridge's data folder and reads and replaces whole text files, handing failures back as
 * text for the caller. A change travels from a JsonWriter through write_serialized and
 * write_data_text to support::atomic_write. The functions share no state and cache nothing, so
 * each call works on what is on disk at that moment.
 */
#include "local_control_server/data_files.hpp"

#include <sys/stat.h>

#include <system_error>

#include "support/unicode.hpp"
#include "support/xdg.hpp"

namespace kova::local_control_server {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> bridge_data_dir() {
  auto data = support::app_data_dir(support::kAppDirName);
  if (!data) return std::unexpected(std::string("Could not determine local data directory"));
  fs::path dir = *data / "kova-bridge";
  std::error_code ec;
  // A folder that already exists is no error here, so repeated calls succeed.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("Failed to create bridge data dir: " + ec.message());
  return dir;
}

std::expected<std::optional<std::string>, std::string> read_data_text(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The file was found, so a failed read is an error. Returned as none, it would look to
  // read_json_vec like an empty list, and a later write could replace the real records.
  auto bytes = support::read_file(path);
  if (!bytes) return std::unexpected("Failed to read " + support::lossy_path_text(path) + ": " + bytes.error());
  // The trimmed copy only serves this test. The bytes go back untrimmed, so a line and column in a
  // parse error match the file.
  if (support::trim(*bytes).empty()) return std::nullopt;
  return std::move(*bytes);
}

std::string read_failure(const fs::path& path, std::string_view text, const support::RecordError& error) {
  if (!support::is_valid_utf8(text)) {
    return "Failed to read " + support::lossy_path_text(path) + ": stream did not contain valid UTF-8";
  }
  return "Failed to parse " + support::lossy_path_text(path) + ": " + error.describe();
}

std::expected<void, std::string> write_data_text(const fs::path& path, std::string_view text) {
  // A bare name such as "leads.json" has no parent path, hence no folder to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return std::unexpected("Failed to create " + support::lossy_path_text(path.parent_path()) + ": " + ec.message());
    }
  }
  // Files hold contact details, so only their owner reads them; each writer has its own temporary file.
  auto written =
      support::atomic_write(path, text, support::AtomicWriteOptions{.mode = 0600, .temp_ending = ".json.tmp"});
  if (written) return {};
  const support::AtomicWriteError& error = written.error();
  if (error.stage == support::AtomicWriteStage::TempFile) {
    return std::unexpected("Failed to write " + support::lossy_path_text(path) + ": " + error.cause);
  }
  return std::unexpected("Failed to move " + support::lossy_path_text(path) + " into place: " + error.cause);
}

std::expected<void, std::string> write_serialized(const fs::path& path, support::JsonWriter& out) {
  // Checked before anything touches the disk, so a refused text leaves the existing file as it
  // was.
  if (!out.valid()) return std::unexpected(std::string("Failed to serialize bridge data: a text is not valid UTF-8"));
  return write_data_text(path, out.take());
}

}  // namespace kova::local_control_server
