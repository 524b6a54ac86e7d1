#pragma once
// The bridge's two data files: JSON arrays of records in the "kova-bridge" folder of the data directory, read whole
// on every request and replaced whole on every change.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fs.hpp"
#include "support/json_writer.hpp"
#include "support/record.hpp"

namespace kova::local_control_server {

inline constexpr std::string_view kLeadsFile = "leads.json";
inline constexpr std::string_view kOutreachQueueFile = "outreach-queue.json";

// `<data dir>/kova-bridge`, worked out and created (with its parents) on every call.
std::expected<std::filesystem::path, std::string> bridge_data_dir();

// The file's text; none when it does not exist (or cannot be looked up) or holds only white space. Whether it is
// UTF-8 is told by reading it as records (see read_failure).
std::expected<std::optional<std::string>, std::string> read_data_text(const std::filesystem::path& path);

// Why the records of `text` could not be read: "Failed to read <path>: stream did not contain valid UTF-8" when it is
// no UTF-8, else "Failed to parse <path>: <fault> at line L column C". A text the record reader takes is UTF-8, so
// only a failed one needs the check.
std::string read_failure(const std::filesystem::path& path, std::string_view text, const support::RecordError& error);

// Replaces the file with `text` through a unique sibling ending in ".json.tmp", mode 0600. Callers that read, change
// and write hold support::path_lock(path) throughout.
std::expected<void, std::string> write_data_text(const std::filesystem::path& path, std::string_view text);

// A record type T stored in a data file has `static const support::RecordSpec& layout()`, `static T
// from_record(support::Record&)` (which may move the texts out) and `void write(support::JsonWriter&) const`.

// Hands each record of `text`, the content of the data file at `path`, to `each` as soon as it is read, so a caller
// that looks at one record at a time never holds them all. After a failure what was handed over is no result.
template <typename T, typename Each>
std::expected<void, std::string> each_json_record(const std::filesystem::path& path, std::string_view text,
                                                  Each&& each) {
  auto parsed = support::parse_record_list_each(text, T::layout(), support::RepeatedKeys::AllRefused,
                                                [&](support::Record& record) { each(T::from_record(record)); });
  if (!parsed) return std::unexpected(read_failure(path, text, parsed.error()));
  return {};
}

template <typename T>
std::expected<std::vector<T>, std::string> read_json_vec(const std::filesystem::path& path) {
  auto text = read_data_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  std::vector<T> records;
  if (!*text) return records;
  auto parsed = each_json_record<T>(path, **text, [&](T&& record) { records.push_back(std::move(record)); });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return records;
}

// Writes what `out` holds, unless it took a text that is not UTF-8.
std::expected<void, std::string> write_serialized(const std::filesystem::path& path, support::JsonWriter& out);

template <typename T>
std::expected<void, std::string> write_json_vec(const std::filesystem::path& path, const std::vector<T>& records) {
  support::JsonWriter out(support::JsonWriter::Layout::Pretty);
  out.begin_array();
  for (const auto& record : records) record.write(out);
  out.end_array();
  return write_serialized(path, out);
}

}  // namespace kova::local_control_server
