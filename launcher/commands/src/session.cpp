/*
 * Keeps the signed-in tokens in the platform credential store under a fixed service and user, and
 * maps the token and session records to JSON. load_tokens tries the store first and falls back to
 * session.json in the app-data folder. save_tokens writes only to the store and then deletes that
 * file, and clear_tokens empties both. SessionInfo is the part of the tokens shown to the page:
 * the display name and the username.
 */
#include "zelkor/commands/session.h"

#include "zelkor/commands/settings.h"
#include "zelkor/common/files.h"
#include "zelkor/common/json.h"
#include "zelkor/common/os.h"

namespace zelkor::common::json {

template <>
struct Record<commands::StoredTokens> {
  static constexpr std::string_view name = "StoredTokens";
  static constexpr auto fields = std::make_tuple(required("access_token", &commands::StoredTokens::access_token),
                                                 required("refresh_token", &commands::StoredTokens::refresh_token),
                                                 required("username", &commands::StoredTokens::username),
                                                 required("display_name", &commands::StoredTokens::display_name));
};

template <>
struct Record<commands::SessionInfo> {
  static constexpr std::string_view name = "SessionInfo";
  static constexpr auto fields = std::make_tuple(required("displayName", &commands::SessionInfo::display_name),
                                                 required("username", &commands::SessionInfo::username));
};

}  // namespace zelkor::common::json

namespace zelkor::commands {

namespace {

// Tidying up only, so every failure is ignored (a missing file, a path that
// cannot be formed). What stands there goes as remove(3) would take it: a
// file, a link as itself, or an empty folder; a folder holding anything stays.
void remove_session_file(const AppHandle& app) {
  auto path = session_path(app);
  if (!path) return;
  common::FileSystem& files = common::file_system();
  if (files.remove(*path)) return;
  auto entries = files.list_dir(*path);
  if (entries && entries->empty()) (void)files.remove_tree(*path);
}

}  // namespace

std::string StoredTokens::serialize() const { return common::json::write(*this); }

common::Result<StoredTokens> StoredTokens::deserialize(std::string_view text) {
  return common::json::parse<StoredTokens>(text);
}

SessionInfo SessionInfo::from_tokens(const StoredTokens& tokens) {
  return SessionInfo{.display_name = tokens.display_name, .username = tokens.username};
}

std::string SessionInfo::serialize() const { return common::json::write(*this); }

nlohmann::json SessionInfo::to_json() const {
  // The record's own text read back, so its members are described once.
  return common::json::parse_value(serialize()).value();
}

platform::CredentialResult<platform::CredentialEntry> session_entry(const AppHandle& app) {
  return app.credential_store().open_entry(kSessionService, kSessionUser);
}

std::optional<StoredTokens> load_tokens(const AppHandle& app) {
  // Any failure on the store side, whether no entry, no secret or text that does not parse, falls
  // through to the file.
  if (auto entry = session_entry(app)) {
    if (auto secret = app.credential_store().read_secret(*entry)) {
      if (auto tokens = StoredTokens::deserialize(*secret)) return std::move(*tokens);
    }
  }
  // A missing path, an unreadable file or JSON that does not parse gives no session.
  auto path = session_path(app);
  if (!path) return std::nullopt;
  auto text = common::read_file_text(*path);
  if (!text) return std::nullopt;
  auto tokens = StoredTokens::deserialize(*text);
  if (!tokens) return std::nullopt;
  return std::move(*tokens);
}

common::Status save_tokens(const AppHandle& app, const StoredTokens& tokens) {
  // The record is serialized before the entry is opened. An entry that cannot be opened, or a
  // failed write, returns its error and leaves any session file in place.
  const std::string secret = tokens.serialize();
  platform::CredentialEntry entry = ZELKOR_TRY(session_entry(app));
  if (auto set = app.credential_store().set_secret(entry, secret); !set) return common::fail(set.error());
  // The old file goes only after the secret is stored, so a failed save never loses the last
  // readable session.
  remove_session_file(app);
  return {};
}

void clear_tokens(const AppHandle& app) {
  // The file is removed whether or not the store entry opened or its delete succeeded.
  if (auto entry = session_entry(app)) (void)app.credential_store().delete_credential(*entry);
  remove_session_file(app);
}

}  // namespace zelkor::commands
