#pragma once
// The sales-agent secret store, `<data dir>/sales_agent/secrets.age`: the bridge token, the personal access token
// for the hosted service ("pat") and whatever the page sets through the four commands below.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/secret_store.hpp"

namespace kova::sales_agent::secrets {

using support::SecretMap;

// Worked out on every call, so a changed XDG_DATA_HOME is followed.
std::expected<std::filesystem::path, std::string> secrets_file_path();

std::expected<SecretMap, std::string> load_secrets_map_in(const std::filesystem::path& path);
std::expected<void, std::string> save_secrets_map_in(const std::filesystem::path& path, const SecretMap& map);
// Nothing when the key or the whole file is absent.
std::expected<std::optional<std::string>, std::string> get_secret_in(const std::filesystem::path& path,
                                                                     std::string_view key);
// A load error is returned before anything is written.
std::expected<void, std::string> set_secret_in(const std::filesystem::path& path, std::string_view key,
                                               std::string_view value);
// Rewrites the file whether or not the key was there.
std::expected<void, std::string> delete_secret_in(const std::filesystem::path& path, std::string_view key);
// The stored value, or a new one from `make`, stored first.
std::expected<std::string, std::string> get_or_create_secret_in(const std::filesystem::path& path,
                                                                std::string_view key,
                                                                const std::function<std::string()>& make);

}  // namespace kova::sales_agent::secrets

namespace kova::sales_agent {

// The page commands over the store at secrets_file_path().
std::expected<std::optional<std::string>, std::string> sales_agent_get_secret(std::string_view key);
std::expected<bool, std::string> sales_agent_has_secret(std::string_view key);
std::expected<void, std::string> sales_agent_set_secret(std::string_view key, std::string_view value);
std::expected<void, std::string> sales_agent_delete_secret(std::string_view key);

}  // namespace kova::sales_agent
