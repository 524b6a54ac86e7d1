#pragma once
// Plugins and the application's managed state: a plugin is a named set-up step that the application runs once when
// it is set up, in the order the plugins were registered; what a step puts into the managed state any part of the
// application can look up by its type.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace kova::framework {

class Host;

class ManagedState {
 public:
  // Keeps `value` as the one T; false, keeping the first, when a T is managed already.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The managed T, or none.
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

struct Plugin {
  std::string name;
  std::function<void(Host& app)> setup;
};

}  // namespace kova::framework
