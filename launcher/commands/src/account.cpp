/*
 * Sends the account API's sign-in, registration and password-reset requests and keeps the session
 * that sign-in hands out. Each long command builds a JSON body, and send_account_request reads the
 * API base on the blocking pool and posts the body through fetch_api. For sign-in and
 * registration, sign_in then checks the status, reads the tokens and the account names, and saves
 * them through save_tokens on the blocking pool before answering the SessionInfo. get_session and
 * logout go straight to the session store on the calling thread.
 */
#include "zelkor/commands/account.h"

#include <utility>

#include "zelkor/commands/api_client.h"
#include "zelkor/commands/settings.h"

namespace zelkor::commands {

namespace http = common::http;

namespace {

// Sends one account request: the API base is read on the blocking pool
// (it comes from the settings file), the request is a transfer of its own.
asio::awaitable<common::Result<http::Response>> send_account_request(std::shared_ptr<const AppHandle> app,
                                                                     std::string path, nlohmann::json body) {
  // get_api_base reads the settings file, so it runs inside run_blocking. The lambda holds its own
  // copy of the shared handle, which keeps the handle alive while the job runs.
  auto base_job = [app] { return get_api_base(*app); };
  const std::string base = co_await app->runtime().run_blocking(std::move(base_job));
  co_return co_await fetch_api(api_json_post(base + path, body));
}

// Gives null when the value is not an object, the key is absent or the member is not a string.
// Otherwise it points into the object and is valid only while that JSON lives.
const std::string* string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Turns a sign-in answer into the session to store. `display_name_fallback`
// stands in for a missing account display name.
asio::awaitable<common::Result<SessionInfo>> sign_in(std::shared_ptr<const AppHandle> app, std::string path,
                                                     nlohmann::json body, std::string username,
                                                     std::string display_name_fallback) {
  // Failures are checked in order: first the transfer, then a non-2xx status (with the refusal
  // text), then a body that is not JSON.
  auto response = co_await send_account_request(app, std::move(path), std::move(body));
  if (!response) co_return common::fail(std::move(response).error());
  if (!response->is_success()) co_return common::fail(refusal_message(*response));
  auto answer = response->json();
  if (!answer) co_return common::fail(std::move(answer).error());

  const std::string* access_token = string_member(*answer, "accessToken");
  // A missing or non-string token fails before anything is saved, so the stored session stays as
  // it was.
  if (access_token == nullptr) co_return common::fail("missing accessToken");
  const std::string* refresh_token = string_member(*answer, "refreshToken");
  if (refresh_token == nullptr) co_return common::fail("missing refreshToken");
  // An empty object stands in when "account" is absent or not an object. The lookups below then
  // need no null check, find nothing and fall back to the caller's values.
  static const nlohmann::json kNoAccount = nlohmann::json::object();
  const nlohmann::json* account = &kNoAccount;
  if (auto it = answer->find("account"); it != answer->end() && it->is_object()) account = &*it;
  const std::string* account_display_name = string_member(*account, "displayName");
  const std::string* account_username = string_member(*account, "username");

  // Names from the answer win. For example, a login as "ann" whose answer has no account is stored
  // as username "ann" with display name "Player".
  StoredTokens tokens{
      .access_token = *access_token,
      .refresh_token = *refresh_token,
      .username = account_username ? *account_username : std::move(username),
      .display_name = account_display_name ? *account_display_name : std::move(display_name_fallback),
  };
  // The info is taken before the tokens are moved into the save job.
  SessionInfo info = SessionInfo::from_tokens(tokens);
  auto save = [app, tokens = std::move(tokens)] { return save_tokens(*app, tokens); };
  common::Status saved = co_await app->runtime().run_blocking(std::move(save));
  // A failed save fails the command even though the server accepted the sign-in.
  if (!saved) co_return common::fail(std::move(saved).error());
  co_return info;
}

}  // namespace

asio::awaitable<common::Result<SessionInfo>> login(std::shared_ptr<const AppHandle> app, std::string username,
                                                   std::string password) {
  // The username is copied rather than moved because it is also the fallback username. Key order
  // here does not matter, since api_json_post writes the keys sorted.
  nlohmann::json body = {{"username", username}, {"password", std::move(password)}};
  co_return co_await sign_in(std::move(app), "/api/auth/login", std::move(body), std::move(username), "Player");
}

asio::awaitable<common::Result<SessionInfo>> register_account(std::shared_ptr<const AppHandle> app,
                                                              std::string username, std::string password,
                                                              std::string display_name, std::string invite_code) {
  // display_name is copied because it is also the fallback display name.
  nlohmann::json body = {{"username", username},
                         {"password", std::move(password)},
                         {"displayName", display_name},
                         {"inviteCode", std::move(invite_code)}};
  co_return co_await sign_in(std::move(app), "/api/auth/register", std::move(body), std::move(username),
                             std::move(display_name));
}

asio::awaitable<common::Status> forgot_password(std::shared_ptr<const AppHandle> app, std::string email) {
  nlohmann::json body = {{"email", std::move(email)}};
  auto response = co_await send_account_request(app, "/api/auth/forgot-password", std::move(body));
  if (!response) co_return common::fail(std::move(response).error());
  if (!response->is_success()) co_return common::fail(refusal_message(*response));
  co_return common::Status{};
}

// load_tokens never fails, so an unreadable store shows up as no session.
std::optional<SessionInfo> get_session(const AppHandle& app) {
  auto tokens = load_tokens(app);
  if (!tokens) return std::nullopt;
  return SessionInfo::from_tokens(*tokens);
}

void logout(const AppHandle& app) { clear_tokens(app); }

}  // namespace zelkor::commands
