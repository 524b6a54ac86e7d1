/*
 * Guards the agent commands: it asks the Kova server whether a capability is accepted, and turns
 * the selected project and the page's context entries into checked paths. verify_zeltra_capability
 * posts the capability to an address built from the configured server URL and judges the answer by
 * its status alone. active_zeltra_workspace gives the canonical project folder, which
 * validate_zeltra_context_paths then needs as its base, since containment is judged by comparing
 * path components.
 */
#include "kova_agent/zeltra.hpp"

#include "support/http.hpp"
#include "support/json.hpp"
#include "support/unicode.hpp"
#include "support/url.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>

namespace kova::kova_agent {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNoConnection = "Could not verify Zeltra access with Kova. Check the server connection.";
constexpr std::string_view kBadContextEntry = "Context paths must be non-empty project files.";

std::expected<std::string, std::string> verify_url(const std::string& server_url) {
  auto url = support::Url::parse(server_url);
  if (!url) return std::unexpected(std::string("The configured Kova server URL is invalid."));
  // All trailing slashes go before the join: a base path of "/api//" becomes "/api", and
  // kZeltraVerifyPath is added to that. A query or fragment in the configured URL is dropped
  // below.
  std::string_view path = url->pathname();
  while (path.ends_with('/')) path.remove_suffix(1);
  url->set_pathname(std::string(path) + std::string(kZeltraVerifyPath));
  url->set_query(std::nullopt);
  url->set_fragment(std::nullopt);
  return url->href();
}

// A path with a NUL byte names no file; the system calls would silently read only the part before it.
std::optional<fs::path> canonical(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(text), ec);
  if (ec) return std::nullopt;
  return resolved;
}

// The components of `path` after those of `base` (both canonical), or none when `path` does not lie under `base`.
std::optional<std::vector<std::string>> components_below(const fs::path& base, const fs::path& path) {
  // Comparing whole components keeps a sibling out: under base "/p/app", "/p/app/src/a.c" gives
  // "src" and "a.c", while "/p/app2/x" gives none because "app2" differs from "app", though it
  // begins with the same text. A path equal to the base gives an empty list.
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  std::vector<std::string> rest;
  for (; p != path.end(); ++p) rest.push_back(p->native());
  return rest;
}

}  // namespace

std::string trim_zeltra_output(std::string_view bytes) {
  // Decoding comes before trimming and cutting, so both work on valid text. The limit counts
  // bytes, and the three dots are added on top of it.
  const std::string decoded = support::lossy_utf8(bytes);
  const std::string_view trimmed = support::trim(decoded);
  if (trimmed.size() <= kZeltraOutputMaxBytes) return std::string(trimmed);
  return std::string(support::truncate_utf8(trimmed, kZeltraOutputMaxBytes)) + "...";
}

std::expected<void, std::string> verify_zeltra_capability(core::ConfigState& state, const std::string& capability,
                                                          std::chrono::milliseconds timeout) {
  if (capability.empty() || capability.size() > kZeltraCapabilityMaxBytes)
    return std::unexpected(std::string(kZeltraAccessInvalid));
  const std::string server_url = state.server_url();
  auto url = verify_url(server_url);
  if (!url) return std::unexpected(url.error());

  support::HttpRequest request;
  request.method = "POST";
  request.url = *url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = support::dump_compact(nlohmann::json{{"capability", capability}});
  request.total_timeout = timeout;
  // A redirect is not followed, so the capability goes only to the configured server, and a 3xx
  // status is refused below like any other outside 200 to 299.
  request.follow_redirects = false;
  // Only the status matters, so the transfer ends once the head has arrived and no body is ever buffered.
  auto answered = support::http_stream(
      request, [](long, const auto&) { return false; }, [](std::string_view) { return false; });
  if (!answered) {
    if (support::is_setup_failure(answered.error()))
      return std::unexpected("Failed to prepare Zeltra verification: " + answered.error().message);
    return std::unexpected(std::string(kNoConnection));
  }
  const long status = *answered;
  if (status < 200 || status > 299) return std::unexpected(std::string(kZeltraAccessInvalid));
  return {};
}

std::expected<fs::path, std::string> active_zeltra_workspace(core::ConfigState& state) {
  std::optional<core::LocalProjectConfig> project;
  {
    // Copies the project under a shared lock and lets go before touching the disk, so slow file
    // system calls do not hold up writers of the configuration.
    std::shared_lock lock(state.config.lock);
    project = state.config.value.local_project;
  }
  if (!project) return std::unexpected(std::string("Connect and select a local project before starting a coding task."));
  auto folder = canonical(project->path);
  if (!folder) return std::unexpected(std::string("The selected local project folder is no longer available."));
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return std::unexpected(std::string("The selected local project is not a folder."));
  // The path becomes the agent's --workspace text, which must name this very folder.
  if (!support::is_valid_utf8(folder->native()))
    return std::unexpected(std::string("The selected local project path is not valid UTF-8."));
  return *folder;
}

std::expected<std::vector<std::string>, std::string> validate_zeltra_context_paths(
    const fs::path& workspace, const std::vector<std::string>& entries) {
  if (entries.empty()) return std::unexpected(std::string("Select at least one project file for the coding review."));
  if (entries.size() > kZeltraMaxContextPaths) return std::unexpected(std::string("Select at most 12 context files."));
  std::vector<std::string> relative_paths;
  relative_paths.reserve(entries.size());
  for (const auto& entry : entries) {
    // The accepted paths reach the agent joined with ",", so no entry may hold one.
    if (entry.empty() || entry.find(',') != std::string::npos) return std::unexpected(std::string(kBadContextEntry));
    if (entry.starts_with('/')) return std::unexpected(std::string("Context paths must be relative to the selected project."));
    // Resolving links and ".." first makes the containment test below judge the real file:
    // "src/../a.c" comes out as "a.c", and a link leading out of the project is refused.
    // `workspace` has to be canonical itself, or files inside it might not match.
    auto file = canonical((workspace / entry).native());
    if (!file) return std::unexpected("Context file was not found: " + entry);
    std::error_code ec;
    if (!fs::is_regular_file(*file, ec)) return std::unexpected("Context path is not a file: " + entry);
    auto below = components_below(workspace, *file);
    if (!below || below->empty())
      return std::unexpected(std::string("Context file must remain inside the selected project."));
    // The result is rebuilt from the resolved components, so the agent gets the target's path and
    // not the entry as typed. Order is kept, and two entries naming one file both stay in the
    // list.
    std::string relative;
    for (const auto& part : *below) {
      if (!relative.empty()) relative += '/';
      relative += part;
    }
    if (!support::is_valid_utf8(relative)) return std::unexpected(std::string("Context file path is not valid UTF-8."));
    // A link whose target's name holds a comma would otherwise split into two files on the agent's side.
    if (relative.find(',') != std::string::npos) return std::unexpected(std::string(kBadContextEntry));
    relative_paths.push_back(std::move(relative));
  }
  return relative_paths;
}

}  // namespace kova::kova_agent
