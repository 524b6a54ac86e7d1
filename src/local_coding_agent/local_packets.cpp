/*
 * Compares each report of an assistant message with the byte counts and call ids kept in the turn
 * state, so that text already sent is not repeated. An update walks the parts twice, first to
 * gather tool results by call id and then to emit packets, so a result may stand before or after
 * its call. Text and reasoning go out as new tails; a tool call gets one start packet and then a
 * progress packet with every report. The packet builders touch no turn state. Reports of one turn
 * must share one state and come one at a time, since nothing here locks it.
 */
#include "local_coding_agent/local_packets.hpp"

#include "support/json.hpp"

#include <exception>
#include <unordered_map>

namespace kova::local_coding_agent {
namespace {

using nlohmann::json;

// A missing key and a value of another type both give the fallback, so malformed agent data does
// not throw here.
std::string text_or(const json& object, const char* key, std::string fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

bool bool_or_false(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}


// The caller does not learn of a failed emit, so its counts move on and the lost text is not sent
// again.
void emit_quietly(const LocalProjectEventTarget& target, const json& packet) {
  if (!target.emit) return;
  try {
    target.emit(target.event, local_project_packet_event(packet));
  } catch (const std::exception&) {
    // The page may be gone; the turn carries on regardless.
  }
}

// In UTF-8 the bytes 0x80 to 0xBF occur only inside a character. The parameter is unsigned because
// a plain char may be negative and would fail the comparison.
bool is_continuation_byte(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// For a part that grows from "Hel" to "Hello", the first call sends "Hel" and stores 3; the second
// sends "lo" and stores 5.
void emit_new_text(const LocalProjectEventTarget& target,
                   std::unordered_map<LocalProjectPartKey, std::size_t, LocalProjectPartKeyHash>& sent,
                   LocalProjectPartKey key, const std::string& text, json (*packet)(const std::string&)) {
  const std::size_t length = text.size();
  auto it = sent.find(key);
  // A text that shrinks keeps its old count: after 5 bytes sent, a 3-byte text emits nothing, and
  // output resumes once the text is longer than 5.
  if (it != sent.end() && it->second >= length) return;
  if (it == sent.end() && length == 0) return;
  // The returns above leave from below length, so reading text[from] stays in range.
  const std::size_t from = it == sent.end() ? 0 : it->second;
  // A count that falls inside a character means the text changed before that point: send it whole again.
  const bool whole = from == 0 || is_continuation_byte(static_cast<unsigned char>(text[from]));
  emit_quietly(target, packet(whole ? text : text.substr(from)));
  // The count is the full length even when only a tail went out. The key is moved here because
  // this is its last use.
  sent[std::move(key)] = length;
}

}  // namespace

json local_project_agent_message_packet(const std::string& text) {
  return {{"content", {{"text", text}, {"type", "text"}}}, {"type", "agent_message_chunk"}};
}

json local_project_agent_thought_packet(const std::string& text) {
  return {{"content", {{"text", text}, {"type", "text"}}}, {"type", "agent_thought_chunk"}};
}

// A tool that is not in the table still gets a valid pair, so new agent tools show up as "unknown"
// instead of failing the turn.
std::pair<std::string, std::string> local_project_map_tool_name(std::string_view name) {
  static const std::unordered_map<std::string_view, std::pair<const char*, const char*>> kTools = {
      {"ls", {"glob", "search"}},          {"glob", {"glob", "search"}},
      {"grep", {"grep", "search"}},        {"web_search", {"websearch", "search"}},
      {"bash", {"bash", "execute"}},       {"edit", {"edit", "edit"}},
      {"multiedit", {"edit", "edit"}},     {"write", {"write", "edit"}},
      {"view", {"read", "read"}},          {"todos", {"todowrite", "other"}},
      {"fetch", {"webfetch", "other"}},    {"web_fetch", {"webfetch", "other"}},
      {"agentic_fetch", {"webfetch", "other"}},
  };
  auto it = kTools.find(name);
  if (it == kTools.end()) return {"unknown", "other"};
  return {it->second.first, it->second.second};
}

json local_project_tool_call_start_packet(const std::string& call_id, const std::string& agent_tool_name) {
  auto [tool_name, kind] = local_project_map_tool_name(agent_tool_name);
  return {{"kind", kind}, {"tool_call_id", call_id}, {"tool_name", tool_name}, {"type", "tool_call_start"}};
}

json local_project_tool_call_progress_packet(const std::string& call_id, const std::string& agent_tool_name,
                                             const std::string& input,
                                             const std::optional<LocalProjectToolResult>& result, bool finished) {
  auto [tool_name, kind] = local_project_map_tool_name(agent_tool_name);
  // Input that does not parse, such as a half-written object, is shown as {} until a later report
  // parses.
  auto parsed = support::parse_json_value(input);
  json raw_input = parsed ? std::move(*parsed) : json::object();
  json raw_output = nullptr;
  std::string status;
  // A result outranks the finished flag: with is_error set the status is "failed", whatever
  // finished says. Without a result, raw_output stays null.
  if (result) {
    status = result->is_error ? "failed" : "completed";
    raw_output = {{"content", result->content}, {"is_error", result->is_error}, {"output", result->content}};
  } else {
    status = finished ? "completed" : "in_progress";
  }
  return {{"kind", kind},           {"raw_input", std::move(raw_input)}, {"raw_output", std::move(raw_output)},
          {"status", status},       {"tool_call_id", call_id},           {"tool_name", tool_name},
          {"type", "tool_call_progress"}};
}

// The ordered type keeps insertion order, which puts "kind" first; assigning "packet" earlier
// would change the written order.
nlohmann::ordered_json local_project_packet_event(const json& packet) {
  nlohmann::ordered_json event;
  event["kind"] = "packet";
  event["packet"] = nlohmann::ordered_json(packet);
  return event;
}

nlohmann::ordered_json local_project_done_event() {
  nlohmann::ordered_json event;
  event["kind"] = "done";
  return event;
}

nlohmann::ordered_json local_project_error_event(const std::string& message) {
  nlohmann::ordered_json event;
  event["kind"] = "error";
  event["message"] = message;
  return event;
}

void local_project_emit_message_update(const LocalProjectEventTarget& target, LocalProjectTurnState& state,
                                       const json& message) {
  if (!message.is_object()) return;
  auto parts_it = message.find("parts");
  if (parts_it == message.end() || !parts_it->is_array()) return;
  const json& parts = *parts_it;
  const std::string message_id = text_or(message, "id", "");

  // Keyed by call id; if two results carry the same id, the later one replaces the earlier.
  std::unordered_map<std::string, LocalProjectToolResult> results;
  for (const json& part : parts) {
    if (!part.is_object() || text_or(part, "type", "") != "tool_result") continue;
    auto data = part.find("data");
    if (data == part.end() || !data->is_object()) continue;
    auto call_id = support::text_of(*data, "tool_call_id");
    if (!call_id) continue;
    results[*call_id] = LocalProjectToolResult{text_or(*data, "content", ""), bool_or_false(*data, "is_error")};
  }

  // Static, so the data reference in the loop always has a living object to bind to.
  static const json kEmpty = json::object();
  // The index counts skipped parts too. Together with the message id it is the key of the sent
  // counts, so it must be the position in the whole array.
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const json& part = parts[index];
    if (!part.is_object()) continue;
    auto type = support::text_of(part, "type");
    auto data_it = part.find("data");
    if (!type || data_it == part.end()) continue;
    // Fields of a "data" that is no object read as missing.
    const json& data = data_it->is_object() ? *data_it : kEmpty;
    if (*type == "text") {
      emit_new_text(target, state.text_bytes_sent, {message_id, index}, text_or(data, "text", ""),
                    local_project_agent_message_packet);
    } else if (*type == "reasoning") {
      emit_new_text(target, state.reasoning_bytes_sent, {message_id, index}, text_or(data, "thinking", ""),
                    local_project_agent_thought_packet);
    } else if (*type == "tool_call") {
      auto call_id = support::text_of(data, "id");
      if (!call_id) continue;
      const std::string name = text_or(data, "name", "");
      // insert reports true only for an id not seen before in this turn, which limits the start
      // packet to one per call.
      if (state.started_tool_calls.insert(*call_id).second) {
        emit_quietly(target, local_project_tool_call_start_packet(*call_id, name));
      }
      std::optional<LocalProjectToolResult> result;
      if (auto found = results.find(*call_id); found != results.end()) result = found->second;
      // Progress is not compared with earlier reports. A call first seen already finished yields a
      // start and then "completed" in the same update.
      emit_quietly(target, local_project_tool_call_progress_packet(*call_id, name, text_or(data, "input", "{}"), result,
                                                                   bool_or_false(data, "finished")));
    }
  }
}

}  // namespace kova::local_coding_agent
