/*
 * Serves a fake account and launcher API from in-memory state. install creates one shared State,
 * seeds the "live" channel and two news posts, and registers a CORS preflight route plus POST and
 * GET routes on the Server, each of which calls a State member. Request handlers that read or
 * write the maps lock the one mutex first; issue and signed_in rely on the caller already holding
 * it. The AccountApi setters take the same lock, so tests can change channels, news and tokens
 * while requests are being served. Tokens are counter-numbered strings kept in two maps from token
 * to user name, and the test hooks can clear either map to simulate expiry or revocation.
 */
#include "zelkor/devserver/account_api.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "zelkor/common/json.h"

namespace zelkor::devserver {

namespace {

using nlohmann::json;

// A stored user. The password is compared as plain text at login, and display_name is returned as
// displayName.
struct Account {
  std::string password;
  std::string display_name;
};

// What the channel route reports for one channel name: its current version and the URL of its
// manifest.
struct Channel {
  std::string version;
  std::string manifest_url;
};

// Serializes with the common JSON writer and wraps the text as an application/json Answer with the
// given status.
Answer json_reply(int status, const json& value) { return json_answer(status, common::json::write(value)); }

// Every error answer has the same shape, {"error": text}. For example, refusal(401, ...) gives
// status 401 with that one member.
Answer refusal(int status, std::string_view text) { return json_reply(status, json{{"error", text}}); }

// The string members of a JSON object body, or none when the body is not an
// object or one of them is missing or not a string.
std::optional<std::vector<std::string>> string_members(const std::string& body,
                                                       std::initializer_list<const char*> keys) {
  auto value = common::json::parse_value(body);
  if (!value || !value->is_object()) return std::nullopt;
  std::vector<std::string> out;
  for (const char* key : keys) {
    auto it = value->find(key);
    // Extra members are ignored, and an empty string still counts as present, so callers check
    // emptiness themselves. The output order follows keys, so callers index the result by
    // position.
    if (it == value->end() || !it->is_string()) return std::nullopt;
    out.push_back(it->get<std::string>());
  }
  return out;
}

// Returns the first limit=N query pair whose value is all decimal digits. For example,
// "/news?x=1&limit=5" gives 5. "limit=", "limit=5x" or an overflowing value is skipped, and a
// later valid limit can still match. A target with no '?' gives none.
std::optional<std::size_t> limit_of(std::string_view target) {
  const std::size_t query = target.find('?');
  if (query == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(query + 1);
  while (!rest.empty()) {
    const std::string_view pair = rest.substr(0, rest.find('&'));
    // The last pair has no '&', so substr takes the rest. Capping the step at rest.size() empties
    // rest instead of removing one byte past its end.
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    if (pair.starts_with("limit=")) {
      std::size_t limit = 0;
      const std::string_view digits = pair.substr(6);
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), limit);
      if (error == std::errc() && end == digits.data() + digits.size()) return limit;
    }
  }
  return std::nullopt;
}

}  // namespace

struct AccountApi::State {
  std::mutex mutex;
  std::map<std::string, Account> accounts;
  std::map<std::string, std::string> access_tokens;   // token -> user name
  std::map<std::string, std::string> refresh_tokens;  // token -> user name
  std::map<std::string, Channel> channels;
  std::vector<NewsPost> news;
  // One counter value numbers both tokens of an issue, so dev-access-3 and dev-refresh-3 always
  // come from the same call.
  std::uint64_t next_token = 1;
  // Counts game tickets separately from tokens. Tickets are never stored, so nothing here checks
  // them later.
  std::uint64_t next_ticket = 1;

  // With the lock held.
  IssuedTokens issue(const std::string& username) {
    // For n=4 this gives dev-access-4 and dev-refresh-4. Earlier pairs of the same user stay
    // valid, so one user can hold several pairs at once.
    const std::uint64_t n = next_token++;
    IssuedTokens tokens{fmt::format("dev-access-{}", n), fmt::format("dev-refresh-{}", n)};
    access_tokens[tokens.access_token] = username;
    refresh_tokens[tokens.refresh_token] = username;
    return tokens;
  }

  // Needs the lock held, like issue. The account must already be stored, because
  // accounts[username] would otherwise insert an empty Account and report an empty display name.
  Answer signed_in(const std::string& username) {
    const IssuedTokens tokens = issue(username);
    return json_reply(200,
                      json{{"accessToken", tokens.access_token},
                           {"refreshToken", tokens.refresh_token},
                           {"account", {{"username", username}, {"displayName", accounts[username].display_name}}}});
  }

  Answer login(const RecordedRequest& request) {
    auto fields = string_members(request.body, {"username", "password"});
    // A missing, non-string or empty username or password is answered 400 before the lock is
    // taken.
    if (!fields || (*fields)[0].empty() || (*fields)[1].empty())
      return refusal(400, "Username and password are required");
    const std::string& username = (*fields)[0];
    std::lock_guard lock(mutex);
    auto it = accounts.find(username);
    // An unknown name is created on its first login, with that password and the name itself as
    // display name. A known name must match its stored password exactly, or the answer is 401.
    if (it == accounts.end()) {
      accounts[username] = Account{(*fields)[1], username};
    } else if (it->second.password != (*fields)[1]) {
      return refusal(401, "Invalid username or password");
    }
    return signed_in(username);
  }

  Answer register_account(const RecordedRequest& request) {
    // All four members must be present as strings, or the answer is 400.
    auto fields = string_members(request.body, {"username", "password", "displayName", "inviteCode"});
    if (!fields || (*fields)[0].empty() || (*fields)[1].empty())
      return refusal(400, "Username and password are required");
    const std::string& username = (*fields)[0];
    std::lock_guard lock(mutex);
    // A taken name gives 409. An empty displayName falls back to the user name.
    if (accounts.contains(username)) return refusal(409, "Username is already taken");
    accounts[username] = Account{(*fields)[1], (*fields)[2].empty() ? username : (*fields)[2]};
    return signed_in(username);
  }

  Answer forgot_password(const RecordedRequest& request) {
    // Only checks that email is a string. Nothing is stored, and any such body answers {"ok":
    // true}.
    if (!string_members(request.body, {"email"})) return refusal(400, "Email is required");
    return json_reply(200, json{{"ok", true}});
  }

  Answer refresh(const RecordedRequest& request) {
    auto fields = string_members(request.body, {"refreshToken"});
    if (!fields) return refusal(400, "refreshToken is required");
    std::lock_guard lock(mutex);
    // Each refresh token works once. It is erased, and every access token of that user is dropped,
    // including tokens from other logins, before a fresh pair is issued. The user's other refresh
    // tokens stay valid.
    auto it = refresh_tokens.find((*fields)[0]);
    if (it == refresh_tokens.end()) return refusal(401, "Invalid refresh token");
    // Copied before the erase, because erasing invalidates it.
    const std::string username = it->second;
    refresh_tokens.erase(it);
    std::erase_if(access_tokens, [&](const auto& entry) { return entry.second == username; });
    const IssuedTokens tokens = issue(username);
    return json_reply(200, json{{"accessToken", tokens.access_token}, {"refreshToken", tokens.refresh_token}});
  }

  Answer game_ticket(const RecordedRequest& request) {
    const std::optional<std::string> authorization = request.header("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    std::lock_guard lock(mutex);
    // RecordedRequest::header matches the header name without regard to case, but the "Bearer "
    // prefix is case-sensitive. The token is everything after that prefix.
    if (!authorization || !authorization->starts_with(kBearer)) return refusal(401, "Missing bearer token");
    auto it = access_tokens.find(authorization->substr(kBearer.size()));
    if (it == access_tokens.end()) return refusal(401, "Invalid or expired access token");
    // Ticket numbers start at one and are shared across all users.
    return json_reply(200, json{{"ticket", fmt::format("dev-ticket-{}", next_ticket++)}, {"username", it->second}});
  }

  // The name arrives already percent-decoded from the route capture. An unknown name gives 404.
  Answer channel(const std::string& name) {
    std::lock_guard lock(mutex);
    auto it = channels.find(name);
    if (it == channels.end()) return refusal(404, "Unknown channel");
    return json_reply(
        200, json{{"channel", name}, {"version", it->second.version}, {"manifestUrl", it->second.manifest_url}});
  }

  // Posts keep the order of the news vector. A limit of 0 gives an empty list, and a missing or
  // unparsable limit returns every post.
  Answer news_answer(const RecordedRequest& request) {
    const std::optional<std::size_t> limit = limit_of(request.target);
    std::lock_guard lock(mutex);
    json posts = json::array();
    for (const NewsPost& post : news) {
      if (limit && posts.size() >= *limit) break;
      posts.push_back(
          {{"id", post.id}, {"title", post.title}, {"body", post.body}, {"publishedAt", post.published_at}});
    }
    return json_reply(200, json{{"posts", std::move(posts)}});
  }
};

// Each route lambda holds its own copy of the shared_ptr, so State lives as long as the server
// keeps these handlers, even when the returned AccountApi is discarded.
AccountApi AccountApi::install(Server& server) {
  auto state = std::make_shared<State>();
  // Built from the server's own address, so the manifest URL points at /live/manifest.json on this
  // server's port.
  state->channels["live"] = Channel{"0.0.1", server.url("/live/manifest.json")};
  state->news = {
      {"welcome", "Welcome to Zelkor", "The launcher keeps your game up to date.", "2024-05-01T12:00:00Z"},
      {"server-maintenance", "Server maintenance", "The servers are down for an hour on Tuesday.",
       "2024-04-20T08:30:00Z"},
  };

  // Default headers are added only to answers that lack a header of that name, so this one reaches
  // every answer of the server, including file answers.
  server.add_default_header("Access-Control-Allow-Origin", "*");
  // Preflight requests for any path matching /api/.* as a whole get 204 with the allowed methods,
  // the allowed headers and a cache time.
  server.add_handler("OPTIONS", "/api/.*", [](const RecordedRequest&, const std::vector<std::string>&) {
    return Answer{204,
                  "",
                  "text/plain",
                  {{"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                   {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
                   {"Access-Control-Max-Age", "600"}}};
  });

  using Member = Answer (State::*)(const RecordedRequest&);
  // Table of member pointers: each path gets a POST route that calls the matching State member on
  // the shared state.
  const std::pair<std::string_view, Member> posts[] = {
      {kLoginPath, &State::login},
      {kRegisterPath, &State::register_account},
      {kForgotPasswordPath, &State::forgot_password},
      {kRefreshPath, &State::refresh},
      {kGameTicketPath, &State::game_ticket},
  };
  for (const auto& [path, member] : posts) {
    server.add_handler("POST", std::string(path),
                       [state, member](const RecordedRequest& request, const std::vector<std::string>&) {
                         // Always returns an answer, so these paths never fall through to later
                         // routes or to files.
                         return std::optional<Answer>(((*state).*member)(request));
                       });
  }
  // The capture takes exactly one path segment after kChannelsPath, so a name containing a raw '/'
  // does not match this route.
  server.add_handler("GET", std::string(kChannelsPath) + "([^/]+)",
                     [state](const RecordedRequest&, const std::vector<std::string>& captures) {
                       return std::optional<Answer>(state->channel(percent_decode(captures.at(0))));
                     });
  // rec.path carries no query string, so news_answer reads the limit from request.target instead.
  server.add_handler("GET", std::string(kNewsPath),
                     [state](const RecordedRequest& request, const std::vector<std::string>&) {
                       return std::optional<Answer>(state->news_answer(request));
                     });
  return AccountApi(std::move(state));
}

// Adds or replaces a channel under the lock. The next GET of that channel sees the change.
void AccountApi::set_channel(std::string channel, std::string version, std::string manifest_url) {
  std::lock_guard lock(state_->mutex);
  state_->channels[std::move(channel)] = Channel{std::move(version), std::move(manifest_url)};
}

void AccountApi::remove_channel(const std::string& channel) {
  std::lock_guard lock(state_->mutex);
  state_->channels.erase(channel);
}

void AccountApi::set_news(std::vector<NewsPost> posts) {
  std::lock_guard lock(state_->mutex);
  state_->news = std::move(posts);
}

// Issues a pair under the same lock as the handlers, without any request. The user name does not
// need to exist in accounts.
IssuedTokens AccountApi::issue_tokens(const std::string& username) {
  std::lock_guard lock(state_->mutex);
  return state_->issue(username);
}

// Clears every access token, so each later game-ticket request gets 401 until a login,
// registration or refresh issues new ones.
void AccountApi::expire_access_tokens() {
  std::lock_guard lock(state_->mutex);
  state_->access_tokens.clear();
}

// Clears every refresh token. Access tokens already issued keep working.
void AccountApi::revoke_refresh_tokens() {
  std::lock_guard lock(state_->mutex);
  state_->refresh_tokens.clear();
}

}  // namespace zelkor::devserver
