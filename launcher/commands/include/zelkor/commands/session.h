// The session store: the signed-in session lives in the system credential
// store as compact JSON; `session.json` in the application data folder is an
// older place, read when the credential store holds no session and deleted
// whenever a session is saved or cleared, never written.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "zelkor/commands/app_handle.h"
#include "zelkor/common/error.h"
#include "zelkor/platform/credential_store.h"

namespace zelkor::commands {

// Where the session's credential is addressed.
inline constexpr std::string_view kSessionService = "zelkor-launcher";
inline constexpr std::string_view kSessionUser = "session";

struct StoredTokens {
  std::string access_token;
  std::string refresh_token;
  std::string username;
  std::string display_name;

  // Compact JSON, members in declared order: the credential's secret.
  std::string serialize() const;
  // The object form (all four keys, strings) or the array form (four strings).
  static common::Result<StoredTokens> deserialize(std::string_view text);

  friend bool operator==(const StoredTokens&, const StoredTokens&) = default;
};

// What the page learns about a session: never its tokens.
struct SessionInfo {
  std::string display_name;  // "displayName"
  std::string username;      // "username"

  static SessionInfo from_tokens(const StoredTokens& tokens);
  // Compact JSON: {"displayName":...,"username":...}.
  std::string serialize() const;
  nlohmann::json to_json() const;

  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

// Opens the session's entry in the handle's credential store (afresh each time).
platform::CredentialResult<platform::CredentialEntry> session_entry(const AppHandle& app);

// The credential's session, else session.json's, else none. Never fails.
std::optional<StoredTokens> load_tokens(const AppHandle& app);
// Replaces the credential's secret, then deletes session.json (ignoring
// failures of that). Fails with the credential store's text, leaving
// session.json as it was.
common::Status save_tokens(const AppHandle& app, const StoredTokens& tokens);
// Deletes the credential and session.json; every failure is ignored.
void clear_tokens(const AppHandle& app);

}  // namespace zelkor::commands
