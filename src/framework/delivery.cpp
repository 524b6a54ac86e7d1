#include "framework/delivery.hpp"

#include <algorithm>

namespace kova::framework {

void DeliveryBudget::add(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  used_ += bytes;
}

void DeliveryBudget::release(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    used_ -= std::min(bytes, used_);
    if (used_ >= limit_) return;
  }
  room_.notify_all();
}

void DeliveryBudget::wait_for_room() {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return used_ < limit_ || closed_; });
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

}  // namespace kova::framework
