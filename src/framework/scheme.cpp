// The built-in origin kova://localhost: the built-in pages under their completed policy. It serves assets only; page
// calls travel as script messages (calls.cpp).
#include "framework/application_impl.hpp"
#include "support/url.hpp"

namespace kova::framework {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The suffix match is case-sensitive, so "LOGO.PNG" gets the general binary type. The exact text
// "text/html" matters beyond the header: serve_asset compares against it to decide which files get
// a policy.
std::string mime_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".json")) return "application/json";
  if (ends(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

// Every response names its type itself: the engine drops the type it was given once custom headers are set.
void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type, std::string body,
            const Headers& headers) {
  // g_bytes_new copies the body, so the stream can still be read after this function has returned
  // and the string is gone.
  GBytesPtr bytes{g_bytes_new(body.data(), body.size())};
  auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = GRef<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(soup_headers, "Content-Type", content_type.c_str());
  // Replacing rather than appending means that an entry in headers with the name Content-Type
  // would win over the one set above.
  for (const auto& [name, value] : headers) soup_message_headers_replace(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void not_found(WebKitURISchemeRequest* request) { finish(request, 404, "text/plain; charset=utf-8", "Not found", {}); }

}  // namespace

// The user data is cast back unchecked, so the handler must be registered with a pointer to an
// Impl that outlives its requests.
void Application::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  auto url = support::Url::parse(webkit_uri_scheme_request_get_uri(request));
  // Only kova://localhost exists, so no second built-in origin can be made up by a page.
  if (!url || url->hostname() != kBuiltinHost || url->port()) return not_found(request);
  self->serve_asset(request, url->pathname());
}

void Application::Impl::serve_asset(WebKitURISchemeRequest* request, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  // Drops the leading slash, so the prefix must end with its own: "/app.js" looks up the prefix
  // followed by "app.js".
  const std::string resource = context.resource_prefix + std::string(path.substr(1));
  GBytesPtr data{g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)};
  if (!data) return not_found(request);
  gsize size = 0;
  const auto* raw = static_cast<const char*>(g_bytes_get_data(data.get(), &size));
  std::string body(raw, size);
  const std::string mime = mime_type_for(path);
  // With nosniff the engine does not guess types, so a script or stylesheet whose suffix
  // mime_type_for doesn't know will not load. With no-store a page is not kept for reuse, so a new
  // load comes back here for a new nonce.
  Headers headers{{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}};
  // The body is moved only on this returning branch; the HTML path below still reads it.
  if (mime != "text/html") return finish(request, 200, mime, std::move(body), headers);
  // The hashes are taken from the page as stored. The policy and the HTML come from one call with
  // one nonce and must be sent together; a policy from another call would carry a different nonce.
  auto page = complete_page(body, context.csp, inline_script_hashes(body), make_nonce());
  headers.emplace_back("Content-Security-Policy", page.policy);
  finish(request, 200, "text/html; charset=utf-8", std::move(page.html), headers);
}

}  // namespace kova::framework
