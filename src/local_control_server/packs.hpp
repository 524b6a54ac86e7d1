#pragma once
// Packs: named sets of local services, each started with "docker compose -f <file> up -d" from compose files kept
// in one folder. A local tool installs a pack through POST "/install-pack" (route table), the built-in pages through
// the install_pack command after the user said Yes.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace kova::local_control_server {

// How long one compose run may take: pulling a pack's images over a slow line can take hours.
inline constexpr std::chrono::hours kComposeRunLimit{24};
// The most of each output stream of a compose run that is kept; the rest is read and dropped.
inline constexpr std::size_t kComposeOutputCap = std::size_t{1} << 20;

// The folder of the compose files: $KOVA_COMPOSE_DIR when it holds an absolute path, else the folder the build
// names (CMake cache variable KOVA_COMPOSE_DIR), used as written.
std::filesystem::path compose_dir();

// The compose files of a pack in the order they run, or "Unknown install pack: {}" (names match exactly).
std::expected<std::span<const std::string_view>, std::string> find_pack(std::string_view pack_name);

// One run of "docker compose <args>" (docker found on PATH): its standard output, or "Failed to run docker compose:
// {}" when it cannot be started, or its standard error when it ends with anything but exit status 0. Both streams
// are decoded as UTF-8 with invalid bytes replaced and trimmed of white space.
std::expected<std::string, std::string> run_docker_compose(const std::vector<std::string>& args,
                                                           const support::ProcessOptions& options,
                                                           std::chrono::milliseconds limit);

// "up -d" of each file in `compose_dir()`, in order; the first failure ends the loop and is the result. Success is
// the outputs joined with "\n", one per file, empty ones included. Services already started keep running.
std::expected<std::string, std::string> install_pack_files(std::span<const std::string_view> files,
                                                           std::chrono::milliseconds limit = kComposeRunLimit);

// Looks the pack up and installs it, without any dialog; blocks until the last run has ended.
std::expected<std::string, std::string> install_pack_internal(std::string_view pack_name,
                                                              std::chrono::milliseconds limit = kComposeRunLimit);

// The install_pack command once its pack is found: asks the user with `zenity` (blocking, so never on the main
// thread) and installs only after a Yes; any other outcome of the question is "Installation cancelled.".
std::expected<std::string, std::string> confirm_and_install_pack(std::string_view pack_name,
                                                                 std::span<const std::string_view> files,
                                                                 const std::string& zenity = "zenity",
                                                                 std::chrono::milliseconds limit = kComposeRunLimit);

}  // namespace kova::local_control_server
