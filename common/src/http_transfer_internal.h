// Setting up one transfer: the request checked and turned into libcurl's
// options, what libcurl's callbacks gather while it runs, and the answer or
// error it ends with.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_internal.h"
#include "http_url_internal.h"
#include "zelkor/common/http.h"

namespace zelkor::common::http {

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// What libcurl's callbacks have seen of one transfer so far.
struct Received {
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

// One request as libcurl carries it. libcurl holds pointers into it while it
// runs, so it stays where it was made.
struct Transfer {
  std::shared_ptr<Client::Shared> shared;
  Request request;
  UrlHandle url;
  HeaderList header_lines;
  Received received;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  Transfer(std::shared_ptr<Client::Shared> client_caches, Request given)
      : shared(std::move(client_caches)), request(std::move(given)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
};

// Checks the request's address and headers as a builder would (a malformed
// address is a builder error, so libcurl's later URL failures can only come
// from a redirect) and builds its header lines.
Status prepare(Transfer& transfer);

// Sets the prepared transfer's options on `easy` (a fresh or reset handle)
// and readies its body; CURLINFO_PRIVATE of `easy` then gives `owner`. `easy`
// belongs to the transfer until it ends.
Status attach(Transfer& transfer, CURL* easy, void* owner);

// The answer, or the error, of a transfer that libcurl ended with `code`.
Result<Response> outcome(Transfer& transfer, CURLcode code);
// The same for a transfer ended by its stall limit.
Result<Response> stalled_outcome(Transfer& transfer);

}  // namespace zelkor::common::http
