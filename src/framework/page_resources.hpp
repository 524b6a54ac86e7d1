#pragma once
// The objects a page makes through the framework's commands (images, menus, tray icons), by the integer id the page
// gets for each. They belong to the document that made them: the table is the document's and goes with it. Ids are
// never reused within the process, so a page cannot reach another page's object by guessing.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <utility>

namespace kova::framework {

inline constexpr std::size_t kMaxPageResources = 1024;

inline std::string resource_not_found_text(std::uint64_t rid) { return "Resource " + std::to_string(rid) + " not found"; }

template <typename T>
class ResourceTable {
 public:
  explicit ResourceTable(std::size_t limit = kMaxPageResources) : limit_(limit) {}

  bool full() const { return items_.size() >= limit_; }
  std::string full_text() const {
    return "A page holds at most " + std::to_string(limit_) + " resources; close one first";
  }
  std::expected<std::uint64_t, std::string> add(T value) {
    if (full()) return std::unexpected(full_text());
    const std::uint64_t rid = next_rid();
    items_.emplace(rid, std::move(value));
    return rid;
  }
  T* find(std::uint64_t rid) {
    auto it = items_.find(rid);
    return it == items_.end() ? nullptr : &it->second;
  }
  // False when the page holds no such resource.
  bool close(std::uint64_t rid) { return items_.erase(rid) > 0; }
  void clear() { items_.clear(); }
  std::size_t size() const { return items_.size(); }
  template <typename F>
  void for_each(F&& fn) const {
    for (const auto& [rid, value] : items_) fn(rid, value);
  }

 private:
  static std::uint64_t next_rid() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
  }
  std::size_t limit_;
  std::map<std::uint64_t, T> items_;
};

}  // namespace kova::framework
