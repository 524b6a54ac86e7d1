/*
 * Keeps the byte accounts behind delivery to pages. Items wait in a PageQueue until PageDelivery
 * sends them as one batch, and the next batch waits for settle or drop_document. Nothing here
 * touches the budget on a page's behalf: the caller must release the bytes those two return, or
 * producers stay blocked.
 */
#include "framework/delivery.hpp"

#include <algorithm>
#include <utility>

namespace kova::framework {

void DeliveryBudget::add(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  used_ += bytes;
}

void DeliveryBudget::release(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    // Clamped, because an unsigned count would wrap to a huge value and block every producer.
    used_ -= std::min(bytes, used_);
    if (used_ >= limit_) return;
  }
  room_.notify_all();
}

bool DeliveryBudget::wait_for_room(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  const auto room = [&] { return used_ < limit_ || closed_; };
  if (until == std::chrono::steady_clock::time_point::max()) {
    room_.wait(lock, room);
    return true;
  }
  return room_.wait_until(lock, until, room);
}

void DeliveryBudget::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  room_.notify_all();
}

std::size_t DeliveryBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

void PageQueue::push(std::string item) {
  bytes_ += item.size();
  items_.push_back(std::move(item));
}

PageQueue::Batch PageQueue::take_batch(std::size_t max_bytes) {
  Batch batch;
  std::size_t count = 0;
  for (const auto& item : items_) {
    // With a limit of 10, items of 6, 4 and 3 bytes give a batch of the first two; a first item of
    // 12 goes alone, so the queue cannot get stuck.
    if (count > 0 && batch.bytes + item.size() > max_bytes) break;
    batch.bytes += item.size();
    ++count;
  }
  batch.json.reserve(batch.bytes + count + 2);
  batch.json.push_back('[');
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) batch.json.push_back(',');
    batch.json.append(items_.front().data(), items_.front().size());
    items_.pop_front();
  }
  batch.json.push_back(']');
  bytes_ -= batch.bytes;
  return batch;
}

std::size_t PageQueue::clear() {
  const std::size_t dropped = bytes_;
  items_.clear();
  bytes_ = 0;
  return dropped;
}

std::optional<PageDelivery::Sent> PageDelivery::send(std::size_t max_bytes) {
  if (in_flight_bytes_ || queue_.empty()) return std::nullopt;
  auto batch = queue_.take_batch(max_bytes);
  in_flight_bytes_ = batch.bytes;
  return Sent{std::move(batch.json), ++last_ticket_};
}

std::optional<std::size_t> PageDelivery::settle(std::uint64_t ticket) {
  // A late call for a dropped document finds nothing in flight or a newer ticket, so it cannot
  // settle its successor's batch.
  if (!in_flight_bytes_ || ticket != last_ticket_) return std::nullopt;
  return std::exchange(in_flight_bytes_, std::nullopt);
}

PageDelivery::Dropped PageDelivery::drop_document() {
  Dropped dropped{queue_.clear(), in_flight_bytes_.has_value()};
  dropped.bytes += std::exchange(in_flight_bytes_, std::nullopt).value_or(0);
  return dropped;
}

}  // namespace kova::framework
