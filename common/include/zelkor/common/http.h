// The HTTP client over libcurl: every request the system sends, to the account
// and launcher API, for manifests and for chunks, goes through it.
//
// A `Client` carries a user agent and nothing else of the caller's: TLS
// verification is always on, redirects are followed (at most 10, http and
// https only), and no time-out applies to a request unless the request asks
// for a stall limit. Copies of a client share one connection cache, DNS cache
// and TLS session cache, so requests sent through copies reuse connections;
// two clients made by two `create` calls share nothing.
//
// `send` is a blocking call and is safe to call from many threads at once on
// the same client (run it on the runtime's blocking pool). It returns once the
// whole answer has been read: the status and headers of the final answer,
// and its body, or, when reading the body failed after the head had arrived,
// that body error, which every body accessor then returns.
//
// Failure texts are the kind of failure followed by " for url ({url})" when
// the failure carries the request's address:
//   "builder error"                   the request cannot be built from its parts
//   "error sending request"           connecting, TLS, sending, or waiting for the head failed
//   "error following redirect"        too many redirects, or a redirect to a bad address
//   "request or response body error"  the body could not be read whole (cut short, stalled, too large)
//   "error decoding response body"    the body is not the JSON asked for (no address)
// libcurl's own description is kept as the error's cause, for diagnostics only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkor/common/error.h"

namespace zelkor::common::http {

inline constexpr std::string_view kJsonContentType = "application/json";

enum class Method { get, post };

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
  std::optional<std::chrono::seconds> stall_limit;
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
           std::optional<Error> body_error);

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
  // The body as one JSON value, read by the system's strict JSON reader;
  // anything else fails with "error decoding response body".
  Result<nlohmann::json> json() const;

 private:
  std::string url_;
  std::uint16_t status_ = 0;
  std::vector<Header> headers_;
  std::string body_;
  std::optional<Error> body_error_;
};

class Client {
 public:
  // A client with this user agent. Fails with "builder error" when libcurl
  // cannot be set up or the user agent cannot be sent as a header.
  static Result<Client> create(std::string user_agent);

  // Sends the request and reads the whole answer. Any status is an answer:
  // a 404 is not an error here.
  Result<Response> send(const Request& request) const;

  const std::string& user_agent() const;

 private:
  struct Shared;
  explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// "{code} {reason}" with the status's standard reason phrase ("404 Not
// Found"), or "{code} <unknown status code>" when it has none.
std::string status_line_text(std::uint16_t status);

// The text as one URL path segment: ASCII letters, digits, "-", ".", "_" and
// "~" stay, every other byte becomes "%" and two upper-case hex digits.
std::string encode_path_segment(std::string_view text);

// The bytes as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace zelkor::common::http
