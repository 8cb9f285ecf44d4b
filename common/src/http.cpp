#include "zelkor/common/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <climits>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "zelkor/common/files.h"
#include "zelkor/common/json.h"
#include "zelkor/common/os.h"
#include "zelkor/common/utf8.h"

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
// A body expected to be at least this large is read in pieces of the size below.
constexpr std::uint64_t kLargeBodyBytes = 256 * 1024;
constexpr long kLargeBodyReadBytes = 256 * 1024;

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

// The scheme, host and port of an absolute address (default ports filled in).
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<Origin> origin_of(CURLU* url) {
  auto part = [url](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

// `location` resolved against `base`, as an origin; none when it cannot be.
std::optional<Origin> redirect_origin(const char* base, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || base == nullptr) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, base, 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return origin_of(url.get());
}

std::optional<Origin> origin_of_url(std::string_view address) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(address).c_str(), 0) != CURLUE_OK) return std::nullopt;
  return origin_of(url.get());
}

bool redirect_allowed(const Origin& request_origin, std::string_view from_url, const std::string& location,
                      Redirects policy) {
  const std::optional<Origin> from = origin_of_url(from_url);
  const std::optional<Origin> to = redirect_origin(std::string(from_url).c_str(), location);
  if (!from || !to) return false;
  if (to->scheme != "http" && to->scheme != "https") return false;
  if (from->scheme == "https" && to->scheme != "https") return false;
  if (policy == Redirects::same_origin && !(*to == request_origin)) return false;
  return true;
}

// What one transfer has seen so far, filled by libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  std::optional<std::uint64_t> max_body;
  Redirects redirects = Redirects::any_origin;
  Origin origin;  // of the request's own address
  std::vector<Header> headers;
  std::string body;
  // Body bytes of the final answer so far, kept or handed on.
  std::uint64_t body_bytes = 0;
  // The request's taker of body pieces; null: the body is kept.
  const std::function<void(std::string_view)>* body_pieces = nullptr;
  std::string location;
  bool location_seen = false;
  // The final answer's head (not a 1xx, not a redirect being followed) has
  // been read in full: a failure from here on is a body failure.
  bool head_complete = false;
  bool too_large = false;
  bool redirect_refused = false;
  std::chrono::steady_clock::time_point last_byte;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t.last_byte = std::chrono::steady_clock::now();
  const std::string_view line(data, length);
  if (t.head_complete) return length;  // trailers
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
    const bool redirect = code == 300 || code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    const bool followed = redirect && t.location_seen;
    if (interim) return length;
    if (followed) {
      // Where the redirect leads is checked before libcurl follows it.
      char* current = nullptr;
      curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current);
      if (current == nullptr || !redirect_allowed(t.origin, current, t.location, t.redirects)) {
        t.redirect_refused = true;
        return 0;
      }
      return length;
    }
    t.head_complete = true;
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
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t.last_byte = std::chrono::steady_clock::now();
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

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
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
                   std::optional<Error> body_error, bool body_too_large)
    : url_(std::move(url)),
      status_(status),
      headers_(std::move(headers)),
      body_(std::move(body)),
      body_error_(std::move(body_error)),
      body_too_large_(body_too_large) {}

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
  // JSON text is UTF-8: an answer in another encoding is not the JSON asked for.
  if (!is_valid_utf8(body_)) return fail(kind_error_without_url(kDecoding, "the body is not UTF-8 text"));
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

// ---------------------------------------------------------------- engine

namespace {

// Easy handles kept for reuse; more than the transfers a download runs at once.
constexpr std::size_t kFreeEasyHandles = 24;
// The engine looks at its stall limits at least this often.
constexpr long kLongestPollMs = 1000;

struct Submitted {
  std::uint64_t id = 0;
  std::shared_ptr<Client::Shared> shared;
  Request request;
  Engine::Completion done;
};

}  // namespace

// One transfer under way on the engine's thread.
struct Active {
  std::uint64_t id = 0;
  std::shared_ptr<Client::Shared> shared;
  Request request;
  Engine::Completion done;
  std::unique_ptr<CURLU, UrlDeleter> parsed;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  Transfer transfer;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
};

struct Engine::State {
  CURLM* multi = nullptr;
  std::thread thread;

  mutable std::mutex mutex;
  std::vector<Submitted> submitted;
  std::vector<std::uint64_t> cancelled;
  bool stopping = false;
  std::atomic<std::uint64_t> next_id{0};
  std::atomic<std::size_t> active_count{0};

  // The engine thread's own.
  std::unordered_map<std::uint64_t, std::unique_ptr<Active>> active;
  std::vector<CURL*> free_easies;
  // With a deliverer, completions of one turn wait here and go out together.
  Engine::Deliver deliver;
  std::vector<std::pair<Engine::Completion, Result<Response>>> ready;

  void complete(Engine::Completion done, Result<Response> outcome) {
    if (deliver) {
      ready.emplace_back(std::move(done), std::move(outcome));
    } else {
      done(std::move(outcome));
    }
  }
  void deliver_ready() {
    if (ready.empty()) return;
    deliver([batch = std::move(ready)]() mutable {
      for (auto& [done, outcome] : batch) done(std::move(outcome));
    });
    ready.clear();
  }

  void wake() {
    if (multi != nullptr) curl_multi_wakeup(multi);
  }

  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      cancelled.push_back(id);
    }
    wake();
  }

  void run();
  void start(Submitted next);
  void finish(std::unique_ptr<Active> transfer, Result<Response> outcome);
  Result<Response> outcome_of(Active& a, CURLcode code);
  void release_easy(CURL* easy);
};

namespace {

// The request's address and headers, checked as a builder would: a malformed
// address is a builder error, so libcurl's later URL failures can only come
// from a redirect.
Status prepare(Active& a) {
  const Request& request = a.request;
  const std::string& url = request.url;
  a.parsed.reset(curl_url());
  if (!a.parsed) return fail(kind_error_without_url(kBuilder, "out of memory"));
  const CURLUcode url_code = curl_url_set(a.parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (url_code == CURLUE_UNSUPPORTED_SCHEME) return fail(kind_error(kBuilder, url, curl_url_strerror(url_code)));
  if (url_code != CURLUE_OK) return fail(kind_error_without_url(kBuilder, curl_url_strerror(url_code)));
  std::optional<Origin> origin = origin_of(a.parsed.get());
  if (!origin) return fail(kind_error_without_url(kBuilder, "the address has no scheme or host"));
  if (origin->scheme != "http" && origin->scheme != "https") {
    return fail(kind_error(kBuilder, url, "only http and https are supported"));
  }
  a.transfer.origin = std::move(*origin);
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
  if (request.bearer_token) ok = ok && append_header(a.headers, "Authorization: Bearer " + *request.bearer_token);
  if (request.method == Method::post) {
    // Without a content type of the caller's, libcurl would announce a form.
    ok = ok &&
         append_header(a.headers, request.body && !request.content_type.empty() ? "Content-Type: " + request.content_type
                                                                                : std::string("Content-Type:"));
  }
  ok = ok && append_header(a.headers, "Expect:");  // no 100-continue round trip before a body
  if (!ok) return fail(kind_error(kBuilder, url, "out of memory"));
  return {};
}

Status configure(Active& a, CURL* e) {
  const Request& request = a.request;
  a.transfer.easy = e;
  a.transfer.max_body = request.max_body_bytes;
  a.transfer.redirects = request.redirects;
  CURLcode set = CURLE_OK;
  auto option = [&](CURLoption name, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(e, name, value);
  };
  option(CURLOPT_CURLU, a.parsed.get());
  option(CURLOPT_SHARE, a.shared->share);
  option(CURLOPT_PRIVATE, static_cast<void*>(&a));
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_ERRORBUFFER, a.error_buffer.data());
  option(CURLOPT_USERAGENT, a.shared->user_agent.c_str());
  option(CURLOPT_PROTOCOLS_STR, "http,https");
  option(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  option(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT answer is not the answer's head
  option(CURLOPT_FOLLOWLOCATION, 1L);
  option(CURLOPT_MAXREDIRS, kMaxRedirects);
  option(CURLOPT_MAXCONNECTS, kMaxCachedConnections);
  option(CURLOPT_CONNECTTIMEOUT_MS, kEffectivelyNoTimeoutMs);
  option(CURLOPT_HTTPHEADER, a.headers.get());
  option(CURLOPT_HEADERFUNCTION, &on_header);
  option(CURLOPT_HEADERDATA, &a.transfer);
  option(CURLOPT_WRITEFUNCTION, &on_body);
  option(CURLOPT_WRITEDATA, &a.transfer);
  if (request.body_size_hint && *request.body_size_hint >= kLargeBodyBytes) {
    // Fewer, larger reads for a large body (libcurl's default is 16 KiB).
    option(CURLOPT_BUFFERSIZE, kLargeBodyReadBytes);
  }
  if (request.method == Method::post) {
    const std::size_t size = request.body ? request.body->size() : 0;
    option(CURLOPT_POST, 1L);
    option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    option(CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
  } else {
    option(CURLOPT_HTTPGET, 1L);
  }
  if (set != CURLE_OK) return fail(kind_error(kBuilder, request.url, curl_easy_strerror(set)));
  return {};
}

std::string stall_detail(std::chrono::milliseconds limit) {
  return fmt::format("no byte arrived for {} ms", limit.count());
}

}  // namespace

void Engine::State::release_easy(CURL* easy) {
  // Detach the share first: a reset alone would leave it counted as in use.
  curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
  curl_easy_reset(easy);
  if (free_easies.size() < kFreeEasyHandles) {
    free_easies.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
}

void Engine::State::start(Submitted next) {
  auto a = std::make_unique<Active>();
  a->id = next.id;
  a->shared = std::move(next.shared);
  a->request = std::move(next.request);
  a->done = std::move(next.done);
  if (Status prepared = prepare(*a); !prepared) {
    a->done(fail(std::move(prepared).error()));
    return;
  }
  CURL* easy = nullptr;
  if (!free_easies.empty()) {
    easy = free_easies.back();
    free_easies.pop_back();
  } else {
    easy = curl_easy_init();
  }
  if (easy == nullptr) {
    a->done(fail(kind_error(kBuilder, a->request.url, "curl_easy_init failed")));
    return;
  }
  if (Status set = configure(*a, easy); !set) {
    release_easy(easy);
    a->done(fail(std::move(set).error()));
    return;
  }
  if (a->request.on_body_piece) {
    a->transfer.body_pieces = &a->request.on_body_piece;
  } else if (const auto hint = a->request.body_size_hint) {
    const std::uint64_t bounded = std::min(*hint, a->request.max_body_bytes.value_or(*hint));
    a->transfer.body.reserve(static_cast<std::size_t>(bounded));
  }
  a->transfer.last_byte = std::chrono::steady_clock::now();
  if (const CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK) {
    release_easy(easy);
    a->done(fail(kind_error(kSending, a->request.url, curl_multi_strerror(added))));
    return;
  }
  const std::uint64_t id = a->id;
  active.emplace(id, std::move(a));
  active_count.store(active.size(), std::memory_order_relaxed);
}

void Engine::State::finish(std::unique_ptr<Active> a, Result<Response> outcome) {
  CURL* easy = a->transfer.easy;
  curl_multi_remove_handle(multi, easy);
  release_easy(easy);
  a->transfer.easy = nullptr;
  Engine::Completion done = std::move(a->done);
  a.reset();  // the body, headers and address are freed before the caller hears of it
  complete(std::move(done), std::move(outcome));
}

Result<Response> Engine::State::outcome_of(Active& a, CURLcode code) {
  const std::string& url = a.request.url;
  Transfer& transfer = a.transfer;
  const std::string detail =
      a.error_buffer[0] != '\0' ? std::string(a.error_buffer.data()) : curl_easy_strerror(code);
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  const auto status16 = static_cast<std::uint16_t>(status);
  if (code == CURLE_OK) {
    return Response(url, status16, std::move(transfer.headers), std::move(transfer.body), std::nullopt);
  }
  if (transfer.redirect_refused) {
    return fail(kind_error(kRedirect, url, "the redirect leads to another origin or from https to http"));
  }
  if (code == CURLE_TOO_MANY_REDIRECTS || code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
    return fail(kind_error(kRedirect, url, detail));
  }
  if (transfer.too_large) {
    return Response(url, status16, std::move(transfer.headers), std::string(),
                    kind_error(kBody, url, "the body is larger than the bound set for it"), true);
  }
  if (transfer.head_complete) {
    return Response(url, status16, std::move(transfer.headers), std::string(), kind_error(kBody, url, detail));
  }
  return fail(kind_error(kSending, url, detail));
}

void Engine::State::run() {
  set_current_thread_name("zelkor-transfer");
  std::vector<Submitted> starting;
  std::vector<std::uint64_t> ending;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      starting.swap(submitted);
      ending.swap(cancelled);
    }
    for (Submitted& next : starting) start(std::move(next));
    starting.clear();
    for (std::uint64_t id : ending) {
      auto it = active.find(id);
      if (it == active.end()) continue;
      std::unique_ptr<Active> a = std::move(it->second);
      active.erase(it);
      finish(std::move(a), fail(Error(std::string(kTransferCancelledMessage), ErrorKind::transfer_cancelled)));
    }
    ending.clear();

    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      void* data = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &data);
      auto* a = static_cast<Active*>(data);
      auto it = active.find(a->id);
      if (it == active.end()) continue;
      std::unique_ptr<Active> owned = std::move(it->second);
      active.erase(it);
      Result<Response> outcome = outcome_of(*owned, message->data.result);
      finish(std::move(owned), std::move(outcome));
    }

    // The stall rule: the time since the last byte of each transfer.
    const auto now = std::chrono::steady_clock::now();
    long wait_ms = kLongestPollMs;
    std::vector<std::uint64_t> stalled;
    for (const auto& [id, a] : active) {
      if (!a->request.stall_limit) continue;
      const auto deadline = a->transfer.last_byte + *a->request.stall_limit;
      if (now >= deadline) {
        stalled.push_back(id);
      } else {
        const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        wait_ms = std::min<long>(wait_ms, static_cast<long>(rest));
      }
    }
    for (std::uint64_t id : stalled) {
      auto it = active.find(id);
      std::unique_ptr<Active> a = std::move(it->second);
      active.erase(it);
      const std::string& url = a->request.url;
      const std::string detail = stall_detail(*a->request.stall_limit);
      long status = 0;
      curl_easy_getinfo(a->transfer.easy, CURLINFO_RESPONSE_CODE, &status);
      Result<Response> outcome = fail(kind_error(kSending, url, detail));
      if (a->transfer.head_complete) {
        outcome = Response(url, static_cast<std::uint16_t>(status), std::move(a->transfer.headers), std::string(),
                           kind_error(kBody, url, detail));
      }
      finish(std::move(a), std::move(outcome));
    }
    active_count.store(active.size(), std::memory_order_relaxed);
    deliver_ready();
    if (!stalled.empty()) continue;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max(wait_ms, 1L)), nullptr);
  }
}

Engine::Engine() : Engine(Deliver{}) {}

Engine::Engine(Deliver deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
  static_cast<void>(global_init());
  state_->multi = curl_multi_init();
  if (state_->multi != nullptr) {
    curl_multi_setopt(state_->multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    curl_multi_setopt(state_->multi, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
  }
  State* state = state_.get();
  state_->thread = std::thread([state] { state->run(); });
}

Engine::~Engine() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake();
  if (state_->thread.joinable()) state_->thread.join();
  // What is still under way is dropped: its completion is destroyed uncalled.
  for (auto& [id, a] : state_->active) {
    curl_multi_remove_handle(state_->multi, a->transfer.easy);
    curl_easy_setopt(a->transfer.easy, CURLOPT_SHARE, nullptr);
    curl_easy_cleanup(a->transfer.easy);
  }
  state_->active.clear();
  state_->submitted.clear();
  for (CURL* easy : state_->free_easies) curl_easy_cleanup(easy);
  state_->free_easies.clear();
  if (state_->multi != nullptr) curl_multi_cleanup(state_->multi);
  state_->multi = nullptr;
}

std::uint64_t Engine::submit(const Client& client, Request request, Completion done) {
  const std::uint64_t id = state_->next_id.fetch_add(1, std::memory_order_relaxed) + 1;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->multi == nullptr) {
      done(fail(kind_error_without_url(kBuilder, "curl_multi_init failed")));
      return id;
    }
    state_->submitted.push_back(Submitted{id, client.shared_, std::move(request), std::move(done)});
  }
  state_->wake();
  return id;
}

void Engine::cancel(std::uint64_t id) { state_->cancel(id); }

std::size_t Engine::active() const { return state_->active_count.load(std::memory_order_relaxed); }

Engine& Engine::process_wide() {
  static Engine engine;
  return engine;
}

const std::shared_ptr<Engine::State>& Engine::state() const { return state_; }

Result<Response> Client::send(const Request& request) const {
  std::promise<Result<Response>> promise;
  std::future<Result<Response>> answer = promise.get_future();
  Engine::process_wide().submit(*this, request, [promise = std::move(promise)](Result<Response> outcome) mutable {
    promise.set_value(std::move(outcome));
  });
  return answer.get();
}

namespace {

// What the awaiting side of one fetch keeps: the subscription to the
// caller's stop source, and whether the task's own stop ended the transfer.
struct FetchOp {
  std::mutex mutex;
  StopSource::Subscription subscription;
  std::atomic<bool> task_stopped{false};
};

using FetchBox = std::optional<Result<Response>>;

struct FetchInit {
  Engine* engine;

  template <class Handler>
  void operator()(Handler handler, Client client, Request request, std::shared_ptr<StopSource> stop) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto op = std::make_shared<FetchOp>();
    const std::weak_ptr<Engine::State> weak = engine->state();
    const std::uint64_t id = engine->submit(
        client, std::move(request),
        [handler = std::move(handler), home, slot, op](Result<Response> outcome) mutable {
          asio::dispatch(home, [handler = std::move(handler), slot, op, outcome = std::move(outcome)]() mutable {
            {
              std::lock_guard lock(op->mutex);
              op->subscription.reset();
            }
            if (slot.is_connected()) slot.clear();
            std::exception_ptr error;
            if (op->task_stopped.load(std::memory_order_acquire) && !outcome &&
                outcome.error().kind() == ErrorKind::transfer_cancelled) {
              error = std::make_exception_ptr(asio::system_error(asio::error::operation_aborted));
            }
            std::move(handler)(error, FetchBox(std::move(outcome)));
          });
        });
    // Both requests are queued behind the submission, so neither can miss it.
    if (slot.is_connected()) {
      slot.assign([weak, id, op](asio::cancellation_type) {
        op->task_stopped.store(true, std::memory_order_release);
        if (auto state = weak.lock()) state->cancel(id);
      });
    }
    if (stop) {
      StopSource::Subscription subscription = stop->subscribe([weak, id] {
        if (auto state = weak.lock()) state->cancel(id);
      });
      std::lock_guard lock(op->mutex);
      op->subscription = std::move(subscription);
    }
  }
};

}  // namespace

asio::awaitable<Result<Response>> Client::fetch(Request request, std::shared_ptr<StopSource> stop) const {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) co_return fail("fetch must run as a task of the runtime");
  FetchBox box = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, FetchBox)>(
      FetchInit{&runtime->transfers()}, asio::use_awaitable, *this, std::move(request), std::move(stop));
  co_return std::move(*box);
}

bool redirect_allowed(std::string_view request_url, std::string_view from_url, std::string_view location,
                      Redirects policy) {
  if (!global_init()) return false;
  const std::optional<Origin> origin = origin_of_url(request_url);
  return origin && redirect_allowed(*origin, from_url, std::string(location), policy);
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


}  // namespace zelkor::common::http
