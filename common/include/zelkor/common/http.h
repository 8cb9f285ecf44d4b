// The HTTP client over libcurl: every request the system sends, to the account
// and launcher API, for manifests and for chunks, goes through it.
//
// A `Client` carries a user agent and nothing else of the caller's: TLS
// verification is always on, redirects are followed (at most 10, http and
// https only, never from https to http, and for a request that asks for it
// never to another origin), and no time-out applies to a request unless the
// request asks for a stall limit. Copies of a client share one connection
// cache, DNS cache and TLS session cache, so requests sent through copies
// reuse connections; two clients made by two `create` calls share nothing.
//
// Every transfer is carried by a transfer engine: one thread of its own that
// drives a libcurl multi handle with many transfers at once and reuses its
// easy handles. Each runtime has one beside it, made on first use and ended
// with the runtime. `fetch` hands a request to the engine of the calling
// task's runtime and awaits the answer without holding any thread; a stop request
// (the task's, or a StopSource given with the request) ends the transfer at
// once and frees what it holds. `send` is the blocking form over a
// process-wide engine, safe from any thread. Both return once the whole
// answer has been read: the status and headers of the final answer, and its
// body, or, when reading the body failed after the head had arrived, that
// body error, which every body accessor then returns. A request can instead
// take its body piece by piece while it arrives (Request::on_body_piece).
//
// Failure texts are the kind of failure followed by " for url ({url})" when
// the failure carries the request's address:
//   "builder error"                   the request cannot be built from its parts
//   "error sending request"           connecting, TLS, sending, or waiting for the head failed
//   "error following redirect"        too many redirects, or a redirect to a bad address
//   "request or response body error"  the body could not be read whole (cut short, stalled, too large)
//   "error decoding response body"    the body is not the UTF-8 JSON asked for (no address)
// A transfer ended by a stop request fails with kTransferCancelledMessage.
// libcurl's own description is kept as the error's cause, for diagnostics only.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkor/common/error.h"

namespace zelkor::common {
class Runtime;
class StopSource;
}  // namespace zelkor::common

namespace zelkor::common::http {

class Engine;

inline constexpr std::string_view kJsonContentType = "application/json";

inline constexpr std::string_view kTransferCancelledMessage = "transfer cancelled";

enum class Method { get, post };

// Where a redirect may lead. No request follows one from https to http.
enum class Redirects {
  // To any http or https address (content hosts hand chunks on to others).
  any_origin,
  // Only to the request's own origin (scheme, host and port): a request that
  // carries credentials never hands them to another host.
  same_origin,
};

// One request. Only `url` is required; a GET carries no body.
struct Request {
  Method method = Method::get;
  std::string url;
  // Sent as "Authorization: Bearer {token}".
  std::optional<std::string> bearer_token;
  // The body bytes, sent as given (for JSON: already written compact with
  // sorted keys), with `content_type` as its Content-Type.
  std::optional<std::string> body;
  std::string content_type;
  // The most body bytes accepted; a longer answer (or one whose Content-Length
  // announces more) fails with the body error, so a hostile server cannot
  // exhaust memory. None: no bound.
  std::optional<std::uint64_t> max_body_bytes;
  // Fails the request when no byte arrives for this long (before the head:
  // the sending error; after it: the body error). Meant for chunk transfers;
  // API requests set none and wait as long as the connection lives.
  std::optional<std::chrono::milliseconds> stall_limit;
  Redirects redirects = Redirects::any_origin;
  // The body's expected length, reserved before the first byte arrives
  // (within max_body_bytes); the Content-Length of the answer, when it has
  // one, is reserved as well. A large one is also read in larger pieces.
  std::optional<std::uint64_t> body_size_hint;
  // When set, the final answer's body is handed to it piece by piece as it
  // arrives, in order, instead of being kept: the answer's body is then
  // empty (its error, when reading it failed, is kept as ever). It runs on
  // the engine's thread, which carries every transfer, so it must be short:
  // copy the piece and post any work on. Every call happens before the
  // request's completion, and max_body_bytes bounds the pieces' total.
  std::function<void(std::string_view piece)> on_body_piece;
};

// A POST of a JSON text.
Request json_post(std::string url, std::string json_text);

struct Header {
  std::string name;
  std::string value;
};

class Response {
 public:
  Response(std::string url, std::uint16_t status, std::vector<Header> headers, std::string body,
           std::optional<Error> body_error, bool body_too_large = false);

  std::uint16_t status() const { return status_; }
  // 200 to 299 inclusive.
  bool is_success() const { return status_ >= 200 && status_ <= 299; }
  // The request's address, as the caller gave it.
  const std::string& url() const { return url_; }
  // The final answer's headers in received order.
  const std::vector<Header>& headers() const { return headers_; }
  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;

  // The whole body as received, or the body error.
  Result<std::string> bytes() const&;
  Result<std::string> bytes() &&;
  // The body as UTF-8 text; byte sequences that are not UTF-8 become U+FFFD.
  Result<std::string> text() const;
  // The body as one JSON value, read by the system's strict JSON reader
  // from UTF-8 text; anything else fails with "error decoding response body".
  Result<nlohmann::json> json() const;
  // True when the body error is the request's max_body_bytes bound.
  bool body_too_large() const { return body_too_large_; }

 private:
  std::string url_;
  std::uint16_t status_ = 0;
  std::vector<Header> headers_;
  std::string body_;
  std::optional<Error> body_error_;
  bool body_too_large_ = false;
};

class Client {
 public:
  // A client with this user agent. Fails with "builder error" when libcurl
  // cannot be set up or the user agent cannot be sent as a header.
  static Result<Client> create(std::string user_agent);

  // Sends the request and reads the whole answer, blocking the calling
  // thread meanwhile. Any status is an answer: a 404 is not an error here.
  Result<Response> send(const Request& request) const;

  // The same as a wait of the calling task (it must run on a Runtime): the
  // transfer runs on the runtime's engine, and a stop request of the task or
  // of `stop` ends it at once. The task's own stop throws operation_aborted
  // as every wait does; a request of `stop` fails with kTransferCancelledMessage.
  asio::awaitable<Result<Response>> fetch(Request request, std::shared_ptr<StopSource> stop = nullptr) const;

  const std::string& user_agent() const;

  // The caches that copies share.
  struct Shared;

 private:
  friend class Engine;
  explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// "{code} {reason}" with the status's standard reason phrase ("404 Not
// Found"), or "{code} <unknown status code>" when it has none.
std::string status_line_text(std::uint16_t status);

// The text as one URL path segment: ASCII letters, digits, "-", ".", "_" and
// "~" stay, every other byte becomes "%" and two upper-case hex digits.
std::string encode_path_segment(std::string_view text);

// The address in libcurl's normal form ("http://localhost:1420/"); fails
// with "invalid URL {text}: {libcurl's reason}".
Result<std::string> normal_url(std::string_view text);

// Transfers under way on the engine of `runtime` (for tests: a stopped
// transfer is let go at once).
std::size_t active_transfers(const Runtime& runtime);

}  // namespace zelkor::common::http
