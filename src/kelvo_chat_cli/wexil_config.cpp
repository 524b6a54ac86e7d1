#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "kelvo_chat_cli/command.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/unicode.hpp"
#include "support/xdg.hpp"

namespace kova::kelvo_chat_cli {
namespace fs = std::filesystem;
namespace {

using nlohmann::json;

std::string errno_text(int err) { return std::strerror(err); }

// The file's text, none when nothing is there, or the sentence of what went wrong.
std::expected<std::optional<std::string>, std::string> load(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected("Failed to open wexil config: " + errno_text(errno));
  }
  std::string text;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected("Failed to read wexil config: " + errno_text(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!support::is_valid_utf8(text)) {
    return std::unexpected(std::string("Failed to read wexil config: stream did not contain valid UTF-8"));
  }
  return text;
}

// Where the bytes go: the final target of a symbolic link, so the user's link stays a link.
fs::path write_target(const fs::path& file) {
  fs::path target = file;
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(target, ec); ++hops) {
    const fs::path next = fs::read_symlink(target, ec);
    if (ec) break;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return target;
}

}  // namespace

std::expected<void, std::string> setup_wexil_mcp(const std::string& mcp_api_key, std::string_view server_url) {
  const auto base = support::config_home();
  if (!base) return std::unexpected(std::string("Could not resolve wexil config directory."));
  const fs::path dir = *base / "wexil";
  const fs::path file = dir / "wexil.json";
  const fs::path target = write_target(file);
  std::lock_guard lock(support::path_lock(target));

  auto text = load(file);
  if (!text) return std::unexpected(text.error());
  json config = json::object();
  if (*text && !support::trim(**text).empty()) {
    // wexil's file may hold anything; what we cannot read as an object we leave exactly as it is.
    auto parsed = support::parse_json_strict(**text);
    if (!parsed) return std::unexpected("Failed to parse wexil config: " + parsed.error());
    if (!parsed->is_object()) {
      return std::unexpected("Failed to parse wexil config: expected an object, found " +
                             std::string(parsed->type_name()));
    }
    config = std::move(*parsed);
  }
  if (!config.contains("mcp") || !config["mcp"].is_object()) config["mcp"] = json::object();
  config["mcp"]["kova-tools"] = {{"headers", {{"Authorization", "Bearer " + mcp_api_key}}},
                                 {"type", "remote"},
                                 {"url", mcp_tools_url(server_url)}};

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("Failed to create config directory: " + ec.message());
  std::string bytes;
  try {
    bytes = support::dump_pretty(config);
  } catch (const std::exception& e) {
    return std::unexpected("Failed to serialize wexil config: " + std::string(e.what()));
  }
  // A new file holds a token, so only its owner may read it; an existing one keeps the mode its owner chose.
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  auto written = support::atomic_write(target, bytes, mode);
  if (!written) return std::unexpected("Failed to write wexil config: " + written.error());
  return {};
}

}  // namespace kova::kelvo_chat_cli
