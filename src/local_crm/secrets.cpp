/*
 * Locates the local CRM's secret file below the application's data folder and fetches a key's
 * value from it, passing along a generator for a key that has none.
 */
#include "local_crm/secrets.hpp"

#include <algorithm>

#include "local_crm/settings.hpp"
#include "support/secret_store.hpp"
#include "support/uuid.hpp"
#include "support/xdg.hpp"

namespace kova::local_crm::secrets {
namespace {

// Without its four hyphens a 36-character UUID leaves 32 hex digits, so two joined make the 64 of
// a new secret.
std::string simple_uuid() {
  std::string id = support::uuid_v4();
  std::erase(id, '-');
  return id;
}

}  // namespace

std::expected<std::filesystem::path, std::string> secrets_file_path() {
  auto dir = support::app_data_dir(support::kAppDirName);
  if (!dir) return std::unexpected(std::string("Could not determine local data directory"));
  return *dir / "local_crm" / "secrets.age";
}

std::expected<std::string, std::string> get_or_create_secret_in(const std::filesystem::path& path,
                                                                std::string_view key) {
  return support::get_or_create_secret(path, kSecretsPassphrase, key,
                                       [] { return simple_uuid() + simple_uuid(); });
}

}  // namespace kova::local_crm::secrets
