#include "zelkor/common/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>
#include <utility>

#include "zelkor/common/json.h"

namespace zelkor::common::http {

namespace {

constexpr std::string_view kBuilder = "builder error";
constexpr std::string_view kSending = "error sending request";
constexpr std::string_view kRedirect = "error following redirect";
constexpr std::string_view kBody = "request or response body error";
constexpr std::string_view kDecoding = "error decoding response body";

constexpr long kMaxRedirects = 10;
// Connections kept open in one client's cache: room for every chunk transfer
// of a download (12 at once) and then some.
constexpr long kMaxCachedConnections = 32;
// libcurl has no "no connect time-out"; 0 means its 300 s default. This is
// far beyond anything the system's own TCP and TLS limits let a connection
// attempt live.
constexpr long kEffectivelyNoTimeoutMs = 30L * 24 * 3600 * 1000;

Error kind_error(std::string_view kind, std::string_view url, std::string detail) {
  return Error(std::move(detail)).context(fmt::format("{} for url ({})", kind, url));
}

Error kind_error_without_url(std::string_view kind, std::string detail) {
  return Error(std::move(detail)).context(std::string(kind));
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

Status global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return fail(kind_error_without_url(kBuilder, curl_easy_strerror(code)));
  return {};
}

// What one transfer has seen so far, filled by libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  std::optional<std::uint64_t> max_body;
  std::vector<Header> headers;
  std::string body;
  bool location_seen = false;
  // The final answer's head (not a 1xx, not a redirect being followed) has
  // been read in full: a failure from here on is a body failure.
  bool head_complete = false;
  bool too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (t.head_complete) return length;  // trailers
  if (line.starts_with("HTTP/")) {
    t.headers.clear();
    t.location_seen = false;
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    const bool interim = code >= 100 && code < 200;
    const bool redirect = code == 300 || code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    const bool followed = redirect && t.location_seen;
    if (interim || followed) return length;
    t.head_complete = true;
    if (t.max_body) {
      curl_off_t announced = -1;
      curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (announced > 0 && static_cast<std::uint64_t>(announced) > *t.max_body) {
        t.too_large = true;
        return 0;
      }
      if (announced > 0) t.body.reserve(static_cast<std::size_t>(announced));
    }
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  Header header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))};
  if (iequals(header.name, "location")) t.location_seen = true;
  t.headers.push_back(std::move(header));
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t.max_body && t.body.size() + length > *t.max_body) {
    t.too_large = true;
    return 0;
  }
  t.body.append(data, length);
  return length;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Appends a header line; false when libcurl is out of memory.
bool append_header(std::unique_ptr<curl_slist, ListDeleter>& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  static_cast<void>(list.release());
  list.reset(grown);
  return true;
}

}  // namespace

struct Client::Shared {
  std::string user_agent;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

Request json_post(std::string url, std::string json_text) {
  Request request;
  request.method = Method::post;
  request.url = std::move(url);
  request.body = std::move(json_text);
  request.content_type = std::string(kJsonContentType);
  return request;
}

Response::Response(std::string url, std::uint16_t status, std::vector<Header> headers, std::string body,
                   std::optional<Error> body_error)
    : url_(std::move(url)),
      status_(status),
      headers_(std::move(headers)),
      body_(std::move(body)),
      body_error_(std::move(body_error)) {}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& header : headers_) {
    if (iequals(header.name, name)) return header.value;
  }
  return std::nullopt;
}

Result<std::string> Response::bytes() const& {
  if (body_error_) return fail(*body_error_);
  return body_;
}

Result<std::string> Response::bytes() && {
  if (body_error_) return fail(std::move(*body_error_));
  return std::move(body_);
}

Result<std::string> Response::text() const {
  if (body_error_) return fail(*body_error_);
  return to_utf8_lossy(body_);
}

Result<nlohmann::json> Response::json() const {
  if (body_error_) return fail(*body_error_);
  auto value = json::parse_value(body_);
  if (!value) return fail(std::move(value).error().context(std::string(kDecoding)));
  return std::move(*value);
}

Result<Client> Client::create(std::string user_agent) {
  ZELKOR_TRY(global_init());
  if (has_line_break(user_agent) || user_agent.find('\0') != std::string::npos) {
    return fail(kind_error_without_url(kBuilder, "the user agent is not a valid header value"));
  }
  auto shared = std::make_shared<Shared>();
  shared->user_agent = std::move(user_agent);
  shared->share = curl_share_init();
  if (shared->share == nullptr) return fail(kind_error_without_url(kBuilder, "curl_share_init failed"));
  bool ok = curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock) == CURLSHE_OK &&
            curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) == CURLSHE_OK &&
            curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get()) == CURLSHE_OK;
  for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    ok = ok && curl_share_setopt(shared->share, CURLSHOPT_SHARE, data) == CURLSHE_OK;
  }
  if (!ok) return fail(kind_error_without_url(kBuilder, "the connection cache cannot be shared"));
  return Client(std::move(shared));
}

const std::string& Client::user_agent() const { return shared_->user_agent; }

Result<Response> Client::send(const Request& request) const {
  const std::string& url = request.url;
  const std::shared_ptr<Shared> shared = shared_;  // kept alive for the whole transfer

  // The address: parsed once here, so that a malformed one is a builder error
  // and libcurl's later URL failures can only come from a redirect.
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return fail(kind_error_without_url(kBuilder, "out of memory"));
  const CURLUcode url_code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (url_code == CURLUE_UNSUPPORTED_SCHEME) {
    return fail(kind_error(kBuilder, url, curl_url_strerror(url_code)));
  }
  if (url_code != CURLUE_OK) return fail(kind_error_without_url(kBuilder, curl_url_strerror(url_code)));
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return fail(kind_error_without_url(kBuilder, "the address has no scheme"));
  }
  const bool http_scheme = std::string_view(scheme) == "http" || std::string_view(scheme) == "https";
  curl_free(scheme);
  if (!http_scheme) return fail(kind_error(kBuilder, url, "only http and https are supported"));

  if (request.bearer_token && has_line_break(*request.bearer_token)) {
    return fail(kind_error_without_url(kBuilder, "the bearer token is not a valid header value"));
  }
  if (has_line_break(request.content_type)) {
    return fail(kind_error_without_url(kBuilder, "the content type is not a valid header value"));
  }
  if (request.method == Method::get && request.body) {
    return fail(kind_error(kBuilder, url, "a GET request carries no body"));
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(kind_error(kBuilder, url, "curl_easy_init failed"));
  CURL* e = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  bool ok = true;
  if (request.bearer_token) ok = ok && append_header(headers, "Authorization: Bearer " + *request.bearer_token);
  if (request.method == Method::post) {
    // Without a content type of the caller's, libcurl would announce a form.
    ok = ok &&
         append_header(headers, request.body && !request.content_type.empty() ? "Content-Type: " + request.content_type
                                                                              : std::string("Content-Type:"));
  }
  ok = ok && append_header(headers, "Expect:");  // no 100-continue round trip before a body
  if (!ok) return fail(kind_error(kBuilder, url, "out of memory"));

  Transfer transfer;
  transfer.easy = e;
  transfer.max_body = request.max_body_bytes;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  CURLcode set = CURLE_OK;
  auto option = [&](CURLoption name, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(e, name, value);
  };
  option(CURLOPT_CURLU, parsed.get());
  option(CURLOPT_SHARE, shared->share);
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_ERRORBUFFER, error_buffer.data());
  option(CURLOPT_USERAGENT, shared->user_agent.c_str());
  option(CURLOPT_PROTOCOLS_STR, "http,https");
  option(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  option(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT answer is not the answer's head
  option(CURLOPT_FOLLOWLOCATION, 1L);
  option(CURLOPT_MAXREDIRS, kMaxRedirects);
  option(CURLOPT_MAXCONNECTS, kMaxCachedConnections);
  option(CURLOPT_CONNECTTIMEOUT_MS, kEffectivelyNoTimeoutMs);
  option(CURLOPT_HTTPHEADER, headers.get());
  option(CURLOPT_HEADERFUNCTION, &on_header);
  option(CURLOPT_HEADERDATA, &transfer);
  option(CURLOPT_WRITEFUNCTION, &on_body);
  option(CURLOPT_WRITEDATA, &transfer);
  if (request.method == Method::post) {
    const std::size_t size = request.body ? request.body->size() : 0;
    option(CURLOPT_POST, 1L);
    option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    option(CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
  } else {
    option(CURLOPT_HTTPGET, 1L);
  }
  if (request.stall_limit) {
    option(CURLOPT_LOW_SPEED_LIMIT, 1L);
    option(CURLOPT_LOW_SPEED_TIME,
           static_cast<long>(std::max<std::chrono::seconds::rep>(request.stall_limit->count(), 1)));
  }
  if (set != CURLE_OK) return fail(kind_error(kBuilder, url, curl_easy_strerror(set)));

  const CURLcode code = curl_easy_perform(e);
  const std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl_easy_strerror(code);

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK) {
    return Response(url, static_cast<std::uint16_t>(status), std::move(transfer.headers), std::move(transfer.body),
                    std::nullopt);
  }
  // The address was checked above, so libcurl refusing one now means a
  // Location it was told to follow.
  if (code == CURLE_TOO_MANY_REDIRECTS || code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
    return fail(kind_error(kRedirect, url, detail));
  }
  if (transfer.too_large) {
    return Response(url, static_cast<std::uint16_t>(status), std::move(transfer.headers), std::string(),
                    kind_error(kBody, url, "the body is larger than the bound set for it"));
  }
  if (transfer.head_complete) {
    return Response(url, static_cast<std::uint16_t>(status), std::move(transfer.headers), std::string(),
                    kind_error(kBody, url, detail));
  }
  return fail(kind_error(kSending, url, detail));
}

std::string status_line_text(std::uint16_t status) {
  static constexpr std::pair<std::uint16_t, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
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
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

std::string to_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length of the sequence and the range its second byte must fall in.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t taken = 1;
    while (taken < length && i + taken < bytes.size()) {
      const unsigned char next = at(i + taken);
      const unsigned char lo = taken == 1 ? low : 0x80;
      const unsigned char hi = taken == 1 ? high : 0xBF;
      if (next < lo || next > hi) break;
      ++taken;
    }
    if (taken == length) {
      out.append(bytes.substr(i, length));
    } else {
      out.append(kReplacement);
    }
    i += taken;
  }
  return out;
}

}  // namespace zelkor::common::http
