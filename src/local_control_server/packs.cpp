/*
 * Turns a pack name into a series of docker compose runs and their collected output. An HTTP
 * request enters at install_pack, which looks the name up in a constant table and passes the files
 * on, one process run per file; the confirmed path enters at install_pack_files with its files
 * already chosen. Failures travel back as std::unexpected texts and become JSON only in
 * install_pack. Nothing is kept between calls, so the folder is resolved anew for each
 * installation.
 */
#include "local_control_server/packs.hpp"

#include <array>
#include <cstdlib>

#include "local_control_server/routes.hpp"
#include "support/unicode.hpp"

#ifndef KOVA_COMPOSE_DIR
#error "the build names the folder of the compose files (CMake cache variable KOVA_COMPOSE_DIR)"
#endif

namespace kova::local_control_server {
namespace {

// Both members are views, valid for the whole run because they point at string literals and
// constexpr arrays; find_pack can therefore hand out the span.
struct Pack {
  std::string_view name;
  std::span<const std::string_view> files;
};

constexpr std::array<std::string_view, 1> kCore{"docker-compose.yml"};
constexpr std::array<std::string_view, 1> kFlows{"docker-compose.flowise.yml"};
constexpr std::array<std::string_view, 2> kSocial{"docker-compose.postiz.yml", "docker-compose.kitsune.yml"};
constexpr std::array<std::string_view, 1> kChatdev{"docker-compose.chatdev.yml"};
constexpr std::array<std::string_view, 1> kTraining{"docker-compose.unsloth.yml"};

constexpr std::array<Pack, 5> kPacks{{
    {"core", kCore},
    {"flows", kFlows},
    {"social", kSocial},
    {"chatdev", kChatdev},
    {"training", kTraining},
}};

std::string decoded(const std::string& bytes) { return std::string(support::trim(support::lossy_utf8(bytes))); }

}  // namespace

std::filesystem::path compose_dir() {
  const char* configured = std::getenv("KOVA_COMPOSE_DIR");
  // An empty or relative value fails this test and falls through to the build's folder, so an
  // environment value cannot depend on the working directory.
  if (configured != nullptr && configured[0] == '/') return configured;
  return KOVA_COMPOSE_DIR;
}

std::expected<std::span<const std::string_view>, std::string> find_pack(std::string_view pack_name) {
  for (const auto& pack : kPacks) {
    if (pack.name == pack_name) return pack.files;
  }
  return std::unexpected("Unknown install pack: " + std::string(pack_name));
}

std::expected<std::string, std::string> run_docker_compose(const std::vector<std::string>& args,
                                                           const support::ProcessOptions& options,
                                                           std::chrono::milliseconds limit) {
  std::vector<std::string> argv{"docker", "compose"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = support::run_process(argv, options, limit, kComposeOutputCap);
  if (!result) return std::unexpected("Failed to run docker compose: " + result.error());
  if (result->exit_code != 0) return std::unexpected(decoded(result->err));
  return decoded(result->out);
}

std::expected<std::string, std::string> install_pack_files(std::span<const std::string_view> files,
                                                           std::chrono::milliseconds limit) {
  const std::filesystem::path dir = compose_dir();
  std::string joined;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The limit applies to each run, not to the whole pack: two files with a limit of 10 minutes
    // may take 20.
    auto output = run_docker_compose({"-f", (dir / files[i]).string(), "up", "-d"}, {}, limit);
    if (!output) return output;
    // The separator depends on the position, not on the text, so the outputs "a" and "" give
    // "a\n".
    if (i > 0) joined += '\n';
    joined += *output;
  }
  return joined;
}

std::expected<std::string, std::string> install_pack_internal(std::string_view pack_name,
                                                              std::chrono::milliseconds limit) {
  auto files = find_pack(pack_name);
  if (!files) return std::unexpected(files.error());
  return install_pack_files(*files, limit);
}

HttpResponse install_pack(const RouteCall& call) {
  // The body pointer is set because this route has a record spec; run_route answers a body that
  // does not parse before control gets here.
  auto installed = install_pack_internal(call.body->text("pack_name"));
  nlohmann::ordered_json answer;
  answer["success"] = installed.has_value();
  answer["output"] = installed ? nlohmann::ordered_json(*installed) : nlohmann::ordered_json(nullptr);
  answer["error"] = installed ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(installed.error());
  return json_response(answer, installed ? 200 : 400);
}

}  // namespace kova::local_control_server
