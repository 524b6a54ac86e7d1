#pragma once
// Zeltra: the server-side capability check that gates every Kova Agent run, the agent's workspace (the active local
// project) and the context files of a coding task.
#include "core/state.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kova::kova_agent {

inline constexpr std::chrono::seconds kZeltraVerifyTimeout{10};
inline constexpr std::size_t kZeltraCapabilityMaxBytes = 4096;
inline constexpr std::size_t kZeltraOutputMaxBytes = 2048;
inline constexpr std::size_t kZeltraMaxContextPaths = 12;
inline constexpr std::string_view kZeltraVerifyPath = "/api/desktop/zeltra/verify";

inline constexpr std::string_view kZeltraAccessInvalid =
    "Zeltra access is invalid or expired. Refresh the page and try again.";

// Agent output for the page: lossy UTF-8, Unicode white space trimmed, at most 2048 bytes (cut at a character
// boundary, then "...").
std::string trim_zeltra_output(std::string_view bytes);

// Asks the configured Kova server whether it accepts the capability; nothing is cached, every command asks anew.
std::expected<void, std::string> verify_zeltra_capability(core::ConfigState& state, const std::string& capability,
                                                          std::chrono::milliseconds timeout = kZeltraVerifyTimeout);

// The canonical folder of the active local project.
std::expected<std::filesystem::path, std::string> active_zeltra_workspace(core::ConfigState& state);

// The context entries as canonical paths relative to the workspace, "/"-separated, in the order given.
std::expected<std::vector<std::string>, std::string> validate_zeltra_context_paths(
    const std::filesystem::path& workspace, const std::vector<std::string>& entries);

}  // namespace kova::kova_agent
