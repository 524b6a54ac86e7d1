/*
 * Finds the folders behind the names a page may ask for, and takes apart and rebuilds POSIX path
 * texts. resolve_directory searches a fixed table that pairs each name with a lookup function,
 * runs that function and turns an absent result into an error text. The lookups draw on
 * environment variables, the support library's base folders, the user-dirs.dirs file or the
 * AppFolders passed in. The path functions work on text alone: path_join hands its result to
 * path_normalize, and path_extname starts from path_basename.
 */
#include "framework/paths.hpp"

#include "support/unicode.hpp"
#include "support/xdg.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>

namespace kova::framework {
namespace {

using Folder = std::optional<std::string>;

Folder env_absolute(const char* variable) {
  const char* value = std::getenv(variable);
  // The first character also rules out an empty value, whose first character is the terminator, so
  // unset, empty and relative values all count as absent.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

Folder text_of(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return path->string();
}

// A lone "/" stays, since stripping it would turn the root into an empty text.
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The text between the double quotes of a shell assignment's value, with the shell's escapes undone; none when the
// value is not quoted or its quote is never closed.
std::optional<std::string> quoted_value(std::string_view text) {
  if (text.empty() || text.front() != '"') return std::nullopt;
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    // Whatever follows the closing quote is ignored.
    if (c == '"') return value;
    // The character after a backslash is taken as it is, so an escaped quote does not end the
    // value.
    if (c == '\\' && i + 1 < text.size()) {
      value += text[++i];
    } else {
      value += c;
    }
  }
  return std::nullopt;
}

// The user folder `key` (as in XDG_<key>_DIR) from <config home>/user-dirs.dirs; the last valid line for it wins, and
// one that names the home folder itself turns the folder off.
Folder user_folder(std::string_view key, const Folder& home) {
  auto config = support::config_home();
  if (!config) return std::nullopt;
  std::ifstream file(*config / "user-dirs.dirs");
  if (!file) return std::nullopt;
  const std::string wanted = "XDG_" + std::string(key) + "_DIR";
  Folder found;
  std::string line;
  while (std::getline(file, line)) {
    const std::string_view text = support::trim(line);
    const auto equals = text.find('=');
    // Lines without an equals sign must go here, because the substr calls below use its position.
    if (text.empty() || text.front() == '#' || equals == std::string_view::npos) continue;
    if (support::trim(text.substr(0, equals)) != wanted) continue;
    auto value = quoted_value(support::trim(text.substr(equals + 1)));
    if (!value) continue;
    std::string folder;
    // The sixth character is checked so that only the whole variable matches: "$HOME/Music"
    // passes, while "$HOMEWORK" falls through and the line is skipped as neither home-based nor
    // absolute.
    if (value->starts_with("$HOME") && (value->size() == 5 || (*value)[5] == '/')) {
      if (!home) continue;
      // With home "/home/ann/" and the value "$HOME/Music", this joins "/home/ann" and "/Music".
      folder = without_trailing_slashes(*home) + value->substr(5);
    } else if (value->starts_with('/')) {
      folder = *value;
    } else {
      continue;
    }
    // Stripped before the comparison, so that "$HOME/" is recognised as the home folder too.
    folder = without_trailing_slashes(std::move(folder));
    if (home && folder == without_trailing_slashes(*home)) {
      // Resetting, rather than skipping the line, also cancels a folder found on an earlier line.
      found.reset();
    } else {
      found = std::move(folder);
    }
  }
  return found;
}

// The lookups are plain function pointers, so table entries can't capture anything; what they need
// from the application comes in through the argument.
struct Directory {
  std::string_view name;
  Folder (*lookup)(const AppFolders&);
};

Folder home_text() { return text_of(support::home_dir()); }

Folder user_folder_of(std::string_view key) { return user_folder(key, home_text()); }

// AppFolders marks an unknown folder with an empty text; making it none here lets
// resolve_directory report an error instead of returning an empty path.
Folder app_folder(const std::string& folder) {
  if (folder.empty()) return std::nullopt;
  return folder;
}

// Built once, on the first call, but it holds functions and not paths, so later changes to the
// environment still show. Keep the array size equal to the number of entries: a spare slot would
// have an empty name and a null lookup, which resolve_directory would call when asked for "".
const std::array<Directory, 20>& directories() {
  static const std::array<Directory, 20> table = {{
      {"home", [](const AppFolders&) { return home_text(); }},
      {"config", [](const AppFolders&) { return text_of(support::config_home()); }},
      {"data", [](const AppFolders&) { return text_of(support::data_home()); }},
      {"cache", [](const AppFolders&) { return text_of(support::cache_home()); }},
      {"temp", [](const AppFolders&) { return Folder(env_absolute("TMPDIR").value_or("/tmp")); }},
      {"runtime", [](const AppFolders&) { return env_absolute("XDG_RUNTIME_DIR"); }},
      {"desktop",
       [](const AppFolders&) -> Folder {
         const auto home = home_text();
         // Unlike the other user folders, the desktop has a fallback: when the file yields none,
         // it is "Desktop" under the home folder, and none only if the home is unknown as well.
         if (auto folder = user_folder("DESKTOP", home)) return folder;
         if (!home) return std::nullopt;
         return without_trailing_slashes(*home) + "/Desktop";
       }},
      {"document", [](const AppFolders&) { return user_folder_of("DOCUMENTS"); }},
      {"download", [](const AppFolders&) { return user_folder_of("DOWNLOAD"); }},
      {"picture", [](const AppFolders&) { return user_folder_of("PICTURES"); }},
      {"music", [](const AppFolders&) { return user_folder_of("MUSIC"); }},
      {"video", [](const AppFolders&) { return user_folder_of("VIDEOS"); }},
      {"public", [](const AppFolders&) { return user_folder_of("PUBLICSHARE"); }},
      {"template", [](const AppFolders&) { return user_folder_of("TEMPLATES"); }},
      {"font",
       [](const AppFolders&) -> Folder {
         auto data = support::data_home();
         if (!data) return std::nullopt;
         return (*data / "fonts").string();
       }},
      {"app_config", [](const AppFolders& app) { return app_folder(app.config); }},
      {"app_data", [](const AppFolders& app) { return app_folder(app.data); }},
      {"app_local_data", [](const AppFolders& app) { return app_folder(app.local_data); }},
      {"app_cache", [](const AppFolders& app) { return app_folder(app.cache); }},
      {"app_log", [](const AppFolders& app) { return app_folder(app.log); }},
  }};
  return table;
}

}  // namespace

std::expected<std::string, std::string> resolve_directory(std::string_view name, const AppFolders& app) {
  const auto& table = directories();
  const auto entry = std::find_if(table.begin(), table.end(), [&](const Directory& d) { return d.name == name; });
  // A name outside the table and a known name without a folder on this system give different
  // errors, so the caller can tell a misspelling from a missing setting.
  if (entry == table.end()) return std::unexpected("Unknown directory: " + std::string(name));
  auto folder = entry->lookup(app);
  if (!folder) return std::unexpected("The desktop defines no " + std::string(name) + " directory");
  return *std::move(folder);
}

// Splits at slashes, drops empty and "." segments, and lets ".." remove the segment before it; a
// trailing slash survives. "/a/./b/../c/" collects a and b, drops b, adds c and gives "/a/c/".
std::string path_normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // The bound includes the size itself: after a trailing slash the last round sees an empty
  // segment, which is skipped. A final segment sets start to size + 1 and ends the loop.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A kept ".." can't be cancelled by another, so "../../a" stays whole. In an absolute path
      // nothing lies above the root, so "/../a" becomes "/a".
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!absolute) {
        segments.push_back(segment);
      }
      continue;
    }
    segments.push_back(segment);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  // A relative path that cancels out, such as "a/..", still has to name a folder.
  if (out.empty()) out = ".";
  if (trailing && out != "/") out += '/';
  return out;
}

// An absolute later part does not start over: "/a" and "/b" give "/a//b", then "/a/b". With no
// parts, or only empty ones, the result is ".".
std::string path_join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return path_normalize(joined);
}

// Works backwards past trailing slashes, the last segment and the slashes before it: "/a/b//"
// gives "/a", "/a" gives "/", and "a" gives ".".
std::string path_dirname(std::string_view path) {
  if (path.empty()) return ".";
  auto end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  const auto slash = path.rfind('/', end);
  if (slash == std::string_view::npos) return ".";
  end = path.find_last_not_of('/', slash);
  if (end == std::string_view::npos) return "/";
  return std::string(path.substr(0, end + 1));
}

std::string path_basename(std::string_view path, std::optional<std::string_view> ext) {
  const auto end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "";
  path = path.substr(0, end + 1);
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The name must be longer than the suffix, so ".txt" with the suffix ".txt" stays ".txt" instead
  // of becoming empty.
  if (ext && name.size() > ext->size() && name.ends_with(*ext)) name.remove_suffix(ext->size());
  return std::string(name);
}

std::expected<std::string, std::string> path_extname(std::string_view path) {
  const std::string name = path_basename(path);
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file and a final dot has nothing after it, so ".profile" and
  // "notes." have no extension, while "a.tar.gz" gives "gz".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
    return std::unexpected("Path " + std::string(path) + " has no extension");
  }
  return name.substr(dot + 1);
}

bool path_is_absolute(std::string_view path) { return path.starts_with('/'); }

}  // namespace kova::framework
