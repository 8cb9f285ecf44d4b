/*
 * Provides an HTTP client on libcurl. Client::create prepares a share handle that pools
 * connections, DNS and TLS sessions across transfers. send blocks a thread on a promise, and fetch
 * suspends a runtime task; both go through the process's Engine, which reports each outcome to a
 * callback. fetch turns the task's Asio cancellation and an optional StopSource into transfer
 * cancellation. Response keeps the body or the error that cut it short, and every body accessor
 * reports that error first.
 */
#include "zelkor/common/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <utility>

#include "http_engine_internal.h"
#include "http_internal.h"
#include "zelkor/common/json.h"
#include "zelkor/common/runtime.h"
#include "zelkor/common/utf8.h"

namespace zelkor::common::http {

// The detail becomes the cause under an outer message, so chain() reads "<kind> for url (<url>):
// <detail>".
Error kind_error(std::string_view kind, std::string_view url, std::string detail) {
  return Error(std::move(detail)).context(fmt::format("{} for url ({})", kind, url));
}

Error kind_error_without_url(std::string_view kind, std::string detail) {
  return Error(std::move(detail)).context(std::string(kind));
}

Status global_init() {
  // The static runs curl_global_init only once per process. Its code is kept, so a failed init is
  // reported again on every later call.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return fail(kind_error_without_url(kBuilder, curl_easy_strerror(code)));
  return {};
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Folds only ASCII A-Z, which is enough for header names; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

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

// Linear scan; with duplicate headers the first match wins.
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
  // Unlike bytes(), never fails on encoding: bad sequences become U+FFFD.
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
  // A CR, LF or NUL in the value could split or end the header line.
  if (has_line_break(user_agent) || user_agent.find('\0') != std::string::npos) {
    return fail(kind_error_without_url(kBuilder, "the user agent is not a valid header value"));
  }
  auto shared = std::make_shared<Shared>();
  shared->user_agent = std::move(user_agent);
  shared->share = curl_share_init();
  if (shared->share == nullptr) return fail(kind_error_without_url(kBuilder, "curl_share_init failed"));
  // The callbacks get shared.get() as user data, which stays valid because the returned Client
  // holds the same Shared. Once ok turns false, the && skips every later setopt.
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
  std::promise<Result<Response>> promise;
  std::future<Result<Response>> answer = promise.get_future();
  // The promise moves into the callback, which is the only one to set it; answer.get() below
  // blocks this thread until then.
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
  StopSource::Subscription subscription;  // guarded by mutex
  std::atomic<bool> task_stopped{false};
};

using FetchBox = std::optional<Result<Response>>;

struct FetchInit {
  Engine* engine;

  template <class Handler>
  void operator()(Handler handler, Client client, Request request, std::shared_ptr<StopSource> stop) const {
    // The slot must be read before the handler is moved into the engine's callback.
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Tracking work keeps the caller's executor alive while the transfer is in flight, so the
    // completion can still be dispatched to it.
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto op = std::make_shared<FetchOp>();
    // A weak pointer, so pending cancel requests never keep the engine's state alive.
    const std::weak_ptr<Engine::State> weak = engine->state();
    const std::uint64_t id = engine->submit(
        client, std::move(request), [handler = std::move(handler), home, slot, op](Result<Response> outcome) mutable {
          // The engine's callback may run on any thread; the handler always runs on the caller's
          // executor.
          asio::dispatch(home, [handler = std::move(handler), slot, op, outcome = std::move(outcome)]() mutable {
            {
              std::lock_guard lock(op->mutex);
              // Drops the StopSource subscription, so a later stop no longer reaches this
              // transfer.
              op->subscription.reset();
            }
            // Detaches the cancellation handler, so cancelling the task after completion touches
            // nothing.
            if (slot.is_connected()) slot.clear();
            std::exception_ptr error;
            // Only the task's own cancellation becomes operation_aborted. Example: a stop through
            // the StopSource gives a transfer_cancelled Result value, but a task stop gives an
            // exception.
            if (op->task_stopped.load(std::memory_order_acquire) && !outcome &&
                outcome.error().kind() == ErrorKind::transfer_cancelled) {
              error = std::make_exception_ptr(asio::system_error(asio::error::operation_aborted));
            }
            std::move(handler)(error, FetchBox(std::move(outcome)));
          });
        });
    // Both requests are queued behind the submission, so neither can miss it.
    if (slot.is_connected()) {
      // Marks that the task itself asked to stop before cancelling, so the completion above can
      // tell the two causes apart.
      slot.assign([weak, id, op](asio::cancellation_type) {
        op->task_stopped.store(true, std::memory_order_release);
        cancel_transfer(weak, id);
      });
    }
    if (stop) {
      // The subscription is made outside the lock and only stored under it.
      StopSource::Subscription subscription = stop->subscribe([weak, id] { cancel_transfer(weak, id); });
      std::lock_guard lock(op->mutex);
      op->subscription = std::move(subscription);
    }
  }
};

}  // namespace

// An error with no exception when called outside a runtime task. The runtime supplies the engine,
// and the transfer runs there.
asio::awaitable<Result<Response>> Client::fetch(Request request, std::shared_ptr<StopSource> stop) const {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) co_return fail("fetch must run as a task of the runtime");
  FetchBox box = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, FetchBox)>(
      FetchInit{&engine_of(*runtime)}, asio::use_awaitable, *this, std::move(request), std::move(stop));
  // The box is always filled: the completion passes the outcome, and an exception set beside it
  // makes co_await throw first.
  co_return std::move(*box);
}

// Counts the transfers running in this runtime's engine.
std::size_t active_transfers(const Runtime& runtime) { return engine_of(runtime).active(); }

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
  // Linear scan of a small table. Example: 404 gives "404 Not Found", and 299 gives "299 <unknown
  // status code>".
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

// Percent-encodes every byte except unreserved letters, digits and "-._~". Example: "a b/c"
// becomes "a%20b%2Fc", and a non-ASCII byte 0xC3 becomes "%C3".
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
      // High nibble, then low nibble, each as an uppercase hex digit.
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

}  // namespace zelkor::common::http
