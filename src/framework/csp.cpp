/*
 * Builds the Content-Security-Policy that lets a page's own inline scripts and styles run.
 * inline_script_hashes finds the scripts and hashes their text; the caller passes those hashes and
 * a nonce, such as one from make_nonce, to complete_page, which writes the same nonce into the
 * page and the policy. Replacing placeholders changes the page after hashing, so a placeholder
 * must not stand inside a hashed script.
 */
#include "framework/csp.hpp"

#include "framework/gref.hpp"
#include "support/base64.hpp"
#include "support/uuid.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace kova::framework {
namespace {

// Changes bytes one for one and keeps the length, so an offset found in the folded copy is valid
// in the original page.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string sha256(std::string_view bytes) {
  GOwned<GChecksum, g_checksum_free> checksum{g_checksum_new(G_CHECKSUM_SHA256)};
  g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  std::string digest(32, '\0');
  gsize size = digest.size();
  g_checksum_get_digest(checksum.get(), reinterpret_cast<guint8*>(digest.data()), &size);
  digest.resize(size);
  return digest;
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
      hashes.push_back("'sha256-" + support::base64_encode(sha256(body)) + "'");
    }
    // Stepping past the "<" of the closing tag is enough: "</script" does not match "<script", so
    // the search goes on to the next element.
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
  // A directive the caller did not list is not added, so hashes and nonce appear only where
  // script-src and style-src are given. Sources 'self' under script-src with one hash give
  // "script-src 'self' 'sha256-…'".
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
  support::fill_random(bytes);
  return support::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace kova::framework
