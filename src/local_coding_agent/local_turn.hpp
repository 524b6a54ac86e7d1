#pragma once
// One turn of a page session with the local coding agent: the event stream is opened, the prompt posted, and the
// server-sent events relayed to the page as packets until the run completes or the turn fails.
#include "core/state.hpp"
#include "local_coding_agent/local_packets.hpp"
#include "local_coding_agent/local_server.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kova::local_coding_agent {

inline constexpr std::chrono::seconds kStreamHeadLimit{30};
inline constexpr std::chrono::seconds kPromptTimeout{30};
inline constexpr std::chrono::seconds kTurnLimit{900};
// A server that never sends a block separator must not be able to fill our memory.
inline constexpr std::size_t kMaxUncutStreamText = 16u << 20;
// How much received stream data may wait for the turn before the reader stops taking more from the socket.
inline constexpr std::size_t kStreamQueueHighWater = 4u << 20;

inline constexpr std::string_view kLocalProjectStreamEventPrefix = "dravik-local-project-stream:";

struct TurnLimits {
  std::chrono::milliseconds head = kStreamHeadLimit;
  std::chrono::milliseconds prompt = kPromptTimeout;
  std::chrono::milliseconds turn = kTurnLimit;
  std::size_t max_uncut = kMaxUncutStreamText;
};

// Decodes a byte stream as one continuous UTF-8 text: a sequence cut at the end of a chunk waits for the next one,
// and bytes that are not UTF-8 become U+FFFD.
class Utf8StreamDecoder {
 public:
  std::string feed(std::string_view bytes);

 private:
  std::string pending_;
};

// Cuts the stream text into blocks, each ended by two line feeds in a row.
class LocalProjectBlockCutter {
 public:
  // Appends text and hands each complete block to on_block, in order, while on_block answers true; false when it
  // stopped the cutting.
  bool feed(std::string_view text, const std::function<bool(std::string_view block)>& on_block);
  // Text received but not yet cut into a block.
  std::size_t pending() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t scan_ = 0;
};

// The JSON value a block carries on its data line, or none for a block to skip.
std::optional<nlohmann::json> local_project_block_value(std::string_view block);

// What the turn of one session does with the events of its stream.
class LocalProjectTurnEvents {
 public:
  LocalProjectTurnEvents(LocalProjectEventTarget target, std::string session_id, std::string run_id)
      : target_(std::move(target)), session_id_(std::move(session_id)), run_id_(std::move(run_id)) {}

  // Handles one event value; true when it ended the turn (the closing event has then been emitted).
  bool handle(const nlohmann::json& value);
  void fail(const std::string& message) const;

 private:
  void emit(const nlohmann::ordered_json& payload) const;

  LocalProjectEventTarget target_;
  std::string session_id_;
  std::string run_id_;
  LocalProjectTurnState state_;
};

// Holds the turn back while the pages are behind with its packets, at most until the given instant.
using WaitForRoomFn = std::function<void(std::chrono::steady_clock::time_point until)>;

// Where a turn's packets go: emitted as they come, and waited for (within the turn's limit) after each event of the
// stream, so a fast server waits on its socket instead of filling our memory.
struct LocalProjectPageEvents {
  EmitFn emit;
  WaitForRoomFn wait_for_room;
};

struct LocalProjectTurn {
  LocalProjectPageEvents events;
  std::shared_ptr<LocalProjectServer> server;
  std::string workspace_id;
  std::string session_id;
  std::string session_key;
  std::string content;
};

// The turn itself, run to its end on the calling thread; every outcome reaches the page as events.
void local_project_run_turn(LocalProjectTurn turn, const TurnLimits& limits = {});

// Makes sure the server and the page session's agent session exist, then starts the turn on a thread of its own.
std::expected<void, std::string> send_local_project_message(core::ConfigState& state, LocalProjectPageEvents events,
                                                            const std::string& session_key, const std::string& content,
                                                            const TurnLimits& limits = {},
                                                            const LocalServerLimits& start_limits = {});

}  // namespace kova::local_coding_agent
