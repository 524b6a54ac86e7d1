#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kova::support {

// This application's folder under the data and configuration homes, for the subsystems that work
// the data directory out themselves on every use.
inline constexpr std::string_view kAppDirName = "kova-desktop";

// $HOME when set and non-empty, else the password database entry; none when neither helps.
std::optional<std::filesystem::path> home_dir();
// $XDG_CONFIG_HOME when it is absolute (a relative value is invalid and ignored), else
// home_dir()/.config.
std::optional<std::filesystem::path> config_home();
// $XDG_DATA_HOME when absolute, else home_dir()/.local/share.
std::optional<std::filesystem::path> data_home();
// $XDG_CACHE_HOME when absolute, else home_dir()/.cache.
std::optional<std::filesystem::path> cache_home();
std::optional<std::filesystem::path> app_config_dir(std::string_view app);
std::optional<std::filesystem::path> app_data_dir(std::string_view app);

}  // namespace kova::support
