/*
 * Turns a Request into a configured libcurl easy handle and turns what libcurl reports back into a
 * Response or an error. prepare runs first: it parses and checks the address, checks header values
 * and builds the extra header list. attach then sets the options and points the header and body
 * callbacks at the transfer's Received record. on_header and on_body fill that record, refresh
 * last_byte for the stall rule, and abort by returning 0 when a redirect is refused or a body
 * exceeds its bound; outcome and stalled_outcome read those flags to pick the error kind.
 */
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "http_transfer_internal.h"
#include "http_trust_internal.h"

namespace zelkor::common::http {

namespace {

constexpr long kMaxRedirects = 10;
// libcurl has no "no connect time-out"; 0 means its 300 s default. This is
// far beyond anything the system's own TCP and TLS limits let a connection
// attempt live.
constexpr long kEffectivelyNoTimeoutMs = 30L * 24 * 3600 * 1000;
// A body expected to be at least this large is read in pieces of the size below.
constexpr std::uint64_t kLargeBodyBytes = 256 * 1024;
constexpr long kLargeBodyReadBytes = 256 * 1024;

// Strips only spaces and tabs at the front, but also CR and LF at the end, since each header line
// arrives with its line ending.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// libcurl calls this once per header line, including the status line and the blank line that ends
// each head. Returning anything other than length aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Received*>(user);
  const std::size_t length = size * count;
  t.last_byte = std::chrono::steady_clock::now();
  const std::string_view line(data, length);
  if (t.head_complete) return length;  // trailers
  // A status line opens a new head after an interim or followed redirect, so the earlier head's
  // headers and location are dropped.
  if (line.starts_with("HTTP/")) {
    t.headers.clear();
    t.location_seen = false;
    t.location.clear();
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    const bool interim = code >= 100 && code < 200;
    // A redirect is followed only with a Location header. Example: a 302 without Location is taken
    // as the final head.
    const bool redirect = code == 300 || code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    const bool followed = redirect && t.location_seen;
    if (interim) return length;
    if (followed) {
      // Where the redirect leads is checked before libcurl follows it.
      char* current = nullptr;
      curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current);
      // Refusal sets redirect_refused, which outcome reports as a redirect error instead of
      // libcurl's write failure.
      if (current == nullptr || !redirect_allowed(t.origin, current, t.location, t.redirects)) {
        t.redirect_refused = true;
        return 0;
      }
      return length;
    }
    t.head_complete = true;
    // An announced length above the bound aborts before any body byte. An unknown length reads as
    // -1 and is skipped by the > 0 tests.
    if (t.max_body) {
      curl_off_t announced = -1;
      curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (announced > 0 && static_cast<std::uint64_t>(announced) > *t.max_body) {
        t.too_large = true;
        return 0;
      }
      if (announced > 0 && t.body_pieces == nullptr) t.body.reserve(static_cast<std::size_t>(announced));
    }
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  Header header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))};
  if (iequals(header.name, "location")) {
    t.location_seen = true;
    t.location = header.value;
  }
  t.headers.push_back(std::move(header));
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Received*>(user);
  const std::size_t length = size * count;
  t.last_byte = std::chrono::steady_clock::now();
  // The bound is checked before anything is stored. Example: with max 1000, body_bytes 900 and a
  // 200-byte chunk, 1100 > 1000, so too_large is set and the transfer aborts.
  if (t.max_body && t.body_bytes + length > *t.max_body) {
    t.too_large = true;
    return 0;
  }
  t.body_bytes += length;
  if (t.body_pieces != nullptr) {
    (*t.body_pieces)(std::string_view(data, length));
  } else {
    t.body.append(data, length);
  }
  return length;
}

// Appends a header line; false when libcurl is out of memory.
bool append_header(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  static_cast<void>(list.release());
  list.reset(grown);
  return true;
}

}  // namespace

Status prepare(Transfer& a) {
  const Request& request = a.request;
  const std::string& url = request.url;
  auto parsed = parse_url(url);
  // Only an unsupported scheme names the address in its error text; other parse failures do not.
  if (!parsed && parsed.error() == CURLUE_UNSUPPORTED_SCHEME) {
    return fail(kind_error(kBuilder, url, curl_url_strerror(parsed.error())));
  }
  if (!parsed && parsed.error() == CURLUE_OUT_OF_MEMORY) return fail(kind_error_without_url(kBuilder, "out of memory"));
  if (!parsed) return fail(kind_error_without_url(kBuilder, curl_url_strerror(parsed.error())));
  a.url = std::move(*parsed);
  std::optional<Origin> origin = origin_of(a.url.get());
  if (!origin) return fail(kind_error_without_url(kBuilder, "the address has no scheme or host"));
  if (origin->scheme != "http" && origin->scheme != "https") {
    return fail(kind_error(kBuilder, url, "only http and https are supported"));
  }
  a.received.origin = std::move(*origin);
  // A line break in a header value would start another header line.
  if (request.bearer_token && has_line_break(*request.bearer_token)) {
    return fail(kind_error_without_url(kBuilder, "the bearer token is not a valid header value"));
  }
  if (has_line_break(request.content_type)) {
    return fail(kind_error_without_url(kBuilder, "the content type is not a valid header value"));
  }
  if (request.method == Method::get && request.body) {
    return fail(kind_error(kBuilder, url, "a GET request carries no body"));
  }
  bool ok = true;
  if (request.bearer_token) ok = ok && append_header(a.header_lines, "Authorization: Bearer " + *request.bearer_token);
  if (request.method == Method::post) {
    // Without a content type of the caller's, libcurl would announce a form.
    ok = ok && append_header(a.header_lines, request.body && !request.content_type.empty()
                                                 ? "Content-Type: " + request.content_type
                                                 : std::string("Content-Type:"));
  }
  ok = ok && append_header(a.header_lines, "Expect:");  // no 100-continue round trip before a body
  if (!ok) return fail(kind_error(kBuilder, url, "out of memory"));
  return {};
}

// owner is the Active that the engine reads back through CURLINFO_PRIVATE.
Status attach(Transfer& a, CURL* e, void* owner) {
  const Request& request = a.request;
  a.received.easy = e;
  a.received.max_body = request.max_body_bytes;
  a.received.redirects = request.redirects;
  CURLcode set = CURLE_OK;
  // After the first failing option, the rest are skipped and that failure's code is kept.
  auto option = [&](CURLoption name, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(e, name, value);
  };
  option(CURLOPT_CURLU, a.url.get());
  option(CURLOPT_SHARE, a.shared->share);
  option(CURLOPT_PRIVATE, owner);
  option(CURLOPT_NOSIGNAL, 1L);
  // The buffer and the header list are members of the Transfer, so they live as long as the handle
  // uses them.
  option(CURLOPT_ERRORBUFFER, a.error_buffer.data());
  option(CURLOPT_USERAGENT, a.shared->user_agent.c_str());
  option(CURLOPT_PROTOCOLS_STR, "http,https");
  option(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  option(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT answer is not the answer's head
  option(CURLOPT_FOLLOWLOCATION, 1L);
  option(CURLOPT_MAXREDIRS, kMaxRedirects);
  option(CURLOPT_MAXCONNECTS, kMaxCachedConnections);
  option(CURLOPT_CONNECTTIMEOUT_MS, kEffectivelyNoTimeoutMs);
  option(CURLOPT_HTTPHEADER, a.header_lines.get());
  option(CURLOPT_HEADERFUNCTION, &on_header);
  option(CURLOPT_HEADERDATA, &a.received);
  option(CURLOPT_WRITEFUNCTION, &on_body);
  option(CURLOPT_WRITEDATA, &a.received);
  if (request.body_size_hint && *request.body_size_hint >= kLargeBodyBytes) {
    // Fewer, larger reads for a large body (libcurl's default is 16 KiB).
    option(CURLOPT_BUFFERSIZE, kLargeBodyReadBytes);
  }
  if (request.method == Method::post) {
    const std::size_t size = request.body ? request.body->size() : 0;
    option(CURLOPT_POST, 1L);
    option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    // libcurl does not copy CURLOPT_POSTFIELDS, so the body must stay in a.request until the
    // transfer ends.
    option(CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
  } else {
    option(CURLOPT_HTTPGET, 1L);
  }
  if (set == CURLE_OK) set = use_test_authority(e);
  if (set != CURLE_OK) return fail(kind_error(kBuilder, request.url, curl_easy_strerror(set)));

  // A piece callback takes precedence over reserving. Otherwise the reserve is capped by
  // max_body_bytes. Example: a 10 MB hint with a 1 MB bound reserves 1 MB.
  if (request.on_body_piece) {
    a.received.body_pieces = &request.on_body_piece;
  } else if (const auto hint = request.body_size_hint) {
    const std::uint64_t bounded = std::min(*hint, request.max_body_bytes.value_or(*hint));
    a.received.body.reserve(static_cast<std::size_t>(bounded));
  }
  // The stall clock starts when the handle is set up, not at the first byte.
  a.received.last_byte = std::chrono::steady_clock::now();
  return {};
}

Result<Response> outcome(Transfer& a, CURLcode code) {
  const std::string& url = a.request.url;
  Received& received = a.received;
  // libcurl's error buffer is more specific than the generic text for the code, so it is used
  // whenever it is non-empty.
  const std::string detail = a.error_buffer[0] != '\0' ? std::string(a.error_buffer.data()) : curl_easy_strerror(code);
  long status = 0;
  curl_easy_getinfo(received.easy, CURLINFO_RESPONSE_CODE, &status);
  const auto status16 = static_cast<std::uint16_t>(status);
  if (code == CURLE_OK) {
    return Response(url, status16, std::move(received.headers), std::move(received.body), std::nullopt);
  }
  // The order matters: aborts from the callbacks end with a write failure, so their flags are
  // checked before the codes. A body failure after a complete head still returns the status and
  // headers with an empty body.
  if (received.redirect_refused) {
    return fail(kind_error(kRedirect, url, "the redirect leads to another origin or from https to http"));
  }
  if (code == CURLE_TOO_MANY_REDIRECTS || code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
    return fail(kind_error(kRedirect, url, detail));
  }
  if (received.too_large) {
    return Response(url, status16, std::move(received.headers), std::string(),
                    kind_error(kBody, url, "the body is larger than the bound set for it"), true);
  }
  if (received.head_complete) {
    return Response(url, status16, std::move(received.headers), std::string(), kind_error(kBody, url, detail));
  }
  return fail(kind_error(kSending, url, detail));
}

// A stall before the head is complete is a sending failure. After it, the status and headers are
// returned with an empty body and a body error.
Result<Response> stalled_outcome(Transfer& a) {
  const std::string& url = a.request.url;
  const std::string detail =
      fmt::format("no byte arrived for {} ms", a.request.stall_limit.value_or(std::chrono::milliseconds{}).count());
  if (!a.received.head_complete) return fail(kind_error(kSending, url, detail));
  long status = 0;
  curl_easy_getinfo(a.received.easy, CURLINFO_RESPONSE_CODE, &status);
  return Response(url, static_cast<std::uint16_t>(status), std::move(a.received.headers), std::string(),
                  kind_error(kBody, url, detail));
}

}  // namespace zelkor::common::http
