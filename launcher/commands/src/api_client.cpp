/*
 * Builds and sends requests to the account and launcher API. Every request is given the
 * kApiAnswerLimit bound and same-origin redirects, and every send makes a fresh client through
 * http_client. bounded turns an answer flagged as too large into a failure, and api_error_message
 * draws readable text from a refused body.
 */
#include "zelkor/commands/api_client.h"

#include "zelkor/common/json.h"

namespace zelkor::commands {

namespace http = common::http;

common::Result<http::Client> http_client() {
  auto client = http::Client::create(std::string(kLauncherUserAgent));
  if (!client) {
    // The text is built from the error before the error is moved into the failure.
    std::string text = "http client: " + client.error().message();
    return common::fail(std::move(client).error().context(std::move(text)));
  }
  return client;
}

http::Request api_request(http::Method method, std::string url) {
  http::Request request;
  request.method = method;
  request.url = std::move(url);
  request.max_body_bytes = kApiAnswerLimit;
  request.redirects = http::Redirects::same_origin;
  return request;
}

http::Request api_json_post(std::string url, const nlohmann::json& body) {
  http::Request request = http::json_post(std::move(url), common::json::write(body));
  request.max_body_bytes = kApiAnswerLimit;
  request.redirects = http::Redirects::same_origin;
  return request;
}

namespace {

// Only a completed transfer whose body overflowed the bound is rewritten; transfer errors and
// ordinary answers pass through unchanged.
common::Result<http::Response> bounded(common::Result<http::Response> response) {
  if (response && response->body_too_large()) {
    return common::fail(response->bytes().error().context(std::string(kApiAnswerTooLargeMessage)));
  }
  return response;
}

}  // namespace

common::Result<http::Response> send_api(const http::Request& request) {
  http::Client client = ZELKOR_TRY(http_client());
  return bounded(client.send(request));
}

asio::awaitable<common::Result<http::Response>> fetch_api(http::Request request,
                                                          std::shared_ptr<common::StopSource> stop) {
  auto client = http_client();
  if (!client) co_return common::fail(std::move(client).error());
  // If making the client fails, the command fails before any transfer starts.
  co_return bounded(co_await client->fetch(std::move(request), std::move(stop)));
}

common::Result<http::Response> post_json(const std::string& url, const nlohmann::json& body) {
  return send_api(api_json_post(url, body));
}

std::string api_error_message(std::string_view body) {
  // For example, {"error":"bad"} gives bad, {"error":{"code":3}} gives {"code":3}, and a body of
  // oops, or an object without "error", gives the body text itself.
  if (auto value = common::json::parse_value(body); value && value->is_object()) {
    if (auto it = value->find("error"); it != value->end()) {
      if (it->is_string()) return it->get<std::string>();
      return common::json::write(*it);
    }
  }
  if (!body.empty()) return std::string(body);
  return "Request failed";
}

std::string refusal_message(const http::Response& response) {
  auto text = response.text();
  // An unreadable body becomes empty text, which gives "Request failed".
  return api_error_message(text ? std::string_view(*text) : std::string_view());
}

}  // namespace zelkor::commands
