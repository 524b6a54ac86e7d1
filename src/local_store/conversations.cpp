#include "local_store/conversations.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "local_store/pretty.hpp"
#include "local_store/store.hpp"
#include "support/fs.hpp"
#include "support/record.hpp"

namespace kova::local_store {

namespace fs = std::filesystem;
using support::FieldKind;
using support::Presence;

namespace {

const support::RecordSpec kEnvelope{.name = "ConversationEnvelope",
                                    .fields = {{"chat_session_id", FieldKind::Text},
                                               {"title", FieldKind::Text},
                                               {"time_created", FieldKind::Text},
                                               {"time_updated", FieldKind::Text}}};
const support::RecordSpec kStoredConversation{
    .name = "StoredConversation",
    .fields = {{"envelope", FieldKind::Record, Presence::Required, &kEnvelope}, {"payload", FieldKind::Json}}};

fs::path index_path(const fs::path& root) { return root / "conversations" / "index.json"; }
fs::path session_path(const fs::path& root, std::string_view id) {
  return root / "conversations" / "sessions" / (std::string(id) + ".json");
}

ConversationEnvelope envelope_of(support::Record& record) {
  return {record.take_text("chat_session_id"), record.take_text("title"), record.take_text("time_created"),
          record.take_text("time_updated")};
}

void write_envelope(std::string& out, const ConversationEnvelope& envelope, int depth) {
  ObjectWriter object(out, depth);
  object.text("chat_session_id", envelope.chat_session_id);
  object.text("title", envelope.title);
  object.text("time_created", envelope.time_created);
  object.text("time_updated", envelope.time_updated);
  object.close();
}

// The writers fail only when memory runs out; the texts still say which file could not be made.
template <typename Make>
std::expected<std::string, std::string> serialize(std::string_view failure, Make make) {
  try {
    return make();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(failure) + e.what());
  }
}

std::expected<void, std::string> write_index(const fs::path& root, const std::vector<ConversationEnvelope>& list) {
  auto text = serialize("Failed to serialize index: ", [&] { return index_text(list); });
  if (!text) return std::unexpected(text.error());
  return write_store_file(index_path(root), *text);
}

}  // namespace

nlohmann::ordered_json to_json(const ConversationEnvelope& envelope) {
  return {{"chat_session_id", envelope.chat_session_id},
          {"title", envelope.title},
          {"time_created", envelope.time_created},
          {"time_updated", envelope.time_updated}};
}

std::string index_text(const std::vector<ConversationEnvelope>& envelopes) {
  if (envelopes.empty()) return "[]";
  // The exact size unless a text needs escapes: growing a large index copies it, and fresh pages are not free.
  constexpr std::size_t kFixedPerEnvelope = 100;  // indentation, keys, quotes and separators
  std::size_t size = 4;
  for (const auto& e : envelopes) {
    size += kFixedPerEnvelope + e.chat_session_id.size() + e.title.size() + e.time_created.size() + e.time_updated.size();
  }
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    write_envelope(out, envelopes[i], 1);
  }
  out += "\n]";
  return out;
}

std::string conversation_text(const ConversationEnvelope& envelope, const nlohmann::json& payload) {
  std::string out;
  ObjectWriter object(out, 0);
  object.key("envelope");
  write_envelope(out, envelope, 1);
  object.json("payload", payload);
  object.close();
  return out;
}

std::expected<std::vector<ConversationEnvelope>, std::string> list_conversations_in(const fs::path& root) {
  const fs::path file = index_path(root);
  if (!has_metadata(file)) return {};
  auto text = read_store_text(file);
  if (!text) return std::unexpected("Failed to read conversations index: " + text.error());
  auto records = support::parse_record_list(*text, kEnvelope, support::RepeatedKeys::AllRefused);
  if (!records) return std::unexpected("Failed to parse conversations index: " + records.error().describe());
  std::vector<ConversationEnvelope> list;
  list.reserve(records->size());
  for (auto& record : *records) list.push_back(envelope_of(record));
  return list;
}

std::expected<void, std::string> save_conversation_in(const fs::path& root, const ConversationEnvelope& envelope,
                                                      const nlohmann::json& payload) {
  if (auto valid = validate_session_id(envelope.chat_session_id); !valid) return valid;
  std::lock_guard lock(support::path_lock(index_path(root)));
  auto list = list_conversations_in(root);
  if (!list) return std::unexpected(list.error());
  bool replaced = false;
  for (auto& stored : *list) {
    if (stored.chat_session_id == envelope.chat_session_id) {
      stored = envelope;
      replaced = true;
      break;
    }
  }
  if (!replaced) list->push_back(envelope);
  if (auto written = write_index(root, *list); !written) return written;

  auto text = serialize("Failed to serialize conversation: ", [&] { return conversation_text(envelope, payload); });
  if (!text) return std::unexpected(text.error());
  return write_store_file(session_path(root, envelope.chat_session_id), *text);
}

std::expected<nlohmann::json, std::string> get_conversation_in(const fs::path& root, std::string_view id) {
  if (auto valid = validate_session_id(id); !valid) return std::unexpected(valid.error());
  const fs::path file = session_path(root, id);
  if (!has_metadata(file)) return nullptr;
  auto text = read_store_text(file);
  if (!text) return std::unexpected("Failed to read conversation: " + text.error());
  auto record = support::parse_record(*text, kStoredConversation, support::RepeatedKeys::AllRefused);
  if (!record) return std::unexpected("Failed to parse conversation: " + record.error().describe());
  return record->json("payload");
}

std::expected<void, std::string> delete_conversation_in(const fs::path& root, std::string_view id) {
  if (auto valid = validate_session_id(id); !valid) return valid;
  std::lock_guard lock(support::path_lock(index_path(root)));
  auto list = list_conversations_in(root);
  if (!list) return std::unexpected(list.error());
  std::erase_if(*list, [&](const ConversationEnvelope& stored) { return stored.chat_session_id == id; });
  if (auto written = write_index(root, *list); !written) return written;

  const fs::path file = session_path(root, id);
  if (has_metadata(file) && ::unlink(file.c_str()) != 0) {
    return std::unexpected(std::string("Failed to delete conversation file: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace kova::local_store
