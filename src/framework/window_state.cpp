/*
 * Turns window geometries into JSON and back, and keeps them in a file. Loading goes through a
 * size-limited read, a strict parse and then the conversion, and a failure of the read or the
 * parse gives an empty map, so a caller cannot tell it from a first run. Saving runs the
 * conversion the other way and hands a write error to the caller.
 */
#include "framework/window_state.hpp"

#include "support/fs.hpp"
#include "support/json.hpp"

#include <cstdio>

namespace kova::framework {

WindowStates window_states_from_json(const nlohmann::json& value) {
  WindowStates states;
  if (!value.is_object()) return states;
  for (const auto& [label, entry] : value.items()) {
    if (!entry.is_object()) continue;
    auto int_of = [&](const char* key) -> std::optional<int> {
      auto it = entry.find(key);
      if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
      auto v = it->get<long long>();
      // A million either way is well inside int, so the cast below keeps the value; 1000001 is
      // treated like a missing key.
      if (v < -1000000 || v > 1000000) return std::nullopt;
      return static_cast<int>(v);
    };
    auto width = int_of("width");
    auto height = int_of("height");
    // Only a bad size drops the entry: {"width": 800, "height": 600} alone loads as a window
    // without a position and not maximised.
    if (!width || !height || *width <= 0 || *height <= 0) continue;
    WindowGeometry geometry;
    geometry.width = *width;
    geometry.height = *height;
    geometry.x = int_of("x");
    geometry.y = int_of("y");
    auto maximized = entry.find("maximized");
    geometry.maximized = maximized != entry.end() && maximized->is_boolean() && maximized->get<bool>();
    states.emplace(label, geometry);
  }
  return states;
}

nlohmann::ordered_json window_states_to_json(const WindowStates& states) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [label, geometry] : states) {
    nlohmann::ordered_json entry;
    entry["width"] = geometry.width;
    entry["height"] = geometry.height;
    // A position that is not known is written as null, which int_of reads back as no value.
    entry["x"] = geometry.x ? nlohmann::ordered_json(*geometry.x) : nlohmann::ordered_json(nullptr);
    entry["y"] = geometry.y ? nlohmann::ordered_json(*geometry.y) : nlohmann::ordered_json(nullptr);
    entry["maximized"] = geometry.maximized;
    out[label] = std::move(entry);
  }
  return out;
}

WindowStates load_window_states(const std::filesystem::path& file) {
  std::error_code ec;
  // A first run has no file yet, which is worth no message.
  if (!std::filesystem::exists(file, ec)) return {};
  auto text = support::read_file(file, kWindowStateMaxBytes);
  if (!text) {
    std::fprintf(stderr, "Failed to read window state %s: %s\n", support::lossy_path_text(file).c_str(),
                 text.error().c_str());
    return {};
  }
  auto value = support::parse_json_strict(*text);
  if (!value) return {};
  return window_states_from_json(*value);
}

std::expected<void, std::string> save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  // Made as the app makes its configuration folder when this is the first file in it: for its user alone.
  (void)support::make_private_dirs(file.parent_path());
  return support::atomic_write(file, support::dump_pretty(window_states_to_json(states)), 0644);
}

}  // namespace kova::framework
