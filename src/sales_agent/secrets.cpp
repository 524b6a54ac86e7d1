/*
 * Keeps the sales agent's secrets as a map from key to text in one file. The functions that take a
 * path do the work on whichever file they are given, and the page commands at the end first work
 * out the standard path and then call them. Every read and write passes the same passphrase, so
 * what one function stores the others can open.
 */
#include "sales_agent/secrets.hpp"

#include "sales_agent/settings.hpp"
#include "support/xdg.hpp"

namespace kova::sales_agent::secrets {

std::expected<std::filesystem::path, std::string> secrets_file_path() {
  auto dir = support::app_data_dir(support::kAppDirName);
  if (!dir) return std::unexpected(std::string("Could not determine local data directory"));
  // Only joins the names; neither the folder nor the file is created here.
  return *dir / "sales_agent" / "secrets.age";
}

std::expected<SecretMap, std::string> load_secrets_map_in(const std::filesystem::path& path) {
  return support::load_secret_map(path, kSecretsPassphrase);
}

// Writes the map as given. To change one key, use set_secret_in or delete_secret_in, which edit
// the map inside a single update call.
std::expected<void, std::string> save_secrets_map_in(const std::filesystem::path& path, const SecretMap& map) {
  return support::save_secret_map(path, map, kSecretsPassphrase);
}

std::expected<std::optional<std::string>, std::string> get_secret_in(const std::filesystem::path& path,
                                                                     std::string_view key) {
  auto map = load_secrets_map_in(path);
  if (!map) return std::unexpected(map.error());
  auto it = map->find(std::string(key));
  // A missing key is a success holding nothing, which lets callers tell it from a store that
  // failed to load.
  if (it == map->end()) return std::nullopt;
  // Moving is fine because the map is a local copy that ends with this call.
  return std::move(it->second);
}

std::expected<void, std::string> set_secret_in(const std::filesystem::path& path, std::string_view key,
                                               std::string_view value) {
  return support::update_secret_map(path, kSecretsPassphrase, [&](SecretMap& map) {
    // Replaces the value of a key that is already there, where a plain insert would leave the old
    // one.
    map.insert_or_assign(std::string(key), std::string(value));
    return true;
  });
}

std::expected<void, std::string> delete_secret_in(const std::filesystem::path& path, std::string_view key) {
  return support::update_secret_map(path, kSecretsPassphrase, [&](SecretMap& map) {
    map.erase(std::string(key));
    // True even when erase found no such key, so deleting an absent secret succeeds like any other
    // delete.
    return true;
  });
}

std::expected<std::string, std::string> get_or_create_secret_in(const std::filesystem::path& path,
                                                                std::string_view key,
                                                                const std::function<std::string()>& make) {
  return support::get_or_create_secret(path, kSecretsPassphrase, key, make);
}

}  // namespace kova::sales_agent::secrets

namespace kova::sales_agent {

std::expected<std::optional<std::string>, std::string> sales_agent_get_secret(std::string_view key) {
  auto path = secrets::secrets_file_path();
  if (!path) return std::unexpected(path.error());
  return secrets::get_secret_in(*path, key);
}

// False means the store was read and lacks the key; a store that can't be read is an error, not
// false. A key stored with an empty value still counts as present.
std::expected<bool, std::string> sales_agent_has_secret(std::string_view key) {
  auto value = sales_agent_get_secret(key);
  if (!value) return std::unexpected(value.error());
  return value->has_value();
}

std::expected<void, std::string> sales_agent_set_secret(std::string_view key, std::string_view value) {
  auto path = secrets::secrets_file_path();
  if (!path) return std::unexpected(path.error());
  return secrets::set_secret_in(*path, key, value);
}

std::expected<void, std::string> sales_agent_delete_secret(std::string_view key) {
  auto path = secrets::secrets_file_path();
  if (!path) return std::unexpected(path.error());
  return secrets::delete_secret_in(*path, key);
}

}  // namespace kova::sales_agent
