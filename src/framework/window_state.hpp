#pragma once
// Size, position and maximised state per window label, kept in one JSON file.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kova::framework {

struct WindowGeometry {
  int width = 0, height = 0;
  std::optional<int> x, y;
  bool maximized = false;
  bool operator==(const WindowGeometry&) const = default;
};

using WindowStates = std::map<std::string, WindowGeometry>;

// The window-state file is read only up to this size.
inline constexpr std::size_t kWindowStateMaxBytes = 1 << 20;

// A missing or unreadable file gives no states (an unreadable one with a line on standard error); entries that do not
// fit are skipped, never guessed.
WindowStates load_window_states(const std::filesystem::path& file);
std::expected<void, std::string> save_window_states(const std::filesystem::path& file, const WindowStates& states);

WindowStates window_states_from_json(const nlohmann::json& value);
nlohmann::ordered_json window_states_to_json(const WindowStates& states);

}  // namespace kova::framework
