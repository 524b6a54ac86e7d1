#pragma once
// The page manages the `claude` and `codex` programs' own subscriptions: it starts their browser sign-in and gets the
// sign-in address (and codex's device code) back, signs them out, reads whether and on which plan they are signed
// in, and runs a one-line test prompt through them.
//
// A sign-in keeps running after its command has answered, since the program waits for the user in the browser. Each
// is held by the process-wide registry (at most one per provider, the next sign-in of that provider kills the last),
// read by two threads until its pipes close, and killed by its watchdog after its lifetime.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kova::kelvo_chat_cli {

inline constexpr std::chrono::seconds kClaudeSignInWait{3};
inline constexpr std::chrono::seconds kCodexSignInWait{30};
inline constexpr std::chrono::seconds kSignInLifetime{600};
inline constexpr std::chrono::milliseconds kSignInPoll{250};
inline constexpr std::chrono::seconds kSignOutLimit{20};
inline constexpr std::chrono::seconds kStatusLimit{20};
inline constexpr std::chrono::seconds kTestPromptLimit{90};
inline constexpr std::size_t kSignInOutputCap = 16384;
inline constexpr std::size_t kSignInReadSize = 1024;

// What a command answers when its body ends abnormally (throws) instead of answering.
inline constexpr std::string_view kSignInFailed = "Could not start sign-in";
inline constexpr std::string_view kSignOutFailed = "Could not sign out";
inline constexpr std::string_view kStatusFailed = "Could not check subscription status";
inline constexpr std::string_view kTestFailed = "Could not test subscription";

// Starts a thread that nobody joins; it throws when the system refuses one.
using ThreadStarter = std::function<void(std::function<void()>)>;
void start_detached(std::function<void()> body);

struct SubscriptionLimits {
  std::chrono::milliseconds claude_wait = kClaudeSignInWait;
  std::chrono::milliseconds codex_wait = kCodexSignInWait;
  std::chrono::milliseconds lifetime = kSignInLifetime;
  std::chrono::milliseconds poll = kSignInPoll;
  std::chrono::seconds sign_out = kSignOutLimit;
  std::chrono::seconds status = kStatusLimit;
  std::chrono::seconds test = kTestPromptLimit;
  std::size_t output_cap = kSignInOutputCap;
  std::size_t read_size = kSignInReadSize;
  ThreadStarter start_thread = start_detached;
};

struct SubscriptionLogin {
  bool started = true;
  std::optional<std::string> url;
  std::optional<std::string> code;
};

struct SubscriptionStatus {
  bool installed = false;
  bool signed_in = false;
  std::optional<std::string> plan;
};

struct SubscriptionTest {
  bool ok = false;
  std::string message;
};

nlohmann::ordered_json to_json(const SubscriptionLogin& login);
nlohmann::ordered_json to_json(const SubscriptionStatus& status);
nlohmann::ordered_json to_json(const SubscriptionTest& test);

// One running (or ended) sign-in program. Once it has been reaped its pid may belong to another process, so nothing
// signals or waits for it after that.
class SignIn {
 public:
  explicit SignIn(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  bool reaped() const;
  // Reaps it when it has ended; with `kill`, kills its process group first and waits for it. True once it is reaped.
  bool reap(bool kill);

 private:
  const pid_t pid_;
  mutable std::mutex mutex_;
  bool reaped_ = false;
};

// The sign-ins by provider, one each.
class SignInRegistry {
 public:
  using Start = std::function<std::expected<std::shared_ptr<SignIn>, std::string>()>;

  SignInRegistry() = default;
  SignInRegistry(const SignInRegistry&) = delete;
  SignInRegistry& operator=(const SignInRegistry&) = delete;

  // Ends the provider's sign-in, if any, then keeps the one `start` gives, all under the registry's lock, so that two
  // sign-ins of one provider replace each other one at a time. A failed start leaves no entry.
  std::expected<std::shared_ptr<SignIn>, std::string> replace(const std::string& provider, const Start& start);
  // Drops the provider's entry while it is still `sign_in`.
  void forget(const std::string& provider, const std::shared_ptr<SignIn>& sign_in);
  std::shared_ptr<SignIn> find(const std::string& provider) const;
  // Ends every sign-in still running and reaps it: the exit step, so that none outlives the application.
  void end_all();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SignIn>> entries_;
};

// The registry of the process, never destroyed: watchdogs and readers may outlive every caller.
SignInRegistry& sign_in_registry();

std::expected<SubscriptionLogin, std::string> subscription_login(const std::string& provider, SignInRegistry& registry,
                                                                 const SubscriptionLimits& limits = {});
std::expected<SubscriptionStatus, std::string> subscription_logout(const std::string& provider,
                                                                   const SubscriptionLimits& limits = {});
std::expected<SubscriptionStatus, std::string> subscription_status(const std::string& provider,
                                                                   const SubscriptionLimits& limits = {});
std::expected<SubscriptionTest, std::string> subscription_test(const std::string& provider,
                                                               const SubscriptionLimits& limits = {});

// The sign-in output with its terminal escape sequences removed, and what is searched in it.
std::string strip_terminal_escapes(std::string_view text);
std::optional<std::string> find_sign_in_address(std::string_view text);
std::optional<std::string> find_device_code(std::string_view text);

// Runs a command body; one that throws answers `failure_text` instead.
template <typename T>
std::expected<T, std::string> contain_failure(std::string_view failure_text,
                                              const std::function<std::expected<T, std::string>()>& body) {
  try {
    return body();
  } catch (...) {
    return std::unexpected(std::string(failure_text));
  }
}

}  // namespace kova::kelvo_chat_cli
