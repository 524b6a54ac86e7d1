#pragma once
// The folders a page may ask for by name, and POSIX path texts worked out without touching the disk.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::framework {

// The folders this application itself uses; absolute, empty when not known.
struct AppFolders {
  std::string config, data, local_data, cache, log;
};

// One of: "home", "config", "data", "cache", "temp", "runtime", "desktop", "document", "download", "picture",
// "music", "video", "public", "template", "font", "app_config", "app_data", "app_local_data", "app_cache", "app_log".
// The environment and the user-folders file are read afresh on every call.
std::expected<std::string, std::string> resolve_directory(std::string_view name, const AppFolders& app);

std::string path_join(const std::vector<std::string>& parts);
std::string path_normalize(std::string_view path);
std::string path_dirname(std::string_view path);
std::string path_basename(std::string_view path, std::optional<std::string_view> ext = std::nullopt);
std::expected<std::string, std::string> path_extname(std::string_view path);
bool path_is_absolute(std::string_view path);

}  // namespace kova::framework
