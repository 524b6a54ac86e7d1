#pragma once
// The outbox: one file per chat message the page has not sent yet, <root>/outbox/<id>.json. Every command reads the
// directory afresh; an entry's id is the name of its file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kova::local_store {

struct OutboxEntry {
  std::string id;
  std::string chat_session_id;
  std::uint32_t sequence = 0;  // place within its chat session among the entries queued now
  std::string created_at;      // free text from the page, never parsed
  std::uint32_t attempt_count = 0;
  std::optional<std::string> last_error;
  std::string status;  // "pending", or "failed" once a failure was recorded
  nlohmann::json payload;
  bool operator==(const OutboxEntry&) const = default;
};

// The page's form: the eight members in declared order.
nlohmann::ordered_json to_json(const OutboxEntry& entry);

// The exact bytes of an entry's file.
std::string outbox_entry_text(const OutboxEntry& entry);

// Queues a message; the answer is the new entry's id.
std::expected<std::string, std::string> enqueue_outbox_entry_in(const std::filesystem::path& root,
                                                                std::string_view chat_session_id,
                                                                std::string_view created_at,
                                                                const nlohmann::json& payload);

// Every readable entry, by chat session id in byte order, then by sequence.
std::expected<std::vector<OutboxEntry>, std::string> list_outbox_in(const std::filesystem::path& root);

// Removes the entry's file; no file is no failure. Marking sent and discarding are the same.
std::expected<void, std::string> mark_outbox_sent_in(const std::filesystem::path& root, std::string_view entry_id);

// Records a failed attempt: one more attempt, the error kept, status "failed".
std::expected<void, std::string> mark_outbox_failed_in(const std::filesystem::path& root, std::string_view entry_id,
                                                       std::string_view error);

}  // namespace kova::local_store
