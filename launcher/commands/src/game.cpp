/*
 * Launches the installed game. play_game moves launch onto the blocking pool. launch checks the
 * settings and the installed manifest copy, picks the executable, loads the stored tokens and asks
 * for a game ticket, then starts the game detached with the ticket and the API base in its
 * environment. A 401 answer to the ticket request leads to one refresh_tokens call and one retry;
 * refresh_tokens saves the renewed pair, or clears the session when the renewal is refused.
 */
#include "zelkor/commands/game.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "zelkor/commands/api_client.h"
#include "zelkor/commands/settings.h"
#include "zelkor/common/files.h"
#include "zelkor/common/http.h"
#include "zelkor/patch/apply.h"
#include "zelkor/platform/process.h"

namespace zelkor::commands {

namespace http = common::http;
using common::Result;
using common::Status;

namespace {

// Sends a POST with no body, authorised by the access token as a bearer token, through a client of
// its own.
Result<http::Response> request_ticket(const std::string& api_base, const std::string& access_token) {
  http::Request request = api_request(http::Method::post, api_base + "/api/auth/game-ticket");
  request.bearer_token = access_token;
  return send_api(request);
}

// Gives the empty string when the value is not an object, the key is absent or the member is not a
// string.
std::string string_member_or_empty(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Status launch(const AppHandle& app) {
  const LauncherSettings settings = load_settings(app);
  if (settings.install_dir.empty()) return common::fail(std::string(kNoInstallFolderMessage));
  const fs::path install_dir = settings.install_dir;
  const fs::path manifest_path = install_dir / patch::kManifestCopyFileName;
  // The presence of the manifest copy is what counts as installed.
  if (!common::is_existing_file(manifest_path)) {
    return common::fail("Game is not installed. Click Install / Update first.");
  }
  const std::string manifest_text = ZELKOR_TRY(common::read_file_text(manifest_path));
  const patch::Manifest manifest = ZELKOR_TRY(patch::Manifest::deserialize(manifest_text));
  const fs::path exe = ZELKOR_TRY(resolve_game_exe(install_dir, manifest));

  // The session is checked only after the executable is found, so a missing game is reported
  // before a missing login.
  std::optional<StoredTokens> tokens = load_tokens(app);
  if (!tokens) return common::fail("Please log in before playing");
  const std::string api_base = get_api_base(app);

  http::Response answer = ZELKOR_TRY(request_ticket(api_base, tokens->access_token));
  // Only one renewal and one retry happen; a second 401 falls through to the refusal text below.
  if (answer.status() == 401) {
    tokens = ZELKOR_TRY(refresh_tokens(app, api_base, *tokens));
    answer = ZELKOR_TRY(request_ticket(api_base, tokens->access_token));
  }
  if (!answer.is_success()) return common::fail(refusal_message(answer));
  const nlohmann::json ticket_answer = ZELKOR_TRY(answer.json());
  auto ticket = ticket_answer.is_object() ? ticket_answer.find("ticket") : ticket_answer.end();
  if (!ticket_answer.is_object() || ticket == ticket_answer.end() || !ticket->is_string()) {
    return common::fail("missing ticket");
  }

  const std::vector<platform::EnvVar> environment = {
      {std::string(kLaunchTicketVariable), ticket->get<std::string>()},
      {std::string(kBackendUrlVariable), api_base},
  };
  // The game starts in its executable's folder and is not waited for.
  ZELKOR_TRY(platform::spawn_detached(exe, exe.parent_path(), environment));
  return {};
}

}  // namespace

Result<fs::path> resolve_game_exe(const fs::path& install_dir, const patch::Manifest& manifest) {
  // An invalid exe is refused even when a fallback file exists.
  ZELKOR_TRY(patch::validate_manifest_path(manifest.launch.exe));
  fs::path first = install_dir / manifest.launch.exe;
  if (common::is_existing_file(first)) return first;
  for (std::string_view fallback : kGameExeFallbacks) {
    fs::path candidate = install_dir / fallback;
    if (common::is_existing_file(candidate)) return candidate;
  }
  // The error names the manifest's candidate path.
  return common::failf("Missing game exe: {} (also checked Zelkor-Win64-Shipping.exe)", first.string());
}

Result<StoredTokens> refresh_tokens(const AppHandle& app, const std::string& api_base, const StoredTokens& tokens) {
  const nlohmann::json body = {{"refreshToken", tokens.refresh_token}};
  http::Response answer = ZELKOR_TRY(post_json(api_base + "/api/auth/refresh", body));
  // Any non-2xx answer clears the session, while a transfer failure above leaves it stored.
  if (!answer.is_success()) {
    clear_tokens(app);
    return common::fail("Session expired — please log in again");
  }
  const nlohmann::json renewal = ZELKOR_TRY(answer.json());
  // A token missing from the answer is stored as the empty string.
  StoredTokens renewed{
      .access_token = string_member_or_empty(renewal, "accessToken"),
      .refresh_token = string_member_or_empty(renewal, "refreshToken"),
      .username = tokens.username,
      .display_name = tokens.display_name,
  };
  // If saving fails, the launch fails and the renewed pair is not used.
  ZELKOR_TRY(save_tokens(app, renewed));
  return renewed;
}

asio::awaitable<Status> play_game(std::shared_ptr<const AppHandle> app) {
  auto job = [app] { return launch(*app); };
  co_return co_await app->runtime().run_blocking(std::move(job));
}

}  // namespace zelkor::commands
