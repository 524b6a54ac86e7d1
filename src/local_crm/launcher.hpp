#pragma once
// The local CRM: a compose stack brought up and taken down with docker compose from one compose file, handed its two
// generated secrets through the environment and asked for its health on localhost. Nothing about it is kept here:
// whether it runs is asked of its health address each time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kova::local_crm::launcher {

inline constexpr std::uint16_t kLocalCrmPort = 5011;
inline constexpr std::string_view kComposeFileName = "docker-compose.twenty-local.yml";
inline constexpr std::string_view kTimeoutText =
    "Timed out waiting for the local CRM to become healthy. It may still be starting - check again in a moment, or "
    "check `docker ps` / `docker logs kova-twenty-local` for errors.";

// "http://localhost:5011"
std::string local_crm_base_url();

// How the health of the CRM is asked: one GET at a time, each with its own time-out, a pause between them, and a
// wait that gives up once more than `give_up_after` has passed since it began.
struct LocalCrmLimits {
  std::string health_url = local_crm_base_url() + "/healthz";
  std::chrono::milliseconds request_timeout{2000};
  std::chrono::milliseconds pause{500};
  std::chrono::milliseconds give_up_after{180000};
};

// The compose folder joined with kComposeFileName.
std::filesystem::path compose_file_path();

// The warning Yes/No question before an install; true only for Yes. Blocks: never on the main thread.
bool confirm_install_local_crm(const std::string& zenity = "zenity");

// Asks the health address until it answers with a 2xx status, or fails with kTimeoutText.
std::expected<void, std::string> wait_for_local_crm_healthy(const LocalCrmLimits& limits = {});

// The question, the two secrets, "up -d", then the health wait. Blocks for all of it: never on the main thread.
std::expected<void, std::string> local_crm_install_and_start(const LocalCrmLimits& limits = {},
                                                             const std::string& zenity = "zenity");

// One health request: true for a 2xx status line, as soon as it arrives; false for anything else.
bool local_crm_status(const LocalCrmLimits& limits = {});

// Hands the base address to the desktop's default handler without waiting for it.
std::expected<void, std::string> local_crm_open();

// The two secrets (made first when the store has none), then "down". Blocks until docker compose has finished.
std::expected<void, std::string> local_crm_stop();

}  // namespace kova::local_crm::launcher
