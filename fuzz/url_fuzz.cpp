#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include "support/url.hpp"

namespace {

using kova::support::Url;

const Url& fixed_base() {
  static const Url base = *Url::parse("https://user:pw@example.com:8080/a/b?c#d");
  return base;
}

// Whatever the parser or a setter produced must read back as exactly the same URL, components included.
void require_stable(const Url& url) {
  const auto again = Url::parse(url.href());
  if (!again || again->href() != url.href()) std::abort();
  if (again->host_kind() != url.host_kind() || again->pathname() != url.pathname() || again->query() != url.query() ||
      again->fragment() != url.fragment() || again->username() != url.username() ||
      again->password() != url.password() || again->port() != url.port() ||
      again->has_opaque_path() != url.has_opaque_path()) {
    std::abort();
  }
}

void check(const std::expected<Url, std::string>& url) {
  if (url) require_stable(*url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(Url::parse(input));
  check(Url::parse(input, &fixed_base()));

  Url url = fixed_base();
  url.set_pathname(input);
  require_stable(url);
  url.set_query(input);
  require_stable(url);
  url.set_fragment(input);
  require_stable(url);
  if (auto parsed = Url::parse(input); parsed && !parsed->has_opaque_path()) {
    parsed->set_pathname("/x y");
    require_stable(*parsed);
  }
  return 0;
}
