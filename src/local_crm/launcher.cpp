#include "local_crm/launcher.hpp"

#include <thread>
#include <vector>

#include "framework/dialogs.hpp"
#include "local_control_server/packs.hpp"
#include "local_crm/secrets.hpp"
#include "shell/navigation_policy.hpp"
#include "support/http.hpp"

namespace kova::local_crm::launcher {
namespace {

using Clock = std::chrono::steady_clock;

struct CrmSecrets {
  std::string app_secret;
  std::string postgres_password;
};

// The path is worked out for each secret, as the store's other users do.
std::expected<std::string, std::string> secret(std::string_view key) {
  auto path = secrets::secrets_file_path();
  if (!path) return std::unexpected(path.error());
  return secrets::get_or_create_secret_in(*path, key);
}

// Each secret is read, or made and stored, under the store's lock, so an install and a stop that run at once hand
// docker compose the same values.
std::expected<CrmSecrets, std::string> crm_secrets() {
  auto app_secret = secret("app_secret");
  if (!app_secret) return std::unexpected(app_secret.error());
  auto postgres_password = secret("postgres_password");
  if (!postgres_password) return std::unexpected(postgres_password.error());
  return CrmSecrets{std::move(*app_secret), std::move(*postgres_password)};
}

// The secrets reach docker compose through its environment only, never its arguments.
std::expected<void, std::string> run_compose(const CrmSecrets& secrets, std::vector<std::string> subcommand) {
  std::vector<std::string> args{"-f", compose_file_path().string()};
  args.insert(args.end(), subcommand.begin(), subcommand.end());
  support::ProcessOptions options;
  options.env_changes = {{"TWENTY_LOCAL_APP_SECRET", secrets.app_secret},
                         {"TWENTY_LOCAL_POSTGRES_PASSWORD", secrets.postgres_password}};
  auto ran = local_control_server::run_docker_compose(args, options, local_control_server::kComposeRunLimit);
  if (!ran) return std::unexpected(ran.error());
  return {};
}

}  // namespace

std::string local_crm_base_url() { return "http://localhost:" + std::to_string(kLocalCrmPort); }

std::filesystem::path compose_file_path() { return local_control_server::compose_dir() / kComposeFileName; }

bool confirm_install_local_crm(const std::string& zenity) {
  auto answer = framework::ask_yes_no(
      "Install local CRM?",
      "Kova will run 'docker compose up -d' to install and start a local CRM (Twenty CRM). This starts local Docker "
      "containers on your machine, using their own dedicated database. Continue?",
      zenity);
  return answer && *answer;
}

bool local_crm_status(const LocalCrmLimits& limits) {
  support::HttpRequest request;
  request.url = limits.health_url;
  request.total_timeout = limits.request_timeout;
  request.no_proxy = true;
  // The status line is the whole answer: a body that is slow, endless or never comes changes nothing.
  request.read_past_status = [](long) { return false; };
  auto answer = support::http_request(request);
  return answer && support::is_success(answer->status);
}

std::expected<void, std::string> wait_for_local_crm_healthy(const LocalCrmLimits& limits) {
  const auto start = Clock::now();
  while (!local_crm_status(limits)) {
    if (Clock::now() - start > limits.give_up_after) return std::unexpected(std::string(kTimeoutText));
    std::this_thread::sleep_for(limits.pause);
  }
  return {};
}

std::expected<void, std::string> local_crm_install_and_start(const LocalCrmLimits& limits, const std::string& zenity) {
  if (!confirm_install_local_crm(zenity)) return std::unexpected(std::string("Installation cancelled."));
  auto secrets = crm_secrets();
  if (!secrets) return std::unexpected(secrets.error());
  if (auto up = run_compose(*secrets, {"up", "-d"}); !up) return up;
  return wait_for_local_crm_healthy(limits);
}

std::expected<void, std::string> local_crm_open() {
  if (auto opened = shell::open_url_externally(local_crm_base_url()); !opened) {
    return std::unexpected("Failed to open browser: " + opened.error());
  }
  return {};
}

std::expected<void, std::string> local_crm_stop() {
  auto secrets = crm_secrets();
  if (!secrets) return std::unexpected(secrets.error());
  return run_compose(*secrets, {"down"});
}

}  // namespace kova::local_crm::launcher
