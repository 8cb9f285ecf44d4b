// How the launcher talks to its account and launcher API: one fresh client
// per request with the launcher's user agent and no time-out, JSON bodies
// written compact with their keys in ascending byte order, success 200 to
// 299, and the error text of a refused answer.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "zelkor/common/error.h"
#include "zelkor/common/http.h"

namespace zelkor::launcher {

inline constexpr std::string_view kLauncherUserAgent = "zelkor-launcher/0.1";

// A new client for one request. Making one fails only when libcurl cannot be
// set up at all, with "http client: {the client's error}".
common::Result<common::http::Client> http_client();

// A JSON object written compact with its keys in ascending byte order.
std::string json_body(const nlohmann::json& object);

// Sends a POST of the JSON object through a client of its own (blocking).
common::Result<common::http::Response> post_json(const std::string& url, const nlohmann::json& body);

// The error text of a refused answer's body: the "error" member of a JSON
// object (a string as it is, any other value as compact JSON), else the body
// itself, else "Request failed".
std::string api_error_message(std::string_view body);

// api_error_message of the answer's body; an unreadable body counts as empty.
std::string refusal_message(const common::http::Response& response);

}  // namespace zelkor::launcher
