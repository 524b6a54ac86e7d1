/*
 * Works out per-user base folders from the environment, read afresh on each call, with the
 * password database as the last source for home. The base folders share one helper, and the
 * application folders append a name to its result. Paths are only composed, not created or checked
 * for existence, and an empty optional passes up to the caller when no home is found.
 */
#include "support/xdg.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kova::support {
namespace {

std::optional<std::filesystem::path> home_from_passwd() {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  while (true) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
    // ERANGE means the entry did not fit. Doubling stops at 1 MiB, six steps from 16384, and a
    // further ERANGE then ends as no result.
    if (rc == ERANGE && buf.size() < (std::size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') {
      return std::nullopt;
    }
    // `pw_dir` points into `buf`, so the path must copy it before returning.
    return std::filesystem::path(pw.pw_dir);
  }
}

std::optional<std::filesystem::path> xdg_base(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home);
  }
  return home_from_passwd();
}

std::optional<std::filesystem::path> config_home() {
  return xdg_base("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> data_home() {
  return xdg_base("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> cache_home() {
  return xdg_base("XDG_CACHE_HOME", ".cache");
}

std::optional<std::filesystem::path> app_config_dir(std::string_view app) {
  auto base = config_home();
  if (!base) return std::nullopt;
  // `app` must be relative, since joining an absolute path discards the base.
  return *base / app;
}

std::optional<std::filesystem::path> app_data_dir(std::string_view app) {
  auto base = data_home();
  if (!base) return std::nullopt;
  return *base / app;
}

}  // namespace kova::support
