#pragma once
// One running app per user's folders, the way a desktop application with an application id behaves on the session
// bus: the first start holds a lock on its data folder for its whole life and answers Activate under its id; a
// later start with the same folders asks it to show its window and ends. A start that finds the lock held but
// cannot reach the holder (no session bus, another bus) does not run beside it either.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kova::framework {

// What a start needs to know to find its running twin.
struct InstanceKey {
  std::string app_name;                          // for the message of a refused start
  std::string app_id;                            // reverse-domain id: the bus name and, as a path, the object
  std::filesystem::path lock_folder;             // held for the life of the first start; made 0700 when missing
  std::vector<std::filesystem::path> folders;    // what must match for another start to be this one's twin
};

// The first start's hold: the folder lock, and its name on the session bus while it has one.
class RunningInstance {
 public:
  ~RunningInstance();
  RunningInstance(const RunningInstance&) = delete;
  RunningInstance& operator=(const RunningInstance&) = delete;
  // What a later start's Activate runs, on a thread of the instance's own (not the main thread); before it is set, an
  // Activate only answers.
  void on_activate(std::function<void()> fn);
  // Whether a later start on this session bus can reach this one.
  bool reachable() const;

  struct Impl;
  explicit RunningInstance(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct InstanceClaim {
  enum class Outcome {
    First,       // run the app; `instance` holds the claim
    HandedOver,  // the running twin shows its window; end with status 0
    Refused,     // another start holds the folders and could not be reached; `message` says so
  };
  Outcome outcome;
  std::unique_ptr<RunningInstance> instance;
  std::string message;
};

inline constexpr auto kHandOverWait = std::chrono::seconds(3);

// Decides, before anything of the app starts, whether this start runs. `wait` bounds how long a start that finds the
// lock held waits for its holder to appear on the bus (a twin started a moment before may not be there yet).
InstanceClaim claim_instance(const InstanceKey& key, std::chrono::milliseconds wait = kHandOverWait);

}  // namespace kova::framework
