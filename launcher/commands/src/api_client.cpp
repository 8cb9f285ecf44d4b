#include "zelkor/commands/api_client.h"

#include "zelkor/common/json.h"

namespace zelkor::launcher {

namespace http = common::http;

common::Result<http::Client> http_client() {
  auto client = http::Client::create(std::string(kLauncherUserAgent));
  if (!client) {
    std::string text = "http client: " + client.error().message();
    return common::fail(std::move(client).error().context(std::move(text)));
  }
  return client;
}

std::string json_body(const nlohmann::json& object) { return common::json::write(object); }

common::Result<http::Response> post_json(const std::string& url, const nlohmann::json& body) {
  http::Client client = ZELKOR_TRY(http_client());
  return client.send(http::json_post(url, json_body(body)));
}

std::string api_error_message(std::string_view body) {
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
  return api_error_message(text ? std::string_view(*text) : std::string_view());
}

}  // namespace zelkor::launcher
