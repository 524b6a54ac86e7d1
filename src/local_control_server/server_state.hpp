#pragma once
// What every route of the bridge is handed.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace kova::framework {
class Host;
}
namespace kova::core {
struct ConfigState;
}

namespace kova::local_control_server {

// The bridge token; written once when the bridge starts and only read after that.
struct TokenLock {
  mutable std::shared_mutex lock;
  std::string value;
};

// The browser panel operations the panel routes call, each carrying its webview work to the main thread. The
// bridge binds them to the desktop shell's; tests put in their own.
struct PanelOps {
  std::function<std::expected<void, std::string>(const std::optional<std::string>& url)> open;
  std::function<std::expected<void, std::string>()> close;
  std::function<std::expected<bool, std::string>(const std::optional<std::string>& url)> toggle;
  std::function<std::expected<void, std::string>(const std::string& url)> navigate;
  std::function<bool()> status;
};

struct ServerState {
  // The running application and its shared state, for the routes that drive its windows; null when the bridge runs
  // without one (tests). Both live as long as the bridge.
  framework::Host* app = nullptr;
  core::ConfigState* config = nullptr;
  std::shared_ptr<const TokenLock> token;
  PanelOps panel;
  // Takes each diagnostic line of the routes, without its line break.
  std::function<void(const std::string& line)> log;
};

}  // namespace kova::local_control_server
