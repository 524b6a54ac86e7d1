/*
 * Fetches one page through an HTTP proxy and returns it as a response that converts to JSON,
 * refusing proxies and targets that lie on private or reserved addresses. proxy_fetch_page checks
 * the proxy, then the target, then sends one request per hop and follows redirects itself, so each
 * new target passes validate_target_url before it is requested. validate_outbound_url holds the
 * shared rules and takes the resolver as a parameter. Addresses are kept as bytes in network
 * order, which lets one prefix comparison serve both families.
 */
#include "shell/proxy_fetch.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "support/http.hpp"
#include "support/unicode.hpp"

namespace kova::shell {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Cidr {
  IpAddress base;
  int prefix;
};

// The parse result is used unchecked, so the text must be a valid address literal.
Cidr cidr(const char* text, int prefix) { return {*IpAddress::parse(text), prefix}; }

bool in_range(const IpAddress& address, const Cidr& range) {
  if (address.v6 != range.base.v6) return false;
  const int full = range.prefix / 8;
  if (!std::equal(address.bytes.begin(), address.bytes.begin() + full, range.base.bytes.begin())) return false;
  const int rest = range.prefix % 8;
  // Returning here also keeps a /128 range from indexing byte 16, one past the end of an IPv6
  // address.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (address.bytes[full] & mask) == (range.base.bytes[full] & mask);
}

// Built once, on first use. IPv4 entries do not catch IPv4-mapped IPv6 addresses;
// is_ip_private_or_reserved unwraps those first.
const std::vector<Cidr>& reserved_ranges() {
  static const std::vector<Cidr> ranges = {
      cidr("0.0.0.0", 32),     cidr("10.0.0.0", 8),      cidr("100.64.0.0", 10),  cidr("127.0.0.0", 8),
      cidr("169.254.0.0", 16), cidr("172.16.0.0", 12),   cidr("192.0.2.0", 24),   cidr("192.168.0.0", 16),
      cidr("198.18.0.0", 15),  cidr("198.51.100.0", 24), cidr("203.0.113.0", 24), cidr("224.0.0.0", 4),
      cidr("240.0.0.0", 4),    cidr("::", 128),          cidr("::1", 128),        cidr("fc00::", 7),
      cidr("fe80::", 10),      cidr("ff00::", 8),
  };
  return ranges;
}

// Cloud instance-metadata services and the in-cluster API server, which answer by name as well as by address.
constexpr std::string_view kBlockedHostnames[] = {
    "localhost",          "169.254.169.254",    "metadata.google.internal", "metadata.goog",
    "metadata.azure.com", "kubernetes.default", "kubernetes.default.svc",   "kubernetes.default.svc.cluster.local",
};

// Touches only A to Z, so the result does not depend on the locale and other bytes pass through
// unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A header value a page may be given as text: tab and visible ASCII only.
bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// Compares names exactly and returns the first match. The callers pass lower-case names, so the
// headers have to arrive in lower case too.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

// Answers only whether the headers already announce too much. An absent or malformed length gives
// false, which leaves the decision to the byte count kept while the body streams in.
bool declares_more_than(const Headers& headers, std::size_t limit) {
  // A chunked body's own framing wins over any Content-Length beside it.
  if (find_header(headers, "transfer-encoding") != nullptr) return false;
  const std::string* length = find_header(headers, "content-length");
  if (length == nullptr || length->empty()) return false;
  std::size_t value = 0;
  for (const char c : *length) {
    if (c < '0' || c > '9') return false;
    // One more digit could overflow value * 10 + 9, so a number this long counts as over the
    // limit.
    if (value > (SIZE_MAX - 9) / 10) return true;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value > limit;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Escapes everything but unreserved characters, so a colon, slash or at sign in a credential
// cannot be read as URL structure: p@s:1 becomes p%40s%3A1.
std::string percent_encode_userinfo(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      // Unsigned, so that bytes from 0x80 up give table indexes from 0 to 15 and not negative
      // ones.
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// The search resumes after the inserted text, so a replacement that contains the searched text
// cannot loop forever. An empty search text would match everywhere, hence the early return.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// What one request produced. A zero status means the header callback has not supplied one, and
// too_large means the body was refused or cut off, so it must not be used as a full page.
struct Hop {
  long status = 0;
  Headers headers;
  std::string body;
  bool too_large = false;
};

// One GET through the proxy. A redirect's body is never read; a final body stops being read the moment it passes
// the limit, and a declared oversize one is not read at all.
std::expected<Hop, support::HttpError> send_once(const support::HttpRequest& request) {
  Hop hop;
  // Returning false ends the transfer early. The redirect loop relies on http_stream reporting
  // such a stop as a status and not as an error.
  auto on_headers = [&hop](long status, const Headers& headers) {
    hop.status = status;
    hop.headers = headers;
    if (is_redirect(status)) return false;
    if (declares_more_than(headers, kProxyFetchMaxBody)) {
      hop.too_large = true;
      return false;
    }
    return true;
  };
  auto on_data = [&hop](std::string_view chunk) {
    // The stored body never exceeds the limit, so this subtraction cannot wrap, whereas adding the
    // sizes might. A body of exactly the limit is accepted; one byte more is refused, and the
    // chunk that crosses it is not stored.
    if (chunk.size() > kProxyFetchMaxBody - hop.body.size()) {
      hop.too_large = true;
      return false;
    }
    hop.body.append(chunk);
    return true;
  };
  auto status = support::http_stream(request, on_headers, on_data);
  if (!status) return std::unexpected(status.error());
  if (hop.status == 0) hop.status = *status;
  return hop;
}

}  // namespace

// Takes the address as a number with the first octet in the top bits: 0x7F000001 becomes 127, 0,
// 0, 1.
IpAddress IpAddress::from_ipv4(std::uint32_t address) {
  IpAddress out;
  for (int i = 0; i < 4; ++i) out.bytes[i] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
  return out;
}

// Each group is split high byte first, so 0xFE80 is stored as FE, 80, the order the range check
// expects.
IpAddress IpAddress::from_ipv6(const std::array<std::uint16_t, 8>& groups) {
  IpAddress out;
  out.v6 = true;
  for (int i = 0; i < 8; ++i) {
    out.bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out.bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
  }
  return out;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string s(text);
  // inet_pton reads a C string and would stop at an embedded NUL, accepting an address followed by
  // unexamined text.
  if (s.find('\0') != std::string::npos) return std::nullopt;
  IpAddress out;
  if (inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) return out;
  out.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), out.bytes.data()) == 1) return out;
  return std::nullopt;
}

// For IPv4 only the first four bytes are read. The buffer is sized for the longest IPv6 text, and
// a failed conversion gives an empty string.
std::string IpAddress::to_string() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

bool is_ip_private_or_reserved(const IpAddress& address) {
  static const IpAddress kMappedPrefix = *IpAddress::parse("::ffff:0:0");
  if (in_range(address, {kMappedPrefix, 96})) {
    IpAddress embedded;
    std::copy(address.bytes.begin() + 12, address.bytes.end(), embedded.bytes.begin());
    return is_ip_private_or_reserved(embedded);
  }
  const auto& ranges = reserved_ranges();
  return std::any_of(ranges.begin(), ranges.end(), [&](const Cidr& range) { return in_range(address, range); });
}

std::expected<std::vector<IpAddress>, std::string> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  // For EAI_SYSTEM the real cause is in errno, so it is read before another call can change it.
  if (rc != 0) return std::unexpected(std::string(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  // Frees the list on every way out, including an exception while the vector grows.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  std::vector<IpAddress> addresses;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    IpAddress address;
    if (ai->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::memcpy(address.bytes.data(), &in->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      address.v6 = true;
      std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  return addresses;
}

// On success the list is never empty, which proxy_fetch_page relies on when it takes the first
// entry. The order runs from checks on the URL alone to the name lookup, so a URL refused early
// causes no resolver call.
std::expected<std::vector<IpAddress>, std::string> validate_outbound_url(const support::Url& url,
                                                                         const Resolver& resolve) {
  const std::string scheme(url.scheme());
  if (scheme != "http" && scheme != "https") {
    return std::unexpected("Invalid URL scheme '" + scheme + "'. Only http and https are allowed.");
  }
  if (url.hostname().empty()) return std::unexpected(std::string("URL must contain a hostname"));
  if (!url.username().empty() || !url.password().empty()) {
    return std::unexpected(std::string("URLs with embedded credentials are not allowed."));
  }
  const std::string host = ascii_lower(url.hostname());
  if (std::find(std::begin(kBlockedHostnames), std::end(kBlockedHostnames), host) != std::end(kBlockedHostnames)) {
    return std::unexpected("Access to hostname '" + host + "' is not allowed.");
  }
  // The URL parser has already read every IPv4 number form (octal, hex, short, a single number) as an address.
  std::optional<IpAddress> literal;
  if (url.host_kind() == support::HostKind::IPv4) literal = IpAddress::from_ipv4(*url.ipv4());
  if (url.host_kind() == support::HostKind::IPv6) literal = IpAddress::from_ipv6(*url.ipv6());
  // A literal address is judged directly and returned as the only entry, without asking the
  // resolver.
  if (literal) {
    if (is_ip_private_or_reserved(*literal)) {
      return std::unexpected("Access to internal/private IP address '" + host + "' is not allowed.");
    }
    return std::vector<IpAddress>{*literal};
  }
  const std::uint16_t port = url.port_or_default().value_or(80);
  auto addresses = resolve(host, port);
  if (!addresses) return std::unexpected("Could not resolve hostname '" + host + "': " + addresses.error());
  if (addresses->empty()) return std::unexpected("Could not resolve hostname '" + host + "'");
  for (const auto& address : *addresses) {
    if (is_ip_private_or_reserved(address)) {
      return std::unexpected("Hostname '" + host + "' resolves to internal/private IP address '" + address.to_string() +
                             "'. Access to internal networks is not allowed.");
    }
  }
  return addresses;
}

std::expected<std::vector<IpAddress>, std::string> validate_target_url(const support::Url& url,
                                                                       const Resolver& resolve) {
  auto addresses = validate_outbound_url(url, resolve);
  if (!addresses) return addresses;
  const std::uint16_t port = url.port_or_default().value_or(80);
  if (port != 80 && port != 443)
    return std::unexpected("Outbound HTTP port " + std::to_string(port) + " is not allowed.");
  return addresses;
}

// The host is later pasted into a URL string, so characters such as a slash or an at sign must be
// refused here before they can change what that URL means.
std::expected<void, std::string> validate_proxy_host_syntax(std::string_view host) {
  if (host.empty() || support::trim(host).size() != host.size()) {
    return std::unexpected(std::string("Proxy host must be a non-empty hostname or IP address."));
  }
  // Literals are accepted before the label rules, which would refuse the colons of an IPv6
  // address.
  if (IpAddress::parse(host)) return {};
  if (host.size() >= 254) return std::unexpected(std::string("Proxy host is too long."));
  std::string_view name = host;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  const auto label_ok = [](std::string_view label) {
    return !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
           std::all_of(label.begin(), label.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
  };
  // Walks the labels between dots. In a..b the second label is empty and the host is refused; a
  // host made only of dots ends up as one empty label and is refused as well.
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    if (!label_ok(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return std::unexpected(std::string("Proxy host is not a valid hostname."));
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {};
}

// Never fails: a missing or wrongly typed protocol or host becomes empty text, which
// proxy_fetch_page then refuses. A port counts only as an unsigned JSON number up to 65535, so the
// string "8080" is ignored. An absent user name stays distinct from an empty one.
ProxySpec proxy_spec_from_record(const nlohmann::ordered_json& record) {
  const auto text = [&record](const char* key) -> std::optional<std::string> {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  ProxySpec proxy;
  proxy.protocol = text("protocol").value_or("");
  proxy.host = text("host").value_or("");
  if (auto it = record.find("port");
      it != record.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= 65535) {
    proxy.port = static_cast<std::uint16_t>(it->get<std::uint64_t>());
  }
  proxy.username = text("username");
  proxy.password = text("password");
  return proxy;
}

nlohmann::ordered_json to_json(const ProxyFetchResponse& response) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["url"] = response.url;
  out["status_code"] = response.status_code;
  // The key is written even without a content type, with null as its value.
  out["content_type"] = response.content_type ? nlohmann::ordered_json(*response.content_type) : nullptr;
  out["body"] = response.body;
  out["elapsed_ms"] = response.elapsed_ms;
  return out;
}

std::expected<ProxyFetchResponse, std::string> proxy_fetch_page(const std::string& url, const ProxySpec& proxy,
                                                                const ProxyFetchOptions& options) {
  // Started before the checks, so the reported time includes name lookups and all redirects.
  const auto started = std::chrono::steady_clock::now();
  if (proxy.protocol != "http") {
    return std::unexpected("Unsupported proxy protocol '" + proxy.protocol + "'. Only HTTP proxies are supported.");
  }
  if (proxy.port == 0) return std::unexpected(std::string("Proxy port must be between 1 and 65535."));
  if (proxy.password && !proxy.username) return std::unexpected(std::string("A proxy password requires a username."));
  if (auto syntax = validate_proxy_host_syntax(proxy.host); !syntax) return std::unexpected(syntax.error());

  const auto literal = IpAddress::parse(proxy.host);
  const std::string bracketed = literal && literal->v6 ? "[" + proxy.host + "]" : proxy.host;
  auto proxy_url = support::Url::parse("http://" + bracketed + ":" + std::to_string(proxy.port));
  if (!proxy_url) return std::unexpected("Invalid proxy address: " + proxy_url.error());
  auto proxy_addresses = validate_outbound_url(*proxy_url, options.resolve);
  if (!proxy_addresses) return std::unexpected(proxy_addresses.error());

  auto target = support::Url::parse(url);
  if (!target) return std::unexpected("Invalid URL: " + target.error());
  if (auto checked = validate_target_url(*target, options.resolve); !checked) return std::unexpected(checked.error());

  // The proxy is dialled at the address the guard checked, as an IP literal, so the client never asks the resolver
  // again and a second, different answer cannot send the request elsewhere.
  const IpAddress& pinned = proxy_addresses->front();
  // The override must return a host without a port, since the port is appended below and text
  // containing a colon is bracketed as IPv6.
  std::string dialled = options.dial_override ? options.dial_override(pinned) : pinned.to_string();
  if (dialled.find(':') != std::string::npos) dialled = "[" + dialled + "]";
  const std::string address_text = "http://" + dialled + ":" + std::to_string(proxy.port);
  // The form without credentials is kept apart, as it later replaces the full one in error texts.
  std::string proxy_text = address_text;
  // A user name with an empty password still authenticates; an empty user name without a password is no credential.
  if (proxy.username && (!proxy.username->empty() || proxy.password)) {
    proxy_text = "http://" + percent_encode_userinfo(*proxy.username) + ":" +
                 percent_encode_userinfo(proxy.password.value_or("")) + "@" + dialled + ":" +
                 std::to_string(proxy.port);
  }

  support::HttpRequest request;
  request.method = "GET";
  request.proxy = proxy_text;
  // With a proxy set, the client also clears the no-proxy list, so no environment variable can route around it.
  request.protocols = "http,https";
  // Redirects are left to the loop below; if the client followed them, their targets would be
  // requested without validate_target_url.
  request.follow_redirects = false;
  request.total_timeout = options.request_timeout;

  support::Url current = *target;
  Hop hop;
  // The counter rises only after a redirect has been accepted, so with a maximum of N there are at
  // most N + 1 requests, and a redirect in the last response is an error.
  for (int redirects = 0;;) {
    request.url = current.href();
    auto sent = send_once(request);
    if (!sent) {
      // Tested before the error kinds, so a client that could not be set up is not reported as a
      // proxy or request failure.
      if (support::is_setup_failure(sent.error()))
        return std::unexpected("Failed to build HTTP client: " + sent.error().message);
      const auto kind = sent.error().kind;
      if (kind == support::HttpErrorKind::Connect || kind == support::HttpErrorKind::Resolve) {
        return std::unexpected(std::string("proxy_error: could not connect through the configured proxy"));
      }
      std::string cause = sent.error().message;
      // Should the client ever quote the proxy address, the page still never sees the proxy's credentials.
      replace_all(cause, proxy_text, address_text);
      return std::unexpected("request_error: " + cause);
    }
    hop = std::move(*sent);
    if (!is_redirect(hop.status)) break;
    const std::string* location = find_header(hop.headers, "location");
    if (location == nullptr || !is_visible_ascii(*location)) return std::unexpected(std::string("invalid_redirect"));
    if (redirects == kProxyFetchMaxRedirects) return std::unexpected(std::string("too_many_redirects"));
    auto next = support::Url::parse(*location, &current);
    if (!next) return std::unexpected("Invalid redirect location: " + next.error());
    if (auto checked = validate_target_url(*next, options.resolve); !checked) return std::unexpected(checked.error());
    current = std::move(*next);
    ++redirects;
  }
  // Only a final response can carry this mark, because send_once stops at a redirect's headers
  // before it looks at size.
  if (hop.too_large) return std::unexpected(std::string("response_too_large"));

  ProxyFetchResponse response;
  // This is the address after redirects, which may differ from the one asked for.
  response.url = current.href();
  response.status_code = static_cast<std::uint16_t>(hop.status);
  // An unprintable content type is left out and does not fail the fetch.
  if (const std::string* type = find_header(hop.headers, "content-type"); type != nullptr && is_visible_ascii(*type)) {
    response.content_type = *type;
  }
  // The body may hold arbitrary bytes, but JSON text has to be valid UTF-8, and the JSON library's
  // default dump throws on anything else.
  response.body = support::lossy_utf8(hop.body);
  response.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return response;
}

}  // namespace kova::shell
