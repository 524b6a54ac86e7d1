#pragma once
// The local CRM's secret store, `<data dir>/local_crm/secrets.age`: the generated secrets handed to its compose
// stack ("app_secret", "postgres_password").
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kova::local_crm::secrets {

// Worked out on every call, so a changed XDG_DATA_HOME is followed.
std::expected<std::filesystem::path, std::string> secrets_file_path();

// The value under `key`; a key not yet there gets 64 fresh lowercase hex digits (two simple-form UUID v4s), stored
// before they are returned.
std::expected<std::string, std::string> get_or_create_secret_in(const std::filesystem::path& path,
                                                                std::string_view key);

}  // namespace kova::local_crm::secrets
