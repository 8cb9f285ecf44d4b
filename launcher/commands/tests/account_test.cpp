/*
 * Tests the account commands (login, register, forgot password, session and logout) against a
 * local dev server running the account API, on top of SecretSessionTest's credential-store
 * fixture. Each test points the settings at the server and drives the coroutines to completion
 * with block_on. The cases check the exact bodies and headers sent, how each server answer maps to
 * a session or an error text, and that a failed sign-in leaves the earlier stored tokens
 * unchanged. They also check that tokens and the password reach only the credential store.
 */
#include "zelkor/commands/account.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "secret_fixture.h"
#include "zelkor/commands/settings.h"
#include "zelkor/devserver/account_api.h"
#include "zelkor/devserver/server.h"
#include "zelkor/test_support/test.h"

namespace zelkor::commands {
namespace {

using devserver::json_answer;

// This session is saved before a sign-in, so a failed one can be shown to leave it unchanged.
const StoredTokens kEarlier{"earlier-access", "earlier-refresh", "earlier", "Earlier"};

class AccountTest : public SecretSessionTest {
 protected:
  void SetUp() override {
    SecretSessionTest::SetUp();
    // The test stops here when the base fixture skipped or failed, so no server is started.
    if (IsSkipped() || HasFatalFailure()) return;
    auto server = devserver::Server::start();
    ASSERT_OK(server);
    server_ = std::move(*server);
    api_.emplace(devserver::AccountApi::install(*server_));
    use_api_base(server_->url());
  }

  void use_api_base(const std::string& base) {
    // The whole settings record is rewritten, with the install folder under the test's temp folder
    // and the live channel.
    ASSERT_OK(save_settings(*app_, LauncherSettings{base, (temp_ / "games").string(), "live"}));
  }

  common::Result<SessionInfo> run_login(std::string username, std::string password) {
    // Each helper runs one command to completion on the fixture's runtime.
    return common::block_on(runtime_, login(app_, std::move(username), std::move(password)));
  }
  common::Result<SessionInfo> run_register(std::string username, std::string password, std::string display_name,
                                           std::string invite_code) {
    return common::block_on(runtime_, register_account(app_, std::move(username), std::move(password),
                                                       std::move(display_name), std::move(invite_code)));
  }
  common::Status run_forgot(std::string email) {
    return common::block_on(runtime_, forgot_password(app_, std::move(email)));
  }

  std::unique_ptr<devserver::Server> server_;
  std::optional<devserver::AccountApi> api_;
};

TEST_F(AccountTest, RequestsCarryTheArgumentsAsCompactBodiesWithSortedKeys) {
  // A base ending in three slashes still gives targets with one slash, since get_api_base trims
  // them.
  use_api_base(server_->url("///"));
  // Spaces, quotes, slashes and accented letters reach the server as typed: nothing is trimmed,
  // and only the quote is escaped.
  ASSERT_OK(run_login(" Player ", "p\"w/é"));
  ASSERT_OK(run_register("newbie", "secret pass", "New Bie", "INVITE-1"));
  ASSERT_OK(run_forgot("  someone@example.test"));

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/api/auth/login", R"({"password":"p\"w/é","username":" Player "})"},
      {"/api/auth/register",
       R"({"displayName":"New Bie","inviteCode":"INVITE-1","password":"secret pass","username":"newbie"})"},
      {"/api/auth/forgot-password", R"({"email":"  someone@example.test"})"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, expected[i].first);
    EXPECT_EQ(requests[i].body, expected[i].second);
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[i].header("User-Agent"), "zelkor-launcher/0.1");
    EXPECT_EQ(requests[i].header("Authorization"), std::nullopt);
  }
  // Login and register are expected on separate connections.
  EXPECT_NE(requests[0].connection, requests[1].connection);
}

TEST_F(AccountTest, SignInAnswersAndTheirFallbacks) {
  enum class Command { login, register_account };
  struct Case {
    Command command;
    int status;
    std::string body;
    // The answer, or the error text (and then the earlier session stays).
    std::variant<SessionInfo, std::string> outcome;
    std::string access_token = "a";
    std::string refresh_token = "r";
  };
  // With no usable account object, login falls back to the typed username with the display name
  // "Player", and register to the typed username and the typed display name.
  const SessionInfo login_fallback{"Player", "typed"};
  const SessionInfo register_fallback{"Typed Name", "typed"};
  // Tokens with a missing or malformed account, under any 2xx status, take the fallback. An
  // account object from the server wins, even with empty strings, and empty tokens still count as
  // present. Absent or non-string tokens, and non-object answers, fail. Text that is not JSON or
  // not UTF-8 fails to decode. A string error is shown as is, any other error value as its compact
  // JSON. An empty 500 gives "Request failed", and a 302's plain body is shown as is.
  const std::vector<Case> cases = {
      {Command::login, 200, R"({"accessToken":"a","refreshToken":"r"})", login_fallback},
      {Command::register_account, 201, R"({"accessToken":"a","refreshToken":"r"})", register_fallback},
      {Command::login, 200, R"({"accessToken":"a","refreshToken":"r","account":{"displayName":5}})", login_fallback},
      {Command::register_account, 200, R"({"accessToken":"a","refreshToken":"r","account":null})", register_fallback},
      {Command::login, 200, R"({"accessToken":"a","refreshToken":"r","account":"typed"})", login_fallback},
      {Command::login, 299, R"({"accessToken":"a","refreshToken":"r","account":[{"username":"x"}]})", login_fallback},
      {Command::login, 200,
       R"({"account":{"username":"server","displayName":"Shown"},"refreshToken":"r","accessToken":"a","extra":1})",
       SessionInfo{"Shown", "server"}},
      {Command::register_account, 200,
       R"({"accessToken":"a","refreshToken":"r","account":{"username":"","displayName":""}})", SessionInfo{"", ""}},
      {Command::login, 200, R"({"accessToken":"","refreshToken":""})", login_fallback, "", ""},
      {Command::login, 200, R"({"account":{}})", "missing accessToken"},
      {Command::register_account, 200, R"({"accessToken":"a"})", "missing refreshToken"},
      {Command::login, 200, R"({"accessToken":7,"refreshToken":"r"})", "missing accessToken"},
      {Command::login, 200, R"({"accessToken":"a","refreshToken":null})", "missing refreshToken"},
      {Command::login, 200, R"([{"accessToken":"a","refreshToken":"r"}])", "missing accessToken"},
      {Command::register_account, 200, "null", "missing accessToken"},
      {Command::login, 200, "<html>ok</html>", "error decoding response body"},
      {Command::login, 200, "", "error decoding response body"},
      // A display name in Latin-1: the answer is not UTF-8, and the earlier
      // session stays readable and unchanged.
      {Command::login, 200, "{\"accessToken\":\"a\",\"refreshToken\":\"r\",\"account\":{\"displayName\":\"Ren\xE9\"}}",
       "error decoding response body"},
      {Command::register_account, 201,
       "{\"accessToken\":\"a\",\"refreshToken\":\"r\",\"account\":{\"displayName\":\"Ren\xE9\"}}",
       "error decoding response body"},
      {Command::login, 401, R"({"error":"Invalid username or password"})", "Invalid username or password"},
      {Command::register_account, 409, R"({"error":{"field":"username"}})", R"({"field":"username"})"},
      {Command::login, 500, "", "Request failed"},
      {Command::login, 302, "moved", "moved"},
  };
  for (const Case& c : cases) {
    const std::string path = c.command == Command::login ? "/api/auth/login" : "/api/auth/register";
    SCOPED_TRACE(path + " " + std::to_string(c.status) + " " + c.body);
    // The earlier session is saved again before each case, so every case starts from the same
    // stored tokens.
    ASSERT_OK(save_tokens(*app_, kEarlier));
    server_->set_answer("POST", path, json_answer(c.status, c.body));

    auto result =
        c.command == Command::login ? run_login("typed", "pw") : run_register("typed", "pw", "Typed Name", "code");
    // On success the store must hold the returned tokens with the session's username and display
    // name. On failure it must hold the earlier record unchanged.
    if (const auto* info = std::get_if<SessionInfo>(&c.outcome)) {
      ASSERT_OK(result);
      EXPECT_EQ(*result, *info);
      EXPECT_EQ(load_tokens(*app_),
                (StoredTokens{c.access_token, c.refresh_token, info->username, info->display_name}));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), std::get<std::string>(c.outcome));
      EXPECT_EQ(load_tokens(*app_), kEarlier);
    }
  }
}

TEST_F(AccountTest, ForgotPasswordAnswersNullForAny2xxAndLeavesTheSessionAlone) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> error;
  };
  // Any 2xx succeeds whatever the body, even one that is not JSON. Other statuses give the same
  // error texts as sign-in.
  const std::vector<Case> cases = {
      {200, R"({"ok":true})", std::nullopt},
      {204, "", std::nullopt},
      {202, "not json at all", std::nullopt},
      {404, R"({"error":"Unknown email"})", "Unknown email"},
      {500, "", "Request failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    server_->set_answer("POST", "/api/auth/forgot-password", json_answer(c.status, c.body));
    auto result = run_forgot("someone@example.test");
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), *c.error);
    } else {
      EXPECT_OK(result);
    }
  }
  // The forgot-password command never opens the credential store and never writes a session file.
  EXPECT_TRUE(store_.opened().empty());
  EXPECT_FALSE(fs::exists(session_file_));
}

TEST_F(AccountTest, AnUnreachableApiGivesTheClientsText) {
  // Starting and then stopping a server gives a base address on which nothing listens.
  auto closed = devserver::Server::start();
  ASSERT_OK(closed);
  const std::string base = (*closed)->url();
  (*closed)->stop();
  use_api_base(base);
  ASSERT_OK(save_tokens(*app_, kEarlier));

  auto signed_in = run_login("typed", "pw");
  ASSERT_FALSE(signed_in);
  // The client's error text names the full address it tried.
  EXPECT_EQ(signed_in.error().message(), "error sending request for url (" + base + "/api/auth/login)");
  auto reset = run_forgot("someone@example.test");
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message(), "error sending request for url (" + base + "/api/auth/forgot-password)");
  EXPECT_EQ(load_tokens(*app_), kEarlier);
}

TEST_F(AccountTest, ASignedInSessionNeverLeavesTheCredentialStore) {
  // Settings exist before sign-in, so the search below covers a real settings file.
  ASSERT_OK(ensure_settings_file(*app_));
  // Both streams are captured across every command, so any print of a token or the password would
  // be caught.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto registered = run_register("hero", "hunter2", "The Hero", "INVITE");
  auto session = get_session(*app_);
  auto again = run_login("hero", "hunter2");
  const std::optional<StoredTokens> stored = load_tokens(*app_);
  // Changing the install folder rewrites settings.json while signed in, so the search covers a
  // file written after the tokens exist.
  ASSERT_OK(set_install_dir(*app_, (temp_ / "elsewhere").string()));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  ASSERT_OK(registered);
  ASSERT_OK(again);
  EXPECT_EQ(*registered, (SessionInfo{"The Hero", "hero"}));
  EXPECT_EQ(session, (SessionInfo{"The Hero", "hero"}));
  ASSERT_TRUE(stored);
  // The credential store holds exactly the serialized record that load_tokens returns.
  EXPECT_EQ(stored_secret(), stored->serialize());
  EXPECT_FALSE(fs::exists(session_file_));

  const std::string settings = common::read_file_bytes(app_data_ / "settings.json").value();
  for (const std::string& secret : {stored->access_token, stored->refresh_token, std::string("hunter2")}) {
    SCOPED_TRACE(secret);
    // An empty secret would match at position 0 of any text, so it is ruled out first.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(settings.find(secret), std::string::npos);
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_EQ(err.find(secret), std::string::npos);
  }
  // Every regular file under the temp folder is searched for the access token, not only the known
  // ones.
  for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = common::read_file_bytes(entry.path()).value();
    EXPECT_EQ(bytes.find(stored->access_token), std::string::npos) << entry.path();
  }

  logout(*app_);
  EXPECT_EQ(get_session(*app_), std::nullopt);
  // After logout the fixture reports no stored secret.
  EXPECT_EQ(stored_secret(), "(none)");
}

}  // namespace
}  // namespace zelkor::commands
