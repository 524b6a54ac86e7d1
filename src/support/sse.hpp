#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kova::support {

struct SseEvent {
  std::string event;  // empty when the stream named no type ("message" by convention)
  std::string data;
  std::string id;  // the last id the stream set, carried over to later events
};

// Incremental parser for a text/event-stream body: feed it the bytes as they arrive, in
// chunks of any size, and it calls on_event for each complete event.
class SseParser {
 public:
  void feed(std::string_view bytes, const std::function<void(const SseEvent&)>& on_event);

  // Bytes held for an unfinished line and an undispatched event, so a caller can stop a
  // stream that never ends a line or an event.
  std::size_t buffered() const;

  // The last "retry:" value, the reconnection delay the server asks for.
  std::optional<std::chrono::milliseconds> retry() const { return retry_; }
  const std::string& last_event_id() const { return last_id_; }

 private:
  void line(std::string_view text, const std::function<void(const SseEvent&)>& on_event);

  std::string partial_;
  std::size_t bom_matched_ = 0;
  bool bom_done_ = false;
  bool skip_lf_ = false;

  std::string event_;
  std::string data_;
  bool have_data_ = false;
  bool have_event_ = false;
  std::string last_id_;
  std::optional<std::chrono::milliseconds> retry_;
};

}  // namespace kova::support
