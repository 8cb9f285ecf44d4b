#include "zelkor/commands/game.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zelkor/commands/session.h"
#include "zelkor/commands/settings.h"
#include "zelkor/common/files.h"
#include "zelkor/common/runtime.h"
#include "zelkor/devserver/account_api.h"
#include "zelkor/devserver/server.h"
#include "zelkor/test_support/scratch.h"
#include "zelkor/test_support/test.h"
#include "zelkor/test_support/test_app.h"

namespace zelkor::commands {
namespace {

using namespace std::chrono_literals;

// Stands in for the game: records how it was started beside itself, renamed
// into place so that it is never read half written.
constexpr const char* kGameScript = R"sh(#!/bin/sh
out="$(dirname "$0")/record"
{
  echo "argc=$#"
  echo "cwd=$(pwd)"
  echo "ticket=$ZELKOR_LAUNCH_TICKET"
  echo "backend=$QUILLFERN_BACKEND_URL"
} > "$out.tmp"
mv "$out.tmp" "$out"
)sh";

using Record = std::map<std::string, std::string>;

class GameTest : public testing::Test {
 protected:
  void SetUp() override {
    // Tokens are cleared here, so a test runs signed out unless it calls sign_in.
    start_server();
    ASSERT_OK(common::create_dirs(install_dir()));
    clear_tokens(*app_);
  }
  // A fresh API, without canned answers.
  void start_server() {
    // The old server is dropped before a new one starts. Settings are saved again so that they
    // name the new URL, and api_ is replaced because it was installed on the old server.
    server_.reset();
    auto server = devserver::Server::start();
    ASSERT_OK(server);
    server_ = std::move(*server);
    api_.emplace(devserver::AccountApi::install(*server_));
    // The stored base ends in slashes; the game sees it without them.
    ASSERT_OK(save_settings(*app_, {server_->url("//"), install_dir().string(), "live"}));
  }
  void TearDown() override { clear_tokens(*app_); }

  fs::path install_dir() const { return root_ / "install"; }

  // Writes the manifest copy that play_game reads. Its launch args are not passed to the game, as
  // the recorded argc of 0 shows.
  void write_manifest_copy(const std::string& exe, const fs::path& folder) {
    patch::Manifest manifest;
    manifest.format_version = 1;
    manifest.channel = "live";
    manifest.version = "1.0.0";
    manifest.launch.exe = exe;
    manifest.launch.args = {"--windowed", "-log"};
    ASSERT_OK(common::write_file(folder / ".zelkor-manifest.json", manifest.serialize_pretty()));
  }
  void place(const fs::path& folder, const std::string& relative, const std::string& text = kGameScript) {
    ASSERT_OK(common::create_dirs((folder / relative).parent_path()));
    ASSERT_OK(common::write_file(folder / relative, text));
  }

  // Issues tokens for alice from the dev account API and stores them, so the ticket request
  // carries an access token the server accepts.
  StoredTokens sign_in() {
    const devserver::IssuedTokens issued = api_->issue_tokens("alice");
    StoredTokens tokens{issued.access_token, issued.refresh_token, "alice", "Alice A."};
    EXPECT_OK(save_tokens(*app_, tokens));
    return tokens;
  }

  // The game may write its record after this returns, so callers read it through record_in.
  common::Status play() { return common::block_on(runtime_, play_game(app_)); }

  // What the game recorded in `folder`, waiting (generously) for it.
  static std::optional<Record> record_in(const fs::path& folder) {
    (void)test_support::eventually([&] { return common::is_existing_file(folder / "record"); }, 20s);
    // The wait's result is ignored. A record that never appeared surfaces here as nullopt, which
    // the caller's ASSERT_TRUE reports.
    auto text = common::read_file_text(folder / "record");
    if (!text) return std::nullopt;
    Record record;
    std::istringstream lines(*text);
    // Each line is split at its first '=', so a value may itself contain '='. Lines without '='
    // are skipped.
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) record[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return record;
  }

  std::vector<std::string> request_paths() const {
    std::vector<std::string> out;
    for (const auto& request : server_->requests()) out.push_back(request.path);
    return out;
  }

  test_support::TempDir root_;
  common::Runtime runtime_;
  // The pid in the store's suffix keeps test processes running at the same time from sharing
  // stored tokens.
  test_support::IsolatedCredentialStore store_{"-game-test-" + std::to_string(::getpid())};
  // Members initialize in declaration order, so runtime_, store_ and root_ exist before the app is
  // built. The app keeps its data under root_.
  std::shared_ptr<test_support::TestApp> app_ =
      std::make_shared<test_support::TestApp>(runtime_, store_, root_ / "appdata");
  std::unique_ptr<devserver::Server> server_;
  std::optional<devserver::AccountApi> api_;
};

// The manifest's exe wins over a fallback, and the game runs with its own folder as the working
// folder. The only request is a POST for a ticket with an empty body and the stored bearer token,
// and the stored tokens are left unchanged.
TEST_F(GameTest, StartsTheLaunchExeInItsFolderWithTheTicketAndTheApiBase) {
  write_manifest_copy("bin/game.exe", install_dir());
  place(install_dir(), "bin/game.exe");
  place(install_dir(), "Zelkor.exe");  // a fallback that must not be chosen
  const StoredTokens tokens = sign_in();

  ASSERT_OK(play());
  const auto record = record_in(install_dir() / "bin");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("argc"), "0");
  EXPECT_EQ(record->at("cwd"), fs::canonical(install_dir() / "bin").string());
  EXPECT_EQ(record->at("ticket"), "dev-ticket-1");
  EXPECT_EQ(record->at("backend"), server_->url());
  // No record in the install root shows that the fallback Zelkor.exe placed there was not started.
  EXPECT_FALSE(common::is_existing_file(install_dir() / "record"));

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/auth/game-ticket");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + tokens.access_token);
  EXPECT_EQ(requests[0].header("User-Agent"), "zelkor-launcher/0.1");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(load_tokens(*app_), tokens);
}

// The manifest's exe is taken if it is a file; otherwise f1, f2 and f3 are tried in that order.
// Paths that climb out with "..", carry a drive letter or are absolute are rejected before any
// lookup, even when a fallback exists. When nothing is found, the message names the manifest path
// under the folder and the first fallback's file name.
TEST_F(GameTest, ResolvesTheExeOrTheFirstFallbackThatIsAFile) {
  const std::string f1 = "Zelkor/Binaries/Win64/Zelkor-Win64-Shipping.exe";
  const std::string f2 = "Zelkor/Binaries/Win64/Zelkor.exe";
  const std::string f3 = "Zelkor.exe";
  struct Case {
    std::string exe;
    std::vector<std::string> files;    // files made in the folder
    std::vector<std::string> folders;  // folders made in it
    std::string chosen;                // relative path, or the error text with {} for the folder
  };
  const std::vector<Case> cases = {
      {"bin/game.exe", {"bin/game.exe", f1, f2, f3}, {}, "bin/game.exe"},
      {"bin/game.exe", {f1, f2, f3}, {}, f1},
      {"bin/game.exe", {f2, f3}, {}, f2},
      {"bin/game.exe", {f3}, {}, f3},
      {"bin/game.exe", {f3}, {"bin/game.exe"}, f3},  // a folder is no file
      {"", {f3}, {}, f3},                            // the install folder itself is no file
      {"../game.exe", {"game.exe", f3}, {}, "invalid manifest path: ../game.exe"},
      {"C:/game.exe", {f3}, {}, "invalid manifest path: C:/game.exe"},
      {"/bin/sh", {f3}, {}, "invalid manifest path: /bin/sh"},
      {"bin/game.exe", {}, {f3}, "Missing game exe: {}/bin/game.exe (also checked Zelkor-Win64-Shipping.exe)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe + " -> " + c.chosen);
    // Each case gets its own folder, so files from an earlier case cannot be picked up.
    const fs::path folder = root_ / ("case" + std::to_string(n++)) / "game";
    ASSERT_OK(common::create_dirs(folder));
    for (const auto& file : c.files) place(folder, file, "x");
    for (const auto& sub : c.folders) ASSERT_OK(common::create_dirs(folder / sub));
    patch::Manifest manifest;
    manifest.launch.exe = c.exe;
    auto exe = resolve_game_exe(folder, manifest);
    // Expected texts starting with "invalid" or "Missing" mark errors. Any "{}" is replaced by
    // this case's folder, so the last case expects "<folder>/bin/game.exe" in its message.
    if (c.chosen.starts_with("invalid") || c.chosen.starts_with("Missing")) {
      ASSERT_FALSE(exe);
      std::string expected = c.chosen;
      if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, folder.string());
      EXPECT_EQ(exe.error().message(), expected);
    } else {
      ASSERT_OK(exe);
      EXPECT_EQ(*exe, folder / c.chosen);
    }
  }
}

// A game started from a fallback runs in the fallback's own parent folder, for example
// Zelkor/Binaries/Win64 for the nested one, not in the install root.
TEST_F(GameTest, AFallbackStartsInTheFolderThatHoldsIt) {
  for (const std::string fallback : {"Zelkor.exe", "Zelkor/Binaries/Win64/Zelkor.exe"}) {
    SCOPED_TRACE(fallback);
    // Both stems are "Zelkor", so the second pass reuses the folder where Zelkor.exe still sits.
    // The nested fallback is still chosen there because it is checked before Zelkor.exe.
    const fs::path folder = root_ / fs::path(fallback).stem() / "game";
    ASSERT_OK(common::create_dirs(folder));
    // The install folder setting is moved to this pass's folder.
    ASSERT_OK(save_settings(*app_, {server_->url(), folder.string(), "live"}));
    write_manifest_copy("bin/missing.exe", folder);
    place(folder, fallback);
    sign_in();
    ASSERT_OK(play());
    const fs::path holder = (folder / fallback).parent_path();
    const auto record = record_in(holder);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("cwd"), fs::canonical(holder).string());
    EXPECT_EQ(record->at("argc"), "0");
  }
}

// Each case meets every condition before its own step and fails at that step. This shows the order
// of checks: the manifest copy, its parsing, the exe path check, the exe lookup, and then sign-in.
// For example, "invalid exe" fails even though a fallback is present. The tokens cleared in SetUp
// are never restored, so the sign-in check is reached only when every earlier step passes.
TEST_F(GameTest, FailsInTheOrderOfItsStepsBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string error;  // or, ending in "…", a prefix
  };
  const fs::path copy = install_dir() / ".zelkor-manifest.json";
  const std::vector<Case> cases = {
      {"no manifest copy", [] {}, "Game is not installed. Click Install / Update first."},
      {"a folder in its place", [&] { ASSERT_OK(common::create_dirs(copy)); },
       "Game is not installed. Click Install / Update first."},
      {"not UTF-8", [&] { ASSERT_OK(common::write_file(copy, "{\"\xFF\"}")); }, "stream did not contain valid UTF-8"},
      {"not a manifest", [&] { ASSERT_OK(common::write_file(copy, "{\"formatVersion\":1}")); },
       "missing field `channel` at line 1 column 19"},
      {"invalid exe",
       [&] {
         write_manifest_copy("..\\game.exe", install_dir());
         place(install_dir(), "Zelkor.exe");
       },
       "invalid manifest path: ..\\game.exe"},  // named as the manifest spells it
      {"no candidate", [&] { write_manifest_copy("game.exe", install_dir()); },
       "Missing game exe: " + (install_dir() / "game.exe").string() + " (also checked Zelkor-Win64-Shipping.exe)"},
      {"signed out",
       [&] {
         write_manifest_copy("game.exe", install_dir());
         place(install_dir(), "game.exe");
       },
       "Please log in before playing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The install folder is wiped and recreated, so each case starts from an empty folder.
    fs::remove_all(install_dir());
    ASSERT_OK(common::create_dirs(install_dir()));
    c.prepare();
    auto played = play();
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().message(), c.error);
  }
  // No case sent a request, so every one of these failures happens before the ticket request.
  EXPECT_EQ(server_->request_count(), 0u);
  EXPECT_FALSE(common::is_existing_file(install_dir() / "record"));
}

// An empty install folder is not the current folder: a game installed there
// is not started.
TEST_F(GameTest, AnEmptyInstallFolderIsNoFolder) {
  sign_in();
  const fs::path here = root_ / "current";
  ASSERT_OK(common::create_dirs(here));
  write_manifest_copy("game.exe", here);
  place(here, "game.exe");
  // The stored install folder is empty while the process's working folder holds a valid install,
  // so falling back to the current folder would have started it.
  ASSERT_OK(set_install_dir(*app_, ""));
  const fs::path before = fs::current_path();
  fs::current_path(here);
  auto played = play();
  // The working folder is restored before any assertion, because a failed ASSERT returns early and
  // would leave it changed for later tests.
  fs::current_path(before);
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().message(), "No install folder is set");
  EXPECT_EQ(server_->request_count(), 0u);
  EXPECT_FALSE(common::is_existing_file(here / "record"));
}

// With the access token expired, the first ticket request meets a 401. play then renews once using
// the refresh token and retries with the new access token on a new connection. The renewed tokens
// are stored with the account names kept.
TEST_F(GameTest, A401RenewsTheTokensOnceAndAsksAgain) {
  write_manifest_copy("game.exe", install_dir());
  place(install_dir(), "game.exe");
  const StoredTokens old_tokens = sign_in();
  api_->expire_access_tokens();

  // Both streams are captured so the test can check that no token or ticket is printed.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto played = play();
  const std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  ASSERT_OK(played);

  const auto renewed = load_tokens(*app_);
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->access_token, old_tokens.access_token);
  EXPECT_NE(renewed->refresh_token, old_tokens.refresh_token);
  EXPECT_EQ(renewed->username, "alice");
  EXPECT_EQ(renewed->display_name, "Alice A.");

  const auto requests = server_->requests();
  ASSERT_EQ(request_paths(),
            (std::vector<std::string>{"/api/auth/game-ticket", "/api/auth/refresh", "/api/auth/game-ticket"}));
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + old_tokens.access_token);
  EXPECT_EQ(requests[1].body, R"({"refreshToken":")" + old_tokens.refresh_token + "\"}");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer " + renewed->access_token);
  EXPECT_NE(requests[0].connection, requests[2].connection);

  const auto record = record_in(install_dir());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("ticket"), "dev-ticket-1");
  // Neither the ticket nor a token was printed.
  for (const std::string& secret : {old_tokens.access_token, old_tokens.refresh_token, renewed->access_token,
                                    renewed->refresh_token, std::string("dev-ticket")}) {
    EXPECT_EQ(printed.find(secret), std::string::npos) << secret;
  }
}

// With the refresh token revoked, the renewal is refused. The stored tokens are then removed and
// no second ticket request is made.
TEST_F(GameTest, ARefusedRenewalEndsTheSession) {
  write_manifest_copy("game.exe", install_dir());
  place(install_dir(), "game.exe");
  sign_in();
  api_->expire_access_tokens();
  api_->revoke_refresh_tokens();

  auto played = play();
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().message(), "Session expired — please log in again");
  EXPECT_EQ(load_tokens(*app_), std::nullopt);
  EXPECT_EQ(request_paths(), (std::vector<std::string>{"/api/auth/game-ticket", "/api/auth/refresh"}));
}

// A 403's error member becomes the message as it stands. A second 401 after a renewal is reported
// rather than renewed again, and the renewed tokens stay stored. A 200 answer without a string
// ticket fails as "missing ticket", and an answer that is not valid JSON or UTF-8 fails with a
// decoding error.
TEST_F(GameTest, TicketAndRenewalAnswersThatStartNoGame) {
  write_manifest_copy("game.exe", install_dir());
  place(install_dir(), "game.exe");
  const std::string ticket = "/api/auth/game-ticket";
  const std::string refresh = "/api/auth/refresh";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, devserver::Answer>> answers;
    bool expire;  // the first ticket request meets a 401
    std::string error;
    std::vector<std::string> paths;
    bool renewed;
  };
  const std::vector<Case> cases = {
      {"403",
       {{ticket, devserver::json_answer(403, R"({"error":"Account banned"})")}},
       false,
       "Account banned",
       {ticket},
       false},
      {"a second 401",
       {{ticket, devserver::json_answer(401, R"({"error":"still expired"})")}},
       false,
       "still expired",
       {ticket, refresh, ticket},
       true},
      {"no ticket",
       {{ticket, devserver::json_answer(200, R"({"username":"alice"})")}},
       false,
       "missing ticket",
       {ticket},
       false},
      {"a ticket that is no string",
       {{ticket, devserver::json_answer(200, R"({"ticket":7})")}},
       false,
       "missing ticket",
       {ticket},
       false},
      {"a ticket answer that is no JSON",
       {{ticket, devserver::json_answer(200, "ticket")}},
       false,
       "error decoding response body",
       {ticket},
       false},
      {"a ticket answer in Latin-1",
       {{ticket, devserver::json_answer(200, "{\"ticket\":\"t\",\"username\":\"Ren\xE9\"}")}},
       false,
       "error decoding response body",
       {ticket},
       false},
      {"a renewal answer in Latin-1",
       {{refresh,
         devserver::json_answer(
             200, "{\"accessToken\":\"x\",\"refreshToken\":\"y\",\"account\":{\"displayName\":\"Ren\xE9\"}}")}},
       true,
       "error decoding response body",
       {ticket, refresh},
       false},
      {"a renewal answer that is no JSON",
       {{refresh, devserver::json_answer(200, "tokens")}},
       true,
       "error decoding response body",
       {ticket, refresh},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server drops the previous case's canned answers and recorded requests.
    start_server();
    for (const auto& [path, answer] : c.answers) server_->set_answer("POST", path, answer);
    const StoredTokens before = sign_in();
    if (c.expire) api_->expire_access_tokens();

    auto played = play();
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().message(), c.error);
    EXPECT_EQ(request_paths(), c.paths);
    const auto after = load_tokens(*app_);
    ASSERT_TRUE(after);
    // Only the "a second 401" case stores new tokens. A renewal whose answer cannot be decoded
    // leaves the old tokens in place.
    EXPECT_EQ(*after != before, c.renewed);
  }
  EXPECT_FALSE(common::is_existing_file(install_dir() / "record"));
}

// A renewal answer whose token members are missing or not strings still counts as success. Empty
// tokens are stored with the account names kept, and the retried ticket request is made and then
// fails.
TEST_F(GameTest, ARenewalWithoutTokensStoresEmptyOnes) {
  write_manifest_copy("game.exe", install_dir());
  place(install_dir(), "game.exe");
  sign_in();
  api_->expire_access_tokens();
  server_->set_answer("POST", "/api/auth/refresh", devserver::json_answer(200, R"({"refreshToken":5,"x":1})"));

  auto played = play();
  ASSERT_FALSE(played);  // the API knows no empty access token
  EXPECT_EQ(load_tokens(*app_), (StoredTokens{"", "", "alice", "Alice A."}));
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].path, "/api/auth/game-ticket");
}

}  // namespace
}  // namespace zelkor::commands
