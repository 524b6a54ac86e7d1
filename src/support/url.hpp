// WHATWG URL parsing, serialisation and the URL API getters the app needs, with no exceptions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova::support {

enum class HostKind { None, Domain, IPv4, IPv6, Opaque, Empty };

// A parsed URL. The serialisation lives in one string and every component is a view into it, so copying a URL or
// reading a component costs no more than the string itself.
class Url {
 public:
  // Parses `input` as the URL Standard's basic URL parser does (leading/trailing C0-control-or-space stripping and
  // tab/newline removal included), optionally against `base`. Input that is not valid UTF-8 is read as if each
  // ill-formed sequence were U+FFFD. The error is a short lower-case description such as "empty host".
  static std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);
  // Parses `base` first; when it fails, its error is returned.
  static std::expected<Url, std::string> parse(std::string_view input, std::string_view base);

  const std::string& href() const { return href_; }
  std::string_view scheme() const;
  std::string protocol() const;
  std::string_view username() const;
  std::string_view password() const;
  bool has_credentials() const;
  HostKind host_kind() const { return host_kind_; }
  // The serialised host ("[::1]" for IPv6), "" when there is none.
  std::string_view hostname() const;
  // hostname() plus ":port" when a port is set.
  std::string host() const;
  // The explicit port; the parser drops a port equal to the scheme's default.
  std::optional<uint16_t> port() const;
  // port(), else the special scheme's default (http 80, https 443, ws 80, wss 443, ftp 21), else none.
  std::optional<uint16_t> port_or_default() const;
  std::optional<uint32_t> ipv4() const;
  std::optional<std::array<uint16_t, 8>> ipv6() const;
  // The serialised path; an opaque path as is.
  std::string_view pathname() const;
  bool has_opaque_path() const { return opaque_path_; }
  // Without the leading "?" / "#"; none when the component is null.
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  // The URL API getters: "" for a null or empty component, else with the leading "?" / "#".
  std::string search() const;
  std::string hash() const;
  // ASCII serialisation of the origin: "null" for opaque origins; blob: URLs take the origin of their path's URL.
  std::string origin() const;
  bool is_special() const { return scheme_ != SchemeType::Other; }

  // The URL API pathname setter: ignored for an opaque path; what a path cannot hold, "?" and "#" included, is
  // percent-encoded.
  void set_pathname(std::string_view pathname);
  // Sets the query (given without its leading "?", so set_query(query()) changes nothing); none clears it.
  void set_query(std::optional<std::string_view> query);
  // Sets the fragment (given without its leading "#"); none clears it.
  void set_fragment(std::optional<std::string_view> fragment);

  // The query parsed as application/x-www-form-urlencoded, names and values decoded.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  enum class SchemeType : uint8_t { Other, Http, Https, Ws, Wss, Ftp, File };
  static constexpr uint32_t kAbsent = UINT32_MAX;
  static constexpr uint32_t kNoPort = UINT32_MAX;
  struct Parser;

  Url() = default;
  // End of the scheme and authority: where the serialised path (or its "/." guard) begins.
  uint32_t authority_end() const { return host_kind_ == HostKind::None ? scheme_end_ + 1 : path_start_; }
  uint32_t path_end() const;

  std::string href_;
  uint32_t scheme_end_ = 0;  // index of the ':' after the scheme
  uint32_t username_end_ = 0;
  uint32_t host_start_ = 0;
  uint32_t host_end_ = 0;
  uint32_t path_start_ = 0;
  uint32_t query_start_ = kAbsent;     // index of the '?'
  uint32_t fragment_start_ = kAbsent;  // index of the '#'
  uint32_t port_ = kNoPort;
  std::array<uint16_t, 8> address_{};  // IPv6 groups, or an IPv4 address in the first two
  HostKind host_kind_ = HostKind::None;
  SchemeType scheme_ = SchemeType::Other;
  bool opaque_path_ = false;
};

// application/x-www-form-urlencoded parsing: '+' is a space, names and values are percent-decoded, and bytes that are
// not UTF-8 become U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);
// The matching serialiser, as URLSearchParams writes its pairs.
std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);
// Decodes every "%XX" with two hex digits; other bytes, lone '%' included, are kept.
std::string percent_decode(std::string_view input);

}  // namespace kova::support
