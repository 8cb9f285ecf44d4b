/*
 * Exercises the account API that AccountApi::install registers on a freshly started dev Server,
 * with one server per test. The fixture's send helper turns each call into a real HTTP request
 * with an optional JSON body and bearer token. It reduces the answer to its status, its parsed
 * JSON body and its Access-Control-Allow-Origin header. Tests drive sign-in, token rotation,
 * launcher channels, news and CORS through those requests. Between requests they reach past HTTP
 * through api_ to mint, expire or revoke tokens and to replace channels and news.
 */
#include "zelkor/devserver/account_api.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zelkor/common/http.h"
#include "zelkor/test_support/test.h"

namespace zelkor::devserver {
namespace {

namespace http = common::http;
using nlohmann::json;

class AccountApiTest : public testing::Test {
 protected:
  // Runs before each test, so each test gets its own server and its own AccountApi.
  void SetUp() override {
    auto server = Server::start();
    ASSERT_OK(server);
    server_ = std::move(*server);
    // api_ is an optional because install needs the already started server; declared after
    // server_, it is destroyed before the server it was installed on.
    api_.emplace(AccountApi::install(*server_));
  }

  // What the tests compare: the status, the body parsed as JSON (null when it is not JSON) and the
  // allow-origin header when the answer has one.
  struct Reply {
    int status;
    json body;
    std::optional<std::string> allow_origin;
  };

  Reply send(http::Method method, std::string_view path, std::optional<json> body = std::nullopt,
             std::optional<std::string> bearer = std::nullopt) {
    http::Request request;
    request.method = method;
    request.url = server_->url(path);
    // The content type is set only when there is a body, so GET requests go out without one.
    if (body) {
      request.body = body->dump();
      request.content_type = "application/json";
    }
    request.bearer_token = std::move(bearer);
    auto client = http::Client::create("account-api-test");
    auto response = client->send(request);
    EXPECT_OK(response);
    // A transport failure yields status 0 and a null body, so the caller's expectations fail
    // instead of reading an absent response.
    if (!response) return {0, nullptr, std::nullopt};
    auto parsed = response->json();
    // Every endpoint is expected to answer in JSON, errors included; the raw text is printed when
    // it is not.
    EXPECT_TRUE(parsed) << path << " answered " << response->text().value_or("");
    std::optional<std::string> origin;
    if (auto header = response->header("Access-Control-Allow-Origin")) origin = std::string(*header);
    return {response->status(), parsed ? *parsed : json(nullptr), origin};
  }
  Reply post(std::string_view path, json body, std::optional<std::string> bearer = std::nullopt) {
    return send(http::Method::post, path, std::move(body), std::move(bearer));
  }

  std::unique_ptr<Server> server_;
  std::optional<AccountApi> api_;
};

TEST_F(AccountApiTest, SignInsHandOutTokensAndRefuseWithAnErrorMember) {
  // Registration returns both tokens plus an account object holding only username and display
  // name; the invite code is not echoed back.
  Reply registered =
      post(kRegisterPath, {{"username", "hero"}, {"password", "pw"}, {"displayName", "The Hero"}, {"inviteCode", "X"}});
  EXPECT_EQ(registered.status, 200);
  EXPECT_TRUE(registered.body["accessToken"].is_string());
  EXPECT_TRUE(registered.body["refreshToken"].is_string());
  EXPECT_EQ(registered.body["account"], (json{{"username", "hero"}, {"displayName", "The Hero"}}));

  Reply again = post(kLoginPath, {{"username", "hero"}, {"password", "pw"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body["account"]["displayName"], "The Hero");
  // Each sign-in issues a fresh access token, so the login's token differs from the one issued at
  // registration.
  EXPECT_NE(again.body["accessToken"], registered.body["accessToken"]);

  // A username that was never registered still signs in, and its display name falls back to the
  // username.
  Reply anyone = post(kLoginPath, {{"username", "visitor"}, {"password", "x"}});
  EXPECT_EQ(anyone.status, 200);
  EXPECT_EQ(anyone.body["account"], (json{{"username", "visitor"}, {"displayName", "visitor"}}));

  struct Case {
    std::string_view path;
    json body;
    int status;
    std::string error;
  };
  // Each refusal has its own status and a body that is exactly one error member. The 409 case
  // shows a taken username is refused even with an empty display name and invite code, and the
  // forgot-password case sends mail instead of email.
  const std::vector<Case> refusals = {
      {kLoginPath, {{"username", "hero"}, {"password", "wrong"}}, 401, "Invalid username or password"},
      {kLoginPath, {{"username", "hero"}}, 400, "Username and password are required"},
      {kRegisterPath,
       {{"username", "hero"}, {"password", "pw"}, {"displayName", ""}, {"inviteCode", ""}},
       409,
       "Username is already taken"},
      {kForgotPasswordPath, {{"mail", "x"}}, 400, "Email is required"},
      {kRefreshPath, {{"refreshToken", "made-up"}}, 401, "Invalid refresh token"},
  };
  for (const Case& c : refusals) {
    // Names the failing path and body in the assertion output.
    SCOPED_TRACE(std::string(c.path) + " " + c.body.dump());
    Reply reply = post(c.path, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, (json{{"error", c.error}}));
  }
  // With the email member present, forgot-password succeeds.
  EXPECT_EQ(post(kForgotPasswordPath, {{"email", "a@b.test"}}).status, 200);
}

TEST_F(AccountApiTest, TicketsNeedALiveAccessTokenAndRefreshRotatesThePair) {
  // Tokens for hero are minted directly, skipping sign-in.
  const IssuedTokens tokens = api_->issue_tokens("hero");
  Reply ticket = post(kGameTicketPath, json::object(), tokens.access_token);
  EXPECT_EQ(ticket.status, 200);
  EXPECT_TRUE(ticket.body["ticket"].is_string());
  // Without a bearer token the ticket endpoint refuses with 401.
  EXPECT_EQ(post(kGameTicketPath, json::object()).status, 401);

  // Expiring access tokens makes the one still held fail with the error body below.
  api_->expire_access_tokens();
  EXPECT_EQ(post(kGameTicketPath, json::object(), tokens.access_token).body,
            (json{{"error", "Invalid or expired access token"}}));

  Reply renewed = post(kRefreshPath, {{"refreshToken", tokens.refresh_token}});
  ASSERT_EQ(renewed.status, 200);
  // Refresh tokens are single use: after one successful refresh the old token is refused, while
  // the new access token is accepted.
  EXPECT_EQ(post(kRefreshPath, {{"refreshToken", tokens.refresh_token}}).status, 401);
  EXPECT_EQ(post(kGameTicketPath, json::object(), renewed.body["accessToken"].get<std::string>()).status, 200);

  // Revoking refresh tokens also invalidates the one just issued by the refresh above.
  api_->revoke_refresh_tokens();
  EXPECT_EQ(post(kRefreshPath, {{"refreshToken", renewed.body["refreshToken"]}}).status, 401);
}

TEST_F(AccountApiTest, ChannelsAndNews) {
  // The stock live channel points its manifest at the server's own /live/manifest.json.
  Reply live = send(http::Method::get, "/api/launcher/channels/live");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body,
            (json{{"channel", "live"}, {"version", "0.0.1"}, {"manifestUrl", server_->url("/live/manifest.json")}}));

  api_->set_channel("beta test", "2.0.0", "https://cdn.zelkor.gg/beta/manifest.json.gz");
  // A channel name containing a space is requested percent-encoded and still matches.
  EXPECT_EQ(send(http::Method::get, "/api/launcher/channels/beta%20test").body["version"], "2.0.0");
  api_->remove_channel("live");
  EXPECT_EQ(send(http::Method::get, "/api/launcher/channels/live").status, 404);

  // Two news posts exist before set_news replaces them; limit=1 then returns only the first post
  // of the new list.
  EXPECT_EQ(send(http::Method::get, "/api/launcher/news").body["posts"].size(), 2u);
  api_->set_news({{"a", "A", "body a", "2024-01-01T00:00:00Z"}, {"b", "B", "body b", "2024-01-02T00:00:00Z"}});
  Reply one = send(http::Method::get, "/api/launcher/news?limit=1");
  EXPECT_EQ(
      one.body,
      (json{{"posts", {{{"id", "a"}, {"title", "A"}, {"body", "body a"}, {"publishedAt", "2024-01-01T00:00:00Z"}}}}}));
}

TEST_F(AccountApiTest, EveryAnswerAllowsThePageAndPreflightsAreAnswered) {
  // A canned 503 takes the place of the login handler; both it and the unknown-channel 404 below
  // still carry Access-Control-Allow-Origin: *.
  server_->set_answer("POST", std::string(kLoginPath), json_answer(503, R"({"error":"down"})"));
  Reply overridden = post(kLoginPath, {{"username", "u"}, {"password", "p"}});
  EXPECT_EQ(overridden.status, 503);
  EXPECT_EQ(overridden.allow_origin, "*");
  EXPECT_EQ(send(http::Method::get, "/api/launcher/channels/nope").allow_origin, "*");

  // A plain httplib client sends the preflight so that Origin and the Access-Control-Request
  // headers can be set the way a browser sets them.
  httplib::Client client("127.0.0.1", server_->port());
  httplib::Headers headers = {{"Origin", "zelkor://localhost"},
                              {"Access-Control-Request-Method", "POST"},
                              {"Access-Control-Request-Headers", "content-type,authorization"}};
  auto preflight = client.Options(std::string(kGameTicketPath), headers);
  ASSERT_TRUE(preflight);
  // The preflight gets 204 with the allowed methods and headers, and the server records it like
  // any other request.
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  EXPECT_EQ(server_->requests().back().method, "OPTIONS");
}

}  // namespace
}  // namespace zelkor::devserver
