#pragma once
// One running app per user's folders, the way a desktop application with an application id behaves on the session
// bus: the first start holds a lock for each of its folders for its whole life and answers Activate under its id; a
// later start that shares a folder with it asks it to show its window and ends. A start that finds a lock held but
// cannot reach the holder (no session bus, another bus, other folders) does not run beside it either.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kova::framework {

// A folder no two running apps may share, and what the message of a refused start calls it.
struct LockedFolder {
  std::string name;  // "data folder"
  std::filesystem::path path;
};

// What a start needs to know to find its running twin.
struct InstanceKey {
  std::string app_name;                          // for the message of a refused start
  std::string app_id;                            // reverse-domain id: the bus name and, as a path, the object
  std::vector<LockedFolder> locked;              // held for the life of the first start, taken in this order
  std::vector<std::filesystem::path> folders;    // what must match for another start to be this one's twin
};

// The file whose lock stands for `folder`: "<folder>.lock" beside it, in the folder that holds it. Nothing of the app
// removes it, and a folder removed or put back in its place leaves it as it is.
std::filesystem::path lock_file_of(const std::filesystem::path& folder);

// The first start's hold: the folder locks, and its name on the session bus once it has it.
class RunningInstance {
 public:
  ~RunningInstance();
  RunningInstance(const RunningInstance&) = delete;
  RunningInstance& operator=(const RunningInstance&) = delete;
  // What a later start's Activate runs, on a thread of the instance's own (not the main thread); before it is set, an
  // Activate only answers.
  void on_activate(std::function<void()> fn);
  // Whether a later start on this session bus can reach this one: false while another program holds the name (this
  // one waits in line for it) or without a bus.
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
    Refused,     // another start holds a folder and could not be reached; `message` says so
  };
  Outcome outcome;
  std::unique_ptr<RunningInstance> instance;
  std::string message;
};

inline constexpr auto kHandOverWait = std::chrono::seconds(3);

// Decides, before anything of the app starts, whether this start runs. `wait` bounds how long a start that finds a
// lock held waits for its holder to appear on the bus (a twin started a moment before may not be there yet).
InstanceClaim claim_instance(const InstanceKey& key, std::chrono::milliseconds wait = kHandOverWait);

}  // namespace kova::framework
