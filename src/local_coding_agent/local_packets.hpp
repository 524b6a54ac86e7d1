#pragma once
// Turns the growing assistant messages of a turn into the small packets the page wants: new text, new reasoning,
// tool-call starts and tool-call progress.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace kova::local_coding_agent {

using EmitFn = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

struct LocalProjectEventTarget {
  EmitFn emit;
  std::string event;
};

struct LocalProjectPartKey {
  std::string message_id;
  std::size_t part_index = 0;
  bool operator==(const LocalProjectPartKey&) const = default;
};

struct LocalProjectPartKeyHash {
  std::size_t operator()(const LocalProjectPartKey& key) const {
    return std::hash<std::string>{}(key.message_id) ^ (std::hash<std::size_t>{}(key.part_index) * 0x9E3779B97F4A7C15ULL);
  }
};

struct LocalProjectTurnState {
  std::unordered_map<LocalProjectPartKey, std::size_t, LocalProjectPartKeyHash> text_bytes_sent;
  std::unordered_map<LocalProjectPartKey, std::size_t, LocalProjectPartKeyHash> reasoning_bytes_sent;
  std::unordered_set<std::string> started_tool_calls;
};

struct LocalProjectToolResult {
  std::string content;
  bool is_error = false;
};

// Packets are plain (key-sorted) JSON, so every object in them is written with its keys in ascending byte order.
nlohmann::json local_project_agent_message_packet(const std::string& text);
nlohmann::json local_project_agent_thought_packet(const std::string& text);
nlohmann::json local_project_tool_call_start_packet(const std::string& call_id, const std::string& agent_tool_name);
nlohmann::json local_project_tool_call_progress_packet(const std::string& call_id, const std::string& agent_tool_name,
                                                       const std::string& input,
                                                       const std::optional<LocalProjectToolResult>& result,
                                                       bool finished);
// (tool name, kind) for the page.
std::pair<std::string, std::string> local_project_map_tool_name(std::string_view agent_tool_name);

// The event payloads of a turn: "kind" first.
nlohmann::ordered_json local_project_packet_event(const nlohmann::json& packet);
nlohmann::ordered_json local_project_done_event();
nlohmann::ordered_json local_project_error_event(const std::string& message);

// Emits the packets for what is new in this report of the assistant message; a failing emit is ignored.
void local_project_emit_message_update(const LocalProjectEventTarget& target, LocalProjectTurnState& state,
                                       const nlohmann::json& message);

}  // namespace kova::local_coding_agent
