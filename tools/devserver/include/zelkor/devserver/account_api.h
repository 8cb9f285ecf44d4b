// The account and launcher API of the loopback server, for tests and the demo.
//
//   POST /api/auth/login            {"username","password"} -> tokens and account
//   POST /api/auth/register         {"username","password","displayName","inviteCode"} -> the same
//   POST /api/auth/forgot-password  {"email"} -> {"ok":true}
//   POST /api/auth/refresh          {"refreshToken"} -> a new token pair (the old one is revoked)
//   POST /api/auth/game-ticket      "Authorization: Bearer {access token}" -> {"ticket"}
//   GET  /api/launcher/channels/{channel} -> {"channel","version","manifestUrl"}
//   GET  /api/launcher/news[?limit=N]     -> {"posts":[{"id","title","body","publishedAt"}]}
//
// Sign-in answers are {"accessToken","refreshToken","account":{"username","displayName"}}.
// Any user name signs in with any non-empty password, except a registered
// one, which needs its own password. Refusals are JSON {"error": text} with
// 400 (a malformed body), 401 (bad credentials or tokens), 404 (unknown
// channel) or 409 (a user name taken).
//
// Every answer carries "Access-Control-Allow-Origin: *", and an OPTIONS
// preflight under /api/ is answered 204 with the methods and headers a JSON
// POST with a bearer token needs, so the page can call the API from its own
// origin.
//
// To make the API misbehave, a test sets a canned answer for a method and
// path with Server::set_answer (any status and body; it takes precedence) or
// a fault with Server::set_fault. The server's request record shows each
// request as it arrived.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zelkor/devserver/server.h"

namespace zelkor::devserver {

inline constexpr std::string_view kLoginPath = "/api/auth/login";
inline constexpr std::string_view kRegisterPath = "/api/auth/register";
inline constexpr std::string_view kForgotPasswordPath = "/api/auth/forgot-password";
inline constexpr std::string_view kRefreshPath = "/api/auth/refresh";
inline constexpr std::string_view kGameTicketPath = "/api/auth/game-ticket";
inline constexpr std::string_view kChannelsPath = "/api/launcher/channels/";
inline constexpr std::string_view kNewsPath = "/api/launcher/news";

struct NewsPost {
  std::string id;
  std::string title;
  std::string body;
  std::string published_at;
};

struct IssuedTokens {
  std::string access_token;
  std::string refresh_token;
};

// A handle on the API installed on one server; copies share its state, which
// lives as long as the server's handlers do.
class AccountApi {
 public:
  // Serves the API on the server from now on. The channel "live" starts as
  // version "0.0.1" with its manifest at the server's "/live/manifest.json";
  // the news holds two posts.
  static AccountApi install(Server& server);

  // Adds or replaces a channel; `manifest_url` is answered as given.
  void set_channel(std::string channel, std::string version, std::string manifest_url);
  void remove_channel(const std::string& channel);
  void set_news(std::vector<NewsPost> posts);

  // A token pair for an account, as a sign-in would hand it out.
  IssuedTokens issue_tokens(const std::string& username);
  // Every access token handed out so far is refused from now on, as if it
  // had expired; refresh tokens stay good.
  void expire_access_tokens();
  // Every refresh token handed out so far is refused from now on.
  void revoke_refresh_tokens();

  struct State;

 private:
  explicit AccountApi(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zelkor::devserver
