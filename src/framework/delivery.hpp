#pragma once
// Flow control for what the host sends to pages: a byte budget shared by every page's queue that holds producers
// back while pages are behind, and each page's queue of serialised items, handed over in bounded batches.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace kova::framework {

struct DeliveryLimits {
  // Bytes waiting for all pages together before producers are held back.
  std::size_t backlog = 4u << 20;
  // Bytes handed to a page in one call, so its script never spends long on one batch.
  std::size_t batch = 256u << 10;
  // While a page still works on a batch, new items are moved to the pages' queues at most this often: the page
  // takes them when it answers anyway, and one main-loop pass per item was what capped a fast stream.
  std::chrono::microseconds busy_spacing{1000};
};

// Counts the bytes queued for pages. Thread-safe.
class DeliveryBudget {
 public:
  explicit DeliveryBudget(std::size_t limit) : limit_(limit) {}
  void add(std::size_t bytes);
  void release(std::size_t bytes);
  // Blocks while the queued bytes are at or over the limit, until room is made, the budget is closed or `until` has
  // come; true when there is room (or the budget is closed).
  bool wait_for_room(std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
  // Lets every waiter go and stops all waiting from now on: at exit no page takes batches any more.
  void close();
  std::size_t used() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::size_t used_ = 0;
  bool closed_ = false;
};

// The items waiting for one page's current document. Main thread only.
class PageQueue {
 public:
  void push(std::string item);
  bool empty() const { return items_.empty(); }
  std::size_t bytes() const { return bytes_; }
  // A JSON array of the oldest items, at most `max_bytes` of them but always at least one, and their byte count.
  struct Batch {
    std::string json;
    std::size_t bytes = 0;
  };
  Batch take_batch(std::size_t max_bytes);
  // Drops everything; the bytes dropped.
  std::size_t clear();

 private:
  std::deque<std::string> items_;
  std::size_t bytes_ = 0;
};

// One page's side of delivery: what waits for its current document, and the one batch it may have in flight. A
// batch belongs to the document it was sent to: when that document goes, the batch's bytes count no longer and the
// next document's batch may go at once. The call that carried it may settle much later (the engine settles it only
// when the old document is collected) or never; its settling then changes nothing. Main thread only.
class PageDelivery {
 public:
  struct Sent {
    std::string json;
    std::uint64_t ticket = 0;  // names this batch when its call settles
  };
  struct Dropped {
    std::size_t bytes = 0;         // queued and in flight, to give back to the budget
    bool abandoned_batch = false;  // a batch was in flight
  };

  void push(std::string item) { queue_.push(std::move(item)); }
  bool in_flight() const { return in_flight_bytes_.has_value(); }
  // The next batch, when none is in flight and something waits; its bytes are in flight until it settles.
  std::optional<Sent> send(std::size_t max_bytes);
  // The call of `ticket` has settled: its bytes, or none when the batch was abandoned.
  std::optional<std::size_t> settle(std::uint64_t ticket);
  // The document went: what it held, and whether a batch was abandoned.
  Dropped drop_document();

 private:
  PageQueue queue_;
  std::uint64_t last_ticket_ = 0;
  std::optional<std::size_t> in_flight_bytes_;
};

}  // namespace kova::framework
