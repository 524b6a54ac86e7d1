/*
 * Relays one prompt's event stream to the page. A reader thread decodes the response bytes, cuts
 * them at blank lines and parses each block, then leaves the values in a channel guarded by one
 * mutex; the turn's thread takes them in batches and turns them into page events. The order is
 * fixed: stream head first, then the prompt, then the relay under one deadline. The reader waits
 * while too much text is queued, and the turn waits while the pages lag, so slowness travels back
 * to the socket. Errors before the turn's thread starts are returned, later ones are emitted.
 */
#include "local_coding_agent/local_turn.hpp"

#include "framework/tasks.hpp"
#include "projects/registry.hpp"
#include "support/json.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kova::local_coding_agent {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The event stream's body, read, cut into events and parsed on a thread of its own, so that the turn can bound every
// wait for it and the two threads share the work of a fast stream. The reader stops taking data from the socket
// while the turn is behind, so a fast server cannot outrun our memory.
struct StreamChannel {
  // Guards the fields below except stop, which is also read without it.
  std::mutex mutex;
  std::condition_variable changed;
  // Empty until the response head arrives, which is how await_stream_head tells a refused
  // connection from a bad status.
  std::optional<long> status;
  std::deque<json> values;  // the events' parsed data, in stream order
  std::size_t queued = 0;   // the text those values were read from
  // Set under the same lock as failure, so a thread that sees finished also sees the reason, if
  // there is one.
  bool finished = false;
  std::optional<std::string> failure;
  // Atomic because http_stream is given its address and looks at it while the mutex is not held.
  std::atomic<bool> stop{false};
};

// Owns the reader thread: it starts in the constructor and is joined in the destructor, so the
// channel never has a reader after the stream is gone.
class EventStream {
 public:
  EventStream(support::HttpRequest request, std::size_t max_uncut) : channel_(std::make_shared<StreamChannel>()) {
    thread_ = std::thread([channel = channel_, request = std::move(request), max_uncut] {
      read(*channel, request, max_uncut);
    });
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  // Dropping the stream closes its connection: a silent server is noticed at libcurl's next progress report.
  ~EventStream() {
    {
      // Setting stop under the mutex matters: otherwise the reader could test its wait condition,
      // miss the change and fall asleep just after the notification, and the join would hang.
      std::lock_guard lock(channel_->mutex);
      channel_->stop = true;
    }
    channel_->changed.notify_all();
    thread_.join();
  }

  StreamChannel& channel() { return *channel_; }

 private:
  static void read(StreamChannel& ch, const support::HttpRequest& request, std::size_t max_uncut) {
    // The status is stored before the answer is given, so a 404 still reaches await_stream_head
    // although the answer for it is false.
    auto on_head = [&ch](long status, const std::vector<std::pair<std::string, std::string>>&) {
      std::lock_guard lock(ch.mutex);
      ch.status = status;
      ch.changed.notify_all();
      return support::is_success(status) && !ch.stop;
    };
    Utf8StreamDecoder decoder;
    LocalProjectBlockCutter cutter;
    std::vector<json> parsed;
    std::optional<std::string> uncut;
    auto on_data = [&](std::string_view data) {
      if (data.empty()) return true;
      // The vector is kept between chunks to reuse its storage; what it still holds are moved-from
      // values, which must not be queued again.
      parsed.clear();
      std::size_t size = 0;
      // Decoding, cutting and parsing happen before the lock is taken, so the turn can drain the
      // queue meanwhile.
      cutter.feed(decoder.feed(data), [&](std::string_view block) {
        size += block.size();
        if (auto value = local_project_block_value(block)) parsed.push_back(std::move(*value));
        return true;
      });
      // Measured after cutting, so a large chunk full of separators passes. With the default
      // limit, 16777216 uncut bytes are accepted and one more ends the stream.
      if (cutter.pending() > max_uncut) {
        uncut = "more than " + std::to_string(max_uncut) + " bytes arrived without an event separator";
      }
      std::unique_lock lock(ch.mutex);
      // The level is tested before this chunk is added, so the queue may overshoot by one chunk:
      // at 4194303 bytes queued, the next chunk still goes in whole.
      ch.changed.wait(lock, [&] { return ch.queued < kStreamQueueHighWater || ch.stop; });
      if (ch.stop) return false;
      for (auto& value : parsed) ch.values.push_back(std::move(value));
      ch.queued += size;
      if (!parsed.empty()) ch.changed.notify_all();
      // Blocks completed by the same chunk are already queued here, so the turn handles them
      // before it learns of the failure.
      return !uncut;
    };
    std::expected<long, support::HttpError> result = std::unexpected(support::HttpError{});
    // An exception leaving the thread's function would terminate the whole process, so it becomes
    // a stream failure instead.
    try {
      result = support::http_stream(request, on_head, on_data, &ch.stop);
    } catch (const std::exception& e) {
      result = std::unexpected(support::HttpError{support::HttpErrorKind::Other, e.what(), false});
    }
    std::lock_guard lock(ch.mutex);
    ch.finished = true;
    // The reader's own reason goes first, since the transfer it broke off may come back as an
    // error with a vaguer message.
    if (uncut) {
      ch.failure = std::move(uncut);
    } else if (!result) {
      ch.failure = result.error().message;
    }
    ch.changed.notify_all();
  }

  std::shared_ptr<StreamChannel> channel_;
  std::thread thread_;
};

// Whole seconds are written as such: 30000 gives "30 seconds", 1500 gives "1500 milliseconds".
std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " milliseconds";
}

}  // namespace

// --- decoding and cutting -------------------------------------------------------------------------------------------

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
  std::string joined;
  std::string_view data = bytes;
  if (!pending_.empty()) {
    // joined takes over the held bytes because data will view them while pending_ is overwritten
    // below. Without held bytes, data views the caller's chunk and nothing is joined.
    joined = std::move(pending_);
    joined.append(bytes);
    data = joined;
  }
  // If a chunk ends in C3, the first byte of "é", that byte is held back; the next chunk, starting
  // with A9, is then decoded with it in front.
  const std::size_t keep = support::incomplete_tail(data);
  pending_.assign(data.substr(data.size() - keep));
  data.remove_suffix(keep);
  if (support::is_valid_utf8(data)) return std::string(data);
  return support::lossy_utf8(data);
}

// start_ is the first byte not yet cut and scan_ the place where the search resumes, never before
// start_. After "a\n" scan_ is 1; adding "\nb" finds the separator at 1, yields "a" and leaves
// "b". When on_block answers false, its block still counts as consumed and the rest waits for the
// next call.
bool LocalProjectBlockCutter::feed(std::string_view text, const std::function<bool(std::string_view)>& on_block) {
  buffer_.append(text);
  bool stopped = false;
  while (!stopped) {
    const auto at = buffer_.find("\n\n", scan_);
    if (at == std::string::npos) {
      // The last byte may be the first line feed of a separator that the next text completes.
      scan_ = buffer_.size() > start_ ? buffer_.size() - 1 : start_;
      break;
    }
    // The view points into buffer_ and is valid only during the callback, because the erase below
    // moves the text.
    const std::string_view block(buffer_.data() + start_, at - start_);
    stopped = !on_block(block);
    start_ = at + 2;
    scan_ = start_;
  }
  // Moving the rest to the front once per chunk keeps cutting linear in the text received.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  return !stopped;
}

// The prefix must open the block: one that begins with another field or a colon gives none, as
// does data that is not valid JSON.
std::optional<json> local_project_block_value(std::string_view block) {
  std::string_view rest;
  if (block.starts_with("data: ")) {
    rest = block.substr(6);
  } else if (block.starts_with("data:")) {
    rest = block.substr(5);
  } else {
    return std::nullopt;
  }
  auto value = support::parse_json_value(support::trim(rest));
  if (!value) return std::nullopt;
  return std::move(*value);
}

// --- handling events ------------------------------------------------------------------------------------------------

void LocalProjectTurnEvents::emit(const nlohmann::ordered_json& payload) const {
  if (!target_.emit) return;
  try {
    target_.emit(target_.event, payload);
  } catch (const std::exception&) {
    // The turn goes on (or ends) as if the event had gone out.
  }
}

void LocalProjectTurnEvents::fail(const std::string& message) const { emit(local_project_error_event(message)); }

// Expects {"type": ..., "payload": {"payload": {...}}} and works on the inner payload. Other
// shapes and kinds answer false, so an unknown event leaves the turn running.
bool LocalProjectTurnEvents::handle(const json& value) {
  if (!value.is_object()) return false;
  const auto kind = support::text_of(value, "type");
  auto outer = value.find("payload");
  if (!kind || outer == value.end() || !outer->is_object()) return false;
  auto inner_it = outer->find("payload");
  if (inner_it == outer->end()) return false;
  const json& inner = *inner_it;

  // Either id is enough. A field that is missing compares unequal, so an event with neither id is
  // not ours.
  const auto ours = [&] { return support::text_of(inner, "run_id") == run_id_ || support::text_of(inner, "session_id") == session_id_; };
  if (*kind == "message") {
    // Messages of other sessions and of other roles, such as the user's own prompt coming back,
    // are dropped. state_ is passed along so that it lasts across the turn's messages.
    if (support::text_of(inner, "session_id") == session_id_ && support::text_of(inner, "role") == "assistant") {
      local_project_emit_message_update(target_, state_, inner);
    }
    return false;
  }
  if (*kind == "agent_event") {
    if (support::text_of(inner, "type") != "error" || !ours()) return false;
    fail(support::text_of(inner, "error").value_or("wexil reported an error"));
    return true;
  }
  if (*kind == "run_complete") {
    if (!ours()) return false;
    // An empty error text counts as success.
    if (auto error = support::text_of(inner, "error"); error && !error->empty()) {
      fail(*error);
      return true;
    }
    // The response packet goes out before the done event, which closes the turn for the page.
    emit(local_project_packet_event(json{{"type", "prompt_response"}}));
    emit(local_project_done_event());
    return true;
  }
  return false;
}

// --- the turn -------------------------------------------------------------------------------------------------------

namespace {

// The error text when the stream's head does not come, or does not say 2xx.
std::optional<std::string> await_stream_head(StreamChannel& ch, std::chrono::milliseconds limit) {
  std::unique_lock lock(ch.mutex);
  if (!ch.changed.wait_for(lock, limit, [&] { return ch.status.has_value() || ch.finished; })) {
    return "Failed to open the wexil event stream: no response within " + seconds_text(limit);
  }
  // Reached when the stream finished before any head came. A stored status is preferred to
  // failure, so a refused request is reported by its HTTP status.
  if (!ch.status) {
    return "Failed to open the wexil event stream: " + ch.failure.value_or("the connection closed before a response");
  }
  if (!support::is_success(*ch.status)) return "wexil event stream returned " + support::http_status_text(*ch.status);
  return std::nullopt;
}

std::optional<std::string> post_prompt(const LocalProjectTurn& turn, const std::string& workspace,
                                       const std::string& run_id, std::chrono::milliseconds limit) {
  nlohmann::ordered_json prompt;
  prompt["prompt"] = turn.content;
  prompt["run_id"] = run_id;
  prompt["session_id"] = turn.session_id;
  // By default dump throws on text that is not UTF-8; the replace handler writes U+FFFD instead,
  // so odd bytes in the prompt do not end the turn with an exception.
  auto reply = turn.server->client.send(
      "POST", workspace + "/agent", prompt.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
      limit);
  if (!reply) return "Failed to send the message to wexil: " + reply.error().message;
  if (!support::is_success(reply->status)) {
    return "wexil rejected the message (" + support::http_status_text(reply->status) + "): " + support::lossy_utf8(reply->body);
  }
  return std::nullopt;
}

// Reads the stream until an event ends the turn; the error text when something else ends it.
std::optional<std::string> relay_stream(StreamChannel& ch, LocalProjectTurnEvents& events,
                                        const WaitForRoomFn& wait_for_room, const TurnLimits& limits) {
  // One deadline for the whole relay, 900 seconds by default; a steady flow of events does not
  // extend it.
  const auto deadline = Clock::now() + limits.turn;
  std::deque<json> batch;
  while (true) {
    bool finished = false;
    std::optional<std::string> failure;
    {
      std::unique_lock lock(ch.mutex);
      if (!ch.changed.wait_until(lock, deadline, [&] { return !ch.values.empty() || ch.finished; })) {
        return "Timed out waiting for wexil's response.";
      }
      // The swap takes the whole queue at once and hands back an empty one, so the lock is held
      // briefly.
      batch.swap(ch.values);
      ch.queued = 0;
      finished = ch.finished;
      failure = ch.failure;
    }
    // Wakes a reader that was waiting for the queue to fall below its high-water mark.
    ch.changed.notify_all();

    for (const json& value : batch) {
      // Tested between events too, since emitting and waiting for room can use up the time within
      // one large batch.
      if (Clock::now() >= deadline) return "Timed out waiting for wexil's response.";
      if (events.handle(value)) return std::nullopt;
      if (wait_for_room) wait_for_room(deadline);
    }
    // A finished stream may still have left values, so the end is reported only after a round that
    // finds none.
    if (batch.empty() && finished) {
      return failure ? "wexil event stream error: " + *failure : "wexil's event stream closed unexpectedly.";
    }
    // Without this the handled values would be swapped back into the channel and relayed twice.
    batch.clear();
  }
}

}  // namespace

void local_project_run_turn(LocalProjectTurn turn, const TurnLimits& limits) {
  const std::string run_id = support::uuid_v4();
  LocalProjectTurnEvents events({turn.events.emit, std::string(kLocalProjectStreamEventPrefix) + turn.session_key},
                                turn.session_id, run_id);
  const LocalProjectClient& client = turn.server->client;
  const std::string workspace = "/workspaces/" + encode_path_segment(turn.workspace_id);

  // The stream is open before the prompt goes out, so no event of the run can be missed.
  auto stream_request = client.request(
      "GET", workspace + "/events?client_id=" + encode_path_segment(turn.server->client_id), std::chrono::milliseconds(0));
  // The stream lasts for the whole turn, so its total size is not capped; the uncut limit and the
  // queue level bound memory instead.
  stream_request.max_body = SIZE_MAX;
  EventStream stream(std::move(stream_request), limits.max_uncut);

  // Each step runs only if the one before gave no error, so at most one failure is emitted, and
  // none once handle has closed the turn.
  auto failed = await_stream_head(stream.channel(), limits.head);
  if (!failed) failed = post_prompt(turn, workspace, run_id, limits.prompt);
  if (!failed) failed = relay_stream(stream.channel(), events, turn.events.wait_for_room, limits);
  if (failed) events.fail(*failed);
}

std::expected<void, std::string> send_local_project_message(core::ConfigState& state, LocalProjectPageEvents events,
                                                            const std::string& session_key, const std::string& content,
                                                            const TurnLimits& limits,
                                                            const LocalServerLimits& start_limits) {
  auto path = projects::active_local_project_path(state);
  if (!path) return std::unexpected(path.error());
  auto mapped = get_or_create_local_project_mapping(state, session_key, *path, start_limits);
  if (!mapped) return std::unexpected(mapped.error());
  auto& [server, mapping] = *mapped;
  // The turn holds its own reference to the server object, which therefore outlives its removal
  // from the state's slot while the turn runs.
  LocalProjectTurn turn{std::move(events), server, mapping.workspace_id, mapping.session_id, session_key, content};
  framework::TaskRuntime::spawn_dedicated(
      [turn = std::move(turn), limits]() mutable { local_project_run_turn(std::move(turn), limits); });
  return {};
}

}  // namespace kova::local_coding_agent
