#pragma once
// The outbound URL guard and the page fetch through a user-supplied HTTP proxy.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/url.hpp"

namespace kova::shell {

inline constexpr std::chrono::milliseconds kProxyFetchRequestTimeout{10000};
inline constexpr std::size_t kProxyFetchMaxBody = 2'097'152;
inline constexpr int kProxyFetchMaxRedirects = 3;

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // network order; an IPv4 address fills the first four

  static IpAddress from_ipv4(std::uint32_t address);
  static IpAddress from_ipv6(const std::array<std::uint16_t, 8>& groups);
  // A plain literal: dotted-decimal IPv4, or IPv6 without brackets or zone.
  static std::optional<IpAddress> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

bool is_ip_private_or_reserved(const IpAddress& address);

// Answers the addresses a host name stands for, in the order a connection would try them; the error is the
// resolver's own description.
using Resolver =
    std::function<std::expected<std::vector<IpAddress>, std::string>(const std::string& host, std::uint16_t port)>;
std::expected<std::vector<IpAddress>, std::string> system_resolve(const std::string& host, std::uint16_t port);

// On success, the addresses the URL's host stands for (never empty), every one of them checked, so that a caller can
// connect to exactly those.
std::expected<std::vector<IpAddress>, std::string> validate_outbound_url(const support::Url& url,
                                                                         const Resolver& resolve = system_resolve);
// The outbound rule plus the destination port: 80 or 443 only.
std::expected<std::vector<IpAddress>, std::string> validate_target_url(const support::Url& url,
                                                                       const Resolver& resolve = system_resolve);
std::expected<void, std::string> validate_proxy_host_syntax(std::string_view host);

struct ProxySpec {
  std::string protocol;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// From the `proxy` argument as the command table decoded it.
ProxySpec proxy_spec_from_record(const nlohmann::ordered_json& record);

struct ProxyFetchResponse {
  std::string url;
  std::uint16_t status_code = 0;
  std::optional<std::string> content_type;
  std::string body;
  std::uint64_t elapsed_ms = 0;
};

nlohmann::ordered_json to_json(const ProxyFetchResponse& response);

struct ProxyFetchOptions {
  Resolver resolve = system_resolve;
  std::chrono::milliseconds request_timeout = kProxyFetchRequestTimeout;
  // For tests only, which cannot run a proxy anywhere but loopback: maps the validated proxy address to the IP
  // literal actually dialled. The page command never sets it.
  std::function<std::string(const IpAddress& validated)> dial_override;
};

// Fetches `url` with GET through the proxy, following up to three redirects by hand; every address on the way passes
// the guard first. Failures of the fetch itself are short codes ("response_too_large", "too_many_redirects", ...).
std::expected<ProxyFetchResponse, std::string> proxy_fetch_page(const std::string& url, const ProxySpec& proxy,
                                                                const ProxyFetchOptions& options = {});

}  // namespace kova::shell
