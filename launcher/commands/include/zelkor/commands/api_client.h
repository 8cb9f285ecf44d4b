// How the launcher talks to its account and launcher API: one fresh client
// per request with the launcher's user agent and no time-out, JSON bodies
// written compact with their keys in ascending byte order, success 200 to
// 299, and the error text of a refused answer.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "zelkor/common/error.h"
#include "zelkor/common/http.h"

namespace zelkor::commands {

inline constexpr std::string_view kLauncherUserAgent = "zelkor-launcher/0.1";
// The most bytes of an API or channel answer that are read.
inline constexpr std::uint64_t kApiAnswerLimit = 16ULL << 20;
inline constexpr std::string_view kApiAnswerTooLargeMessage = "The server's answer is larger than the 16 MiB limit";

// A new client for one request. Making one fails only when libcurl cannot be
// set up at all, with "http client: {the client's error}".
common::Result<common::http::Client> http_client();

// A request of the account and launcher API: its answer is bounded by
// kApiAnswerLimit, and it follows no redirect to another origin.
common::http::Request api_request(common::http::Method method, std::string url);
// The same as a POST of the JSON object, written compact with its keys in
// ascending byte order.
common::http::Request api_json_post(std::string url, const nlohmann::json& body);

// Sends an API request through a client of its own (blocking), or as a
// wait of the calling task. An answer larger than the bound fails with
// kApiAnswerTooLargeMessage.
common::Result<common::http::Response> send_api(const common::http::Request& request);
asio::awaitable<common::Result<common::http::Response>> fetch_api(common::http::Request request,
                                                                  std::shared_ptr<common::StopSource> stop = nullptr);

// Sends a POST of the JSON object through a client of its own (blocking).
common::Result<common::http::Response> post_json(const std::string& url, const nlohmann::json& body);

// The error text of a refused answer's body: the "error" member of a JSON
// object (a string as it is, any other value as compact JSON), else the body
// itself, else "Request failed".
std::string api_error_message(std::string_view body);

// api_error_message of the answer's body; an unreadable body counts as empty.
std::string refusal_message(const common::http::Response& response);

}  // namespace zelkor::commands
