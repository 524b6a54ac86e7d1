/*
 * Carries out one HTTP request per call through libcurl, either collecting the body in a response
 * object or handing head and body to the caller's functions as they arrive. Both entry points make
 * a fresh handle, point a Transfer at their destination and run the shared perform(), which checks
 * the request, sets the options and blocks until the transfer ends. Meanwhile the C callbacks feed
 * the Transfer, which counts bytes, decides when to stop and records why. A deliberate stop looks
 * like a failure to libcurl, so perform() reads those flags before it trusts the result code.
 */
#include "support/http.hpp"

#include "support/shared_library.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace kova::support {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// libcurl is opened on the first request, not at start: it brings ten libraries of its own (TLS, LDAP, SSH,
// RTMP) whose loading and constructors would otherwise run before the first window.
struct CurlApi {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  // Variadic, so the compiler converts no argument: a value must already have the type its option
  // wants, which is why calls pass 1L, a cast to long or a curl_off_t.
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// Null when the library or one of its entry points is missing; every request then fails as a set-up failure.
const CurlApi* curl_api() {
  // The static initialiser runs once even when threads race to the first request, and its result
  // is kept: after a failed load every later call gets null without another try.
  static const CurlApi* const api = []() -> const CurlApi* {
    const auto library = SharedLibrary::open({"libcurl.so.4"});
    // Static because the returned pointer refers to it for the rest of the process.
    static CurlApi loaded;
    if (!library.bind(loaded.global_init, "curl_global_init") || !library.bind(loaded.easy_init, "curl_easy_init") ||
        !library.bind(loaded.easy_cleanup, "curl_easy_cleanup") ||
        !library.bind(loaded.easy_setopt, "curl_easy_setopt") ||
        !library.bind(loaded.easy_getinfo, "curl_easy_getinfo") ||
        !library.bind(loaded.easy_perform, "curl_easy_perform") ||
        !library.bind(loaded.easy_strerror, "curl_easy_strerror") ||
        !library.bind(loaded.slist_append, "curl_slist_append") ||
        !library.bind(loaded.slist_free_all, "curl_slist_free_all"))
      return nullptr;
    // Must succeed before a handle is made. Running it inside the static initialiser keeps two
    // threads from doing it at once.
    if (loaded.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &loaded;
  }();
  return api;
}

// Only reached once a handle exists, so the library is loaded.
const CurlApi& curl() { return *curl_api(); }

// unique_ptr skips its deleter for null, so an empty list never reaches the library table.
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl().easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// Adds a copy of `line` to the list. On failure the list is unchanged and still owned.
bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl().slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  // libcurl returns the head of the same list, so the old pointer has to be let go first; reset()
  // alone would free the nodes that `next` leads to.
  list.release();
  list.reset(next);
  return true;
}

// True for a non-empty run of visible ASCII without HTTP separators: "X-Id" passes, "X Id" and
// "X:Id" do not. perform() applies it to the method and header names, which keeps spaces and line
// breaks out of those places in the request.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  // Unsigned, so that bytes from 0x80 up compare as large values and are refused, not as negative
  // ones.
  for (const unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F || std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The end also loses CR and LF because libcurl hands over header lines with their line ending: "
// text/html\r\n" becomes "text/html". The result is a view into the argument and lives no longer
// than it.
std::string_view trim_header_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// State of one transfer, shared by the callbacks through a void pointer, so it must stay in place
// until easy_perform returns. A member function that returns false makes its callback abort the
// transfer, and it sets a flag or callback_failure first so that perform() can tell the reason.
struct Transfer {
  // Limit on the body; going over it is an error, whereas going over stop_after in the body ends
  // the transfer as a success marked `cut`.
  std::size_t max_body = SIZE_MAX;
  std::size_t stop_after = SIZE_MAX;
  bool follow_redirects = false;
  long status = 0;
  // Fields of the latest response only, names in lower case, in order of arrival and with
  // duplicates kept.
  Headers headers;
  // Body bytes accepted so far. It never exceeds max_body, so the subtraction in data() cannot
  // wrap.
  std::size_t received = 0;
  // Bytes of heads and body taken so far, against stop_after.
  std::size_t answer_bytes = 0;
  bool too_large = false;
  bool head_too_large = false;
  // Points into the caller's request; a null pointer or an empty function means no question is
  // asked.
  const std::function<bool(long)>* read_past_status = nullptr;
  bool status_decided = false;
  bool stopped_at_status = false;
  bool cut = false;
  // Set by another thread if at all, and polled in progress_callback.
  const std::atomic<bool>* cancel = nullptr;
  bool cancelled = false;

  // Buffered mode.
  std::string* body = nullptr;
  // Streaming mode.
  const std::function<bool(long, const Headers&)>* on_headers = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  bool headers_delivered = false;
  bool stopped_by_caller = false;
  // Text of an exception thrown by a caller's function. It is caught and stored here because an
  // exception must not unwind through libcurl's C frames.
  std::optional<std::string> callback_failure;

  // `name` has to be in lower case, as the stored names are.
  bool has_header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return true;
    }
    return false;
  }

  // Returns false when the caller's handler asks to stop.
  bool deliver_headers() {
    // Set before the call, so the handler is not called a second time even if it throws or asks to
    // stop.
    headers_delivered = true;
    if (on_headers == nullptr || !*on_headers) return true;
    try {
      if (!(*on_headers)(status, headers)) {
        stopped_by_caller = true;
        return false;
      }
    } catch (const std::exception& e) {
      callback_failure = e.what();
      return false;
    }
    return true;
  }

  // False when the request's read_past_status wants nothing after this final status.
  bool decide_on_status() {
    if (read_past_status == nullptr || !*read_past_status || status_decided) return true;
    // Marks the question as asked, since both the status line and the blank line may lead here for
    // one response.
    status_decided = true;
    try {
      if ((*read_past_status)(status)) return true;
    } catch (const std::exception& e) {
      callback_failure = e.what();
      return false;
    }
    stopped_at_status = true;
    return false;
  }

  // Takes one line of a response head, line ending included and never empty. Lines of redirects
  // and interim answers count against stop_after too, because answer_bytes is not reset between
  // responses.
  bool header_line(std::string_view line) {
    // Compared by subtraction so that a stop_after of SIZE_MAX cannot overflow; answer_bytes never
    // passes stop_after. A head that does not fit is an error, since unlike a body it is of no use
    // in part.
    if (line.size() > stop_after - answer_bytes) {
      head_too_large = true;
      return false;
    }
    answer_bytes += line.size();
    if (line.starts_with("HTTP/")) {
      // Each response of a redirect chain, or an interim 1xx, starts afresh.
      headers.clear();
      status = 0;
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        // Reads the digits after the first space: "HTTP/1.1 404 Not Found" gives 4, 40, then 404.
        // With no digits the status stays 0, which the tests below treat like an interim answer.
        for (std::size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
          status = status * 10 + (line[i] - '0');
        }
      }
      // Whether a redirect is followed shows only with its Location header.
      const bool maybe_followed = follow_redirects && status >= 300 && status < 400;
      // Asking this early spares reading the rest of the head. With redirects followed, a 302
      // passes unasked here; if its head has a Location, the question waits for the next response,
      // otherwise the blank line asks it.
      return status < 200 || maybe_followed || decide_on_status();
    }
    // The blank line ends a head, and only now is it certain whether a redirect will be followed.
    // Interim and followed responses are not shown to the caller. One may also end the trailers
    // after a chunked body, when headers_delivered and status_decided keep the handlers from being
    // called again.
    if (line == "\r\n" || line == "\n") {
      const bool interim = status < 200;
      const bool followed = follow_redirects && status >= 300 && status < 400 && has_header("location");
      if (!interim && !followed && !decide_on_status()) return false;
      if (on_headers != nullptr && !headers_delivered && !interim && !followed) {
        return deliver_headers();
      }
      return true;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      // An obsolete folded line continues the previous value.
      headers.back().second += ' ';
      headers.back().second += trim_header_space(line);
      return true;
    }
    const auto colon = line.find(':');
    // A line without a colon is skipped and does not fail the response.
    if (colon == std::string_view::npos) {
      return true;
    }
    headers.emplace_back(lower(trim_header_space(line.substr(0, colon))),
                         std::string(trim_header_space(line.substr(colon + 1))));
    return true;
  }

  // Applies both limits to a piece of body. With stop_after 100 and 90 bytes taken, a chunk of 30
  // is trimmed to 10, delivered, and the transfer then ends as cut. A chunk of exactly 10 is not a
  // cut; the next byte to arrive is.
  bool data(std::string_view chunk) {
    const bool cut_here = chunk.size() > stop_after - answer_bytes;
    if (cut_here) chunk = chunk.substr(0, stop_after - answer_bytes);
    // Checked after trimming, so bytes beyond stop_after do not count as too large. Nothing of a
    // chunk that exceeds max_body is delivered.
    if (chunk.size() > max_body - received) {
      too_large = true;
      return false;
    }
    received += chunk.size();
    answer_bytes += chunk.size();
    if (!deliver_data(chunk)) return false;
    if (cut_here) {
      cut = true;
      return false;
    }
    return true;
  }

  // Buffered mode appends and is done; in streaming mode the headers handler is sure to have run
  // before the first data. An empty chunk can still trigger the headers but is not passed to
  // on_data.
  bool deliver_data(std::string_view chunk) {
    if (body != nullptr) {
      body->append(chunk);
      return true;
    }
    if (!headers_delivered && !deliver_headers()) return false;
    if (on_data == nullptr || !*on_data || chunk.empty()) return true;
    try {
      if (!(*on_data)(chunk)) {
        stopped_by_caller = true;
        return false;
      }
    } catch (const std::exception& e) {
      callback_failure = e.what();
      return false;
    }
    return true;
  }
};

// libcurl aborts the transfer when the returned count differs from the one it offered, so 0 means
// stop.
extern "C" size_t header_callback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Keeps header_line() from calling front() on an empty view.
  if (n == 0) return 0;
  return t->header_line(std::string_view(data, n)) ? n : 0;
}

extern "C" size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  return t->data(std::string_view(data, n)) ? n : 0;
}

// Called regularly even while no data arrives, which lets a cancel end a stalled transfer. A
// non-zero return aborts it.
extern "C" int progress_callback(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel != nullptr && t->cancel->load()) {
    t->cancelled = true;
    return 1;
  }
  // The body of a redirect that is followed never reaches the write callback: libcurl reads it
  // to the end to reuse the connection, so only its count can stop an endless one.
  if (dlnow > 0 && static_cast<std::uintmax_t>(dlnow) > t->stop_after) {
    t->cut = true;
    return 1;
  }
  return 0;
}

// Either sign is enough: a connect time or a peer address. Must be asked while the handle is alive
// and after easy_perform.
bool was_connected(CURL* handle) {
  curl_off_t connect_time = 0;
  curl().easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connect_time);
  char* ip = nullptr;
  curl().easy_getinfo(handle, CURLINFO_PRIMARY_IP, &ip);
  return connect_time > 0 || (ip != nullptr && ip[0] != '\0');
}

HttpError make_error(HttpErrorKind kind, std::string message, bool connected = false) {
  return HttpError{kind, std::move(message), connected};
}

// Runs the transfer; on success the handle can still be asked for response details.
std::expected<void, HttpError> perform(CURL* handle, const HttpRequest& req, Transfer& t) {
  // The method can go into the request line as it stands through CURLOPT_CUSTOMREQUEST, so it is
  // checked before anything is sent.
  if (!is_token(req.method)) {
    return std::unexpected(make_error(HttpErrorKind::Other, "Invalid request method \"" + req.method + "\""));
  }
  Slist headers;
  bool has_expect = false;
  bool has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    // A CR or LF would begin another header line, and a NUL would end the C string early. The
    // explicit length 3 is needed for the NUL to be part of the searched set.
    if (!is_token(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return std::unexpected(make_error(HttpErrorKind::Other, "Invalid request header \"" + name + "\""));
    }
    has_expect = has_expect || lower(name) == "expect";
    has_content_type = has_content_type || lower(name) == "content-type";
    // libcurl drops "Name:" with no value; "Name;" is its way to send an empty one.
    if (!append(headers, value.empty() ? name + ";" : name + ": " + value)) {
      return std::unexpected(make_error(HttpErrorKind::Other, "Out of memory"));
    }
  }
  // Simple servers never answer "Expect: 100-continue", which would stall a large upload.
  if (!has_expect && !append(headers, "Expect:")) {
    return std::unexpected(make_error(HttpErrorKind::Other, "Out of memory"));
  }
  // libcurl would label an empty POST as a form; a request without a body has no content type.
  if (!req.body && !has_content_type && !append(headers, "Content-Type:")) {
    return std::unexpected(make_error(HttpErrorKind::Other, "Out of memory"));
  }
  // The list belongs to this function and libcurl does not copy it, so like `headers` it must live
  // until easy_perform has returned.
  Slist resolve;
  for (const auto& entry : req.resolve) {
    if (!append(resolve, entry)) {
      return std::unexpected(make_error(HttpErrorKind::Other, "Out of memory"));
    }
  }

  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string protocols = req.protocols.value_or("http,https");
  const bool head = req.head || req.method == "HEAD";

  curl().easy_setopt(handle, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with several
  // threads.
  curl().easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(handle, CURLOPT_URL, req.url.c_str());
  curl().easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  // The same list binds redirects, so a server cannot send the request on to a scheme the caller
  // did not allow.
  curl().easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str());
  curl().easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl().easy_setopt(handle, CURLOPT_RESOLVE, resolve.get());
  // Zero means no time limit to libcurl; a negative duration is turned into that as well.
  curl().easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count() > 0 ? req.total_timeout.count() : 0));
  if (req.connect_timeout) {
    curl().easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout->count()));
  }
  curl().easy_setopt(handle, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl().easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  if (req.proxy) {
    curl().easy_setopt(handle, CURLOPT_PROXY, req.proxy->c_str());
    // An empty list overrides the no_proxy environment variable, which could otherwise exempt the
    // host from the proxy given here.
    curl().easy_setopt(handle, CURLOPT_NOPROXY, "");
  }
  if (req.no_proxy) {
    // "*" bypasses the proxy for every host. It is set after the line above, so no_proxy wins when
    // both are given.
    curl().easy_setopt(handle, CURLOPT_NOPROXY, "*");
  }
  // Without this a proxy's answer to CONNECT would reach header_callback and be taken for a
  // response.
  curl().easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  if (head) {
    curl().easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else {
    if (req.body) {
      // The size is given because the body may contain NUL bytes. libcurl keeps only the pointer
      // to the data, so the request must stay unchanged until the transfer ends.
      curl().easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl().easy_setopt(handle, CURLOPT_POSTFIELDS, req.body->data());
    } else if (req.method == "POST") {
      // An explicit empty body makes this a POST; without it libcurl would send its default GET,
      // as the method name is not set for POST below.
      curl().easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl().easy_setopt(handle, CURLOPT_POSTFIELDS, "");
    }
    if (req.method != "GET" && req.method != "POST") {
      // Replaces only the word in the request line: a PUT with a body is sent by the POST
      // machinery above under its own name.
      curl().easy_setopt(handle, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    // The bound also protects the cast: SIZE_MAX, meaning no limit, would turn into -1.
    if (req.max_body < static_cast<std::size_t>(INT64_MAX)) {
      // Refuses at once when Content-Length announces too much; the write callback
      // catches bodies of unannounced length.
      curl().easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body));
    }
  }

  t.max_body = req.max_body;
  t.stop_after = req.stop_after;
  t.read_past_status = &req.read_past_status;
  t.follow_redirects = req.follow_redirects;
  curl().easy_setopt(handle, CURLOPT_HEADERFUNCTION, header_callback);
  curl().easy_setopt(handle, CURLOPT_HEADERDATA, &t);
  curl().easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_callback);
  curl().easy_setopt(handle, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default in libcurl and are switched on only when there is a flag to
  // poll or a byte count to enforce.
  if (t.cancel != nullptr || t.stop_after != SIZE_MAX) {
    curl().easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progress_callback);
    curl().easy_setopt(handle, CURLOPT_XFERINFODATA, &t);
    curl().easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode rc = curl().easy_perform(handle);
  const bool connected = was_connected(handle);
  // Stops that were asked for make libcurl report an error, yet they count as success here. The
  // remaining flags are tested before `rc` is interpreted, since libcurl knows only that a
  // callback aborted.
  if (rc == CURLE_OK || t.stopped_by_caller || t.cut || t.stopped_at_status) {
    return {};
  }
  if (t.head_too_large) {
    return std::unexpected(make_error(HttpErrorKind::TooLarge,
                                      "The response head is larger than " + std::to_string(req.stop_after) + " bytes",
                                      connected));
  }
  if (t.callback_failure) {
    return std::unexpected(make_error(HttpErrorKind::Other, "The response handler failed: " + *t.callback_failure, connected));
  }
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(make_error(HttpErrorKind::TooLarge,
                                      "The response is larger than " + std::to_string(req.max_body) + " bytes", connected));
  }
  if (t.cancelled) {
    return std::unexpected(make_error(HttpErrorKind::Cancelled, "The request was cancelled", connected));
  }
  // The buffer holds the more specific text but may stay empty, in which case the general text for
  // the code is used.
  std::string message = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl().easy_strerror(rc));
  HttpErrorKind kind = HttpErrorKind::Other;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = HttpErrorKind::Timeout;
      break;
    case CURLE_COULDNT_CONNECT:
    // A TLS handshake that fails, certificate checks included, means no usable connection was made.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      kind = HttpErrorKind::Connect;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      kind = HttpErrorKind::Resolve;
      break;
    default:
      break;
  }
  // Stays 0 when no proxy tunnel was tried. A 407 from the proxy, for example, turns the kind into
  // Connect whatever the switch chose.
  long tunnel_status = 0;
  curl().easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
  // A proxy that refuses the CONNECT tunnel leaves no connection to the target either.
  if (tunnel_status != 0 && (tunnel_status < 200 || tunnel_status > 299)) kind = HttpErrorKind::Connect;
  return std::unexpected(make_error(kind, std::move(message), connected));
}

// Has to come before any use of curl(), which dereferences the table unchecked; the null test here
// is what makes that valid.
std::expected<Easy, HttpError> new_handle() {
  if (curl_api() == nullptr) return std::unexpected(make_error(HttpErrorKind::Other, "Could not create an HTTP handle"));
  Easy handle(curl().easy_init());
  if (!handle) {
    return std::unexpected(make_error(HttpErrorKind::Other, "Could not create an HTTP handle"));
  }
  return handle;
}

}  // namespace

// Recognises the failures by their exact text, so the messages in new_handle() and perform() must
// change together with these.
bool is_setup_failure(const HttpError& error) {
  return error.kind == HttpErrorKind::Other && !error.connected &&
         (error.message == "Could not create an HTTP handle" || error.message == "Out of memory");
}

// Buffered form. When the transfer fails, the part of the body already received is dropped with
// the response; a cut one is returned with `cut` set.
std::expected<HttpResponse, HttpError> http_request(const HttpRequest& request) {
  auto handle = new_handle();
  if (!handle) return std::unexpected(handle.error());
  HttpResponse response;
  Transfer t;
  t.body = &response.body;
  auto done = perform(handle->get(), request, t);
  if (!done) return std::unexpected(done.error());

  curl().easy_getinfo(handle->get(), CURLINFO_RESPONSE_CODE, &response.status);
  // Ended in the status line's own callback, before libcurl has taken the code in.
  if (t.stopped_at_status) response.status = t.status;
  char* url = nullptr;
  curl().easy_getinfo(handle->get(), CURLINFO_EFFECTIVE_URL, &url);
  if (url != nullptr) response.effective_url = url;
  response.headers = std::move(t.headers);
  response.connected = was_connected(handle->get());
  response.cut = t.cut;
  return response;
}

// Streaming form. The handlers run on the calling thread, inside this call, so pointers to the
// parameters stay valid throughout. A handler that returns false ends the transfer without an
// error, and the status is returned as usual.
std::expected<long, HttpError> http_stream(
    const HttpRequest& request,
    std::function<bool(long, const std::vector<std::pair<std::string, std::string>>&)> on_headers,
    std::function<bool(std::string_view)> on_data, const std::atomic<bool>* cancel) {
  auto handle = new_handle();
  if (!handle) return std::unexpected(handle.error());
  Transfer t;
  t.on_headers = &on_headers;
  t.on_data = &on_data;
  t.cancel = cancel;
  auto done = perform(handle->get(), request, t);
  if (!done) return std::unexpected(done.error());
  // A response whose head never ended with a blank line still gets its one call.
  if (!t.headers_delivered && !t.stopped_by_caller && !t.stopped_at_status) {
    t.deliver_headers();
    if (t.callback_failure) {
      return std::unexpected(make_error(HttpErrorKind::Other, "The response handler failed: " + *t.callback_failure,
                                        was_connected(handle->get())));
    }
  }
  long status = t.status;
  // Falls back to libcurl's own record when no status could be read from a status line.
  if (status == 0) curl().easy_getinfo(handle->get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Gives "404 Not Found" for a listed code and the bare number, such as "299", for one that is not.
std::string http_status_text(long status) {
  static constexpr std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return std::to_string(status) + " " + phrase;
  }
  return std::to_string(status);
}

}  // namespace kova::support
