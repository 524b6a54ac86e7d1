#pragma once
// Completes the Content-Security-Policy of a built-in HTML page for one response.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova::framework {

// Directives in the order they are written, each with its sources.
using CspDirectives = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The placeholder a page writes in its style elements' nonce attribute.
inline constexpr std::string_view kStyleNoncePlaceholder = "__KOVA_STYLE_NONCE__";

struct CompletedPage {
  std::string html;
  std::string policy;
};

// SHA-256 source expressions ('sha256-…') of every inline script element of `html` (those without a src attribute).
std::vector<std::string> inline_script_hashes(std::string_view html);

// The served page and its header: the directives plus the inline-script hashes in script-src and a nonce in
// style-src; the nonce replaces every placeholder in the page.
CompletedPage complete_page(std::string_view html, const CspDirectives& directives, const std::vector<std::string>& script_hashes,
                            std::string_view nonce);

// A fresh random nonce (base64 of 16 random bytes).
std::string make_nonce();

}  // namespace kova::framework
