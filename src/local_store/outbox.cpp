/*
 * Keeps queued chat messages as one JSON file each in the root's "outbox" directory. Enqueueing,
 * marking sent and marking failed check their id first and then hold that directory's lock to the
 * end, so what one of them reads cannot be changed by another before it writes. Enqueueing and
 * listing share one scan of the directory, and listing only adds the sort. An entry passes through
 * parse_entry when read and outbox_entry_text when written, so the two must agree on the members.
 */
#include "local_store/outbox.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "local_store/pretty.hpp"
#include "local_store/store.hpp"
#include "support/fs.hpp"
#include "support/record.hpp"
#include "support/uuid.hpp"

namespace kova::local_store {

namespace fs = std::filesystem;
using support::FieldKind;
using support::Presence;

namespace {

// The member names here must match those parse_entry asks for and outbox_entry_text writes. Only
// last_error is optional, because an entry that has not failed yet is written with null there.
const support::RecordSpec kOutboxEntry{.name = "OutboxEntry",
                                       .fields = {{"id", FieldKind::Text},
                                                  {"chat_session_id", FieldKind::Text},
                                                  {"sequence", FieldKind::U32},
                                                  {"created_at", FieldKind::Text},
                                                  {"attempt_count", FieldKind::U32},
                                                  {"last_error", FieldKind::Text, Presence::Optional},
                                                  {"status", FieldKind::Text},
                                                  {"payload", FieldKind::Json}}};

constexpr std::string_view kExtension = ".json";

fs::path outbox_dir(const fs::path& root) { return root / "outbox"; }
fs::path entry_path(const fs::path& root, std::string_view id) {
  return outbox_dir(root) / (std::string(id) + std::string(kExtension));
}

// The entry in a file's text, named after its file: an id inside the file could name another file, and the entry
// could then never be removed.
std::expected<OutboxEntry, std::string> parse_entry(std::string_view text, std::string_view file_id) {
  auto record = support::parse_record(text, kOutboxEntry, support::RepeatedKeys::AllRefused);
  if (!record) return std::unexpected(record.error().describe());
  return OutboxEntry{.id = std::string(file_id),
                     .chat_session_id = record->text("chat_session_id"),
                     .sequence = record->integer("sequence"),
                     .created_at = record->text("created_at"),
                     .attempt_count = record->integer("attempt_count"),
                     .last_error = record->optional_text("last_error"),
                     .status = record->text("status"),
                     .payload = record->json("payload")};
}

// The text is built completely before the file is touched, so an exception while serializing
// leaves an existing entry as it was. The exception becomes an ordinary error for the caller.
std::expected<void, std::string> write_entry(const fs::path& root, const OutboxEntry& entry) {
  std::string text;
  try {
    text = outbox_entry_text(entry);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Failed to serialize outbox entry: ") + e.what());
  }
  return write_store_file(entry_path(root, entry.id), text);
}

// Every entry that reads whole, in the order the directory gives them; files that do not are left out silently.
std::expected<std::vector<OutboxEntry>, std::string> scan(const fs::path& root) {
  const fs::path dir = outbox_dir(root);
  std::vector<OutboxEntry> entries;
  // The directory is first created by the first write, so its absence means an empty outbox and
  // not a failure.
  if (!has_metadata(dir)) return entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected("Failed to read outbox directory: " + ec.message());
  // The increment with an error code does not throw: on failure it sets ec and turns the iterator
  // into the end iterator. The loop then stops, and the test after it tells a broken listing from
  // a finished one.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Temporary files of a write in progress end in ".tmp", so the extension test passes over
    // them.
    const std::string name = it->path().filename().string();
    // A name that is only ".json" has no extension.
    if (name.size() <= kExtension.size() || !name.ends_with(kExtension)) continue;
    // For "a1.json" the id is "a1". The view points into name, which has to stay alive while the
    // id is used.
    const std::string_view id = std::string_view(name).substr(0, name.size() - kExtension.size());
    // The mark commands apply the same test to their id, so an entry they would refuse is not
    // listed either. A file named with a backslash is one such case.
    if (!validate_session_id(id)) continue;
    // A separate error code keeps trouble with one entry's type out of ec, which stands for the
    // directory listing as a whole.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    auto text = support::read_file(it->path());
    if (!text) continue;
    auto entry = parse_entry(*text, id);
    if (!entry) continue;
    entries.push_back(std::move(*entry));
  }
  if (ec) return std::unexpected("Failed to read outbox entry: " + ec.message());
  return entries;
}

}  // namespace

// Without a recorded failure last_error is still present, as null, so the page gets the same set
// of members for every entry.
nlohmann::ordered_json to_json(const OutboxEntry& entry) {
  return {{"id", entry.id},
          {"chat_session_id", entry.chat_session_id},
          {"sequence", entry.sequence},
          {"created_at", entry.created_at},
          {"attempt_count", entry.attempt_count},
          {"last_error", entry.last_error ? nlohmann::ordered_json(*entry.last_error) : nlohmann::ordered_json()},
          {"status", entry.status},
          {"payload", nlohmann::ordered_json(entry.payload)}};
}

// Members reach the file in the order of these calls. The closing call writes the final brace,
// without which the text is not complete JSON.
std::string outbox_entry_text(const OutboxEntry& entry) {
  std::string out;
  ObjectWriter object(out, 0);
  object.text("id", entry.id);
  object.text("chat_session_id", entry.chat_session_id);
  object.number("sequence", entry.sequence);
  object.text("created_at", entry.created_at);
  object.number("attempt_count", entry.attempt_count);
  object.optional_text("last_error", entry.last_error);
  object.text("status", entry.status);
  object.json("payload", entry.payload);
  object.close();
  return out;
}

// The new sequence is one more than the highest still queued for the same chat session. With 0, 1
// and 4 queued the next is 5; once all entries of the session are gone, numbering starts at 0
// again.
std::expected<std::string, std::string> enqueue_outbox_entry_in(const fs::path& root,
                                                                std::string_view chat_session_id,
                                                                std::string_view created_at,
                                                                const nlohmann::json& payload) {
  if (auto valid = validate_session_id(chat_session_id); !valid) return std::unexpected(valid.error());
  // Held from the scan to the write: two calls at once could otherwise see the same highest
  // sequence and both use the number after it.
  std::lock_guard lock(support::path_lock(outbox_dir(root)));
  auto entries = scan(root);
  if (!entries) return std::unexpected(entries.error());
  // Kept optional to tell "nothing queued", which gives 0, from "highest is 0", which gives 1.
  std::optional<std::uint32_t> highest;
  for (const auto& entry : *entries) {
    if (entry.chat_session_id == chat_session_id) highest = std::max(highest.value_or(0), entry.sequence);
  }
  OutboxEntry entry{.id = support::uuid_v4(),
                    .chat_session_id = std::string(chat_session_id),
                    // Past the largest count the sequence starts again at 0.
                    .sequence = highest ? static_cast<std::uint32_t>(*highest + 1u) : 0u,
                    .created_at = std::string(created_at),
                    .attempt_count = 0,
                    .last_error = std::nullopt,
                    .status = "pending",
                    .payload = payload};
  if (auto written = write_entry(root, entry); !written) return std::unexpected(written.error());
  return entry.id;
}

// Takes no directory lock. An entry removed between being found and being read fails to read and
// is simply left out by the scan.
std::expected<std::vector<OutboxEntry>, std::string> list_outbox_in(const fs::path& root) {
  auto entries = scan(root);
  if (!entries) return entries;
  // std::string compares bytes as unsigned values, never by locale.
  std::stable_sort(entries->begin(), entries->end(), [](const OutboxEntry& a, const OutboxEntry& b) {
    if (a.chat_session_id != b.chat_session_id) return a.chat_session_id < b.chat_session_id;
    // Entries of one session with equal sequences keep the order the directory gave them, because
    // the sort is stable.
    return a.sequence < b.sequence;
  });
  return entries;
}

std::expected<void, std::string> mark_outbox_sent_in(const fs::path& root, std::string_view entry_id) {
  if (auto valid = validate_session_id(entry_id); !valid) return valid;
  // Under the same lock as a failure being recorded, which would otherwise write the entry back.
  std::lock_guard lock(support::path_lock(outbox_dir(root)));
  const fs::path file = entry_path(root, entry_id);
  // An entry that is already gone counts as success, so marking the same entry sent twice does no
  // harm.
  if (!has_metadata(file)) return {};
  if (::unlink(file.c_str()) != 0) {
    return std::unexpected(std::string("Failed to delete outbox entry: ") + std::strerror(errno));
  }
  return {};
}

std::expected<void, std::string> mark_outbox_failed_in(const fs::path& root, std::string_view entry_id,
                                                       std::string_view error) {
  if (auto valid = validate_session_id(entry_id); !valid) return valid;
  std::lock_guard lock(support::path_lock(outbox_dir(root)));
  const fs::path file = entry_path(root, entry_id);
  // Here a missing entry is an error, unlike in marking sent: its payload went with the file, so
  // there is nothing to write back.
  if (!has_metadata(file)) return std::unexpected("Outbox entry not found: " + std::string(entry_id));
  auto text = support::read_file(file);
  if (!text) return std::unexpected("Failed to read outbox entry: " + text.error());
  // The id comes from the argument and not from the file's text, so the write below goes back to
  // the file that was read.
  auto entry = parse_entry(*text, entry_id);
  if (!entry) {
    return std::unexpected(refused_file_text(*text, "Failed to read outbox entry: ", "Failed to parse outbox entry: ",
                                             entry.error()));
  }
  entry->attempt_count += 1;  // wraps to 0 past the largest count
  // Only the latest error is kept; an earlier one is overwritten.
  entry->last_error = std::string(error);
  entry->status = "failed";
  // The whole entry is rewritten with its sequence, creation text and payload unchanged, so it
  // keeps its place in the listing.
  return write_entry(root, *entry);
}

}  // namespace kova::local_store
