#include "framework/csp.hpp"

#include "support/base64.hpp"

#include <glib.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace kova::framework {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> hashes;
  const std::string folded = lower(html);
  std::size_t pos = 0;
  while ((pos = folded.find("<script", pos)) != std::string::npos) {
    const std::size_t tag_end = folded.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string_view tag = std::string_view(folded).substr(pos, tag_end - pos);
    const std::size_t body_start = tag_end + 1;
    const std::size_t close = folded.find("</script", body_start);
    if (close == std::string::npos) break;
    if (tag.find(" src=") == std::string_view::npos && tag.find("\tsrc=") == std::string_view::npos &&
        tag.find("\nsrc=") == std::string_view::npos) {
      // Hash the page's own bytes, not the folded copy: the engine hashes the script text exactly as written.
      const std::string_view body = html.substr(body_start, close - body_start);
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
      hashes.push_back("'sha256-" +
                       support::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "'");
    }
    pos = close + 1;
  }
  return hashes;
}

CompletedPage complete_page(std::string_view html, const CspDirectives& directives, const std::vector<std::string>& script_hashes,
                            std::string_view nonce) {
  CompletedPage page;
  page.html.reserve(html.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = html.find(kStyleNoncePlaceholder, pos);
    if (hit == std::string_view::npos) {
      page.html.append(html.substr(pos));
      break;
    }
    page.html.append(html.substr(pos, hit - pos));
    page.html.append(nonce);
    pos = hit + kStyleNoncePlaceholder.size();
  }
  for (const auto& [name, sources] : directives) {
    if (!page.policy.empty()) page.policy += "; ";
    page.policy += name;
    for (const auto& source : sources) page.policy += " " + source;
    if (name == "script-src") {
      for (const auto& hash : script_hashes) page.policy += " " + hash;
    } else if (name == "style-src") {
      page.policy += " 'nonce-" + std::string(nonce) + "'";
    }
  }
  return page;
}

std::string make_nonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // RAND_bytes only fails without an entropy source; a nonce from the clock still differs per response.
    auto now = static_cast<unsigned long long>(g_get_monotonic_time());
    for (unsigned i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(now >> ((i % 8) * 8));
  }
  return support::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace kova::framework
