#pragma once
// Interactive terminal sessions: `wexil` on a pseudo-terminal, named by the page's own session ids.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/state.hpp"

namespace kova::local_coding_agent {

using EmitFn = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

inline constexpr std::size_t kTerminalReadBuffer = 16384;
inline constexpr std::chrono::milliseconds kHangupCheckInterval{50};
inline constexpr int kHangupChecks = 5;
inline constexpr std::chrono::milliseconds kTerminalWriteWait{3000};

// One running session, owned by its entry in ConfigState::terminal_sessions. The session's reader thread holds
// its own descriptor of the terminal.
struct TerminalSessionHandle {
  int master = -1;  // written to and resized through
  pid_t child = -1;
  // Tells a session from an earlier one under the same id, so an old reader never takes out a new session.
  std::uint64_t generation = 0;
  // Closed when the handle is dropped, which wakes the reader even while a grandchild keeps the terminal open.
  int closed_signal = -1;

  TerminalSessionHandle() = default;
  TerminalSessionHandle(const TerminalSessionHandle&) = delete;
  TerminalSessionHandle& operator=(const TerminalSessionHandle&) = delete;
  ~TerminalSessionHandle();
};

std::expected<void, std::string> spawn_terminal_session(core::ConfigState& state, EmitFn emit,
                                                        const std::string& session_id, std::uint16_t cols,
                                                        std::uint16_t rows);
std::expected<void, std::string> write_terminal_input(core::ConfigState& state, const std::string& session_id,
                                                      const std::string& data_base64,
                                                      std::chrono::milliseconds wait = kTerminalWriteWait);
std::expected<void, std::string> resize_terminal_session(core::ConfigState& state, const std::string& session_id,
                                                         std::uint16_t cols, std::uint16_t rows);
void close_terminal_session(core::ConfigState& state, const std::string& session_id);
// Ends every session; the children are sent SIGHUP (then SIGKILL) but not waited for beyond that.
void kill_all_terminal_sessions(core::ConfigState& state);

// The active project's folder as stored, else the home directory, else ".".
std::filesystem::path terminal_working_directory(core::ConfigState& state);

// Takes the entry out of the map only when it is still the session of that generation.
std::shared_ptr<TerminalSessionHandle> take_own_terminal_session(core::ConfigState& state, const std::string& session_id,
                                                                 std::uint64_t generation);

// SIGHUP to the child's process group, then up to `checks` looks `interval` apart, then SIGKILL.
void end_terminal_child(pid_t pid, std::chrono::milliseconds interval = kHangupCheckInterval,
                        int checks = kHangupChecks);

}  // namespace kova::local_coding_agent
