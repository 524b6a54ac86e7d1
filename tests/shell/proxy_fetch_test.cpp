#include "shell/proxy_fetch.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "fakes/fake_host.hpp"
#include "support/base64.hpp"
#include "support/process.hpp"
#include "support/url.hpp"
#include "support/without_http_library.hpp"

namespace kova::shell {
namespace {

using nlohmann::json;

// Names the guard may ask about, with their scripted answers; any other name is an error, so no test reaches a real
// resolver. Every question is kept.
struct FakeResolver {
  // Holds for each name either a list of addresses in text form, which may be empty, or the
  // resolver's error text.
  std::map<std::string, std::expected<std::vector<std::string>, std::string>> answers;
  // Shared, because fn() copies the pointer into the function it returns: questions put to that
  // copy still show up here. A plain vector would be filled inside the copy, where the test could
  // not see it.
  std::shared_ptr<std::vector<std::pair<std::string, std::uint16_t>>> asked =
      std::make_shared<std::vector<std::pair<std::string, std::uint16_t>>>();

  // The returned function carries its own copy of the answers, so it may outlive this object, but
  // an answer added later does not reach it.
  Resolver fn() const {
    return [answers = answers, asked = asked](
               const std::string& host, std::uint16_t port) -> std::expected<std::vector<IpAddress>, std::string> {
      // Noted before the lookup, so a question that ends in an error is recorded too.
      asked->emplace_back(host, port);
      auto it = answers.find(host);
      if (it == answers.end()) return std::unexpected(std::string("Name or service not known"));
      if (!it->second) return std::unexpected(it->second.error());
      std::vector<IpAddress> out;
      // The parse result is dereferenced unchecked, so each scripted text must be a valid address.
      for (const auto& text : *it->second) out.push_back(*IpAddress::parse(text));
      return out;
    };
  }
};

// The table most tests share. mixed.test lists a public address before a private one, so a guard
// that looked at the first address alone would let it through. Each call makes an object with a
// question record of its own.
FakeResolver world() {
  FakeResolver r;
  r.answers = {
      {"example.com", std::vector<std::string>{"93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946"}},
      {"proxy.test", std::vector<std::string>{"93.184.216.40", "2001:db8::40"}},
      {"localhost.", std::vector<std::string>{"127.0.0.1"}},
      {"sub.localhost", std::vector<std::string>{"127.0.0.1"}},
      {"api.metadata.google.internal", std::vector<std::string>{"169.254.169.254"}},
      {"mixed.test", std::vector<std::string>{"93.184.216.34", "10.1.2.3"}},
      {"mixed-v6.test", std::vector<std::string>{"2001:db8::1", "::1", "192.168.0.1"}},
      {"mapped.test", std::vector<std::string>{"::ffff:10.0.0.1"}},
      {"internal.example", std::vector<std::string>{"10.1.2.3"}},
      {"empty.test", std::vector<std::string>{}},
      {"broken.test", std::unexpected(std::string("Temporary failure in name resolution"))},
  };
  return r;
}

// Parses and judges in one step. A URL that does not parse gets a marked text, so a mistake in a
// test's table cannot pass for a refusal by the guard.
std::expected<std::vector<IpAddress>, std::string> target(const std::string& url, const Resolver& resolve) {
  auto parsed = support::Url::parse(url);
  if (!parsed) return std::unexpected("(unparsable test URL) " + parsed.error());
  return validate_target_url(*parsed, resolve);
}

// A URL and what the guard says of it: its refusal, or empty when it lets the URL through.
struct GuardCase {
  const char* url;
  std::string error;
};

// Runs a table through the guard. A refusal is asserted before its text is read, because an
// expected that holds a value has no error to read. Such a failed assertion leaves this helper,
// not the calling test, and skips the cases after it.
void expect_guard(const std::vector<GuardCase>& cases, const FakeResolver& resolver) {
  for (const auto& c : cases) {
    auto result = target(c.url, resolver.fn());
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.url << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.url;
      EXPECT_EQ(result.error(), c.error) << c.url;
    }
  }
}

TEST(ProxyGuard, ReservedRangesByAddress) {
  const struct {
    const char* address;
    bool reserved;
  } cases[] = {
      {"0.0.0.0", true},
      {"0.0.0.1", false},
      {"0.255.255.255", false},
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"100.63.255.255", false},
      {"100.64.0.0", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"127.0.0.1", true},
      {"127.255.255.255", true},
      {"128.0.0.0", false},
      {"169.253.255.255", false},
      {"169.254.0.1", true},
      {"169.255.0.0", false},
      {"172.15.255.255", false},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"192.0.1.255", false},
      {"192.0.2.0", true},
      {"192.0.3.0", false},
      {"192.167.255.255", false},
      {"192.168.0.0", true},
      {"192.169.0.0", false},
      {"198.17.255.255", false},
      {"198.18.0.0", true},
      {"198.19.255.255", true},
      {"198.20.0.0", false},
      {"198.51.100.7", true},
      {"198.51.101.0", false},
      {"203.0.113.9", true},
      {"203.0.114.0", false},
      {"223.255.255.255", false},
      {"224.0.0.0", true},
      {"239.255.255.255", true},
      {"240.0.0.0", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"::", true},
      {"::1", true},
      {"::2", false},
      {"fbff:ffff::", false},
      {"fc00::", true},
      {"fdff:ffff::1", true},
      {"fe00::", false},
      {"fe80::1", true},
      {"febf:ffff::1", true},
      {"fec0::", false},
      {"ff00::", true},
      {"ff02::1", true},
      {"2001:db8::1", false},
      {"2606:4700::1111", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:0.0.0.0", true},
      {"::ffff:0.0.0.1", false},
      {"::ffff:8.8.8.8", false},
      {"::ffff:224.0.0.1", true},
      {"::127.0.0.1", false},
      {"::10.0.0.1", false},
      {"::fffe:7f00:1", false},
      {"64:ff9b::7f00:1", false},
  };
  for (const auto& c : cases) {
    auto address = IpAddress::parse(c.address);
    // Asserted because the next line dereferences the result.
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(is_ip_private_or_reserved(*address), c.reserved) << c.address;
  }
}

TEST(ProxyGuard, AddressLiteralsInEveryFormAreJudgedWithoutResolving) {
  const std::string v4 = "Access to internal/private IP address '127.0.0.1' is not allowed.";
  const std::string mapped = "Access to internal/private IP address '[::ffff:7f00:1]' is not allowed.";
  const std::vector<GuardCase> cases = {
      {"http://127.0.0.1/", v4},
      {"http://2130706433/", v4},
      {"http://0177.0.0.1/", v4},
      {"http://0x7f.1/", v4},
      {"http://0x7F000001/", v4},
      {"http://127.1/", v4},
      {"http://127.0.1/", v4},
      {"http://017700000001/", v4},
      {"http://[::ffff:127.0.0.1]/", mapped},
      {"http://[::ffff:7f00:1]/", mapped},
      {"http://[0:0:0:0:0:ffff:127.0.0.1]/", mapped},
      {"http://[::1]/", "Access to internal/private IP address '[::1]' is not allowed."},
      {"http://[::]/", "Access to internal/private IP address '[::]' is not allowed."},
      {"http://[::ffff:10.0.0.1]/", "Access to internal/private IP address '[::ffff:a00:1]' is not allowed."},
      {"http://0/", "Access to internal/private IP address '0.0.0.0' is not allowed."},
      {"http://10.0.0.1/", "Access to internal/private IP address '10.0.0.1' is not allowed."},
      {"http://0xa.0xa.0xa.0xa/", "Access to internal/private IP address '10.10.10.10' is not allowed."},
      {"http://100.64.1.1/", "Access to internal/private IP address '100.64.1.1' is not allowed."},
      {"http://169.254.10.1/", "Access to internal/private IP address '169.254.10.1' is not allowed."},
      {"http://172.20.0.1/", "Access to internal/private IP address '172.20.0.1' is not allowed."},
      {"http://192.168.1.10/", "Access to internal/private IP address '192.168.1.10' is not allowed."},
      {"http://224.0.0.251/", "Access to internal/private IP address '224.0.0.251' is not allowed."},
      {"http://255.255.255.255/", "Access to internal/private IP address '255.255.255.255' is not allowed."},
      {"http://[fd12:3456::1]/", "Access to internal/private IP address '[fd12:3456::1]' is not allowed."},
      {"http://[fe80::1]/", "Access to internal/private IP address '[fe80::1]' is not allowed."},
      {"http://[ff02::1]/", "Access to internal/private IP address '[ff02::1]' is not allowed."},
      {"http://8.8.8.8/", ""},
      {"http://0.1.2.3/", ""},
      {"http://[2001:db8::1]/", ""},
      {"http://[::1.2.3.4]/", ""},
      {"https://[::ffff:8.8.8.8]/", ""},
  };
  const FakeResolver resolver = world();
  expect_guard(cases, resolver);
  // A literal needs no lookup, so a single question here would mean that one of the spellings was
  // taken for a name.
  EXPECT_TRUE(resolver.asked->empty());
}

TEST(ProxyGuard, BlockedNamesMatchOnlyExactly) {
  const struct {
    const char* host;
    const char* named;  // as the refusal names it
  } blocked[] = {
      {"localhost", "localhost"},
      {"LocalHost", "localhost"},
      {"169.254.169.254", "169.254.169.254"},
      {"metadata.google.internal", "metadata.google.internal"},
      {"metadata.goog", "metadata.goog"},
      {"METADATA.AZURE.COM", "metadata.azure.com"},
      {"kubernetes.default", "kubernetes.default"},
      {"kubernetes.default.svc", "kubernetes.default.svc"},
      {"kubernetes.default.svc.cluster.local", "kubernetes.default.svc.cluster.local"},
  };
  const FakeResolver resolver = world();
  for (const auto& c : blocked) {
    auto result = target(std::string("https://") + c.host + "/", resolver.fn());
    ASSERT_FALSE(result) << c.host;
    EXPECT_EQ(result.error(), std::string("Access to hostname '") + c.named + "' is not allowed.") << c.host;
  }
  EXPECT_TRUE(resolver.asked->empty()) << "a blocked name is refused before anything is resolved";

  // Near misses are no match by name and are judged by what they resolve to.
  const struct {
    const char* url;
    const char* error;
  } near[] = {
      {"http://localhost./",
       "Hostname 'localhost.' resolves to internal/private IP address '127.0.0.1'. Access to "
       "internal networks is not allowed."},
      {"http://sub.localhost/",
       "Hostname 'sub.localhost' resolves to internal/private IP address '127.0.0.1'. Access "
       "to internal networks is not allowed."},
      {"http://api.metadata.google.internal/",
       "Hostname 'api.metadata.google.internal' resolves to internal/private "
       "IP address '169.254.169.254'. Access to internal networks is not "
       "allowed."},
  };
  // These are refused as well, but with the text for a resolved address, which tells that the
  // lookup and not the list of names stopped them.
  for (const auto& c : near) {
    auto result = target(c.url, resolver.fn());
    ASSERT_FALSE(result) << c.url;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(ProxyGuard, SchemesCredentialsAndPorts) {
  const std::vector<GuardCase> cases = {
      {"ftp://example.com/", "Invalid URL scheme 'ftp'. Only http and https are allowed."},
      {"file:///etc/passwd", "Invalid URL scheme 'file'. Only http and https are allowed."},
      {"ws://example.com/", "Invalid URL scheme 'ws'. Only http and https are allowed."},
      {"gopher://example.com/", "Invalid URL scheme 'gopher'. Only http and https are allowed."},
      {"javascript:alert(1)", "Invalid URL scheme 'javascript'. Only http and https are allowed."},
      {"data:text/html,hi", "Invalid URL scheme 'data'. Only http and https are allowed."},
      {"HTTP://EXAMPLE.COM/", ""},
      {"http://user@example.com/", "URLs with embedded credentials are not allowed."},
      {"http://user:pw@example.com/", "URLs with embedded credentials are not allowed."},
      {"https://:pw@example.com/", "URLs with embedded credentials are not allowed."},
      {"http://user@127.0.0.1/", "URLs with embedded credentials are not allowed."},
      {"http://@example.com/", ""},
      {"http://:@example.com/", ""},
      {"http://example.com:8080/", "Outbound HTTP port 8080 is not allowed."},
      {"https://example.com:8443/", "Outbound HTTP port 8443 is not allowed."},
      {"http://example.com:0/", "Outbound HTTP port 0 is not allowed."},
      {"http://example.com:22/", "Outbound HTTP port 22 is not allowed."},
      {"http://example.com:80/", ""},
      {"http://example.com:443/", ""},
      {"https://example.com:80/", ""},
      {"https://example.com:443/", ""},
      {"http://10.0.0.1:8080/", "Access to internal/private IP address '10.0.0.1' is not allowed."},
  };
  const FakeResolver resolver = world();
  expect_guard(cases, resolver);
  // The port rule belongs to targets; the outbound rule alone lets a proxy sit on any port.
  auto proxy = support::Url::parse("http://example.com:3128");
  EXPECT_TRUE(validate_outbound_url(*proxy, resolver.fn()));
}

TEST(ProxyGuard, EveryResolvedAddressIsChecked) {
  const std::vector<GuardCase> cases = {
      {"http://example.com/", ""},
      {"http://mixed.test/",
       "Hostname 'mixed.test' resolves to internal/private IP address '10.1.2.3'. Access to "
       "internal networks is not allowed."},
      {"http://mixed-v6.test/",
       "Hostname 'mixed-v6.test' resolves to internal/private IP address '::1'. Access to "
       "internal networks is not allowed."},
      {"http://mapped.test/",
       "Hostname 'mapped.test' resolves to internal/private IP address '::ffff:10.0.0.1'. "
       "Access to internal networks is not allowed."},
      {"http://empty.test/", "Could not resolve hostname 'empty.test'"},
      {"http://broken.test/", "Could not resolve hostname 'broken.test': Temporary failure in name resolution"},
  };
  const FakeResolver resolver = world();
  expect_guard(cases, resolver);
  auto passed = target("http://example.com/", resolver.fn());
  ASSERT_TRUE(passed);
  // An accepted URL gives back all its addresses in the order of the resolver, so a caller can
  // dial one that was checked without asking again.
  ASSERT_EQ(passed->size(), 2u);
  EXPECT_EQ((*passed)[0].to_string(), "93.184.216.34");

  // The resolver is asked with the URL's port, else the scheme's.
  resolver.asked->clear();
  ASSERT_TRUE(target("http://example.com/", resolver.fn()));
  ASSERT_TRUE(target("https://example.com/", resolver.fn()));
  ASSERT_TRUE(validate_outbound_url(*support::Url::parse("http://example.com:3128/"), resolver.fn()));
  using Asked = std::vector<std::pair<std::string, std::uint16_t>>;
  // The first two URLs name no port, so 80 and 443 come from their schemes; 3128 comes from the
  // third URL itself.
  EXPECT_EQ(*resolver.asked, (Asked{{"example.com", 80}, {"example.com", 443}, {"example.com", 3128}}));
}

// The length is judged before the labels: 300 dots are too long, while three dots are merely
// invalid. Trailing dots are accepted after a name. Blank characters at either end give the text
// for an empty host, Unicode spaces included. IPv6 addresses are written bare here, and brackets,
// ports, user parts and zone names are refused.
TEST(ProxyGuard, ProxyHostSyntax) {
  const std::string l63(63, 'a');
  // Three labels of 63 and one of 61 characters with three dots make 189 + 61 + 3 = 253, the
  // longest accepted name.
  const std::string ok253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  // The added character makes the last label 62 long, still within the limit of 63, so only the
  // total length is wrong.
  const std::string long254 = ok253 + "c";
  const std::string empty = "Proxy host must be a non-empty hostname or IP address.";
  const std::string invalid = "Proxy host is not a valid hostname.";
  const struct {
    std::string host;
    std::string error;  // empty: accepted
  } cases[] = {
      {"proxy.example", ""},
      {"proxy", ""},
      {"proxy.example.", ""},
      {"proxy.example...", ""},
      {"a-b.c0", ""},
      {"10.0.0.1", ""},
      {"::1", ""},
      {"2001:db8::1", ""},
      {l63 + ".example", ""},
      {ok253, ""},
      {"", empty},
      {" proxy.example", empty},
      {"proxy.example\t", empty},
      {"\u00a0proxy.example", empty},
      {"proxy\u3000", empty},
      {long254, "Proxy host is too long."},
      {std::string(300, '.'), "Proxy host is too long."},
      {"a..b", invalid},
      {".proxy", invalid},
      {".", invalid},
      {"...", invalid},
      {"-proxy.example", invalid},
      {"proxy-.example", invalid},
      {"proxy.-example", invalid},
      {std::string(64, 'a') + ".example", invalid},
      {"under_score.example", invalid},
      {"pr\xc3\xb8xy.example", invalid},
      {"[::1]", invalid},
      {"proxy.example:8080", invalid},
      {"user@proxy.example", invalid},
      {"fe80::1%eth0", invalid},
  };
  for (const auto& c : cases) {
    auto result = validate_proxy_host_syntax(c.host);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.host << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.host;
      EXPECT_EQ(result.error(), c.error) << c.host;
    }
  }
}

// --- the stand-in proxy ----------------------------------------------------------------------------------------

// The stand-in HTTP proxy from tests/fakes, on a port of its own, with a record of every request it was sent.
class StandInProxy {
 public:
  // Starts the proxy and waits until it has printed its port. Failures are reported with
  // ADD_FAILURE, since googletest's ASSERT macros cannot be used in a constructor; the object then
  // exists with port 0.
  explicit StandInProxy(std::optional<std::string> auth = std::nullopt) {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/kova-proxy-test-XXXXXX";
    dir_ = mkdtemp(pattern);
    record_ = dir_ / "record.jsonl";
    std::vector<std::string> argv = {"python3", std::string(KOVA_FAKES_DIR) + "/http_proxy.py", "--record",
                                     record_.string()};
    if (auth) {
      argv.push_back("--auth");
      argv.push_back(*auth);
    }
    auto child = support::spawn_child(argv, {}, true, false);
    if (!child) {
      ADD_FAILURE() << "cannot start the stand-in proxy: " << child.error();
      return;
    }
    child_ = *child;
    std::string line;
    pollfd pfd{child_->out_fd, POLLIN, 0};
    // Collects output until a whole line is there, since a pipe may deliver the number in pieces.
    // The 15 seconds apply to each wait, not to the loop as a whole; a timeout or a failed poll
    // ends it.
    while (line.find('\n') == std::string::npos && poll(&pfd, 1, 15000) == 1) {
      char buffer[64];
      const ssize_t n = read(child_->out_fd, buffer, sizeof buffer);
      // Zero means that the child closed its output, for example because it ended early; the line
      // is then judged as it stands.
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    // atoi stops at the newline, so "41873\n" gives 41873, and it gives 0 for text without a
    // leading number, which the next line reports.
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    if (port_ == 0) ADD_FAILURE() << "the stand-in proxy did not say its port: " << line;
  }
  // Works for a half-built object too: without a child only the directory is removed. The kill
  // comes before waitpid, which blocks until the child has ended and also clears its process
  // entry.
  ~StandInProxy() {
    if (child_) {
      support::kill_process_group(child_->pid, SIGKILL);
      waitpid(child_->pid, nullptr, 0);
      close(child_->out_fd);
    }
    // This overload reports a failure through ec instead of throwing, which a destructor must not
    // do. The child is gone by now and can no longer write into the directory.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would kill the same child and remove the same directory a second time.
  StandInProxy(const StandInProxy&) = delete;
  StandInProxy& operator=(const StandInProxy&) = delete;

  std::uint16_t port() const { return port_; }

  // Reads the record anew at each call, so the result is a snapshot in the order of the file. A
  // file that does not exist yet gives an empty list.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      // With exceptions switched off, a line that is not valid JSON comes back as discarded and is
      // left out.
      auto entry = json::parse(line, nullptr, false);
      if (!entry.is_discarded()) out.push_back(std::move(entry));
    }
    return out;
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : requests())
      out.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path record_;
  // Empty when the child could not be started; the destructor relies on that.
  std::optional<support::Child> child_;
  // Stays 0 until the child has named its port.
  std::uint16_t port_ = 0;
};

// Finds the first header with exactly this name; upper and lower case count. The record keeps
// headers as pairs of name and value, so their order and repeats survive.
std::optional<std::string> header(const json& request, std::string_view name) {
  for (const auto& pair : request["headers"]) {
    if (pair[0].get<std::string>() == name) return pair[1].get<std::string>();
  }
  return std::nullopt;
}

// Fetch options for the stand-in: the scripted resolver, and every validated proxy address dialled as loopback, with
// the addresses handed over kept for the test to look at.
struct Seams {
  FakeResolver resolver = world();
  // Shared with the function made in options(), for the same reason as the questions of
  // FakeResolver.
  std::shared_ptr<std::vector<std::string>> dialled = std::make_shared<std::vector<std::string>>();
  // Read when options() is called, so a test that wants another limit has to set it before that.
  std::chrono::milliseconds timeout{5000};

  // The functions in the result own copies or shared pointers, so they do not depend on this
  // object staying alive.
  ProxyFetchOptions options() const {
    ProxyFetchOptions o;
    o.resolve = resolver.fn();
    o.request_timeout = timeout;
    o.dial_override = [dialled = dialled](const IpAddress& validated) {
      dialled->push_back(validated.to_string());
      return std::string("127.0.0.1");
    };
    return o;
  }
};

ProxySpec via(std::uint16_t port, std::optional<std::string> user = std::nullopt,
              std::optional<std::string> password = std::nullopt) {
  return ProxySpec{"http", "proxy.test", port, std::move(user), std::move(password)};
}

TEST(ProxyFetch, RefusalsAnswerTheirTextAndSendNothing) {
  StandInProxy stand_in;
  const std::uint16_t port = stand_in.port();
  const std::string ok = "http://example.com/ok";
  const struct {
    std::string url;
    ProxySpec proxy;
    std::string error;
    bool prefix = false;  // the error text continues with a description
  } cases[] = {
      {ok, {"HTTP", "proxy.test", port, {}, {}}, "Unsupported proxy protocol 'HTTP'. Only HTTP proxies are supported."},
      {ok,
       {"https", "proxy.test", port, {}, {}},
       "Unsupported proxy protocol 'https'. Only HTTP proxies are supported."},
      {ok, {" http", "proxy.test", 0, {}, {}}, "Unsupported proxy protocol ' http'. Only HTTP proxies are supported."},
      {"ftp://x",
       {"socks5", "127.0.0.1", 0, {}, "pw"},
       "Unsupported proxy protocol 'socks5'. Only HTTP proxies are supported."},
      {ok, {"http", "proxy.test", 0, {}, {}}, "Proxy port must be between 1 and 65535."},
      {ok, {"http", "proxy.test", port, std::nullopt, "pw"}, "A proxy password requires a username."},
      {ok, {"http", " proxy.test", port, {}, {}}, "Proxy host must be a non-empty hostname or IP address."},
      {ok, {"http", "", port, {}, {}}, "Proxy host must be a non-empty hostname or IP address."},
      {ok, {"http", "proxy..test", port, {}, {}}, "Proxy host is not a valid hostname."},
      {ok, {"http", "-proxy.test", port, {}, {}}, "Proxy host is not a valid hostname."},
      {ok, {"http", std::string(254, 'a'), port, {}, {}}, "Proxy host is too long."},
      {ok, {"http", "1.2.3.999", port, {}, {}}, "Invalid proxy address: ", true},
      {ok, {"http", "127.0.0.1", port, {}, {}}, "Access to internal/private IP address '127.0.0.1' is not allowed."},
      {ok,
       {"http", "192.168.1.10", port, {}, {}},
       "Access to internal/private IP address '192.168.1.10' is not allowed."},
      {ok, {"http", "0x7f.1", port, {}, {}}, "Access to internal/private IP address '127.0.0.1' is not allowed."},
      {ok, {"http", "2130706433", port, {}, {}}, "Access to internal/private IP address '127.0.0.1' is not allowed."},
      {ok, {"http", "::1", port, {}, {}}, "Access to internal/private IP address '[::1]' is not allowed."},
      {ok,
       {"http", "::ffff:127.0.0.1", port, {}, {}},
       "Access to internal/private IP address '[::ffff:7f00:1]' is not allowed."},
      {ok, {"http", "localhost", port, {}, {}}, "Access to hostname 'localhost' is not allowed."},
      {ok,
       {"http", "metadata.google.internal", port, {}, {}},
       "Access to hostname 'metadata.google.internal' is not allowed."},
      {ok,
       {"http", "mixed.test", port, {}, {}},
       "Hostname 'mixed.test' resolves to internal/private IP address '10.1.2.3'. Access to internal networks is not "
       "allowed."},
      {ok,
       {"http", "nowhere.test", port, {}, {}},
       "Could not resolve hostname 'nowhere.test': Name or service not known"},
      {"not a url", via(port), "Invalid URL: ", true},
      {"/ok", via(port), "Invalid URL: ", true},
      {"example.com/ok", via(port), "Invalid URL: ", true},
      {"ftp://example.com/", via(port), "Invalid URL scheme 'ftp'. Only http and https are allowed."},
      {"http://alice:pw@example.com/", via(port), "URLs with embedded credentials are not allowed."},
      {"http://example.com:8080/", via(port), "Outbound HTTP port 8080 is not allowed."},
      {"http://localhost/", via(port), "Access to hostname 'localhost' is not allowed."},
      {"http://127.1/", via(port), "Access to internal/private IP address '127.0.0.1' is not allowed."},
      {"http://[::ffff:7f00:1]/", via(port), "Access to internal/private IP address '[::ffff:7f00:1]' is not allowed."},
      {"http://mixed.test/", via(port),
       "Hostname 'mixed.test' resolves to internal/private IP address '10.1.2.3'. Access to internal networks is not "
       "allowed."},
      // The proxy is judged before the target.
      {"not a url",
       {"http", "10.0.0.1", port, {}, {}},
       "Access to internal/private IP address '10.0.0.1' is not allowed."},
  };
  for (const auto& c : cases) {
    // New for each row, so an address dialled in one cannot be charged to another.
    Seams seams;
    auto result = proxy_fetch_page(c.url, c.proxy, seams.options());
    ASSERT_FALSE(result) << c.url << " via " << c.proxy.host;
    if (c.prefix) {
      // Searching backwards from position 0 can only match at the start, so this tests for a
      // prefix.
      EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << result.error();
      EXPECT_GT(result.error().size(), c.error.size()) << "the parser's description is missing";
    } else {
      EXPECT_EQ(result.error(), c.error) << c.url << " via " << c.proxy.host;
    }
    // Seen from the client's side: no refused fetch even got as far as choosing an address to
    // connect to.
    EXPECT_TRUE(seams.dialled->empty()) << c.url << " via " << c.proxy.host;
  }
  // Seen from the proxy's side, once for all rows together.
  EXPECT_EQ(stand_in.requests().size(), 0u);
}

// Follows one plain request from the address given to the bytes sent. The host is lowered to
// example.com; the fragment stays in the result's URL but is not sent, as HTTP requests carry
// none.
TEST(ProxyFetch, GetGoesThroughTheProxyAtTheValidatedAddress) {
  StandInProxy proxy;
  Seams seams;
  auto result = proxy_fetch_page("http://Example.COM/ok?x=1#frag", via(proxy.port()), seams.options());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->url, "http://example.com/ok?x=1#frag");
  EXPECT_EQ(result->status_code, 200);
  EXPECT_EQ(result->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(result->body, "hello from http://example.com/ok?x=1");

  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["target"], "http://example.com/ok?x=1");  // absolute form, no fragment
  EXPECT_EQ(header(requests[0], "Host"), "example.com");
  EXPECT_FALSE(header(requests[0], "Proxy-Authorization"));

  // The proxy's name was resolved once, by the guard, and the address dialled is the first one it checked.
  using Asked = std::vector<std::pair<std::string, std::uint16_t>>;
  // The order shows that the proxy is judged before the target, and the ports show what each was
  // asked with: the proxy's own and the scheme's 80.
  EXPECT_EQ(*seams.resolver.asked, (Asked{{"proxy.test", proxy.port()}, {"example.com", 80}}));
  // proxy.test has two addresses, and the IPv4 one is listed first.
  EXPECT_EQ(*seams.dialled, std::vector<std::string>{"93.184.216.40"});

  // A proxy given as an address is dialled at that address and never resolved.
  Seams literal;
  ASSERT_TRUE(
      proxy_fetch_page("http://example.com/ok", {"http", "2001:db8::7", proxy.port(), {}, {}}, literal.options()));
  // Written without brackets, in the form that to_string gives, although a URL needs them around
  // an IPv6 address.
  EXPECT_EQ(*literal.dialled, std::vector<std::string>{"2001:db8::7"});
  EXPECT_EQ(literal.resolver.asked->size(), 1u);  // the target only
}

// The page that reads the result sees these keys in this order. A missing content type stays in
// the object as null instead of being left out.
TEST(ProxyFetch, ResultKeysInOrder) {
  StandInProxy proxy;
  Seams seams;
  auto result = proxy_fetch_page("http://example.com/content-type/none", via(proxy.port()), seams.options());
  ASSERT_TRUE(result) << result.error();
  const auto encoded = to_json(*result);
  // Walks the encoded object itself, so the test would fail if the JSON type sorted its keys by
  // name.
  std::vector<std::string> keys;
  for (const auto& [key, value] : encoded.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "status_code", "content_type", "body", "elapsed_ms"}));
  EXPECT_TRUE(encoded["content_type"].is_null());
  EXPECT_EQ(encoded["status_code"], 200);
  EXPECT_TRUE(encoded["elapsed_ms"].is_number_unsigned());
}

// An error status is a result, not a failure. The codes 300, 304 and 305 come back as they are
// although they lie in the redirect range. Each invalid UTF-8 byte becomes U+FFFD, written as EF
// BF BD; the expected text is split into pieces because a b or c right after \xBD would be read as
// part of the hex escape.
TEST(ProxyFetch, FinalResponsesAreResultsWithTheirHeadersAndBody) {
  StandInProxy proxy;
  const struct {
    const char* path;
    int status;
    std::optional<std::string> content_type;
    std::string body;
  } cases[] = {
      {"/status/404", 404, "text/plain; charset=utf-8", "status 404"},
      {"/status/500", 500, "text/plain; charset=utf-8", "status 500"},
      {"/redirect?to=/ok&code=300", 300, "text/plain; charset=utf-8", ""},
      {"/redirect?to=/ok&code=304", 304, "text/plain; charset=utf-8", ""},
      {"/redirect?to=/ok&code=305", 305, "text/plain; charset=utf-8", ""},
      {"/content-type/high", 200, std::nullopt, "high"},
      {"/content-type/none", 200, std::nullopt, "none"},
      {"/invalid-utf8", 200, "text/plain; charset=utf-8",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c"},
  };
  for (const auto& c : cases) {
    Seams seams;
    auto result = proxy_fetch_page(std::string("http://example.com") + c.path, via(proxy.port()), seams.options());
    ASSERT_TRUE(result) << c.path << ": " << result.error();
    EXPECT_EQ(result->status_code, c.status) << c.path;
    EXPECT_EQ(result->content_type, c.content_type) << c.path;
    EXPECT_EQ(result->body, c.body) << c.path;
    EXPECT_EQ(result->url, std::string("http://example.com") + c.path);
  }
  // One request per row means that not even the answers from the redirect path led to a second
  // one.
  EXPECT_EQ(proxy.requests().size(), std::size(cases)) << "no final status is followed";
}

// Three redirects are allowed, so /chain/3 makes four requests and ends at /chain/0. A relative
// location is resolved against the address that sent it: ../../ok from /a/b/redirect climbs from
// /a/b/ to the root and gives /ok. The last row moves to another host, given as an address with an
// explicit port.
TEST(ProxyFetch, RedirectsAreFollowedByHandUpToThree) {
  StandInProxy proxy;
  const struct {
    std::string url;
    std::string final_url;
    std::vector<std::string> asked;  // what the proxy was sent, in order
  } cases[] = {
      {"http://example.com/chain/3",
       "http://example.com/chain/0",
       {"GET http://example.com/chain/3", "GET http://example.com/chain/2", "GET http://example.com/chain/1",
        "GET http://example.com/chain/0"}},
      {"http://example.com/redirect?to=/ok&code=301",
       "http://example.com/ok",
       {"GET http://example.com/redirect?to=/ok&code=301", "GET http://example.com/ok"}},
      {"http://example.com/redirect?to=/ok&code=303",
       "http://example.com/ok",
       {"GET http://example.com/redirect?to=/ok&code=303", "GET http://example.com/ok"}},
      {"http://example.com/redirect?to=/ok&code=307",
       "http://example.com/ok",
       {"GET http://example.com/redirect?to=/ok&code=307", "GET http://example.com/ok"}},
      {"http://example.com/redirect?to=/ok&code=308",
       "http://example.com/ok",
       {"GET http://example.com/redirect?to=/ok&code=308", "GET http://example.com/ok"}},
      {"http://example.com/a/b/redirect?to=../../ok",
       "http://example.com/ok",
       {"GET http://example.com/a/b/redirect?to=../../ok", "GET http://example.com/ok"}},
      {"http://example.com/redirect?to=http%3A%2F%2F8.8.8.8%3A443%2Fok",
       "http://8.8.8.8:443/ok",
       {"GET http://example.com/redirect?to=http%3A%2F%2F8.8.8.8%3A443%2Fok", "GET http://8.8.8.8:443/ok"}},
  };
  // Number of requests recorded before the current row, as one proxy serves them all. After the
  // first row it is 4, so the second row's two requests are entries 4 and 5.
  std::size_t total = 0;
  for (const auto& c : cases) {
    Seams seams;
    auto result = proxy_fetch_page(c.url, via(proxy.port()), seams.options());
    ASSERT_TRUE(result) << c.url << ": " << result.error();
    EXPECT_EQ(result->url, c.final_url);
    EXPECT_EQ(result->status_code, 200);
    const auto targets = proxy.targets();
    // Asserted because the slice below starts at total, which must not lie beyond the end of the
    // list.
    ASSERT_EQ(targets.size(), total + c.asked.size()) << c.url;
    EXPECT_EQ(std::vector<std::string>(targets.begin() + static_cast<long>(total), targets.end()), c.asked);
    total = targets.size();
  }
}

// /chain/4 sends four requests and gives up when the fourth answer, from /chain/1, redirects once
// more. /chain/3 with a last redirect that lacks a location also stops at the fourth answer but is
// called invalid_redirect, so the missing location is noticed before the limit. A location that
// leads to a forbidden target fails after one request: each new address goes through the same
// guard as the first.
TEST(ProxyFetch, RedirectFailuresStopAtTheGuard) {
  StandInProxy proxy;
  const struct {
    std::string path;
    std::string error;
    std::size_t requests;  // sent before the failure
    bool prefix = false;
  } cases[] = {
      {"/chain/4", "too_many_redirects", 4},
      {"/chain/3?final=no-location", "invalid_redirect", 4},
      {"/chain/0?final=no-location", "invalid_redirect", 1},
      {"/no-location?code=301", "invalid_redirect", 1},
      {"/no-location?code=308", "invalid_redirect", 1},
      {"/bad-location", "invalid_redirect", 1},
      {"/redirect?to=http%3A%2F%2F%5B%3A%3A1", "Invalid redirect location: ", 1, true},
      {"/redirect?to=http%3A%2F%2F10.0.0.1%2F", "Access to internal/private IP address '10.0.0.1' is not allowed.", 1},
      {"/redirect?to=http%3A%2F%2F0x7f.1%2F", "Access to internal/private IP address '127.0.0.1' is not allowed.", 1},
      {"/redirect?to=http%3A%2F%2Finternal.example%2F",
       "Hostname 'internal.example' resolves to internal/private IP address '10.1.2.3'. Access to internal networks "
       "is not allowed.",
       1},
      {"/redirect?to=http%3A%2F%2Flocalhost%2F", "Access to hostname 'localhost' is not allowed.", 1},
      {"/redirect?to=%2F%2Fexample.com%3A8080%2F", "Outbound HTTP port 8080 is not allowed.", 1},
      {"/redirect?to=ftp%3A%2F%2Fexample.com%2F", "Invalid URL scheme 'ftp'. Only http and https are allowed.", 1},
      {"/redirect?to=http%3A%2F%2Fu%3Ap%40example.com%2F", "URLs with embedded credentials are not allowed.", 1},
  };
  std::size_t total = 0;
  for (const auto& c : cases) {
    Seams seams;
    auto result = proxy_fetch_page("http://example.com" + c.path, via(proxy.port()), seams.options());
    ASSERT_FALSE(result) << c.path;
    if (c.prefix) {
      EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << c.path << ": " << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error) << c.path;
    }
    const std::size_t now = proxy.requests().size();
    // The difference to the total so far is what this row sent, and it shows that the refused
    // location itself was never requested.
    EXPECT_EQ(now - total, c.requests) << c.path;
    total = now;
  }
}

// The limit is 2097152 bytes, and a body of exactly that size is accepted; one byte more is
// refused. A chunked body announces no length, so its size is known only by counting while
// reading. The last length has 23 digits and does not fit 64 bits, yet it must count as too large
// and not wrap to a small number.
TEST(ProxyFetch, BodyLimitWhileReading) {
  StandInProxy proxy;
  const struct {
    std::string path;
    std::optional<std::size_t> size;  // none: refused as too large
  } cases[] = {
      {"/bytes/2097152", 2097152},
      {"/chunked/2097152", 2097152},
      {"/bytes/2097153", std::nullopt},
      {"/chunked/2097153", std::nullopt},
      {"/chunked/6000000", std::nullopt},
      // The stand-in announces the length and then sends nothing: only refusing at once can answer before the limit.
      {"/declared/2097153", std::nullopt},
      {"/declared/99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    Seams seams;
    // Longer than the usual five seconds, so that moving megabytes on a busy machine does not end
    // in a timeout instead of the expected answer.
    seams.timeout = std::chrono::seconds(20);
    auto result = proxy_fetch_page("http://example.com" + c.path, via(proxy.port()), seams.options());
    if (c.size) {
      ASSERT_TRUE(result) << c.path << ": " << result.error();
      EXPECT_EQ(result->body.size(), *c.size) << c.path;
    } else {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error(), "response_too_large") << c.path;
    }
  }
}

// The time limit covers the body as well as the connection. The fetch uses a user name and
// password so that the error text can be searched for both.
TEST(ProxyFetch, SlowBodyEndsAtTheRequestTimeLimit) {
  StandInProxy proxy("alice:s3cret");
  Seams seams;
  seams.timeout = std::chrono::milliseconds(300);
  auto result = proxy_fetch_page("http://example.com/slow", via(proxy.port(), "alice", "s3cret"), seams.options());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("request_error: ", 0), 0u) << result.error();
  EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
  EXPECT_EQ(result.error().find("s3cret"), std::string::npos) << result.error();
  EXPECT_EQ(result.error().find("alice"), std::string::npos) << result.error();
  ASSERT_EQ(proxy.requests().size(), 1u);
  // The proxy accepted the credentials, so the time ran out while the answer was arriving and not
  // because the request was turned down.
  EXPECT_TRUE(proxy.requests()[0]["authorized"].get<bool>());
}

// The credentials are user, colon and password, encoded as they are: "al:ce" keeps its colon and
// nothing is percent-encoded. A missing password is sent as an empty one, giving "alice:". An
// empty user still sends a header when there is a password, but without one no header goes out.
TEST(ProxyFetch, BasicProxyAuthorisation) {
  StandInProxy proxy("alice:s3cret");
  const std::string odd = "p:ss@w/rd %\xc3\xa9";  // every kind of character that would break a URL's user information
  const struct {
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> sent;  // the Basic credentials the proxy must see, before encoding
    int status;
  } cases[] = {
      {"alice", "s3cret", "alice:s3cret", 200},
      {"alice", "wrong", "alice:wrong", 407},
      {"alice", std::nullopt, "alice:", 407},
      {"alice", "", "alice:", 407},
      {"alice", odd, "alice:" + odd, 407},
      {"al:ce", odd, "al:ce:" + odd, 407},
      {"", "s3cret", ":s3cret", 407},
      {"", std::nullopt, std::nullopt, 407},
      {std::nullopt, std::nullopt, std::nullopt, 407},
  };
  // Raised by one for each row before the comparison, so a fetch that tried again after a 407
  // would be noticed.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    Seams seams;
    auto result = proxy_fetch_page("http://example.com/ok", via(proxy.port(), c.user, c.password), seams.options());
    const std::string label = c.sent.value_or("(none)");
    // A proxy's own refusal is the final response, not a failure of the fetch.
    ASSERT_TRUE(result) << label << ": " << result.error();
    EXPECT_EQ(result->status_code, c.status) << label;
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), ++seen);
    const auto authorization = header(requests.back(), "Proxy-Authorization");
    if (c.sent) {
      EXPECT_EQ(authorization, "Basic " + support::base64_encode(*c.sent)) << label;
    } else {
      // The text after the check is evaluated only when the check fails, and then there is a value
      // to print.
      EXPECT_FALSE(authorization) << *authorization;
    }
  }
}

// For an https target the client asks the proxy to open a tunnel with CONNECT and then speaks TLS
// inside it. The proxy therefore sees only host and port, never the path.
TEST(ProxyFetch, HttpsTargetsGoThroughAnAuthorisedConnectTunnel) {
  StandInProxy proxy("alice:s3cret");
  Seams seams;
  // The stand-in has no site behind its tunnel to finish TLS with, so the fetch cannot connect; what matters is
  // what the proxy was asked.
  auto tunnel = proxy_fetch_page("https://example.com/ok", via(proxy.port(), "alice", "s3cret"), seams.options());
  ASSERT_FALSE(tunnel);
  // The text is general: a failed TLS start and, further down, a tunnel the proxy refuses are told
  // the same way.
  EXPECT_EQ(tunnel.error(), "proxy_error: could not connect through the configured proxy");
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "CONNECT");
  EXPECT_EQ(requests[0]["target"], "example.com:443");
  EXPECT_TRUE(requests[0]["authorized"].get<bool>());

  // A tunnel the proxy refuses is no connection either.
  auto refused = proxy_fetch_page("https://example.com/ok", via(proxy.port(), "alice", "wrong"), seams.options());
  ASSERT_FALSE(refused);
  // For a plain http target the proxy's 407 would be the result. Here there is no tunnel over
  // which a page could answer, so it is an error.
  EXPECT_EQ(refused.error(), "proxy_error: could not connect through the configured proxy");
  requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["method"], "CONNECT");
  EXPECT_FALSE(requests[1]["authorized"].get<bool>());
}

// Needs a port that refuses connections. It binds a socket to loopback without listening, notes
// the port it was given and closes the socket again.
TEST(ProxyFetch, UnreachableProxyIsAProxyErrorWithoutCredentials) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, which asks the kernel to pick a free one.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Overwrites addr with the real port; len has to hold the size of the buffer on entry.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto dead_port = ntohs(addr.sin_port);
  close(fd);  // nothing listens there now

  Seams seams;
  for (const char* url : {"http://example.com/ok", "https://example.com/ok"}) {
    auto result = proxy_fetch_page(url, via(dead_port, "alice", "s3cret"), seams.options());
    ASSERT_FALSE(result) << url;
    // Comparing the whole text also rules out that the user name or password appears in it.
    EXPECT_EQ(result.error(), "proxy_error: could not connect through the configured proxy") << url;
  }
}

// Restores the proxy variables of the environment when a test ends.
class ProxyEnvironment : public ::testing::Test {
 protected:
  // Both spellings of each name, since HTTP libraries and other programs differ in which one they
  // read.
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  void SetUp() override {
    for (const char* name : kNames) {
      // The text is copied at once, because a later setenv may change or release what getenv
      // returned. An unset variable is kept as nullopt, which is not the same as one set to an
      // empty string.
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  // Googletest calls this even after a failed assertion, so changed variables do not leak into
  // later tests of the same process.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  // One entry for each name in kNames, holding its value before the test.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ProxyEnvironment, VariablesCanNeitherBypassNorReplaceTheUsersProxy) {
  StandInProxy proxy;
  // Both children are started before the variables change, so they inherit the environment as it
  // was.
  StandInProxy other;
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(other.port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    setenv(name, elsewhere.c_str(), 1);
  }
  setenv("no_proxy", "*", 1);
  // The two spellings get different values, a wildcard and the exact host, so that either form of
  // exception would cover the target.
  setenv("NO_PROXY", "example.com", 1);
  Seams seams;
  auto result = proxy_fetch_page("http://example.com/ok", via(proxy.port()), seams.options());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"GET http://example.com/ok"});
  EXPECT_TRUE(other.requests().empty());
}

// Everything up to the request is checked first; then, without a loadable HTTP library, the client cannot be built.
TEST(ProxyFetch, WithoutTheHttpLibrary) {
  // The function answers a string in both outcomes, so a fetch that went through would fail the
  // comparison as "(fetched)".
  test::expect_without_http_library(
      [] {
        Seams seams;
        // Port 9 is never contacted: the addresses pass the guard, and then no client handle can
        // be made.
        auto result = proxy_fetch_page("http://example.com/ok", via(9), seams.options());
        return result ? std::string("(fetched)") : result.error();
      },
      "Failed to build HTTP client: Could not create an HTTP handle");
}

// Runs the command as the table describes it: look it up by name, decode the JSON arguments, call
// the handler. No proxy is started, as each row is refused before a connection, and none of them
// depends on resolving a name.
TEST(ProxyFetchCommand, TableRunsTheFetch) {
  const app::CommandSpec* command = app::find_command("proxy_fetch_page");
  ASSERT_TRUE(command);
  core::ConfigState state(false);
  test::FakeHost host;
  app::CommandContext context{state, host, {}, {}};
  // The rows show how the arguments are read: a null username is the same as none, and an unknown
  // key such as "extra" is ignored. Where the URL is just "u" the proxy's mistake is still the one
  // reported, so the proxy is judged first here too.
  const struct {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"url": "http://example.com/", "proxy": {"protocol": "socks5", "host": "h", "port": 1}})",
       "Unsupported proxy protocol 'socks5'. Only HTTP proxies are supported."},
      {R"({"url": "http://example.com/", "proxy": {"protocol": "http", "host": "127.0.0.1", "port": 3128}})",
       "Access to internal/private IP address '127.0.0.1' is not allowed."},
      {R"({"url": "http://example.com/", "proxy": {"protocol": "http", "host": "10.0.0.1", "port": 0}})",
       "Proxy port must be between 1 and 65535."},
      {R"({"url": "u", "proxy": {"protocol": "http", "host": "10.0.0.1", "port": 1, "username": null, "password": "p"}})",
       "A proxy password requires a username."},
      {R"({"url": "u", "proxy": {"protocol": "http", "host": "::1", "port": 8080, "username": "a", "extra": 1}})",
       "Access to internal/private IP address '[::1]' is not allowed."},
  };
  for (const auto& c : cases) {
    auto args = app::decode_args(command->name, command->args, app::Json::parse(c.args));
    // Decoding has to succeed, so that the error compared below comes from the fetch and not from
    // the argument reader.
    ASSERT_TRUE(args) << args.error();
    auto outcome = command->handler(context, *args);
    ASSERT_FALSE(outcome) << c.args;
    EXPECT_EQ(outcome.error(), c.error) << c.args;
  }
}

}  // namespace
}  // namespace kova::shell
