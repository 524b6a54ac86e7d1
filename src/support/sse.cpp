#include "support/sse.hpp"

namespace kova::support {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

void SseParser::feed(std::string_view bytes,
                     const std::function<void(const SseEvent&)>& on_event) {
  // The byte-order mark may itself arrive split over several chunks.
  while (!bom_done_ && !bytes.empty()) {
    if (bytes.front() == kBom[bom_matched_]) {
      bytes.remove_prefix(1);
      if (++bom_matched_ == kBom.size()) bom_done_ = true;
      continue;
    }
    bom_done_ = true;
    // A partial match was text after all; give it back to the line.
    partial_.append(kBom.substr(0, bom_matched_));
  }

  while (!bytes.empty()) {
    if (skip_lf_) {
      skip_lf_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    const auto end = bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    // A CR ends the line at once, so an event is not held back waiting for a possible LF.
    skip_lf_ = bytes[end] == '\r';
    if (partial_.empty()) {
      line(bytes.substr(0, end), on_event);
    } else {
      partial_.append(bytes.substr(0, end));
      std::string whole = std::move(partial_);
      partial_.clear();
      line(whole, on_event);
    }
    bytes.remove_prefix(end + 1);
  }
}

void SseParser::line(std::string_view text,
                     const std::function<void(const SseEvent&)>& on_event) {
  if (text.empty()) {
    if (have_data_ || have_event_) {
      const SseEvent event{std::move(event_), std::move(data_), last_id_};
      event_.clear();
      data_.clear();
      have_data_ = false;
      have_event_ = false;
      on_event(event);
    }
    return;
  }
  if (text.front() == ':') {
    return;
  }
  const auto colon = text.find(':');
  const std::string_view field = text.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (have_data_) data_.push_back('\n');
    data_.append(value);
    have_data_ = true;
  } else if (field == "event") {
    event_.assign(value);
    have_event_ = true;
  } else if (field == "id") {
    // An id with NUL could not be sent back in a Last-Event-ID header.
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    // Twelve digits are over thirty years and keep stoll far from overflow.
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos &&
        value.size() <= 12) {
      retry_ = std::chrono::milliseconds(std::stoll(std::string(value)));
    }
  }
}

std::size_t SseParser::buffered() const {
  return partial_.size() + data_.size() + event_.size();
}

}  // namespace kova::support
