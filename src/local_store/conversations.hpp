#pragma once
// The page's conversations: an index of envelopes in insertion order, and one session file per conversation with
// its envelope and the page's payload, which the store never looks inside.
//
//   <root>/conversations/index.json              [ envelope, ... ]
//   <root>/conversations/sessions/<id>.json      { "envelope": ..., "payload": any JSON value }
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kova::local_store {

struct ConversationEnvelope {
  std::string chat_session_id;
  std::string title;
  std::string time_created;  // free text from the page, never parsed
  std::string time_updated;
  bool operator==(const ConversationEnvelope&) const = default;
};

// The page's form: the four members in declared order.
nlohmann::ordered_json to_json(const ConversationEnvelope& envelope);

// The exact bytes of the two files.
std::string index_text(const std::vector<ConversationEnvelope>& envelopes);
std::string conversation_text(const ConversationEnvelope& envelope, const nlohmann::json& payload);

// The index in file order; no index is an empty list.
std::expected<std::vector<ConversationEnvelope>, std::string> list_conversations_in(const std::filesystem::path& root);

// Replaces the first envelope with the same id in place, or appends one; then writes the session file.
std::expected<void, std::string> save_conversation_in(const std::filesystem::path& root,
                                                      const ConversationEnvelope& envelope,
                                                      const nlohmann::json& payload);

// The stored payload alone, or null when there is no session file.
std::expected<nlohmann::json, std::string> get_conversation_in(const std::filesystem::path& root, std::string_view id);

// Removes every envelope with the id (the index is written in every case), then the session file.
std::expected<void, std::string> delete_conversation_in(const std::filesystem::path& root, std::string_view id);

}  // namespace kova::local_store
