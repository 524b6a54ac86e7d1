/*
 * Turns a provider name into runs of its command-line program and boils the output down to small
 * answers for the page. Sign-out, status and test each run the program to its end through
 * run_with_timeout and judge its exit and text. Sign-in cannot wait for the end: two reader
 * threads feed a ChunkChannel, a third thread watches the process, and the command searches the
 * collected text until it has an address or its deadline passes. SignIn objects are shared by the
 * registry and the watchdog, and their lock decides who reaps the process.
 */
#include "kelvo_chat_cli/subscriptions.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "kelvo_chat_cli/command.hpp"
#include "kelvo_chat_cli/runner.hpp"
#include "support/process.hpp"
#include "support/unicode.hpp"

namespace kova::kelvo_chat_cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUnsupported = "Unsupported subscription provider";
constexpr std::string_view kNotInstalled = "CLI is not installed";
// The reply is not compared with this wording; subscription_test accepts output that is not blank.
constexpr std::string_view kTestPrompt = "Reply with exactly: OK";

// The argument lists follow the program's own path; `name` is both the provider the page names and
// the executable that is looked up.
struct Provider {
  std::string_view name;
  std::vector<std::string> sign_in, sign_out, status, test;
  bool device_code;  // the sign-in shows a device code beside its address
};

// Null for an unknown name. The table is static, so the pointer stays valid after the call.
const Provider* provider_of(std::string_view name) {
  static const std::array<Provider, 2> providers = {
      Provider{"claude",
               {"auth", "login", "--claudeai"},
               {"auth", "logout"},
               {"auth", "status", "--json"},
               {"-p", std::string(kTestPrompt)},
               false},
      Provider{"codex",
               {"login", "--device-auth"},
               {"logout"},
               {"login", "status"},
               {"exec", "--skip-git-repo-check", std::string(kTestPrompt)},
               true},
  };
  for (const auto& provider : providers) {
    if (provider.name == name) return &provider;
  }
  return nullptr;
}

// Text chunks from the two output readers of one sign-in to the command waiting for its address.
class ChunkChannel {
 public:
  // `senders` must equal the number of sender_done calls to come; with one too many, receive would
  // wait out its deadline after the output has ended.
  explicit ChunkChannel(int senders) : senders_(senders) {}

  // After close_receiver chunks are dropped here, so a reader can go on draining its pipe for
  // minutes without filling memory.
  void send(std::string chunk) {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return;
    chunks_.push_back(std::move(chunk));
    ready_.notify_one();
  }
  void sender_done() {
    std::lock_guard lock(mutex_);
    // The last sender must wake the receiver too, or a program that ends early without an address
    // would hold the command until the deadline.
    --senders_;
    ready_.notify_one();
  }
  // False once the deadline has passed, or every sender is done and every chunk taken.
  bool receive(std::string& out, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [this] { return !chunks_.empty() || senders_ == 0; });
    // The queue decides, not the clock or the sender count: chunks left by finished readers are
    // still handed out, and so is one already queued when the deadline has passed.
    if (chunks_.empty()) return false;
    out = std::move(chunks_.front());
    chunks_.pop_front();
    return true;
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    chunks_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> chunks_;
  int senders_;
  bool receiver_gone_ = false;
};

// Reads the pipe to its end, also after the command has answered, so the program never blocks on a full pipe.
void read_pipe(int fd, const std::shared_ptr<ChunkChannel>& channel, std::size_t read_size) {
  // The size must be above zero, since a read into an empty buffer returns 0 and would pass for
  // the end of the pipe.
  std::string buffer(read_size, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    channel->send(support::lossy_utf8(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
  ::close(fd);
  channel->sender_done();
}

// Takes over `fd` in either case: the reader closes it at its end, or it is closed here when no
// thread starts. The thread's copy of `channel` keeps the channel alive after the command has
// returned.
bool start_reader(const SubscriptionLimits& limits, int fd, const std::shared_ptr<ChunkChannel>& channel) {
  try {
    limits.start_thread([fd, channel, size = limits.read_size] { read_pipe(fd, channel, size); });
    return true;
  } catch (...) {
    ::close(fd);
    return false;
  }
}

// Until the lifetime is over each round only asks whether the program has ended; the first round
// after it kills and waits. With the defaults an ended program is reaped within about 250 ms, and
// one still running is killed at about 600 seconds.
void watch(const std::shared_ptr<SignIn>& sign_in, std::chrono::milliseconds lifetime, std::chrono::milliseconds poll) {
  const auto start = Clock::now();
  while (!sign_in->reap(Clock::now() - start >= lifetime)) std::this_thread::sleep_for(poll);
}

// Bytes of the UTF-8 character starting at `at`, which must be inside the text. The lead byte 0xE2
// gives 3, cut to 2 when only two bytes are left, so callers never step past the end.
std::size_t char_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(length, text.size() - at);
}

bool is_code_part(std::string_view part) { return part.size() == 4 || part.size() == 5; }

// The dash belongs to the set so that a code such as ABCD-12345 stays one token.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

CliCommand command_of(const std::filesystem::path& program, const std::vector<std::string>& args) {
  return CliCommand{program, args, std::nullopt, {}};
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The status JSON is taken from standard output alone, so that a warning on standard error cannot make a signed-in
// program read as signed out.
void read_claude_status(std::string_view out, bool& signed_in, std::optional<std::string>& plan) {
  // The parser would take a NUL byte for the end of the text.
  if (contains(out, std::string_view("\0", 1))) return;
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // reads as signed out.
  const auto document = nlohmann::json::parse(out, nullptr, false);
  if (!document.is_object()) return;
  const auto logged_in = document.find("loggedIn");
  signed_in = logged_in != document.end() && logged_in->is_boolean() && logged_in->get<bool>();
  const auto type = document.find("subscriptionType");
  if (type == document.end() || !type->is_string()) return;
  // A plan outside this list is left empty instead of being passed on to the page.
  for (const char* known : {"pro", "max", "free", "team", "enterprise"}) {
    if (type->get_ref<const std::string&>() == known) plan = known;
  }
}

}  // namespace

void start_detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

// All three keys are present in the answer; an address or code that was not found becomes null.
nlohmann::ordered_json to_json(const SubscriptionLogin& login) {
  return {{"started", login.started},
          {"url", login.url ? nlohmann::ordered_json(*login.url) : nullptr},
          {"code", login.code ? nlohmann::ordered_json(*login.code) : nullptr}};
}

nlohmann::ordered_json to_json(const SubscriptionStatus& status) {
  return {{"installed", status.installed},
          {"signedIn", status.signed_in},
          {"plan", status.plan ? nlohmann::ordered_json(*status.plan) : nullptr}};
}

nlohmann::ordered_json to_json(const SubscriptionTest& test) { return {{"ok", test.ok}, {"message", test.message}}; }

bool SignIn::reaped() const {
  std::lock_guard lock(mutex_);
  return reaped_;
}

// The lock covers both the signal and the wait. Otherwise the watchdog could reap the process
// while the registry is about to kill it, and the signal could hit a new process with the same
// pid.
bool SignIn::reap(bool kill) {
  std::lock_guard lock(mutex_);
  if (reaped_) return true;
  if (kill) support::kill_process_group(pid_, SIGKILL);
  for (;;) {
    // Without `kill` a running program makes waitpid return 0, which is not the pid, so the answer
    // is false. With `kill` the call blocks until the killed program is gone.
    const pid_t done = ::waitpid(pid_, nullptr, kill ? 0 : WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    // ECHILD: someone else reaped it, and its pid is no longer ours to signal.
    reaped_ = done == pid_ || (done < 0 && errno == ECHILD);
    return reaped_;
  }
}

// `start` runs with the registry's lock held, so it must not call the registry itself. The old
// entry is taken out and its process reaped before the new one starts.
std::expected<std::shared_ptr<SignIn>, std::string> SignInRegistry::replace(const std::string& provider,
                                                                            const Start& start) {
  std::lock_guard lock(mutex_);
  if (auto node = entries_.extract(provider)) node.mapped()->reap(true);
  auto started = start();
  if (started) entries_[provider] = *started;
  return started;
}

// The comparison matters because another sign-in may have replaced this one in the meantime, and
// that newer entry must stay.
void SignInRegistry::forget(const std::string& provider, const std::shared_ptr<SignIn>& sign_in) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(provider); it != entries_.end() && it->second == sign_in) entries_.erase(it);
}

// Null when the provider has no entry. An entry stays after its program has ended, so a result
// does not mean that the sign-in is still running.
std::shared_ptr<SignIn> SignInRegistry::find(const std::string& provider) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(provider);
  return it == entries_.end() ? nullptr : it->second;
}

void SignInRegistry::end_all() {
  std::lock_guard lock(mutex_);
  for (auto& [provider, sign_in] : entries_) sign_in->reap(true);
}

SignInRegistry& sign_in_registry() {
  static SignInRegistry* registry = new SignInRegistry();
  return *registry;
}

// Drops ESC and the character after it; when that is "[", also everything up to a final byte from
// 0x40 to 0x7E. In ESC[1;34m the parameters 1;34 are skipped and "m" ends the sequence. One cut
// off at the end of the text swallows the rest, which does no lasting harm in subscription_login,
// as it strips the whole collected text again with each chunk.
std::string strip_terminal_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = char_length(text, i);
    if (text[i] != '\x1b') {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    i += length;
    if (i == text.size()) break;
    const bool control_sequence = text[i] == '[';
    i += char_length(text, i);
    if (!control_sequence) continue;
    while (i < text.size()) {
      const auto c = static_cast<unsigned char>(text[i]);
      i += char_length(text, i);
      if (c >= 0x40 && c <= 0x7E) break;
    }
  }
  return out;
}

std::optional<std::string> find_sign_in_address(std::string_view text) {
  const auto at = text.find("https://");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view address = support::first_word(text.substr(at));
  // Punctuation of the surrounding sentence is taken off one character at a time, so an address
  // followed by ")." loses both.
  while (!address.empty() && std::string_view("\"),.]").find(address.back()) != std::string_view::npos) {
    address.remove_suffix(1);
  }
  return std::string(address);
}

// Gives the first token with exactly one dash and four or five characters on each side. ABCD-12345
// fits; "sign-in" fails on its two-letter end and "one-time-code" on its second dash.
std::optional<std::string> find_device_code(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_token_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_token_char(text[end])) ++end;
    const std::string_view token = text.substr(i, end - i);
    const auto dash = token.find('-');
    if (dash != std::string_view::npos && token.find('-', dash + 1) == std::string_view::npos &&
        is_code_part(token.substr(0, dash)) && is_code_part(token.substr(dash + 1))) {
      return std::string(token);
    }
    // Continues behind the whole token, so the tail of a longer one is never tried: ABCDEF-1234
    // does not yield CDEF-1234.
    i = end;
  }
  return std::nullopt;
}

std::expected<SubscriptionLogin, std::string> subscription_login(const std::string& provider, SignInRegistry& registry,
                                                                 const SubscriptionLimits& limits) {
  const Provider* cli = provider_of(provider);
  if (!cli) return std::unexpected(std::string(kUnsupported));
  // Comes after the table lookup, so only names from the table are resolved to a program.
  const auto program = resolve_executable(provider);
  if (!program) return std::unexpected(std::string(kNotInstalled));

  auto channel = std::make_shared<ChunkChannel>(2);
  auto started = registry.replace(provider, [&]() -> std::expected<std::shared_ptr<SignIn>, std::string> {
    std::vector<std::string> argv = {program->native()};
    argv.insert(argv.end(), cli->sign_in.begin(), cli->sign_in.end());
    auto child = support::spawn_child(argv, {}, true, true);
    if (!child) return std::unexpected(std::string(kSignInFailed));
    auto sign_in = std::make_shared<SignIn>(child->pid);
    const bool out_read = start_reader(limits, child->out_fd, channel);
    // A failed first start_reader has closed only its own pipe, so the error pipe is closed here.
    // When the second one fails it closes that pipe itself, and the kill below ends the output the
    // first reader is waiting on.
    if (!out_read) ::close(child->err_fd);
    if (!out_read || !start_reader(limits, child->err_fd, channel)) {
      sign_in->reap(true);
      return std::unexpected(std::string(kSignInFailed));
    }
    return sign_in;
  });
  if (!started) return std::unexpected(started.error());
  // The watchdog is what reaps the program when it ends by itself, so a sign-in without one is
  // ended at once and its entry removed.
  try {
    limits.start_thread([sign_in = *started, lifetime = limits.lifetime, poll = limits.poll] {
      watch(sign_in, lifetime, poll);
    });
  } catch (...) {
    (*started)->reap(true);
    registry.forget(provider, *started);
    return std::unexpected(std::string(kSignInFailed));
  }

  const auto deadline = Clock::now() + (cli->device_code ? limits.codex_wait : limits.claude_wait);
  SubscriptionLogin answer;
  std::string collected;
  // The clock is checked here as well because receive still hands out queued chunks after the
  // deadline; a program that writes without pause would otherwise keep the command going.
  for (std::string chunk; Clock::now() < deadline && channel->receive(chunk, deadline);) {
    collected += chunk;
    // The chunk that passes the cap is not searched: what was found before it stands.
    if (collected.size() > limits.output_cap) break;
    // All text so far is searched again, since a code may be split between reads: "ABCD-" alone
    // gives nothing, and with "12345" in the next chunk it is found.
    const std::string stripped = strip_terminal_escapes(collected);
    answer.url = find_sign_in_address(stripped);
    if (cli->device_code) answer.code = find_device_code(stripped);
    if (answer.url && (!cli->device_code || answer.code)) break;
  }
  channel->close_receiver();
  // Running out of time or output is not an error: the answer then says started, with whatever was
  // found, and the program keeps running.
  return answer;
}

std::expected<SubscriptionStatus, std::string> subscription_logout(const std::string& provider,
                                                                   const SubscriptionLimits& limits) {
  const Provider* cli = provider_of(provider);
  if (!cli) return std::unexpected(std::string(kUnsupported));
  const auto program = resolve_executable(provider);
  if (!program) return std::unexpected(std::string(kNotInstalled));
  auto run = run_with_timeout(command_of(*program, cli->sign_out), limits.sign_out);
  if (!run || !run->succeeded()) return std::unexpected(std::string(kSignOutFailed));
  // The page gets the state the program reports after signing out, not an assumed one.
  return subscription_status(provider, limits);
}

std::expected<SubscriptionStatus, std::string> subscription_status(const std::string& provider,
                                                                   const SubscriptionLimits& limits) {
  const Provider* cli = provider_of(provider);
  if (!cli) return std::unexpected(std::string(kUnsupported));
  const auto program = resolve_executable(provider);
  // A missing program is a normal answer here, with installed false, while sign-in and sign-out
  // return it as an error.
  if (!program) return SubscriptionStatus{};
  auto run = run_with_timeout(command_of(*program, cli->status), limits.status);
  if (!run) return std::unexpected(std::string(kStatusFailed));
  const std::string out = support::lossy_utf8(run->out);
  bool signed_in = false;
  std::optional<std::string> plan;
  if (cli->device_code) {
    // For this provider both streams are searched, so the message counts whichever one it is
    // written to.
    const std::string text = out + "\n" + support::lossy_utf8(run->err);
    signed_in = contains(text, "Logged in") && !contains(text, "Not logged in");
    if (signed_in && contains(text, "using ChatGPT")) plan = "ChatGPT";
  } else {
    read_claude_status(out, signed_in, plan);
  }
  // A failing exit overrides a signed-in text; the plan is passed on as it was read.
  return SubscriptionStatus{true, signed_in && run->succeeded(), plan};
}

// Asks for the status first, so the prompt is sent only through a program that is installed and
// signed in. Those two cases come back as a failed test with a message, not as an error.
std::expected<SubscriptionTest, std::string> subscription_test(const std::string& provider,
                                                               const SubscriptionLimits& limits) {
  auto status = subscription_status(provider, limits);
  if (!status) return std::unexpected(status.error());
  if (!status->installed) return SubscriptionTest{false, std::string(kNotInstalled)};
  if (!status->signed_in) return SubscriptionTest{false, "Not signed in"};
  const Provider* cli = provider_of(provider);
  if (!cli) return std::unexpected(std::string(kUnsupported));
  const auto program = resolve_executable(provider);
  if (!program) return std::unexpected(std::string(kNotInstalled));
  auto run = run_with_timeout(command_of(*program, cli->test), limits.test);
  if (!run) {
    // Depends on the wording of run_with_timeout's error, "timed out after 90 seconds" with the
    // default limit; changing that text would change which message the page gets.
    return SubscriptionTest{false, contains(run.error(), "timed out") ? "Connection test timed out"
                                                                       : "Could not run the connection test"};
  }
  // Captured lines each end in a line feed, so a blank reply is not an empty string and has to be
  // searched for a visible character.
  const bool replied = run->out.find_first_not_of(" \t\n\f\r") != std::string::npos;
  if (run->succeeded() && replied) return SubscriptionTest{true, "Connection successful"};
  return SubscriptionTest{false, "The CLI could not complete the connection test"};
}

}  // namespace kova::kelvo_chat_cli
