/*
 * Tests the launcher's API helpers against an in-process dev server. The first test pins how
 * api_error_message picks a text from a response body. The fixture starts a fresh server for each
 * test, so each test sees only its own recorded requests. The other tests send JSON through
 * post_json, check what the server recorded, and check how refusal_message reads refused
 * responses, including one whose body arrives cut short.
 */
#include "zelkor/commands/api_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelkor/devserver/server.h"
#include "zelkor/test_support/test.h"

namespace zelkor::commands {
namespace {

using devserver::json_answer;

// Only a body that is wholly one JSON object gives up its error member. A string member comes back
// unescaped, any other value comes back as compact JSON with sorted keys, the last duplicate wins,
// and whitespace around the object is skipped. Leading bytes, trailing text, an array or a bare
// string return the raw body unchanged. Only the empty body becomes the fixed text.
TEST(ApiErrorMessage, TakesTheErrorMemberElseTheBodyElseAFixedText) {
  struct Case {
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"error":"Bad \"password\"\n\u00e9"})", "Bad \"password\"\n\xC3\xA9"},
      {R"({"error":null})", "null"},
      {R"({"error":5})", "5"},
      {R"({"error":false})", "false"},
      {R"({"error":{"z":1,"a":[1, "x/y"]}})", R"({"a":[1,"x/y"],"z":1})"},
      {R"({"error":"first","error":"last"})", "last"},
      {" \r\n\t{\"error\":\"spaced\"}\n", "spaced"},
      {R"({"message":"no error member"})", R"({"message":"no error member"})"},
      {R"([{"error":"in an array"}])", R"([{"error":"in an array"}])"},
      {R"("error")", R"("error")"},
      {R"({"error":"x"} trailing)", R"({"error":"x"} trailing)"},
      {"\xEF\xBB\xBF{\"error\":\"x\"}", "\xEF\xBB\xBF{\"error\":\"x\"}"},
      {"Service Unavailable\n", "Service Unavailable\n"},
      {"   ", "   "},
      {"", "Request failed"},
  };
  for (const Case& c : cases) {
    // All cases share one EXPECT, so the trace names the body that failed.
    SCOPED_TRACE(c.body);
    EXPECT_EQ(api_error_message(c.body), c.message);
  }
}

class ApiClientTest : public testing::Test {
 protected:
  void SetUp() override {
    auto server = devserver::Server::start();
    ASSERT_OK(server);
    server_ = std::move(*server);
  }
  std::unique_ptr<devserver::Server> server_;
};

// The two posts must land on different connections, so no connection is reused between calls. The
// recorded body shows keys sorted by byte value: "Zeta" comes before "alpha" because 'Z' sorts
// below 'a'. Nested keys are sorted too, and no Authorization header is sent.
TEST_F(ApiClientTest, EachRequestHasAClientAndAConnectionOfItsOwn) {
  server_->set_answer("POST", "/api/x", json_answer(200, "{}"));
  const nlohmann::json body = {{"zeta", "z"}, {"Zeta", "Z"}, {"alpha", {{"b", 1}, {"a", nullptr}}}, {"é", "/"}};
  for (int i = 0; i < 2; ++i) {
    auto response = post_json(server_->url("/api/x"), body);
    ASSERT_OK(response);
    EXPECT_EQ(response->status(), 200);
  }
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].connection, requests[1].connection);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, R"({"Zeta":"Z","alpha":{"a":null,"b":1},"zeta":"z","é":"/"})");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "zelkor-launcher/0.1");
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
  }
}

TEST_F(ApiClientTest, ARefusalWhoseBodyCannotBeReadIsRequestFailed) {
  server_->set_answer("POST", "/api/cut", json_answer(500, R"({"error":"never seen whole"})"));
  // With this fault the response still reports status 500, but its body cannot be read whole.
  // refusal_message then gives the fixed text instead of quoting part of the body.
  devserver::Fault cut_short;
  cut_short.truncate_after = 5;
  server_->set_fault("/api/cut", cut_short);
  // A plain-text refusal body is quoted as it is.
  server_->set_answer("POST", "/api/plain", devserver::Answer{403, "Forbidden here", "text/plain", {}});

  auto cut = post_json(server_->url("/api/cut"), nlohmann::json::object());
  ASSERT_OK(cut);
  EXPECT_EQ(cut->status(), 500);
  EXPECT_EQ(refusal_message(*cut), "Request failed");

  auto plain = post_json(server_->url("/api/plain"), nlohmann::json::object());
  ASSERT_OK(plain);
  EXPECT_EQ(refusal_message(*plain), "Forbidden here");
}

}  // namespace
}  // namespace zelkor::commands
