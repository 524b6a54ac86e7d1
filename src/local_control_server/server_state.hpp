#pragma once
// What every route of the bridge is handed.
#include <memory>
#include <shared_mutex>
#include <string>

namespace kova::framework {
class Application;
}

namespace kova::local_control_server {

// The bridge token; written once when the bridge starts and only read after that.
struct TokenLock {
  mutable std::shared_mutex lock;
  std::string value;
};

struct ServerState {
  // The running application, for the routes that drive its windows; null when the bridge runs without one (tests).
  framework::Application* app = nullptr;
  std::shared_ptr<const TokenLock> token;
};

}  // namespace kova::local_control_server
